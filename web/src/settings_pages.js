// The rules of the Microphone, Shortcuts and Vocabulary pages that need no DOM: the level meter's
// segments and texts, the stop-after-silence choices, key recording, and the vocabulary and
// learning edits.
import { displayLevel } from "./level.js";

// ---- microphone ---------------------------------------------------------------------------------

export const METER_SEGMENTS = 28;
export const HIGH_SEGMENTS = 4;

export function meterSegments(displayed) {
  return Array.from({ length: METER_SEGMENTS }, (_, index) => ({
    lit: displayed > index / METER_SEGMENTS,
    high: index >= METER_SEGMENTS - HIGH_SEGMENTS,
  }));
}

export const capturing = (snapshot) =>
  snapshot.meetingRecording || snapshot.state === "loading" || snapshot.state === "listening";

// The level the microphone meter follows: the meeting's microphone while one records.
export const microphoneLevel = (snapshot) =>
  snapshot.meetingRecording && snapshot.meetingLevels ? snapshot.meetingLevels.microphone : snapshot.audioLevel;

export function meterValueText(isCapturing, level) {
  if (!isCapturing) return "Audio input inactive";
  if (!(level > 0)) return "Silence";
  if (displayLevel(level) === 0) return "Below -60 dBFS";
  return `${Math.round(20 * Math.log10(Math.min(level, 1)))} dBFS`;
}

export function meterStatus(snapshot) {
  if (snapshot.meetingRecording) return "Meeting recording";
  if (snapshot.state === "loading") return "Recording · loading model";
  if (snapshot.state === "listening") return "Listening";
  return "Microphone inactive";
}

export const AUTO_STOP_CHOICES = [0, 3, 5, 10, 20];

// The stop-after-silence options, with a stored value outside the usual ones kept as its own.
export function autoStopOptions(stored) {
  const values = AUTO_STOP_CHOICES.includes(stored) ? AUTO_STOP_CHOICES : [...AUTO_STOP_CHOICES, stored].sort((a, b) => a - b);
  return values.map((value) => ({ value, label: value === 0 ? "Only when I finish" : `${value} seconds` }));
}

// A test produced a result worth reviewing: a session other than the one seen when the test
// started, and nothing running.
export function reviewableResult(snapshot, seenResultId) {
  return (
    snapshot.resultSessionId != null &&
    snapshot.resultSessionId !== seenResultId &&
    snapshot.sessionId == null &&
    !snapshot.meetingRecording &&
    (snapshot.state === "idle" || snapshot.state === "error")
  );
}

// ---- shortcuts ----------------------------------------------------------------------------------

const MODIFIER_KEYS = new Set(["Control", "Alt", "AltGraph", "Shift", "Meta", "OS", "Super", "Hyper"]);

// One key press while recording: { state: "waiting" } for modifiers alone, { state: "cancelled" }
// for Escape, else { state: "recorded", combination }.
export function recordKey(event) {
  if (event.key === "Escape") return { state: "cancelled" };
  if (MODIFIER_KEYS.has(event.key)) return { state: "waiting" };
  const parts = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  const code = event.code ?? "";
  let key;
  if (code === "Space" || event.key === " ") key = "Space";
  else if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (/^[a-z]$/i.test(event.key)) key = event.key.toUpperCase();
  else key = event.key;
  parts.push(key);
  return { state: "recorded", combination: parts.join("+") };
}

export const canSaveShortcut = (text, saved) => text.trim() !== "" && text.trim() !== saved;

// ---- vocabulary ---------------------------------------------------------------------------------

export const FIELD_LIMIT = 250;
export const LEARNED_TEXT_LIMIT = 1000;
const WORD_LIMIT_BYTES = 128;
const MODEL_SPELLINGS = [
  ["grock", "grok"],
  ["moonshien", "moonshine"],
  ["nemotorn", "nemotron"],
];
const SUPPORTED_SCOPE = "ai model discussion";
const PHRASE = /^[\p{L}\p{N}]+(?:[-_][\p{L}\p{N}]+)*(?: [\p{L}\p{N}]+(?:[-_][\p{L}\p{N}]+)*)*$/u;

const bytes = (text) => new TextEncoder().encode(text).length;
const normalScope = (scope) => (scope ?? "").toLowerCase().trim().split(/\s+/).filter(Boolean).join(" ");
const wellFormed = (text) => bytes(text) <= WORD_LIMIT_BYTES && PHRASE.test(text);

export const STATUS = {
  disabled: "Disabled",
  casing: "Casing correction in Clean mode; no project or topic needed.",
  modelSpelling: "Spelling correction only near model-related words",
  scopeNeeded: "This correction needs a supported project or topic to apply in Clean mode.",
  scopeUnsupported: "This project or topic is not supported yet. Currently supported: AI model discussion.",
  inactive:
    "Inactive: use short words or phrases with letters, numbers, hyphens or underscores; start and end each word with a letter or number.",
  active: "Used in Clean mode only when supported model-related words appear beside the correction.",
};

export function entryStatus(entry) {
  const heard = entry.heard.trim();
  const written = entry.written.trim();
  if (!entry.enabled) return STATUS.disabled;
  if (heard !== "" && heard.toLowerCase() === written.toLowerCase() && /^\p{L}+$/u.test(heard)) return STATUS.casing;
  if (MODEL_SPELLINGS.some(([from, to]) => heard.toLowerCase() === from && written.toLowerCase() === to)) {
    return STATUS.modelSpelling;
  }
  if (normalScope(entry.scope) === "") return STATUS.scopeNeeded;
  if (normalScope(entry.scope) !== SUPPORTED_SCOPE) return STATUS.scopeUnsupported;
  if (!wellFormed(heard) || !wellFormed(written)) return STATUS.inactive;
  return STATUS.active;
}

export const BLANK_ENTRY_MESSAGE = "Every entry needs a heard phrase and its written form.";
export const DUPLICATE_HEARD_MESSAGE = "Use each heard phrase only once so its correction is unambiguous.";
export const ALREADY_SAVED_MESSAGE = "This heard phrase is already in your vocabulary. Edit its existing entry.";

const blankToNull = (text) => (text == null || text.trim() === "" ? null : text.trim());

// { ok: true, entries } as save_vocabulary takes them, or { ok: false, message }.
export function vocabularyToSave(entries) {
  if (entries.some((entry) => entry.heard.trim() === "" || entry.written.trim() === "")) {
    return { ok: false, message: BLANK_ENTRY_MESSAGE };
  }
  const seen = new Set();
  for (const entry of entries) {
    const heard = entry.heard.trim().toLowerCase();
    if (seen.has(heard)) return { ok: false, message: DUPLICATE_HEARD_MESSAGE };
    seen.add(heard);
  }
  return {
    ok: true,
    entries: entries.map((entry) => ({
      id: entry.id,
      heard: entry.heard.trim(),
      written: entry.written.trim(),
      enabled: entry.enabled,
      scope: blankToNull(entry.scope),
    })),
  };
}

export const hasHeard = (entries, heard) =>
  entries.some((entry) => entry.heard.trim().toLowerCase() === heard.trim().toLowerCase());

export function matchesSearch(entry, search) {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return true;
  return [entry.heard, entry.written, entry.scope ?? ""].some((text) => text.toLowerCase().includes(wanted));
}

// The suggestions worth offering: both sides present, a heard phrase neither saved nor repeated.
export function offeredSuggestions(suggestions, entries) {
  const seen = new Set(entries.map((entry) => entry.heard.trim().toLowerCase()));
  const offered = [];
  for (const suggestion of suggestions) {
    const heard = String(suggestion?.heard ?? "").trim();
    const written = String(suggestion?.written ?? "").trim();
    if (heard === "" || written === "" || seen.has(heard.toLowerCase())) continue;
    seen.add(heard.toLowerCase());
    offered.push({ heard, written, reason: String(suggestion?.reason ?? "") });
  }
  return offered;
}

// The review may run: the local model, or a supported and connected OpenRouter with a model.
export const reviewAvailable = (ai) =>
  Boolean(ai) && (ai.backend === "local" || (ai.supported === true && ai.connected === true && Boolean(ai.model)));

export function reviewWarning(ai) {
  if (!ai || ai.backend === "local") return null;
  return `Review sends recent dictation text to OpenRouter${ai.model ? ` using ${ai.model}` : ""}. `;
}

export const sameEntries = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// ---- learning -----------------------------------------------------------------------------------

export const learningSavable = (entries) => entries.every((entry) => entry.text.trim() !== "");

export const learningToSave = (entries) =>
  entries.map((entry) => ({
    ...entry,
    text: entry.text.trim(),
    heard: blankToNull(entry.heard),
    scope: blankToNull(entry.scope),
  }));
