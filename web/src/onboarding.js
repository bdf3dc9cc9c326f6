// The rules of the first-run flow, the tour and the terms gate that need no DOM: the steps and
// their dwell times, the dwell clock that counts only visible time, microphone detection, the
// terms wording and acceptance, and the download rows with their states. Plain functions of what
// the core sends, so that they run under test as they run in the page.
import { CURRENT_TERMS_VERSION } from "./pages.js";
import { PUNCTUATION_MODEL, RULES_CLEANUP, formatBytes, inProgress, isInstalled, stateGroup } from "./models.js";

// ---- steps --------------------------------------------------------------------------------------

export const STEPS = [
  { id: "welcome", title: "Welcome to Murmlet", dwellMs: 3000 },
  { id: "terms", title: "Terms of Use", dwellMs: 0 },
  { id: "permissions", title: "Permissions", dwellMs: 2000 },
  { id: "microphone", title: "Your microphone", dwellMs: 4000 },
  { id: "shortcut", title: "Your shortcut", dwellMs: 4000 },
  { id: "dictation", title: "Dictation", dwellMs: 3000 },
  { id: "models", title: "Models", dwellMs: 4000 },
  { id: "downloads", title: "Downloads", dwellMs: 2000 },
  { id: "meetings", title: "Meetings", dwellMs: 4000 },
  { id: "where", title: "Where things are", dwellMs: 4000 },
  { id: "ready", title: "Ready", dwellMs: 0 },
];

// The permissions step exists only where the platform word is "macos", which the core always
// reports, so that the flow keeps the steps its records name.
export const flowSteps = (platform) => STEPS.filter((step) => step.id !== "permissions" || platform === "macos");

export function stepHeader(index, count, tour) {
  return `Step ${index + 1} of ${count}${tour ? " · Tour" : ""}`;
}

// The progress bar's fraction: (step + 1) / count, full on the last step.
export const stepProgress = (index, count) => (count > 0 ? Math.min(1, (index + 1) / count) : 1);

// ---- dwell --------------------------------------------------------------------------------------

// A clock that runs only while the page is visible: { elapsedMs, since } where `since` is the time
// it last started running, or null while the page is hidden.
export const startDwell = (now, visible) => ({ elapsedMs: 0, since: visible ? now : null });

export function dwellVisibility(dwell, visible, now) {
  if (visible && dwell.since === null) return { ...dwell, since: now };
  if (!visible && dwell.since !== null) return { elapsedMs: dwell.elapsedMs + Math.max(0, now - dwell.since), since: null };
  return dwell;
}

export const dwellElapsed = (dwell, now) => dwell.elapsedMs + (dwell.since === null ? 0 : Math.max(0, now - dwell.since));

export const dwellRemaining = (dwell, now, dwellMs) => Math.max(0, dwellMs - dwellElapsed(dwell, now));

export function continueCountdown(remainingMs) {
  if (remainingMs <= 0) return null;
  const seconds = Math.ceil(remainingMs / 1000);
  return `Continue in ${seconds} ${seconds === 1 ? "second" : "seconds"}`;
}

// ---- microphone ---------------------------------------------------------------------------------

export const MICROPHONE_POLL_MS = 200;
export const DETECTION_LEVEL = 0.015;
export const DETECTION_POLLS = 3;

// The run of loud polls after one more level: a quiet poll starts the run again.
export const nextLoudRun = (run, level) => (Number.isFinite(level) && level >= DETECTION_LEVEL ? run + 1 : 0);

// Whether the levels, polled in this order, hold DETECTION_POLLS loud polls in a row.
export function inputDetected(levels) {
  let run = 0;
  for (const level of levels) {
    run = nextLoudRun(run, level);
    if (run >= DETECTION_POLLS) return true;
  }
  return false;
}

// ---- terms --------------------------------------------------------------------------------------

export const TERMS_VERSION_TEXT =
  "Version 1. Your agreement and its date stay on this device. Optional downloads have separate terms.";
export const TERMS_AGREEMENT = "I agree to the Murmlet Terms of Use";
export const TERMS_NOT_SAVED = "Your agreement could not be saved. Try again.";

export function termsGateIntro(settings) {
  const updated = (settings?.termsAcceptedVersion ?? 0) > 0;
  const first = updated
    ? "Please review these updated terms before continuing."
    : "Please review these terms before continuing.";
  return `${first} You can close this window and decide later.`;
}

// The settings an acceptance saves: the current version and the time in UTC (ISO 8601).
export const termsAcceptance = (now) => ({
  termsAcceptedVersion: CURRENT_TERMS_VERSION,
  termsAcceptedAt: new Date(now).toISOString(),
});

// ---- permissions --------------------------------------------------------------------------------

export const PERMISSION_ROWS = [
  { kind: "microphone", name: "Microphone", detail: "Hears you for dictation and meetings." },
  { kind: "accessibility", name: "Paste into apps", detail: "Pastes where your cursor is. Without it, press Ctrl+V." },
  { kind: "system_audio", name: "System audio", detail: "Records the other people on a call." },
];

// The rows this computer shows: system audio is left out where it cannot be captured at all.
export const permissionRows = (capabilities) =>
  PERMISSION_ROWS.filter((row) => row.kind !== "system_audio" || capabilities?.systemAudioStatus !== "unsupported");

// `status`: the permission status the core answered, null while it is read.
export function permissionState(status) {
  if (!status) return { label: "Checking…", action: null };
  if (status.granted === true) return { label: "Allowed", action: null };
  if (status.assistantOpen === true) return { label: "Finish in the desktop's settings", action: "Open again" };
  return { label: "Not allowed yet", action: "Allow" };
}

// ---- models -------------------------------------------------------------------------------------

// Every profile has its recommendation; Balanced is the one the flow marks, as the Models page
// starts from it when no profile is set.
export const RECOMMENDED_PROFILE = "balanced";
export const DETAILS_WAIT_MS = 10000;

const modelById = (library, id) => (library?.models ?? []).find((model) => model.id === id) ?? null;
const modelName = (library, id) => modelById(library, id)?.name ?? id;

// The models a profile leads to: the recommendation of an automatic profile, the settings for
// Custom. `ai`: the AI settings (the notes route), or null.
export function profileChoice(profile, { profileData, settings, ai }) {
  const recommendation = profile !== "custom" ? profileData?.recommendations?.[profile] : null;
  const notesOnCloud = profile === "custom" && ai?.backend === "openrouter";
  if (recommendation) {
    return {
      asrModel: recommendation.asrModel,
      cleanupModel: recommendation.cleanupModel,
      notesModel: recommendation.notesModel,
      notesOnCloud: false,
      cloudModel: null,
    };
  }
  if (profile !== "custom") return null;
  return {
    asrModel: settings.asrModel,
    cleanupModel: settings.cleanupModel,
    notesModel: settings.notesModel,
    notesOnCloud,
    cloudModel: notesOnCloud ? (ai?.model ?? null) : null,
  };
}

export function choiceNames(choice, library) {
  if (!choice) return null;
  const notes = choice.notesOnCloud
    ? choice.cloudModel
      ? `${choice.cloudModel} (OpenRouter)`
      : "OpenRouter"
    : modelName(library, choice.notesModel);
  return {
    speech: modelName(library, choice.asrModel),
    cleanup: choice.cleanupModel === RULES_CLEANUP ? "Local rules" : modelName(library, choice.cleanupModel),
    notes,
  };
}

// ---- downloads ----------------------------------------------------------------------------------

export const LIVE_PREVIEW_MODEL = "moonshine-tiny-streaming";
export const SPEAKER_MODEL = "nemotron-3-diarization";
const OWN_PREVIEW = new Set(["moonshine-small", "moonshine-medium"]);

export const PURPOSES = {
  speech: "Turns speech into text",
  punctuation: "Punctuation, numbers and symbols",
  notes: "Writes meeting notes and titles",
  speakers: "Who said what in meetings",
  preview: "Shows your words while you speak",
  media: "Imports audio and video files",
};

const mediaState = (setup) => (typeof setup?.mediaImport === "string" ? setup.mediaImport : setup?.mediaImport?.state);

// The rows of the downloads step: { key, group: profile | extra | media, id, name, purpose, model }.
export function downloadRows(choice, { library, setup }) {
  const rows = [];
  const seen = new Set();
  const add = (group, id, purpose) => {
    if (!id || seen.has(id)) return;
    seen.add(id);
    const model = modelById(library, id);
    rows.push({ key: id, group, id, name: model?.name ?? id, purpose: PURPOSES[purpose], model });
  };
  if (choice) {
    add("profile", choice.asrModel, "speech");
    add("profile", PUNCTUATION_MODEL, "punctuation");
    if (!choice.notesOnCloud && choice.notesModel !== RULES_CLEANUP && choice.notesModel !== "openrouter") {
      add("profile", choice.notesModel, "notes");
    }
  }
  if (!OWN_PREVIEW.has(choice?.asrModel) && modelById(library, LIVE_PREVIEW_MODEL)) add("extra", LIVE_PREVIEW_MODEL, "preview");
  if (modelById(library, SPEAKER_MODEL)?.installable) add("extra", SPEAKER_MODEL, "speakers");
  const media = mediaState(setup);
  if (setup && media !== "unsupported") {
    rows.push({ key: "ffmpeg", group: "media", id: "ffmpeg", name: "FFmpeg", purpose: PURPOSES.media, model: null, media });
  }
  return rows;
}

function percent(model) {
  const total = model.totalBytes;
  if (!(total > 0) || !Number.isFinite(model.downloadedBytes)) return null;
  return Math.min(100, Math.floor((model.downloadedBytes / total) * 100));
}

export function rowStateLabel(row) {
  if (row.group === "media") {
    switch (row.media) {
      case "installed":
      case "ready":
        return "Installed";
      case "loading":
        return "Installing…";
      case "checking":
        return "Checking…";
      case "failed":
        return "Didn't finish";
      default:
        return "Not installed";
    }
  }
  const model = row.model;
  if (!model) return "Not installed";
  if (isInstalled(model)) return "Installed";
  switch (model.state) {
    case "checking":
      return "Checking…";
    case "queued":
      return "Queued";
    case "downloading": {
      const done = percent(model);
      return done === null ? "Downloading…" : `Downloading · ${done}%`;
    }
    case "verifying":
      return "Verifying…";
    case "installing":
      return "Installing…";
    case "cancelling":
    case "canceling":
      return "Cancelling…";
    case "failed":
    case "cancelled":
      return "Didn't finish";
    default:
      return model.error ? "Didn't finish" : "Not installed";
  }
}

// A row needs nothing more: installed, in progress or being checked.
export function rowSettled(row) {
  if (row.group === "media") return ["installed", "ready", "loading", "checking"].includes(row.media);
  return Boolean(row.model) && (isInstalled(row.model) || inProgress(row.model) || row.model.state === "checking");
}

export const rowSize = (row) => (row.model ? formatBytes(row.model.diskBytes ?? row.model.sizeBytes) : null);

// The download size of a choice's profile rows not yet installed: null while details are missing.
export function downloadSizeText(rows, { waitedMs = 0 } = {}) {
  const profileRows = rows.filter((row) => row.group === "profile");
  if (profileRows.some((row) => !row.model)) return waitedMs >= DETAILS_WAIT_MS ? "Model details unavailable" : "Checking download size…";
  if (profileRows.some((row) => row.model.state === "checking")) {
    return waitedMs >= DETAILS_WAIT_MS ? "Model details unavailable" : "Checking download size…";
  }
  const bytes = profileRows
    .filter((row) => stateGroup(row.model.state) !== "installed")
    .reduce((sum, row) => sum + (row.model.diskBytes ?? 0), 0);
  return bytes > 0 ? `${formatBytes(bytes)} to download` : "No download needed";
}

// Which rows start checked: all on a first run; in the tour only the profile rows of a changed
// profile.
export const rowCheckedAtStart = (row, { tour, profileChanged }) => !tour || (row.group === "profile" && profileChanged);

// What "Download and continue" does with the checked rows: the licence ids to acknowledge (the
// checked, unsettled rows), the profile rows to skip, and what to queue.
export function downloadPlan(rows, checked, { confirmProfile }) {
  const isChecked = (row) => checked[row.key] === true;
  const wanted = rows.filter((row) => isChecked(row) && !rowSettled(row));
  return {
    acknowledge: wanted.map((row) => row.id),
    skip: confirmProfile ? rows.filter((row) => row.group === "profile" && !isChecked(row)).map((row) => row.id) : [],
    queueProfile: confirmProfile ? [] : wanted.filter((row) => row.group === "profile").map((row) => row.id),
    queueExtra: wanted.filter((row) => row.group === "extra").map((row) => row.id),
    media: wanted.some((row) => row.group === "media"),
  };
}

// ---- meetings -----------------------------------------------------------------------------------

export function meetingsText(capabilities) {
  if (capabilities?.systemAudio === true) {
    return (
      "Meetings record your microphone and this computer's audio by default, so you get your voice and the other people " +
      "on a Zoom, Teams or Meet call. If you switch to microphone only, the other people on a call won't be recorded; " +
      "Murmlet will warn you before a meeting starts."
    );
  }
  return (
    "On this computer, meetings record your microphone only. Murmlet doesn't record the computer's own audio, so other " +
    "people on a Zoom, Teams or Meet call are recorded only as your microphone picks them up. You can also import a " +
    "recording of a call."
  );
}

export const systemAudioNotAllowed = (capabilities) =>
  capabilities?.systemAudioStatus === "denied" || capabilities?.systemAudioStatus === "notDetermined";

// ---- ready --------------------------------------------------------------------------------------

export function readinessText(models) {
  const list = models ?? [];
  const speech = list.some((model) => model.kind === "asr" && model.ready);
  const punctuation = list.some((model) => model.kind === "punctuation" && model.ready);
  if (!speech && !punctuation) return "Speech and punctuation are not ready yet.";
  if (!speech) return "Speech is not ready yet.";
  if (!punctuation) return "Punctuation is not ready yet.";
  return null;
}

export function mediaReadyText(setup) {
  const state = mediaState(setup);
  if (!setup || state === "unsupported") return null;
  if (state === "installed" || state === "ready") return "FFmpeg · Installed";
  if (state === "loading" || state === "checking") return "FFmpeg · Installing…";
  return "FFmpeg · Needs attention";
}

// ---- where things are ---------------------------------------------------------------------------

export const PAGE_NOTES = {
  dictation: "Dictation settings and recent text",
  meetings: "Recordings, transcripts and notes",
  microphone: "Input device and level check",
  shortcuts: "Keys and how they work",
  vocabulary: "Names and words you use",
  appearance: "Paper, theme and screen tab",
  setup: "Speech, cleanup and notes models",
  about: "Version, updates and diagnostics",
  report: "Report a bug",
};
