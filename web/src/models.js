// What the Models page shows, as plain functions of what the core sends: sizes, device lines, the
// hardware line, state groups, the catalog filter, profile texts and the removal guards. No DOM, so
// that it runs under test as it runs in the page.

export const INSTALLED_STATES = new Set([
  "installed", "unloaded", "installed/unloaded", "installed_unloaded", "loading", "ready", "busy", "unloading",
]);
export const PROGRESS_STATES = new Set(["queued", "downloading", "verifying", "installing", "cancelling", "canceling"]);
// States in which a model holds the runtime: the library is polled and settings wait.
export const MOVING_STATES = new Set(["loading", "unloading", "busy"]);
const RUNNING_STATES = new Set(["loading", "busy", "unloading"]);

export const PUNCTUATION_MODEL = "murmlet-punct-v2";
export const OLDER_PUNCTUATION_MODEL = "murmlet-punct-v1";
export const RULES_CLEANUP = "local-rules";
export const GRANITE_SPEECH = "granite-speech-4.1-2b-nar-q8";

export function stateGroup(state) {
  if (INSTALLED_STATES.has(state)) return "installed";
  if (PROGRESS_STATES.has(state)) return "progress";
  if (state === "checking") return "checking";
  return "available";
}

export const isInstalled = (model) => INSTALLED_STATES.has(model?.state);
export const inProgress = (model) => PROGRESS_STATES.has(model?.state);

// ---- sizes --------------------------------------------------------------------------------------

const GB = 1_000_000_000;
const MB = 1_000_000;

export function formatBytes(bytes) {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return "Unavailable";
  if (bytes === 0) return "0 B";
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  return `${Math.ceil(bytes / MB)} MB`;
}

export function formatRange(low, high) {
  const missing = (value) => value === null || value === undefined || !Number.isFinite(value);
  if (missing(low) || missing(high)) return "Unrated";
  return `${formatBytes(low)}–${formatBytes(high)}`;
}

// ---- device lines -------------------------------------------------------------------------------

const onMetal = (backend) => /metal/i.test(backend ?? "");
const onPrism = (backend) => /prism|bonsai/i.test(backend ?? "");
const onCuda = (backend) => /cuda|nvidia/i.test(backend ?? "");
const onCpu = (backend) => /cpu/i.test(backend ?? "");

export function deviceLine(model) {
  const backend = model.backend ?? "";
  if (model.id === RULES_CLEANUP) return "CPU";
  // A row built for a Metal back end runs on the CPU of this computer.
  if (onMetal(backend)) return "CPU";
  if (model.kind === "cleanup" && onPrism(backend)) return "NVIDIA CUDA only · Prism runtime";
  if (model.kind === "cleanup") return "CPU or NVIDIA CUDA";
  if (onCuda(backend)) return "NVIDIA CUDA package";
  if (onCpu(backend)) return "CPU only";
  return backend.trim() !== "" ? backend : "Device unverified";
}

export function deviceLabel(model) {
  const backend = model.backend ?? "";
  if (model.id === GRANITE_SPEECH) return "NVIDIA CUDA";
  if (onMetal(backend)) return "CPU";
  if (model.id === RULES_CLEANUP) return "CPU";
  if (model.kind === "cleanup" && onPrism(backend)) return "NVIDIA CUDA only";
  if (model.kind === "cleanup") return "CPU or NVIDIA CUDA";
  if (onCuda(backend)) return "NVIDIA CUDA";
  if (onCpu(backend)) return "CPU";
  return "Device unknown";
}

// ---- hardware -----------------------------------------------------------------------------------

const GIB = 1_073_741_824;
const gigabytes = (bytes) => Math.round(bytes / GIB);
const known = (value) => typeof value === "number" && Number.isFinite(value) && value > 0;

export function hardwareLine(hardware) {
  if (!hardware) return "";
  const parts = [];
  const separateChip = !hardware.appleSilicon && typeof hardware.gpuName === "string" && hardware.gpuName.trim() !== "";
  parts.push(hardware.appleSilicon ? "Apple Silicon" : separateChip ? hardware.gpuName : "This computer");
  if (separateChip) {
    parts.push(known(hardware.totalVramBytes) ? `${gigabytes(hardware.totalVramBytes)} GB graphics memory` : "Graphics memory unknown");
    if (hardware.cudaOk !== true) parts.push("NVIDIA compatibility unconfirmed");
  }
  if (!known(hardware.totalRamBytes)) parts.push("Memory unavailable");
  else parts.push(`${gigabytes(hardware.totalRamBytes)} GB ${hardware.appleSilicon ? "unified memory" : "RAM"}`);
  if (known(hardware.physicalCores)) parts.push(`${hardware.physicalCores} cores`);
  else if (known(hardware.logicalCores)) parts.push(`${hardware.logicalCores} logical cores`);
  else parts.push("Core count unknown");
  return parts.join(" · ");
}

// ---- profiles -----------------------------------------------------------------------------------

export const PROFILES = [
  { id: "accurate", label: "Accurate", detail: "Best transcription, more memory" },
  { id: "balanced", label: "Balanced", detail: "Accurate and responsive" },
  { id: "light", label: "Light", detail: "Fastest start, least memory" },
  { id: "custom", label: "Custom", detail: "Choose every model yourself" },
];
export const profileLabel = (id) => PROFILES.find((profile) => profile.id === id)?.label ?? "Balanced";

// `profile` is one of accurate, balanced, light; `profileData` the result of get_hardware_profile.
export function profileExplanation(profile, profileData) {
  const label = profileLabel(profile);
  if (profile === "light") return "Light uses a smaller speech model to leave more memory for other apps.";
  const recommendation = profileData?.recommendations?.[profile];
  if (!recommendation) return `${label} balances speech accuracy with the memory available on this computer.`;
  if (/qwen3-asr/i.test(recommendation.asrModel ?? "")) {
    const hardware = profileData.hardware ?? {};
    if (hardware.appleSilicon === true || hardware.cudaOk === true) {
      return `${label} runs Qwen3-ASR on the graphics chip and leaves room for other apps.`;
    }
    return `${label} uses Qwen3-ASR for accuracy on this computer's processor.`;
  }
  return `${label} uses a smaller speech model that fits this computer's memory.`;
}

// ---- setup status -------------------------------------------------------------------------------

export const SETUP_AREAS = [
  { id: "microphone", label: "Microphone" },
  { id: "speech", label: "Speech model" },
  { id: "cleanup", label: "Cleanup" },
  { id: "shortcut", label: "Shortcut" },
  { id: "mediaImport", label: "Audio and video import" },
];

export function setupStateLabel(area, state) {
  switch (state) {
    case "installed":
      return "Installed";
    case "checking":
      return "Checking…";
    case "missing":
      return area === "mediaImport" ? "Not installed" : "Needs setup";
    case "loading":
      return area === "mediaImport" ? "Installing media support…" : "Preparing…";
    case "ready":
      return area === "shortcut" ? "Registered" : "Ready";
    case "failed":
      return "Needs attention";
    case "unsupported":
      return "Unavailable here";
    default:
      return "Checking…";
  }
}

const areaState = (setup, area) => {
  const entry = setup?.[area];
  return typeof entry === "string" ? entry : entry?.state;
};

export function setupNeedsPolling(setup) {
  if (!setup) return false;
  return SETUP_AREAS.some(({ id }) => areaState(setup, id) === "checking") || areaState(setup, "mediaImport") === "loading";
}
export const setupAreaState = areaState;

// ---- the library --------------------------------------------------------------------------------

const inUse = (model, settings) =>
  (model.usedBy?.length ?? 0) > 0 ||
  [settings?.asrModel, settings?.cleanupModel, settings?.notesModel, settings?.meetingAsrModel].includes(model.id);

// The catalog list: deprecated models only while they matter to this computer.
export function visibleCatalog(models, settings) {
  return (models ?? []).filter(
    (model) =>
      !model.deprecated || inUse(model, settings) || isInstalled(model) || inProgress(model) || model.state === "checking",
  );
}

export function libraryNeedsPolling(library) {
  return (library?.models ?? []).some(
    (model) => model.state === "checking" || inProgress(model) || MOVING_STATES.has(model.state),
  );
}

export const punctuationInstalled = (models) =>
  (models ?? []).some((model) => [PUNCTUATION_MODEL, OLDER_PUNCTUATION_MODEL].includes(model.id) && isInstalled(model));

// The rule-based cleanup's name in the pickers.
export function rulesCleanupName(models) {
  const punctuation = (models ?? []).find((model) => model.id === PUNCTUATION_MODEL);
  const older = (models ?? []).find((model) => model.id === OLDER_PUNCTUATION_MODEL && isInstalled(model));
  const shown = older && !isInstalled(punctuation) ? older : punctuation;
  if (shown && (isInstalled(shown) || shown.installable)) return `${shown.name} with your vocabulary`;
  return "Local rules";
}

const isTextModel = (model) => model.kind === "cleanup" && model.id !== RULES_CLEANUP;

// Why `model` cannot be removed now, or null. `context`: { models, settings, notesOnCloud }.
export function removalBlock(model, { models = [], settings = {}, notesOnCloud = false } = {}) {
  if (model.state === "checking") return "Checking…";
  if (RUNNING_STATES.has(model.state)) return "Running now. Remove it after dictation or notes finish.";
  if (inProgress(model)) return "Installation in progress.";
  const others = models.filter((other) => other.id !== model.id && isInstalled(other));
  if (model.kind === "asr" && !others.some((other) => other.kind === "asr")) {
    return "Murmlet needs a speech model for dictation. To remove this one, install another speech model first.";
  }
  if (isTextModel(model) && settings.notesModel === model.id && !notesOnCloud && !others.some(isTextModel)) {
    return "Notes uses this model. Install another text model or choose an OpenRouter model first.";
  }
  return null;
}

// The setting changes a removal needs first: { changes, sentences }.
export function removalSwitches(model, { models = [], settings = {}, notesOnCloud = false } = {}) {
  const others = models.filter((other) => other.id !== model.id && isInstalled(other));
  const changes = {};
  const sentences = [];
  if (settings.asrModel === model.id) {
    const next = others.find((other) => other.kind === "asr");
    if (next) {
      changes.asrModel = next.id;
      sentences.push(`Speech switches to ${next.name}.`);
    }
  }
  if (settings.meetingAsrModel === model.id) {
    changes.meetingAsrModel = "";
    sentences.push("Meeting transcription uses the Speech model.");
  }
  if (settings.cleanupModel === model.id) {
    changes.cleanupModel = RULES_CLEANUP;
    sentences.push(`Cleanup switches to ${rulesCleanupName(models)}.`);
  }
  if (settings.notesModel === model.id && !notesOnCloud) {
    const next = others.find(isTextModel);
    if (next) {
      changes.notesModel = next.id;
      sentences.push(`Notes switch to ${next.name}.`);
    }
  }
  if (Object.keys(changes).length > 0 && settings.setupProfile && settings.setupProfile !== "custom") {
    changes.setupProfile = "custom";
  }
  return { changes, sentences };
}

export function removalQuestion(model, context) {
  const { sentences } = removalSwitches(model, context);
  const detail =
    sentences.length > 0 ? `${sentences.join(" ")} Its downloaded model files will be deleted.` : "Delete its downloaded model files.";
  return { title: `Remove ${model.name}?`, detail };
}

// ---- online models ------------------------------------------------------------------------------

export function contextLine(tokens) {
  return typeof tokens === "number" && tokens > 0 ? `${tokens.toLocaleString("en-US")} token context` : "";
}

// The record's prices are the service's texts, per token.
export function priceLine(model) {
  const given = (text) => typeof text === "string" && text.trim() !== "";
  if (!given(model.promptPrice) || !given(model.completionPrice)) return "Price unavailable.";
  const prompt = Number(model.promptPrice);
  const completion = Number(model.completionPrice);
  if (!Number.isFinite(prompt) || !Number.isFinite(completion)) return "Price unavailable.";
  const perMillion = (value) => `$${(value * 1_000_000).toFixed(2)}`;
  return `${perMillion(prompt)} in · ${perMillion(completion)} out per million tokens`;
}

// An online model that takes audio serves meeting transcription; the others text and notes.
export const isSpeechModel = (model) => (model.inputModalities ?? []).includes("audio");
export const onlineModelRoles = (model) => (isSpeechModel(model) ? ["speech"] : ["text", "notes"]);

const ROLE_WORDS = { text: "text", notes: "notes", meeting: "meeting transcription", speech: "meeting transcription" };

export function addedNotice(name, roles) {
  const words = [...new Set((roles ?? []).map((role) => ROLE_WORDS[role] ?? role))];
  if (words.length === 0 || words.length >= 3) return `${name} added for text, notes and meeting transcription.`;
  return `${name} added for ${words.join(" and ")}.`;
}

// The notice after a model left the user's list; `was` says which routes used it.
export function removedNotice({ notes = false, meeting = false } = {}) {
  if (notes && meeting) return "Model removed. Notes and meeting transcription now use local models.";
  if (notes) return "Model removed. Notes now use the local model.";
  if (meeting) return "Model removed. Meeting transcription now uses the local Speech model.";
  return "Model removed from your list.";
}

// Every word of the query in the model's id, name, provider (the id's first part) or role words.
export function matchesSearch(model, query) {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const provider = typeof model.id === "string" ? model.id.split("/")[0] : "";
  const roles = onlineModelRoles(model).flatMap((role) => [role, ROLE_WORDS[role]]);
  const haystack = [model.id, model.name, provider, ...roles].filter(Boolean).join(" ").toLowerCase();
  return words.every((word) => haystack.includes(word));
}

// The AI settings calls of a page, one at a time in the order asked; a read asked for while
// another read still waits its turn is answered by that read.
export function serialAiCalls(invoke) {
  let last = Promise.resolve();
  let waitingRead = null;
  return (command, args) => {
    const reading = command === "get_ai_settings";
    if (reading && waitingRead) return waitingRead;
    const next = last
      .catch(() => {})
      .then(() => {
        if (reading && waitingRead === next) waitingRead = null;
        return invoke(command, args);
      });
    if (reading) waitingRead = next;
    last = next;
    return next;
  };
}
