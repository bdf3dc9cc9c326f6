// Placeholder front end until the real one is built here: the frame's start only. It listens to
// the application state, asks for it once, and shows the product name with the state it got.
const app = document.getElementById("app");
const shell = window.__MURMLET__;

function show(text) {
  if (app) app.textContent = text;
}

const labels = {
  idle: "Idle",
  loading: "Preparing…",
  listening: "Listening",
  finishing: "Finishing…",
  cleaning: "Cleaning up text…",
  error: "Needs attention",
};

let revision = -1;
function apply(snapshot) {
  if (!snapshot || typeof snapshot !== "object") return;
  const next = typeof snapshot.revision === "number" ? snapshot.revision : 0;
  if (next < revision) return;
  revision = next;
  show(`Murmlet · ${labels[snapshot.state] ?? "Idle"}`);
}

if (!shell) {
  show("Murmlet · Browser preview");
} else {
  show("Starting Murmlet…");
  shell
    .listen("app-state", ({ payload }) => apply(payload))
    .then(() => shell.invoke("get_snapshot"))
    .then(apply)
    .catch((error) => show(`Murmlet · ${String(error)}`));
}
