// The screen tab's decisions, all from the snapshot and the store's pending keys: its mode, the
// record button, the status line, the shortcut hint, the live transcript, the copy of the text
// before AI changes, the repair button, and the one-slot queue its visibility wishes go through.
// A plain module, so that it runs under test as it runs in the page.
import { classify_error } from "./classify_error.js";
import { microphoneAvailable, speechModelInstalled } from "./dictation_button.js";
import { titleStatus } from "./pages.js";

export const COLLAPSE_DELAY_MS = 380;
export const TRANSCRIPT_CHARACTERS = 280;

export function screenTabMode(snapshot) {
  if (snapshot.meetingRecording) return "meeting";
  if (snapshot.state === "loading" || snapshot.state === "listening") return "dictation";
  if (snapshot.state === "finishing") return "finishing";
  if (snapshot.state === "cleaning") return "cleaning";
  return "idle";
}

const RECORD_LABELS = {
  dictation: "Stop dictation",
  meeting: "Stop meeting",
  cleaning: "Cleaning up text",
  finishing: "Finishing dictation",
  idle: "Record",
};

// { label, action, disabled }: action "record" (screen_tab_record), "stop" (the store's stop),
// "stop-meeting" or null.
export function recordButton(state) {
  const { snapshot, ready, pending } = state;
  const mode = screenTabMode(snapshot);
  const meetingFlow = pending.includes("screen-tab-meeting");
  const stopping = pending.includes("dictation-stop") || pending.includes("dictation-cancel");
  const action = { dictation: "stop", meeting: "stop-meeting", idle: "record" }[mode] ?? null;
  let disabled = mode === "finishing" || mode === "cleaning" || meetingFlow || stopping;
  if (mode === "idle" && !disabled) {
    const setupDone = snapshot.settings.setupProfile !== null;
    const missing = setupDone && (!microphoneAvailable(snapshot) || !speechModelInstalled(snapshot));
    const starting = pending.includes("screen-tab-start") || pending.some((key) => key.startsWith("dictation-"));
    disabled = !ready || missing || starting;
  }
  return { label: RECORD_LABELS[mode], action, disabled };
}

// The status line; `message` is the tab's last status message (a copy's), or null.
export function statusLine(snapshot, message) {
  if (snapshot.meetingRecording) return ["Meeting recording", ...snapshot.meetingSourceStatus].join(" · ");
  if (snapshot.recognitionProgress) return titleStatus(snapshot, { ready: true, native: true });
  const dictating = {
    loading: "Preparing microphone",
    listening: "Listening",
    cleaning: "Cleaning up text",
    finishing: "Finishing dictation",
  }[snapshot.state];
  return dictating ?? message ?? snapshot.deliveryNotice ?? "Idle";
}

// { text, title } of the shortcut hint.
export function shortcutHint(snapshot) {
  const { hotkey, hotkeyMode } = snapshot.settings;
  const mode = screenTabMode(snapshot);
  const text = mode === "dictation" && hotkeyMode === "hold" ? `Release ${hotkey}` : hotkey;
  let title = `Dictation shortcut: ${hotkey}`;
  if (mode === "cleaning") title = `${hotkey} to stop cleanup and use available text`;
  else if (mode === "dictation") title = `${hotkey} to finish dictation`;
  return { text, title };
}

// The live transcript: the committed text and the draft after it (one space between), cut to the
// last 280 characters from the front, so that the draft, the newest words, stays whole longest.
export function liveTranscript(snapshot) {
  let committed = Array.from(snapshot.interimText ?? "");
  let draft = Array.from(snapshot.previewText ?? "");
  const gap = committed.length > 0 && draft.length > 0 ? 1 : 0;
  if (draft.length >= TRANSCRIPT_CHARACTERS) {
    draft = draft.slice(draft.length - TRANSCRIPT_CHARACTERS);
    committed = [];
  } else if (committed.length + gap + draft.length > TRANSCRIPT_CHARACTERS) {
    const room = TRANSCRIPT_CHARACTERS - draft.length - gap;
    committed = room > 0 ? committed.slice(committed.length - room) : [];
  }
  const committedText = committed.join("");
  const draftText = draft.join("");
  const separator = committedText && draftText ? " " : "";
  return { committed: committedText, draft: draftText, text: committedText + separator + draftText };
}

const MODEL_STAGES = new Set(["smart_cleanup", "proofread", "smart_layout"]);

// Whether the last result was changed by smart cleanup, proofreading or layout, so that the text
// before those changes can be copied.
export function showsCopyOriginal(snapshot) {
  const before = snapshot.preModelText;
  return (
    snapshot.resultSessionId !== null &&
    snapshot.resultSessionId !== undefined &&
    (snapshot.sessionId === null || snapshot.sessionId === undefined) &&
    !snapshot.meetingRecording &&
    (snapshot.state === "idle" || snapshot.state === "error") &&
    snapshot.recognitionCompleteness === "complete" &&
    MODEL_STAGES.has(snapshot.publicationStage) &&
    typeof before === "string" &&
    before.trim() !== "" &&
    before !== snapshot.outputText
  );
}

// The pages an error's action leads to stay themselves; every other action leads to Models.
const REPAIR_PAGES = {
  microphone: "Check microphone",
  shortcuts: "Open shortcuts",
  meetings: "Open meetings",
  appearance: "Open appearance",
};

// The error row for the error text `shown`: { family, title, body, details, repair } where repair is
// { copy: true, label } or { page, label }.
export function errorRow(shown, options = {}) {
  const classified = classify_error(shown, options);
  const id = classified.action.id;
  let repair;
  if (id === "copy-text") repair = { copy: true, label: "Copy text" };
  else if (id in REPAIR_PAGES) repair = { page: id, label: REPAIR_PAGES[id] };
  else repair = { page: "setup", label: "Open Models" };
  const title = classified.family === "setup-incomplete" ? "Finish setup" : classified.title;
  return { family: classified.family, title, body: classified.body, details: classified.details, repair };
}

// The tab's visibility wishes: at most one request in flight and one waiting; a newer wish
// replaces the waiting one, so the core sees the last wish and no stale one in between.
// send(wish) resolves with the answer; onAnswer and onFailure see each outcome.
export function createRequestSlot(send, { onAnswer, onFailure }) {
  let waiting = null;
  let running = null;
  async function drain() {
    while (waiting !== null) {
      const wish = waiting;
      waiting = null;
      try {
        onAnswer(await send(wish));
      } catch (error) {
        onFailure(error);
      }
    }
    running = null;
  }
  return {
    request(wish) {
      waiting = wish;
      if (running === null) running = drain();
    },
    // Resolves once nothing is in flight or waiting.
    idle: () => running ?? Promise.resolve(),
  };
}
