// Placeholder front end: shows the product name until the real front end is built here.
const app = document.getElementById("app");
if (app) {
  app.textContent = "Murmlet";
}
