// The front end's entry: reads the window's address and starts the frame it asks for.
import { render } from "preact";

import "./styles.css";
import { MainFrame, ViewFrame } from "./app.jsx";
import { createBridge, injectedBridge } from "./bridge.js";
import { readQuery } from "./pages.js";
import { previewSnapshot } from "./preview.js";
import { createStore } from "./store.js";

const loadNotices = () => import("./THIRD_PARTY_NOTICES.js").then((module) => module.default);

const query = readQuery(window.location.search);
const bridge = createBridge(injectedBridge());
const store = createStore(bridge, {
  previewSnapshot: previewSnapshot({ theme: query.previewTheme, materialOff: query.previewMaterialOff }),
});
const root = document.getElementById("app");
// The tests' stand-in for the shell (never present in the application) plays a page's part, such
// as unsaved edits, through the store.
if (window.__FAKE_BRIDGE__) window.__FAKE_BRIDGE__.store = store;

if (query.view) render(<ViewFrame store={store} view={query.view} presentation={query.presentation} kind={query.kind} />, root);
else render(<MainFrame store={store} firstPage={query.page} loadNotices={loadNotices} />, root);
