// The licence notices of everything the application carries, as one Markdown text made when the
// front end is built.
export { default } from "virtual:third-party-notices";
