// What the Meetings page shows and decides, as plain functions of what the core sends: status
// labels, durations, the transcript's blocks and their written-back form, the missing-audio
// notices, the export file name, the start question and the serial list load. No DOM, so that it
// runs under test as it runs in the page.
import { SOURCE_BUTTONS, SOURCE_TEXTS, SOURCE_TITLES, meetingSourceWarning } from "./meeting_sources.js";

export const TITLE_LIMIT = 200;
export const INSTRUCTIONS_LIMIT = 2000;
export const LIST_POLL_MS = 3000;
export const SYSTEM_AUDIO_POLL_MS = 1500;
export const TITLE_ERROR_DELAY_MS = 5000;

export const IMPORT_EXTENSIONS = ["wav", "mp3", "m4a", "aac", "flac", "ogg", "opus", "mp4", "mov", "mkv", "webm", "wma"];

// ---- statuses -----------------------------------------------------------------------------------

const STATUS_LABELS = {
  recorded: "Recorded",
  imported: "Imported",
  recording: "Recording",
  finalizing: "Saving recording",
  transcribing: "Transcribing",
  processing: "Processing",
  cleaning: "Cleaning transcript",
  processingNotes: "Writing notes",
  generating_notes: "Writing notes",
  "generating-notes": "Writing notes",
  generatingTitle: "Naming meeting",
  importing: "Importing",
  ready: "Ready",
  complete: "Ready",
  completed: "Ready",
  transcribed: "Transcribed",
  processed: "Notes ready",
  error: "Needs attention",
  failed: "Needs attention",
  interrupted: "Transcription stopped",
  cancelled: "Cancelled",
  canceled: "Cancelled",
};

const BUSY_STATUSES = new Set([
  "finalizing", "transcribing", "processing", "cleaning", "processingNotes", "generatingTitle", "importing",
  "generating_notes", "generating-notes",
]);

// The statuses whose end the list watches for by reloading itself: the core publishes no change of
// these to the snapshot until they end.
const WATCHED_STATUSES = new Set(["finalizing", "transcribing", "processingNotes", "generatingTitle", "importing"]);

// A status the core may add later reads as it is written rather than as nothing.
export const statusLabel = (status) => STATUS_LABELS[status] ?? String(status ?? "");
export const isBusyStatus = (status) => BUSY_STATUSES.has(status);
export const listNeedsPolling = (meetings) => (meetings ?? []).some((meeting) => WATCHED_STATUSES.has(meeting.status));

// Fields are read-only while the meeting records, is being processed, or its speaker labels change.
export const meetingLocked = (meeting, { changingSpeakers = false } = {}) =>
  changingSpeakers || meeting?.status === "recording" || isBusyStatus(meeting?.status);

// ---- times --------------------------------------------------------------------------------------

const two = (value) => String(value).padStart(2, "0");

// m:ss, or h:mm:ss from one hour; anything that is not a number of seconds is 0:00.
export function formatDuration(seconds) {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(rest)}` : `${minutes}:${two(rest)}`;
}

// A transcript segment's start: minutes and two-digit seconds, however many minutes.
export function formatTimecode(seconds) {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(whole / 60)}:${two(whole % 60)}`;
}

// The seconds of a time code "m:ss" or "h:mm:ss", or null.
export function timecodeSeconds(code) {
  const match = /^(\d+):(\d{2})(?::(\d{2}))?$/.exec(String(code ?? "").trim());
  if (!match) return null;
  const [, first, second, third] = match;
  return third === undefined ? Number(first) * 60 + Number(second) : Number(first) * 3600 + Number(second) * 60 + Number(third);
}

// The seconds a recording has run at `now` (ms), from its creation time.
export function recordingSeconds(createdAt, now) {
  const started = Date.parse(createdAt);
  return Number.isFinite(started) ? Math.max(0, Math.floor((now - started) / 1000)) : 0;
}

// The row's date: short month, day and year in the user's locale.
export function meetingDate(createdAt, locale) {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return "";
  return new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", year: "numeric" }).format(date);
}

// ---- sources ------------------------------------------------------------------------------------

export const SOURCE_CHOICES = [
  { id: "both", label: "Microphone and system audio" },
  { id: "microphone", label: "Microphone only" },
  { id: "system", label: "System audio only" },
];

const SOURCE_LABELS = { both: "Microphone and system audio", microphone: "Microphone", system: "System audio", import: "Imported recording" };
export const sourceLabel = (source) => SOURCE_LABELS[source] ?? "";

export const needsSystemAudio = (source) => source === "both" || source === "system";
export const systemAudioUndecided = (status) => status === "notDetermined" || status === "denied";

// The start view's system-audio line by status: { label, detail, button } (button: null or the
// label of the one that opens the permission assistant).
const SYSTEM_AUDIO_LINES = {
  ready: { label: "Ready", detail: "Meetings record the other people on your calls.", button: null },
  notDetermined: { label: "Not allowed yet", detail: "Murmlet records it only while a meeting records.", button: SOURCE_BUTTONS.allow },
  denied: { label: "Not allowed", detail: "It's turned off in your system's sound settings.", button: "Open sound settings" },
  unsupported: { label: "Unavailable", detail: `${SOURCE_TEXTS.unsupported} Meetings record your microphone only.`, button: null },
};

export function systemAudioLine(status) {
  const line = SYSTEM_AUDIO_LINES[status] ?? SYSTEM_AUDIO_LINES.unsupported;
  return { text: `System audio: ${line.label}.`, detail: line.detail, button: line.button };
}

// What "Start recording" asks before it starts, or null when it starts at once with the chosen
// source. { title, reminder, warningTitle, texts, buttons }: each button { label, kind, source }:
// kind "start" starts with that source, "fix" opens the permission assistant and starts nothing.
// "Cancel" is always offered beside them and starts nothing.
export function startQuestion({ source, systemAudio, consentAcknowledged }) {
  const warning = meetingSourceWarning(source, systemAudio);
  if (!warning && consentAcknowledged) return null;
  const buttons = [];
  if (!warning) buttons.push({ label: SOURCE_BUTTONS.gotIt, kind: "start", source });
  else {
    if (warning.primary) {
      buttons.push(warning.primary.fix
        ? { label: warning.primary.label, kind: "fix", source: null }
        : { label: warning.primary.label, kind: "start", source: warning.primary.source });
    }
    if (warning.alternative) buttons.push({ label: warning.alternative.label, kind: "start", source: warning.alternative.source });
  }
  return {
    title: consentAcknowledged ? warning.title : SOURCE_TITLES.beforeYouRecord,
    reminder: consentAcknowledged ? null : SOURCE_TEXTS.reminder,
    warningTitle: !consentAcknowledged && warning ? warning.title : null,
    texts: warning ? warning.texts : [],
    buttons,
  };
}

// The settings a start saves first: the chosen source and the acknowledged consent, when either
// changed; null when nothing changed.
export function startSettingsChanges(settings, source) {
  const changes = {};
  if (settings.meetingSource !== source) changes.meetingSource = source;
  if (!settings.meetingConsentAcknowledged) changes.meetingConsentAcknowledged = true;
  return Object.keys(changes).length > 0 ? changes : null;
}

// ---- transcript blocks --------------------------------------------------------------------------

export const PLAIN_SPEAKER = "Transcript";

const YOU_NAMES = new Set(["you", "me", "microphone", "local speaker"]);
const OTHER_NAMES = new Set(["other speaker", "other speakers", "system audio", "remote speaker"]);

export function sideOfSpeaker(name) {
  const word = String(name ?? "").trim().toLowerCase();
  if (YOU_NAMES.has(word)) return "you";
  if (OTHER_NAMES.has(word)) return "other";
  return "unknown";
}

const SIDES = new Set(["you", "other", "unknown"]);
const block = (speaker, side, time, text) => ({ speaker, side, time, text });

function segmentBlocks(segments) {
  return segments
    .filter((segment) => segment && typeof segment === "object" && typeof segment.text === "string")
    .map((segment) => {
      const speaker = typeof segment.speaker === "string" && segment.speaker.trim() ? segment.speaker.trim() : PLAIN_SPEAKER;
      const side = SIDES.has(segment.side) ? segment.side : sideOfSpeaker(speaker);
      let time = "";
      if (typeof segment.timecode === "string" && segment.timecode.trim()) time = segment.timecode.trim();
      else if (Number.isFinite(segment.startSeconds)) time = formatTimecode(segment.startSeconds);
      return block(speaker, side, time, segment.text.trim());
    });
}

function jsonBlocks(text) {
  const trimmed = text.trim();
  if (!trimmed.startsWith("[") && !trimmed.startsWith("{")) return null;
  let value;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (Array.isArray(value)) return segmentBlocks(value);
  if (value && Array.isArray(value.segments)) return segmentBlocks(value.segments);
  return null;
}

const TABLE_HEADER = ["time", "other speakers", "microphone"];

function tableBlocks(text) {
  const lines = text.split(/\r?\n/);
  const header = lines[0].split("\t").map((cell) => cell.trim().toLowerCase());
  if (header.length !== 3 || header.some((cell, index) => cell !== TABLE_HEADER[index])) return null;
  const blocks = [];
  const add = (speaker, side, time, words) => {
    if (!words) return;
    const last = blocks.at(-1);
    if (last && last.speaker === speaker) last.text = `${last.text} ${words}`;
    else blocks.push(block(speaker, side, time, words));
  };
  for (const line of lines.slice(1)) {
    if (!line.trim()) continue;
    const [time = "", other = "", microphone = ""] = line.split("\t").map((cell) => cell.trim());
    add("Other speakers", "other", time, other);
    add("You", "you", time, microphone);
  }
  return blocks;
}

const TIME_PREFIX = /^\[(\d+:\d{2}(?::\d{2})?)\] /;
const NAMED_SPEAKER = /^(you|me|microphone|local speaker|other speakers?|system audio|remote speaker|speaker \d{1,2}):\s*/i;
const CAPITALISED_SPEAKER = /^(\p{Lu}[\p{L}\p{M}'’.-]*(?: \p{Lu}[\p{L}\p{M}'’.-]*){0,3}):\s*/u;

function paragraphBlock(paragraph) {
  let rest = paragraph;
  let time = "";
  const timed = TIME_PREFIX.exec(rest);
  if (timed) {
    time = timed[1];
    rest = rest.slice(timed[0].length);
  }
  let speaker = PLAIN_SPEAKER;
  const named = NAMED_SPEAKER.exec(rest) ?? (timed ? CAPITALISED_SPEAKER.exec(rest) : null);
  if (named && named[1].length <= 48) {
    speaker = named[1];
    rest = rest.slice(named[0].length);
  }
  return block(speaker, sideOfSpeaker(speaker), time, rest.trim());
}

// The transcript as blocks { speaker, side, time, text }: JSON segments, else the three-column
// table, else paragraphs separated by blank lines.
export function transcriptBlocks(text) {
  const source = String(text ?? "");
  if (!source.trim()) return [];
  return (
    jsonBlocks(source) ??
    tableBlocks(source) ??
    source
      .split(/\r?\n[ \t]*\r?\n/)
      .filter((paragraph) => paragraph.trim())
      .map((paragraph) => paragraphBlock(paragraph.trim()))
  );
}

// Whether the transcript is shown as one field per block: some block names a speaker or a time.
export const showsBlocks = (blocks) => blocks.some((entry) => entry.speaker !== PLAIN_SPEAKER || entry.time);

// The blocks written back as text: "[time] Speaker: text", the plain speaker left out, one blank
// line between blocks.
export function writeBlocks(blocks) {
  return blocks
    .map((entry) => {
      const time = entry.time ? `[${entry.time}] ` : "";
      const speaker = entry.speaker && entry.speaker !== PLAIN_SPEAKER ? `${entry.speaker}: ` : "";
      return `${time}${speaker}${entry.text}`;
    })
    .join("\n\n");
}

// ---- missing audio ------------------------------------------------------------------------------

const RECOGNITION = "recognition";
const withoutStop = (reason) => String(reason ?? "").trim().replace(/[.]+$/, "");
const byStart = (outages) => [...outages].sort((a, b) => a.startSeconds - b.startSeconds);

// The notice above the transcript about missing audio and speech, or null.
export function missingAudioNotice(meeting) {
  const outages = meeting.audioOutages ?? [];
  const audio = byStart(outages.filter((outage) => outage.source !== RECOGNITION));
  const recognition = byStart(outages.filter((outage) => outage.source === RECOGNITION));
  const missing = Number.isFinite(meeting.missingSeconds) ? meeting.missingSeconds : 0;
  const duration = Number.isFinite(meeting.durationSeconds) ? meeting.durationSeconds : 0;
  const sentences = [];
  if (audio.length > 0 || (duration > 0 && missing > duration * 0.01)) {
    const one = audio.length === 1 ? audio[0] : null;
    const around = one ? ` around ${formatDuration(one.startSeconds)}` : "";
    let text;
    if (missing > 0) {
      const count = Math.max(1, Math.round(missing));
      text = count === 1 ? "1 second of audio is missing" : `${count} seconds of audio are missing`;
      text += `${around}.`;
      if (one && withoutStop(one.reason)) text += ` ${withoutStop(one.reason)}.`;
    } else if (one) text = `${withoutStop(one.reason) || "Audio is missing"}${around}.`;
    else text = "Some audio is missing.";
    if (audio.length === 1) text += " The gap is marked in the transcript.";
    else if (audio.length > 1) text += " The gaps are marked in the transcript.";
    sentences.push(text);
  }
  if (recognition.length > 0) {
    const time = formatDuration(recognition[0].startSeconds);
    const kept = recognition.some((outage) => /previous transcript kept/i.test(outage.reason ?? ""));
    sentences.push(
      kept
        ? `The latest transcription missed speech around ${time}. The previous transcript and any cleaned copy were kept.`
        : `Some speech could not be transcribed around ${time}. The missing sections are marked below.`,
    );
  }
  return sentences.length > 0 ? sentences.join(" ") : null;
}

// The mark of one outage inside the transcript.
export function outageMark(outage) {
  const what = outage.source === RECOGNITION ? "Transcription missing" : "Audio missing";
  const start = formatDuration(outage.startSeconds);
  const end = formatDuration(outage.endSeconds);
  const when = start === end ? ` around ${start}` : ` ${start}–${end}`;
  const reason = String(outage.reason ?? "").trim();
  return `${what}${when}${reason ? ` · ${reason}` : ""}`;
}

// The blocks with the outage marks among them: each mark before the first block whose time is at
// or after the outage's start, the rest after the last block. Entries: { block, index } or
// { outage }.
export function placeOutages(blocks, outages) {
  const waiting = byStart(outages ?? []);
  const entries = [];
  blocks.forEach((entry, index) => {
    const seconds = timecodeSeconds(entry.time);
    while (seconds !== null && waiting.length > 0 && waiting[0].startSeconds <= seconds) entries.push({ outage: waiting.shift() });
    entries.push({ block: entry, index });
  });
  for (const outage of waiting) entries.push({ outage });
  return entries;
}

// Recognition warnings about repeated text, omitted loops or a token limit say nothing the user
// can act on.
export const shownWarnings = (warnings) =>
  (warnings ?? []).filter((warning) => !/repeat|loop|token limit/i.test(String(warning)));

export function stoppedLine(meeting) {
  if (Number.isFinite(meeting.transcriptionStoppedAtSeconds)) {
    return `Transcription stopped at ${formatDuration(meeting.transcriptionStoppedAtSeconds)}`;
  }
  return meeting.status === "interrupted" ? "Transcription stopped before it finished." : null;
}

// "Last transcribed with …": online models are named as the Models page names them.
export function transcribedWithLine(model) {
  if (!model) return null;
  const online = /^openrouter[:/]/.exec(model);
  return `Last transcribed with ${online ? `OpenRouter · ${model.slice(online[0].length)}` : model}`;
}

// ---- editing ------------------------------------------------------------------------------------

// What the page edits of a record: the title, both transcript versions and the notes.
export const editsOf = (meeting) => ({
  title: meeting.title ?? "",
  transcript: meeting.transcript ?? "",
  cleaned: meeting.cleanedTranscript ?? null,
  notes: meeting.notes ?? "",
});

export const meetingDirty = (meeting, edits) =>
  Boolean(meeting && edits) &&
  (edits.title !== (meeting.title ?? "") ||
    edits.transcript !== (meeting.transcript ?? "") ||
    edits.cleaned !== (meeting.cleanedTranscript ?? null) ||
    edits.notes !== (meeting.notes ?? ""));

// save_meeting's arguments, or the refusal when the title is blank.
export function saveArguments(id, edits) {
  if (!edits.title.trim()) return { error: "Give the meeting a title before saving." };
  const args = { id, title: edits.title.trim(), transcript: edits.transcript, notes: edits.notes };
  if (edits.cleaned !== null) args.cleanedTranscript = edits.cleaned;
  return { args };
}

const ONLINE = "openrouter";

// ---- notes --------------------------------------------------------------------------------------

export const NOTES_PRESETS = [
  { id: "summary", label: "Summary" },
  { id: "tasks", label: "Tasks by person" },
  { id: "speakers", label: "Structure by speaker" },
  { id: "brief", label: "Executive brief" },
  { id: "formattedTranscript", label: "Corrected transcript (AI)" },
  { id: "custom", label: "Custom instructions…" },
];

// The formatted transcript brings its own correction instructions.
export const notesInstructions = (preset, text) =>
  preset === "formattedTranscript" ? "" : Array.from(String(text ?? "").trim()).slice(0, INSTRUCTIONS_LIMIT).join("");

// The model that writes the notes: the online one when the AI settings use OpenRouter.
export function notesModelLine(settings, ai, models) {
  if (ai?.backend === ONLINE && ai.model) return `Notes · ${ai.model} · OpenRouter`;
  const local = (models ?? []).find((model) => model.id === settings.notesModel);
  return `Notes · ${local?.name ?? (settings.notesModel || "No local model selected")}`;
}

// ---- speech models ------------------------------------------------------------------------------

// The choices of "Speech model": installed speech models, then the online speech model when one is
// set. { id, label, disabled }.
export function speechModelChoices(models, ai) {
  const choices = (models ?? [])
    .filter((model) => model.kind === "asr" && model.ready)
    .map((model) => ({ id: model.id, label: model.name, disabled: false }));
  if (ai?.speechModel) {
    choices.push({ id: ONLINE, label: ai.connected ? `OpenRouter · ${ai.speechModel}` : "OpenRouter unavailable", disabled: !ai.connected });
  }
  return choices;
}

export function defaultSpeechModel(settings, ai) {
  if (settings.meetingAsrModel) return settings.meetingAsrModel;
  if (ai?.speechModel && ai.connected) return ONLINE;
  return settings.asrModel;
}

// Why transcription cannot start now, or null.
export function transcribeBlock(meeting, { dirty, dictating, locked }) {
  if (!meeting.hasAudio) return "No audio file is available for this meeting.";
  if (dirty) return "Save your changes before processing this meeting.";
  if (dictating) return "Finish dictation before processing this meeting.";
  if (locked) return "Wait for this meeting to finish recording or processing.";
  return null;
}

// ---- export -------------------------------------------------------------------------------------

export const EXPORT_FORMATS = [
  { id: "markdown", label: "Markdown (.md)", extension: "md" },
  { id: "text", label: "Plain text (.txt)", extension: "txt" },
  { id: "html", label: "Web page (.html)", extension: "html" },
  { id: "pdf", label: "PDF (.pdf)", extension: "pdf" },
];

const FORBIDDEN = /[<>:"/\\|?*\p{Cc}]/gu;
const TRAILING = /[. ]+$/;
const NAME_LIMIT = 100;

// The default file name of an export: forbidden and control characters become "-", trailing dots
// and spaces go, at most 100 characters, "Meeting" when nothing is left; then the extension.
export function exportFileName(title, extension) {
  const cleaned = String(title ?? "").replace(FORBIDDEN, "-").replace(TRAILING, "");
  // The cut may leave dots or spaces at the end again.
  const cut = Array.from(cleaned).slice(0, NAME_LIMIT).join("").replace(TRAILING, "");
  return `${cut || "Meeting"}.${extension}`;
}

// Why the original audio cannot be saved now, or null.
export function audioExportBlock(meeting, { saving }) {
  if (saving) return "Saving…";
  if (meeting.status === "recording") return "Stop the recording before exporting its audio.";
  if (!meeting.hasAudio) return "No saved audio for this meeting yet.";
  return null;
}

export const AUDIO_EXPORT_FAILURE = "The original recording could not be saved. Please try again.";

// ---- loading ------------------------------------------------------------------------------------

// Runs `load` so that loads never overlap: a request during a load makes one more load after it,
// however many requests came. Each request resolves once a load that started after it has ended.
export function serialLoader(load) {
  let running = null;
  let again = null;
  const start = () => {
    running = Promise.resolve()
      .then(load)
      .catch(() => {})
      .finally(() => {
        running = null;
      });
    return running;
  };
  return function request() {
    if (!running) return start();
    if (!again) {
      again = running.then(() => {
        again = null;
        return start();
      });
    }
    return again;
  };
}

// Numbers requests so that only the latest one's answer is shown: next() gives a request its
// number, latest(number) says whether it is still the latest.
export function requestCounter() {
  let current = 0;
  return { next: () => ++current, latest: (number) => number === current };
}

export function searchMeetings(meetings, query) {
  const words = String(query ?? "").trim().toLowerCase();
  if (!words) return meetings;
  return meetings.filter((meeting) => String(meeting.title ?? "").toLowerCase().includes(words));
}

export const noMatchText = (query) => `No meetings match “${String(query).trim()}”.`;
