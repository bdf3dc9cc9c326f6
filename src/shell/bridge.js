// Injected at the start of every page of the application's windows, before the page's own
// scripts: the page's only way to the application.
//
//   window.__MURMLET__.invoke(command, args) -> Promise of the JSON result; rejects with the
//     error text.
//   window.__MURMLET__.listen(event, handler) -> Promise of a function that stops listening;
//     handler({ event, id, payload }) runs for every event of that name sent to this window.
//
// The shell answers each call through the script message channel "murmlet" and delivers events
// by calling dispatch(event, payloadText) in the page.
(() => {
  "use strict";
  if (window.__MURMLET__) return;
  const channel = window.webkit?.messageHandlers?.murmlet;
  if (!channel) return;

  const listeners = new Map(); // listener id -> { event, handler }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  async function invoke(command, args = {}) {
    let answer;
    try {
      answer = await channel.postMessage({ command: String(command), args });
    } catch (error) {
      throw errorText(error);
    }
    return typeof answer === "string" ? JSON.parse(answer) : null;
  }

  async function listen(event, handler) {
    const id = await invoke("event|listen", { event });
    listeners.set(id, { event, handler });
    return () => {
      listeners.delete(id);
      return invoke("event|unlisten", { event, eventId: id }).catch(() => {});
    };
  }

  function dispatch(event, payloadText) {
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return;
    }
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__MURMLET__", {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
