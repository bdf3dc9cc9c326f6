// FrontEndStore: the state of one window's front end, and the operations pages call. A plain module:
// no DOM, so that it runs under test as it runs in the page.
import { checkSnapshot, defaultSnapshot } from "./checks.js";
import { errorText } from "./bridge.js";
import * as commands from "./commands.js";

export const MEETING_COALESCE_MS = 1500;
export const NOTICE_CLEAR_MS = 5000;
export const UNREADABLE_UPDATE_MESSAGE = "A desktop update could not be read. Reopen Murmlet to reconnect.";
export const PREVIEW_SETTINGS_NOTICE = "Preview changed. App settings are saved only in the desktop app.";

const ACTIVE_STATES = new Set(["loading", "listening", "finishing", "cleaning"]);

const DICTATION_COMMANDS = { start: commands.startDictation, stop: commands.stopDictation, "stop-cleanup": commands.stopCleanup };

// The store's slices that the core sends only on request: the model library, the setup status,
// the text model's acceleration and the hardware profile. Each is null until first read.
const SLICES = ["modelLibrary", "setup", "acceleration", "hardwareProfile"];

// bridge: createBridge(...); options.previewSnapshot: the sample state of the browser preview.
export function createStore(bridge, options = {}) {
  const native = bridge.native;
  let state = {
    snapshot: native ? defaultSnapshot() : (options.previewSnapshot ?? defaultSnapshot()),
    ready: !native,
    pending: [],
    error: null,
    // Whether the error belongs to a meeting whose audio was saved: the banner then says the
    // recording can still be used.
    errorSavedRecording: false,
    notice: null,
    dismissedError: null,
    dictationRevision: 0,
    meetingRevision: 0,
    dirty: false,
    // Where the page shown is to put the user's attention (the Models page: a role), until it has.
    focusTarget: null,
    pendingCrash: null,
    confirmation: null,
    modelLibrary: null,
    setup: null,
    acceleration: null,
    hardwareProfile: null,
    native,
  };
  const subscribers = new Set();
  let removeListeners = null;
  let dictationRequest = 0;
  let lastMeetingRise = -Infinity;
  let meetingTimer = null;
  let noticeTimer = null;
  let openConfirmation = null;
  // The promise of the action each key runs, while it runs: what settled(key) waits for.
  const running = new Map();
  // Per slice, the number of the latest read or answer, so that a late answer never overwrites
  // a newer one.
  const sliceTickets = Object.fromEntries(SLICES.map((name) => [name, 0]));

  function set(changes) {
    state = { ...state, ...changes };
    for (const subscriber of subscribers) subscriber(state);
  }

  function setNotice(notice) {
    clearTimeout(noticeTimer);
    noticeTimer = null;
    set({ notice });
    if (notice) {
      noticeTimer = setTimeout(() => {
        noticeTimer = null;
        if (state.notice === notice) set({ notice: null });
      }, NOTICE_CLEAR_MS);
    }
  }

  const addKey = (key) => set({ pending: [...state.pending, key] });
  const removeKey = (key) => set({ pending: state.pending.filter((entry) => entry !== key) });
  const busy = (key) => state.pending.includes(key);

  function riseMeetingRevision() {
    clearTimeout(meetingTimer);
    meetingTimer = null;
    lastMeetingRise = Date.now();
    set({ meetingRevision: state.meetingRevision + 1 });
  }

  function apply(snapshot) {
    const current = state.snapshot;
    if (snapshot.revision < current.revision) return;
    let dictationRevision = state.dictationRevision;
    if (
      snapshot.resultSessionId != null &&
      !ACTIVE_STATES.has(snapshot.state) &&
      (snapshot.resultSessionId !== current.resultSessionId ||
        snapshot.state !== current.state ||
        snapshot.outputText !== current.outputText)
    ) {
      dictationRevision += 1;
    }
    set({ snapshot, dictationRevision });
    const meetingNow =
      snapshot.activeMeetingId !== current.activeMeetingId || snapshot.meetingRecording !== current.meetingRecording;
    if (meetingNow || snapshot.meetingsRevision !== current.meetingsRevision) {
      if (meetingNow || Date.now() - lastMeetingRise >= MEETING_COALESCE_MS) riseMeetingRevision();
      else if (meetingTimer === null) {
        meetingTimer = setTimeout(riseMeetingRevision, lastMeetingRise + MEETING_COALESCE_MS - Date.now());
      }
    }
  }

  async function attempt(action, notice, context) {
    set({ error: null, errorSavedRecording: false });
    setNotice(null);
    try {
      const result = await action();
      if (notice) setNotice(notice);
      return result;
    } catch (error) {
      set({ error: errorText(error), errorSavedRecording: Boolean(context?.savedRecording) });
      return undefined;
    }
  }

  // Runs `action` under `key`, one at a time per key; a failure becomes the error. Resolves to the
  // action's result, undefined when it failed or the key was busy. context.savedRecording: the
  // action works on a meeting whose audio was saved.
  function perform(key, action, notice, context) {
    if (busy(key)) return Promise.resolve(undefined);
    addKey(key);
    const done = attempt(action, notice, context).finally(() => {
      running.delete(key);
      removeKey(key);
    });
    running.set(key, done);
    return done;
  }

  // Resolves once no action runs under `key`: at once when none does.
  async function settled(key) {
    while (running.has(key)) await running.get(key);
  }

  // A slice read: its answer is shown unless a newer read or answer of that slice came first.
  // Resolves to the answer, rejects with the error text and leaves the slice as it was.
  async function loadSlice(name, read) {
    const ticket = ++sliceTickets[name];
    const value = await read();
    if (ticket === sliceTickets[name]) set({ [name]: value });
    return value;
  }

  // A command's answer that carries a slice: shown at once, over any read still out.
  function putSlice(name, value) {
    sliceTickets[name] += 1;
    set({ [name]: value });
    return value;
  }

  function dropListeners() {
    if (removeListeners) removeListeners();
    removeListeners = null;
  }

  function initialize() {
    if (!native) {
      set({ ready: true });
      const none = () => {};
      none.done = Promise.resolve(false);
      return none;
    }
    let removed = false;
    const stops = [];
    const remove = () => {
      removed = true;
      for (const stop of stops.splice(0)) stop();
    };
    remove.done = perform("initialize", async () => {
      dropListeners();
      removeListeners = remove;
      const add = (stop) => (removed ? stop() : stops.push(stop));
      add(
        await bridge.listen("app-state", (payload) => {
          const snapshot = checkSnapshot(payload);
          if (snapshot) apply(snapshot);
          else set({ error: UNREADABLE_UPDATE_MESSAGE });
        }),
      );
      add(await bridge.listen("dictation-history-changed", () => set({ dictationRevision: state.dictationRevision + 1 })));
      const snapshot = await commands.getSnapshot(bridge);
      apply(snapshot);
      set({ ready: true });
      return true;
    }).then((succeeded) => succeeded === true);
    return remove;
  }

  // `command` answers with the snapshot, which is applied.
  const applying = (command) => async () => {
    const snapshot = await command();
    apply(snapshot);
    return snapshot;
  };

  function saveSettings(changes) {
    if (!native) {
      set({ snapshot: { ...state.snapshot, settings: { ...state.snapshot.settings, ...changes } } });
      setNotice(PREVIEW_SETTINGS_NOTICE);
      return Promise.resolve(state.snapshot);
    }
    const settings = { ...state.snapshot.settings, ...changes };
    return perform("settings", applying(() => commands.saveSettings(bridge, { settings })));
  }

  async function dictation(action, test = false) {
    const key = `dictation-${action}`;
    if (action === "start" && state.pending.some((entry) => entry.startsWith("dictation-"))) return undefined;
    if (busy(key)) return undefined;
    const request = ++dictationRequest;
    const command = action === "start" && test ? commands.testMicrophone : (DICTATION_COMMANDS[action] ?? commands.cancelDictation);
    addKey(key);
    set({ error: null });
    setNotice(null);
    try {
      const snapshot = await command(bridge);
      if (request === dictationRequest) apply(snapshot);
      return snapshot;
    } catch (error) {
      if (request === dictationRequest) set({ error: errorText(error) });
      return undefined;
    } finally {
      removeKey(key);
    }
  }

  function copy(original = false) {
    const snapshot = state.snapshot;
    const notice =
      snapshot.recognitionCompleteness === "incomplete"
        ? "Reviewed text copied."
        : original
          ? "Original text copied."
          : "Text copied.";
    return perform(
      "copy",
      () => commands.copyText(bridge, { original: Boolean(original), resultSessionId: snapshot.resultSessionId }),
      notice,
    );
  }

  async function checkPendingCrash() {
    return perform("pending-crash", async () => {
      const crash = await commands.getPendingCrash(bridge);
      set({ pendingCrash: crash ?? null });
      return crash;
    });
  }

  // Resolves true once the crash is dismissed; a failure is left as the error.
  async function dismissPendingCrash() {
    const crash = state.pendingCrash;
    if (!crash) return true;
    let dismissed = false;
    await perform("dismiss-crash", async () => {
      await commands.dismissCrash(bridge, { id: crash.id });
      set({ pendingCrash: null });
      dismissed = true;
    });
    return dismissed;
  }

  const update = () => state.snapshot.update;

  function checkForUpdates() {
    return perform("update-check", applying(() => commands.checkForUpdates(bridge)));
  }
  function downloadUpdate() {
    if (update().status.state !== "available") return Promise.resolve(undefined);
    return perform("update-download", applying(() => commands.downloadUpdate(bridge)));
  }
  function restartToUpdate() {
    if (update().restartBlockedReason || update().installing) return Promise.resolve(undefined);
    return perform("update-install", applying(() => commands.restartToUpdate(bridge)));
  }
  function dismissUpdateNotice() {
    return perform("update-notice", applying(() => commands.dismissUpdateNotice(bridge)));
  }

  // ---- slices -------------------------------------------------------------------------------------

  const readModelLibrary = () => loadSlice("modelLibrary", () => commands.getModelLibrary(bridge));
  // A read whose answer the caller decides on: shown over any read still out, so that the page
  // shows the library the decision saw.
  const refreshModelLibrary = async () => putSlice("modelLibrary", await commands.getModelLibrary(bridge));
  const startModelInstall = async (id) => putSlice("modelLibrary", await commands.startModelInstall(bridge, { id }));
  const queueOnboardingDownload = async (id) => putSlice("modelLibrary", await commands.queueOnboardingDownload(bridge, { id }));
  const cancelModelInstall = async (id) => putSlice("modelLibrary", await commands.cancelModelInstall(bridge, { id }));
  // Only once the user has confirmed the removal: the core removes nothing unconfirmed.
  const removeModel = async (id) => putSlice("modelLibrary", await commands.removeModel(bridge, { id, confirmed: true }));

  const readSetup = () => loadSlice("setup", () => commands.getSetup(bridge));
  const locateModels = (path) => loadSlice("setup", () => commands.locateModels(bridge, { path }));
  const locateConverter = (path) => loadSlice("setup", () => commands.locateConverter(bridge, { path }));
  const installMediaSupport = () => loadSlice("setup", () => commands.installMediaSupport(bridge));

  const readAcceleration = () => loadSlice("acceleration", () => commands.getModelAcceleration(bridge));
  const readHardwareProfile = () => loadSlice("hardwareProfile", () => commands.getHardwareProfile(bridge));

  function confirm(title, detail, label = "Discard changes", danger = false) {
    if (openConfirmation) openConfirmation(false);
    return new Promise((resolve) => {
      const settle = (chosen) => {
        if (openConfirmation !== settle) return;
        openConfirmation = null;
        set({ confirmation: null });
        resolve(chosen);
      };
      openConfirmation = settle;
      set({ confirmation: { title, detail, label, danger } });
    });
  }

  function answerConfirmation(chosen) {
    if (openConfirmation) openConfirmation(Boolean(chosen));
  }

  return {
    get state() {
      return state;
    },
    subscribe(subscriber) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    bridge,
    initialize,
    apply,
    perform,
    settled,
    busy,
    saveSettings,
    dictation,
    copy,
    checkPendingCrash,
    dismissPendingCrash,
    checkForUpdates,
    downloadUpdate,
    restartToUpdate,
    dismissUpdateNotice,
    readModelLibrary,
    refreshModelLibrary,
    startModelInstall,
    cancelModelInstall,
    queueOnboardingDownload,
    removeModel,
    readSetup,
    locateModels,
    locateConverter,
    installMediaSupport,
    readAcceleration,
    readHardwareProfile,
    confirm,
    answerConfirmation,
    setError: (error, context) => set({ error, errorSavedRecording: Boolean(context?.savedRecording) }),
    setNotice,
    setDirty: (dirty) => set({ dirty: Boolean(dirty) }),
    setFocusTarget: (focusTarget) => set({ focusTarget: focusTarget ?? null }),
    dismissError: (text) => set({ dismissedError: text, error: state.error === text ? null : state.error }),
    clearMessages: () => {
      set({ error: null, dismissedError: null });
      setNotice(null);
    },
    dispose() {
      dropListeners();
      clearTimeout(meetingTimer);
      clearTimeout(noticeTimer);
      subscribers.clear();
    },
  };
}
