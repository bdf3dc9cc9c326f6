// The page side of the call bridge. Inside the desktop application the shell injects
// `window.__MURMLET__` ({ invoke, listen, dispatch }) before the page's scripts run; without it the
// page is a browser preview and nothing reaches a core.
import { checkResult } from "./checks.js";

export const PREVIEW_MESSAGE =
  "This action is available in the desktop app. Browser preview does not record audio or save app data.";
export const WINDOW_PREVIEW_MESSAGE = "Window controls are available in the desktop app.";

export function invalidResponseMessage(command) {
  return `The desktop service returned an invalid response for ${command}. Reopen Murmlet and try again.`;
}

// A failure's text: the bridge rejects with the error text itself.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export function injectedBridge() {
  return typeof window !== "undefined" && window.__MURMLET__ ? window.__MURMLET__ : null;
}

// The calls a store makes; `shell` is the injected object or one of the same shape, null in the
// preview.
export function createBridge(shell) {
  const native = Boolean(shell);

  // Commands of the core. Rejects with the error text.
  async function invokeCommand(name, args = {}) {
    if (!native) throw PREVIEW_MESSAGE;
    let value;
    try {
      value = await shell.invoke(name, args);
    } catch (error) {
      throw errorText(error);
    }
    const checked = checkResult(name, value);
    if (!checked.ok) throw invalidResponseMessage(name);
    return checked.value;
  }

  // The shell's own operations, by name ("window|minimize").
  async function invokeShell(operation, args = {}) {
    if (!native) throw operation.startsWith("window|") ? WINDOW_PREVIEW_MESSAGE : PREVIEW_MESSAGE;
    try {
      return await shell.invoke(operation, args);
    } catch (error) {
      throw errorText(error);
    }
  }

  // Calls handler(payload) for every event of that name; resolves to a function that stops it.
  async function listen(event, handler) {
    if (!native) return () => {};
    return shell.listen(event, (message) => handler(message?.payload));
  }

  return {
    native,
    invokeCommand,
    invokeShell,
    listen,
    minimizeWindow: () => invokeShell("window|minimize"),
    toggleMaximizeWindow: () => invokeShell("window|toggle_maximize"),
    closeWindow: () => invokeShell("window|close"),
    startDraggingWindow: () => invokeShell("window|start_dragging"),
    isWindowMaximized: () => invokeShell("window|is_maximized"),
    openFileDialog: (options = {}) => invokeShell("dialog|open", options),
    saveFileDialog: (options = {}) => invokeShell("dialog|save", options),
  };
}
