// The tests' stand-in for the object the shell injects into every page (src/shell/bridge.js):
// the same frozen { invoke, listen, dispatch }, answering from a table instead of a core.
//
// installFakeBridge(config, target = globalThis) puts it on target.__MURMLET__ and returns its
// controls. It is self-contained, so that playwright's addInitScript can send it to a page, where
// the controls are target.__FAKE_BRIDGE__.
//
// config.answers: command name -> { ok: value } | { error: text } | a list of those, taken in turn
// (the last one stays); { delayMs } delays an answer. Commands without an answer fail as the
// shell's own table does ("Command … not found"); the window operations keep a small window state.
// controls.answered names each command whose answer has been handed back, in order: a test that
// checks what a late answer did not change waits for it there, not for a guessed time.
export function installFakeBridge(config = {}, target = globalThis) {
  const answers = { ...(config.answers ?? {}) };
  const calls = [];
  const answered = [];
  const listeners = new Map();
  const windowState = { maximized: false, minimized: false, closed: false, dragging: 0 };
  let nextListener = 1;

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function next(command) {
    const entry = answers[command];
    if (!Array.isArray(entry)) return entry;
    return entry.length > 1 ? entry.shift() : entry[0];
  }

  function shellOperation(command) {
    switch (command) {
      case "event|listen":
        return nextListener++;
      case "event|unlisten":
        return null;
      case "window|is_maximized":
        return windowState.maximized;
      case "window|toggle_maximize":
        windowState.maximized = !windowState.maximized;
        if (typeof target.dispatchEvent === "function" && typeof Event === "function") target.dispatchEvent(new Event("resize"));
        return null;
      case "window|minimize":
        windowState.minimized = true;
        return null;
      case "window|close":
        windowState.closed = true;
        return null;
      case "window|start_dragging":
        windowState.dragging += 1;
        return null;
      default:
        throw `${command} is not allowed in the window main.`;
    }
  }

  async function invoke(command, args = {}) {
    calls.push({ command: String(command), args: copy(args) });
    const answer = next(command);
    if (answer === undefined) {
      if (String(command).includes("|")) return shellOperation(command);
      throw `Command ${command} not found`;
    }
    if (answer.delayMs) await wait(answer.delayMs);
    answered.push(String(command));
    if ("error" in answer) throw answer.error;
    return copy(answer.ok);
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

  Object.defineProperty(target, "__MURMLET__", {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  const controls = {
    calls,
    answered,
    answers,
    windowState,
    emit: (event, payload) => dispatch(event, JSON.stringify(payload)),
    listening: (event) => [...listeners.values()].filter((entry) => entry.event === event).length,
  };
  Object.defineProperty(target, "__FAKE_BRIDGE__", { value: controls, enumerable: false });
  return { shell: target.__MURMLET__, ...controls };
}
