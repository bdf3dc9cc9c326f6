import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createBridge, PREVIEW_MESSAGE } from "../../src/bridge.js";
import { checkSnapshot } from "../../src/checks.js";
import { createStore, UNREADABLE_UPDATE_MESSAGE } from "../../src/store.js";
import { installFakeBridge } from "../support/fake_bridge.js";
import { coreSnapshot } from "../support/snapshots.js";

const snap = (overrides) => checkSnapshot(coreSnapshot(overrides));

function storeWith(answers = {}) {
  const fake = installFakeBridge({ answers }, {});
  const store = createStore(createBridge(fake.shell));
  return { fake, store };
}

// An answer the test settles itself.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function shellWith(invoke) {
  return { invoke, listen: async () => () => {}, dispatch() {} };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("apply", () => {
  it("ignores a snapshot with a lower revision than the one shown", () => {
    const { store } = storeWith();
    store.apply(snap({ revision: 5, outputText: "five" }));
    store.apply(snap({ revision: 3, outputText: "three" }));
    expect(store.state.snapshot.outputText).toBe("five");
    store.apply(snap({ revision: 5, outputText: "five again" }));
    expect(store.state.snapshot.outputText).toBe("five again");
  });

  it("counts a finished dictation result once", () => {
    const { store } = storeWith();
    const cases = [
      // [snapshot, dictationRevision after it]
      [{ revision: 1, state: "listening", resultSessionId: "a" }, 0], // still running
      [{ revision: 2, state: "idle", resultSessionId: "a", outputText: "Hi" }, 1],
      [{ revision: 3, state: "idle", resultSessionId: "a", outputText: "Hi" }, 1], // nothing differs
      [{ revision: 4, state: "idle", resultSessionId: "a", outputText: "Hi there" }, 2],
      [{ revision: 5, state: "error", resultSessionId: "a", outputText: "Hi there" }, 3],
      [{ revision: 6, state: "idle", resultSessionId: null, outputText: "" }, 3], // no result
      [{ revision: 7, state: "cleaning", resultSessionId: "b" }, 3],
      [{ revision: 8, state: "idle", resultSessionId: "b" }, 4],
    ];
    for (const [overrides, expected] of cases) {
      store.apply(snap(overrides));
      expect(store.state.dictationRevision, JSON.stringify(overrides)).toBe(expected);
    }
  });

  it("rises the meeting revision at most once in 1,500 ms with one timer", () => {
    const { store } = storeWith();
    const rises = [];
    store.subscribe((state) => {
      if (state.meetingRevision !== (rises.at(-1)?.revision ?? 0)) rises.push({ revision: state.meetingRevision, at: Date.now() });
    });
    const start = Date.now();
    for (let i = 1; i <= 10; i += 1) {
      store.apply(snap({ revision: i, meetingsRevision: i }));
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(5000);
    expect(rises.map((rise) => [rise.revision, rise.at - start])).toEqual([
      [1, 0],
      [2, 1500],
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("rises the meeting revision at once when a meeting starts or stops", () => {
    const { store } = storeWith();
    store.apply(snap({ revision: 1, meetingsRevision: 1 }));
    expect(store.state.meetingRevision).toBe(1);
    store.apply(snap({ revision: 2, meetingsRevision: 2 })); // waits for the timer
    expect(store.state.meetingRevision).toBe(1);
    store.apply(snap({ revision: 3, meetingsRevision: 2, meetingRecording: true, activeMeetingId: "m1" }));
    expect(store.state.meetingRevision).toBe(2);
    // The rise took the pending one with it.
    vi.advanceTimersByTime(2000);
    expect(store.state.meetingRevision).toBe(2);
  });
});

describe("perform", () => {
  it("releases the busy key after a failure and shows the failure", async () => {
    const { store } = storeWith();
    const failing = store.perform("settings", async () => {
      expect(store.busy("settings")).toBe(true);
      throw "The setting could not be saved.";
    });
    // While pending, the same key does nothing.
    expect(await store.perform("settings", async () => "second")).toBeUndefined();
    expect(await failing).toBeUndefined();
    expect(store.busy("settings")).toBe(false);
    expect(store.state.pending).toEqual([]);
    expect(store.state.error).toBe("The setting could not be saved.");
    expect(await store.perform("settings", async () => "again", "Saved.")).toBe("again");
    expect(store.state.error).toBeNull();
    expect(store.state.notice).toBe("Saved.");
  });

  it("marks a failure of an action on a meeting with saved audio, and only that failure", async () => {
    const { store } = storeWith();
    await store.perform("meeting-save", async () => {
      throw "The meeting audio has a partial WAV header.";
    }, undefined, { savedRecording: true });
    expect([store.state.error, store.state.errorSavedRecording]).toEqual(["The meeting audio has a partial WAV header.", true]);
    await store.perform("meeting-save", async () => {
      throw "Meeting library lock failed.";
    });
    expect([store.state.error, store.state.errorSavedRecording]).toEqual(["Meeting library lock failed.", false]);
    await store.perform("meeting-save", async () => {
      throw "x";
    }, undefined, { savedRecording: true });
    store.setError("Give the meeting a title before saving.");
    expect(store.state.errorSavedRecording).toBe(false);
  });

  it("clears a notice 5,000 ms after it was set unless it changed", () => {
    const { store } = storeWith();
    store.setNotice("First");
    vi.advanceTimersByTime(4000);
    store.setNotice("Second");
    vi.advanceTimersByTime(1500);
    expect(store.state.notice).toBe("Second");
    vi.advanceTimersByTime(3500);
    expect(store.state.notice).toBeNull();
  });
});

describe("dictation", () => {
  it("applies only the latest request's answer and shows only its failure", async () => {
    const answers = [];
    const store = createStore(
      createBridge(
        shellWith((command) => {
          const answer = deferred();
          answers.push({ command, answer });
          return answer.promise;
        }),
      ),
    );
    const stop = store.dictation("stop");
    const cancel = store.dictation("cancel");
    expect(answers.map((entry) => entry.command)).toEqual(["stop_dictation", "cancel_dictation"]);
    answers[1].answer.resolve(coreSnapshot({ revision: 8, state: "idle", outputText: "cancelled" }));
    await cancel;
    answers[0].answer.resolve(coreSnapshot({ revision: 9, state: "finishing", outputText: "stale" }));
    await stop;
    expect(store.state.snapshot.outputText).toBe("cancelled");

    const again = store.dictation("stop");
    const latest = store.dictation("cancel");
    answers[3].answer.resolve(coreSnapshot({ revision: 10 }));
    await latest;
    answers[2].answer.reject("The stop failed.");
    await again;
    expect(store.state.error).toBeNull();
    expect(store.state.pending).toEqual([]);
  });

  it("refuses a start while any dictation action is pending", async () => {
    const pending = deferred();
    const invoked = [];
    const store = createStore(
      createBridge(
        shellWith((command) => {
          invoked.push(command);
          return command === "stop_dictation" ? pending.promise : Promise.resolve(coreSnapshot({ revision: 2 }));
        }),
      ),
    );
    const stop = store.dictation("stop");
    expect(await store.dictation("start")).toBeUndefined();
    pending.resolve(coreSnapshot({ revision: 1 }));
    await stop;
    await store.dictation("start", true);
    await store.dictation("start");
    await store.dictation("stop-cleanup");
    expect(invoked).toEqual(["stop_dictation", "test_microphone", "start_dictation", "stop_cleanup"]);
  });
});

describe("the store's commands", () => {
  it("initializes: listens, reads the snapshot, and follows app-state and the history", async () => {
    const { fake, store } = storeWith({ get_snapshot: { ok: coreSnapshot({ revision: 4 }) } });
    const stop = store.initialize();
    expect(await stop.done).toBe(true);
    expect(store.state.ready).toBe(true);
    expect(store.state.snapshot.revision).toBe(4);
    expect(fake.listening("app-state")).toBe(1);

    fake.emit("app-state", coreSnapshot({ revision: 6, state: "listening" }));
    expect(store.state.snapshot.state).toBe("listening");
    fake.emit("app-state", { revision: 7, state: "listening" });
    expect(store.state.error).toBe(UNREADABLE_UPDATE_MESSAGE);
    expect(store.state.snapshot.revision).toBe(6);
    fake.emit("dictation-history-changed", null);
    expect(store.state.dictationRevision).toBe(1);

    // A second start drops the first one's listeners.
    await store.initialize().done;
    expect(fake.listening("app-state")).toBe(1);
    stop();
    store.dispose();
    expect(fake.listening("app-state")).toBe(0);
  });

  it("refuses an answer of the wrong shape", async () => {
    const { store } = storeWith({ get_snapshot: { ok: { state: "idle" } } });
    expect(await store.initialize().done).toBe(false);
    expect(store.state.error).toBe(
      "The desktop service returned an invalid response for get_snapshot. Reopen Murmlet and try again.",
    );
    expect(store.state.ready).toBe(false);
  });

  it("saves settings laid over the current ones", async () => {
    const { fake, store } = storeWith({
      save_settings: { ok: coreSnapshot({ revision: 3, settings: { theme: "slate" } }) },
    });
    store.apply(snap({ revision: 2 }));
    await store.saveSettings({ theme: "slate" });
    expect(fake.calls.at(-1).args.settings).toEqual({ ...store.state.snapshot.settings, theme: "slate" });
    expect(fake.calls.at(-1).args.settings.hotkey).toBe("Alt+Space");
    expect(store.state.snapshot.settings.theme).toBe("slate");
  });

  it("copies with the notice that fits the text", async () => {
    const { fake, store } = storeWith({ copy_text: { ok: null } });
    const cases = [
      [{ recognitionCompleteness: "incomplete" }, false, "Reviewed text copied."],
      [{ recognitionCompleteness: "complete" }, true, "Original text copied."],
      [{ recognitionCompleteness: null }, false, "Text copied."],
    ];
    let revision = 1;
    for (const [overrides, original, notice] of cases) {
      store.apply(snap({ revision: revision++, resultSessionId: "s1", ...overrides }));
      await store.copy(original);
      expect(store.state.notice).toBe(notice);
      expect(fake.calls.at(-1)).toEqual({ command: "copy_text", args: { original, resultSessionId: "s1" } });
    }
  });

  it("reads and dismisses a pending crash", async () => {
    const { fake, store } = storeWith({ get_pending_crash: { ok: { id: "crash-1" } }, dismiss_crash: [{ error: "Cannot save the crash marker." }, { ok: null }] });
    await store.checkPendingCrash();
    expect(store.state.pendingCrash).toEqual({ id: "crash-1" });
    expect(await store.dismissPendingCrash()).toBe(false);
    expect(store.state.pendingCrash).toEqual({ id: "crash-1" });
    expect(await store.dismissPendingCrash()).toBe(true);
    expect(fake.calls.at(-1)).toEqual({ command: "dismiss_crash", args: { id: "crash-1" } });
    expect(store.state.pendingCrash).toBeNull();
  });

  it("downloads and restarts only when the update allows it", async () => {
    const { fake, store } = storeWith({
      download_update: { ok: coreSnapshot({ revision: 5 }) },
      restart_to_update: { ok: coreSnapshot({ revision: 6 }) },
    });
    store.apply(snap({ revision: 1 }));
    await store.downloadUpdate();
    store.apply(snap({ revision: 2, update: { status: { state: "ready", version: "1.0.0", notes: null }, restartBlockedReason: "Busy." } }));
    await store.restartToUpdate();
    expect(fake.calls).toEqual([]);
    store.apply(snap({ revision: 3, update: { status: { state: "available", version: "1.0.0", notes: null, size: null } } }));
    await store.downloadUpdate();
    store.apply(snap({ revision: 6, update: { status: { state: "ready", version: "1.0.0", notes: null } } }));
    await store.restartToUpdate();
    expect(fake.calls.map((call) => call.command)).toEqual(["download_update", "restart_to_update"]);
  });

  it("resolves an open confirmation as false when another opens", async () => {
    const { store } = storeWith();
    const first = store.confirm("Leave these changes?", "This page has changes that have not been saved.");
    expect(store.state.confirmation).toEqual({
      title: "Leave these changes?",
      detail: "This page has changes that have not been saved.",
      label: "Discard changes",
      danger: false,
    });
    const second = store.confirm("Close without saving?", "Detail", "Close without saving", true);
    expect(await first).toBe(false);
    store.answerConfirmation(true);
    expect(await second).toBe(true);
    expect(store.state.confirmation).toBeNull();
  });

  it("fails every command in the browser preview and keeps settings local", async () => {
    const store = createStore(createBridge(null));
    expect(store.state.ready).toBe(true);
    expect(await store.dictation("start")).toBeUndefined();
    expect(store.state.error).toBe(PREVIEW_MESSAGE);
    await store.saveSettings({ theme: "slate" });
    expect(store.state.snapshot.settings.theme).toBe("slate");
    expect(store.state.notice).toBe("Preview changed. App settings are saved only in the desktop app.");
  });
});

describe("the slices", () => {
  const library = (name) => ({ models: [{ id: "speech-a", name, state: "installed" }] });

  it("take a command's answer over a read still out, and keep it while app-state events arrive", async () => {
    const reads = [];
    const answers = { start_model_install: library("installing") };
    const listeners = new Map();
    const store = createStore(
      createBridge({
        invoke: (command) => {
          if (command === "get_model_library") {
            const answer = deferred();
            reads.push(answer);
            return answer.promise;
          }
          if (command === "get_snapshot") return Promise.resolve(coreSnapshot({ revision: 1 }));
          return Promise.resolve(answers[command]);
        },
        listen: async (event, handler) => {
          listeners.set(event, handler);
          return () => listeners.delete(event);
        },
        dispatch() {},
      }),
    );
    await store.initialize().done;
    const read = store.readModelLibrary();
    expect(await store.startModelInstall("speech-a")).toEqual(library("installing"));
    expect(store.state.modelLibrary).toEqual(library("installing"));
    reads[0].resolve(library("stale"));
    expect(await read).toEqual(library("stale"));
    expect(store.state.modelLibrary).toEqual(library("installing"));

    listeners.get("app-state")({ payload: coreSnapshot({ revision: 2, state: "listening" }) });
    expect(store.state.snapshot.state).toBe("listening");
    expect(store.state.modelLibrary).toEqual(library("installing"));
  });

  it("show the latest read of each slice, and keep a slice whose read failed", async () => {
    const answers = { get_setup: [], get_hardware_profile: [] };
    const store = createStore(
      createBridge(
        shellWith((command) => {
          const answer = deferred();
          answers[command].push(answer);
          return answer.promise;
        }),
      ),
    );
    const older = store.readSetup();
    const newer = store.readSetup();
    answers.get_setup[1].resolve({ speech: "installed" });
    await newer;
    answers.get_setup[0].resolve({ speech: "checking" });
    await older;
    expect(store.state.setup).toEqual({ speech: "installed" });

    const profile = store.readHardwareProfile();
    answers.get_hardware_profile[0].resolve({ hardware: { totalRamBytes: 16e9 } });
    await profile;
    const failing = store.readHardwareProfile();
    answers.get_hardware_profile[1].reject("The hardware could not be read.");
    await expect(failing).rejects.toBe("The hardware could not be read.");
    expect(store.state.hardwareProfile).toEqual({ hardware: { totalRamBytes: 16e9 } });
    expect(store.state.error).toBeNull();
  });

  it("send a removal as confirmed and a folder by its path", async () => {
    const { fake, store } = storeWith({ remove_model: { ok: library("removed") }, locate_models: { ok: { speech: "installed" } } });
    await store.removeModel("speech-a");
    await store.locateModels("/models");
    expect(fake.calls).toEqual([
      { command: "remove_model", args: { id: "speech-a", confirmed: true } },
      { command: "locate_models", args: { path: "/models" } },
    ]);
    expect(store.state.modelLibrary).toEqual(library("removed"));
    expect(store.state.setup).toEqual({ speech: "installed" });
  });
});

describe("settled", () => {
  it("waits for the action that runs under a key", async () => {
    const save = deferred();
    const store = createStore(createBridge(shellWith(() => save.promise)));
    store.apply(snap({ revision: 1 }));
    const saving = store.saveSettings({ theme: "slate" });
    let done = false;
    const waiting = store.settled("settings").then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    save.resolve(coreSnapshot({ revision: 2, settings: { theme: "slate" } }));
    await waiting;
    expect(done).toBe(true);
    expect(store.busy("settings")).toBe(false);
    expect(store.state.snapshot.settings.theme).toBe("slate");
    expect(await saving).toEqual(store.state.snapshot);
    // With nothing running, it resolves at once.
    await store.settled("settings");
  });
});
