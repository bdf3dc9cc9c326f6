// What the Dictation page shows, as plain functions of what the core sends: the heading, the
// current result's lines and versions, the preference texts, the proofreading help, the label maps
// of a saved dictation's processing, the recent list's order and the questions before deleting.
// No DOM, so that it runs under test as it runs in the page.
import { deviceLabel, formatBytes, isInstalled, RULES_CLEANUP, rulesCleanupName } from "./models.js";

export const ACTIVE_STATES = new Set(["loading", "listening", "finishing", "cleaning"]);

// ---- heading --------------------------------------------------------------------------------------

export function shortcutLines(settings, platform) {
  const shortcut = settings.hotkey.replaceAll("+", " + ");
  const instruction =
    settings.hotkeyMode === "hold" ? `Hold ${shortcut} to dictate; release to finish.` : `Press ${shortcut} to start or finish.`;
  const where = "You can also record from the screen tab or tray menu.";
  return { instruction, where };
}

// ---- cleanup modes ----------------------------------------------------------------------------------

export const CLEANUP_MODES = [
  {
    id: "original",
    title: "As heard",
    subtitle: "Keep recognition unchanged",
    example: "um please keep teh backup. i need it tomorrow. send it to me",
  },
  {
    id: "format",
    title: "Format only",
    subtitle: "Keep wording, improve layout",
    example: "Um please keep teh backup. I need it tomorrow. Send it to me.",
  },
  {
    id: "clean",
    title: "Clean",
    subtitle: "Remove clutter, keep intent",
    example: "Please keep the backup. I need it tomorrow. Send it to me.",
  },
];

export const selectedCleanupMode = (settings) =>
  CLEANUP_MODES.find((mode) => mode.id === settings.cleanupMode) ?? CLEANUP_MODES[2];

// ---- label maps -------------------------------------------------------------------------------------

const PUBLICATION_STAGES = {
  proofread: "Proofread",
  smart_cleanup: "Smart cleanup",
  smart_layout: "Shape by type",
  layout_skipped: "Layout skipped",
  as_heard: "As heard",
  rules: "Rules",
  punctuation_model: "Punctuation",
  punctuation_rules: "Punctuation rules",
  edited: "Edited",
};

const PROOFREADING_OUTCOMES = {
  accepted: "Proofread",
  unchanged: "Text unchanged",
  rejected: "Proposal rejected; earlier text kept",
  timeout: "Timed out; earlier text kept",
  error: "Unavailable; earlier text kept",
  skipped: "Skipped; earlier text kept",
  stopped: "Stopped; earlier text kept",
  cancelled: "Cancelled",
};

const PROOFREADING_REASONS = {
  ok: "Proofread",
  accepted: "Proofread",
  unchanged: "Proofreading kept the text unchanged",
  deadline_exceeded: "Proofreading timed out; earlier text kept",
  timeout: "Proofreading timed out; earlier text kept",
  cancelled: "Proofreading cancelled",
  stopped: "Proofreading stopped; earlier text kept",
  cleanup_stopped: "Proofreading stopped; earlier text kept",
  training_consent_required: "Review this model's training notice",
  cloud_consent_required: "Review the OpenRouter notice",
  connection_required: "Connect OpenRouter to proofread dictations",
  invalid_model: "Choose a proofreading model",
  settings_unavailable: "Proofreading settings unavailable; earlier text kept",
  input_limit: "Text exceeds the proofreading limit",
  word_limit: "Text exceeds the proofreading limit",
  output_limit: "Proofreading result exceeds the limit",
  empty_input: "No text to proofread",
  account_training_blocked: "Your OpenRouter account blocks this training model",
  empty_response: "Empty proofreading result blocked",
  invalid_response: "Invalid proofreading result blocked",
  incomplete_response: "Incomplete proofreading result blocked",
  response_markers: "Model commentary or markup blocked",
  em_dash_added: "Added em dash blocked",
  digits_changed: "Number change blocked",
  address_changed: "Link or email address change blocked",
  edit_run_too_long: "Large wording change blocked",
  deletion_run_too_long: "Long word removal blocked",
  too_many_deletions: "Large word removal blocked",
  line_breaks_changed: "Line break change blocked",
  provider_error: "Proofreading unavailable; earlier text kept",
  worker_unavailable: "Proofreading unavailable; earlier text kept",
  worker_failed: "Proofreading unavailable; earlier text kept",
  connection_unavailable: "Proofreading unavailable; earlier text kept",
};

const LAYOUT_REASONS = {
  as_heard: "As heard kept unchanged",
  short_text: "Short message kept unchanged",
  message: "Message kept unchanged",
  unchanged: "Layout unchanged",
  low_confidence: "Layout uncertain; earlier text kept",
  ambiguous_classification: "Layout uncertain; earlier text kept",
  words_changed: "Layout word change blocked",
  symbols_changed: "Layout symbol change blocked",
  sentence_case: "Layout sentence case rejected",
  dash: "Layout dash rejected",
  ellipsis: "Layout ellipsis rejected",
  markdown: "Layout markup rejected",
  newlines: "Layout spacing rejected",
  timeout: "Layout timed out",
  cleanup_stopped: "Layout stopped",
  cancelled: "Cancelled",
  busy: "Text model busy; earlier text kept",
  model_busy: "Text model busy; earlier text kept",
  model_unavailable: "Layout model unavailable",
  model_error: "Layout model unavailable",
  no_generation_model: "Layout model unavailable",
  incomplete_recognition: "Incomplete recognition kept unchanged",
  length_stop: "Incomplete layout kept out",
  incomplete_output: "Incomplete layout kept out",
  missing_logprobs: "Layout confidence unavailable",
  invalid_logprobs: "Layout confidence unavailable",
  invalid_classification: "Layout classification unavailable",
  input_limit: "Text exceeds layout limit",
  context_limit: "Text exceeds layout limit",
  empty_output: "Empty layout kept out",
  empty_list_item: "Empty list item rejected",
  paragraphs_only: "Prose layout rejected",
};

const CLEANUP_REASONS = {
  number_changed: "Number change blocked",
  protected_span_changed: "Name or protected text change blocked",
  novel_content_words: "Added wording blocked",
  length_ratio: "Large text change blocked",
  reply_or_refusal: "Model reply blocked",
  empty_output: "Empty model result",
  timeout: "Cleanup timed out",
  length_stop: "Incomplete model result",
  incomplete_output: "Incomplete model result",
  model_error: "Cleanup unavailable",
  model_busy: "Cleanup busy",
  unsafe_deletion_or_reordering: "Word removal or reordering blocked",
  unsafe_formatting: "Formatting change blocked",
  cancelled: "Cancelled",
  cleanup_stopped: "Cleanup stopped",
  context_limit: "Text exceeds cleanup limit",
  input_limit: "Text exceeds cleanup limit",
  mode_not_clean: "Smart cleanup applies to Clean only",
};

// Own keys only, so that a code such as "constructor" is never read as a label.
const lookup = (map, code) => (Object.hasOwn(map, code) ? map[code] : undefined);

export const publicationStageLabel = (code) => lookup(PUBLICATION_STAGES, code) ?? code;
export const proofreadingOutcomeLabel = (code) => lookup(PROOFREADING_OUTCOMES, code) ?? code;
export const proofreadingReasonLabel = (code) =>
  lookup(PROOFREADING_REASONS, code) ?? "Proofreading skipped; earlier text kept";

export function guardReasonLabel(reason) {
  if (reason.startsWith("proofreader:")) return proofreadingReasonLabel(reason.slice("proofreader:".length));
  if (reason.startsWith("layout:")) return lookup(LAYOUT_REASONS, reason.slice("layout:".length)) ?? "Layout skipped";
  return lookup(CLEANUP_REASONS, reason) ?? "Cleanup guard";
}

// The proofreading fields of a cleanup status ("key=value;key=value"), only when all three are
// there; a value may be empty (a model id the proofreader refused).
export function proofreadingStatus(cleanupStatus) {
  if (typeof cleanupStatus !== "string") return null;
  const fields = new Map();
  for (const pair of cleanupStatus.split(";")) {
    const equals = pair.indexOf("=");
    if (equals > 0) fields.set(pair.slice(0, equals).trim(), pair.slice(equals + 1).trim());
  }
  const model = fields.get("proofreader_model");
  const outcome = fields.get("proofreader_outcome");
  const reason = fields.get("proofreader_reason");
  if (model === undefined || outcome === undefined || reason === undefined) return null;
  return { model, outcome, reason };
}

const ACCOUNT_TRAINING_MARKS = ["account_training_blocked", "paid-model-training-violation-by-account"];

export const ACCOUNT_TRAINING_NOTICE = "Your OpenRouter account blocks this training model. Earlier text was kept.";

export const accountTrainingBlocked = (record) =>
  [record.guardReason, record.cleanupStatus].some(
    (text) => typeof text === "string" && ACCOUNT_TRAINING_MARKS.some((mark) => text.includes(mark)),
  );

// The rows of "Processing details": [label, value] pairs, then the raw lines.
export function processingDetails(record) {
  const rows = [["Recognition", record.recognitionCompleteness === "incomplete" ? "Incomplete" : "Complete"]];
  if (record.publicationStage) rows.push(["Finished text", publicationStageLabel(record.publicationStage)]);
  if (record.guardReason) rows.push(["Guard reason", guardReasonLabel(record.guardReason)]);
  const proofreading = proofreadingStatus(record.cleanupStatus);
  if (proofreading) {
    rows.push(["Proofreading model", proofreading.model]);
    rows.push(["Proofreading outcome", proofreadingOutcomeLabel(proofreading.outcome)]);
    if (proofreading.outcome !== "accepted" && proofreading.outcome !== "unchanged") {
      rows.push(["Proofreading reason", proofreadingReasonLabel(proofreading.reason)]);
    }
  }
  const lines = [...(record.guardReason ? [record.guardReason] : []), ...(record.recognitionWarnings ?? [])];
  return { rows, lines };
}

// ---- the current result -----------------------------------------------------------------------------

const blank = (text) => typeof text !== "string" || text.trim() === "";
const MODEL_STAGES = new Set(["smart_cleanup", "proofread", "smart_layout"]);

// Whether the shown result was changed by a model, so that its text before those changes can be
// copied: the screen tab's rule.
export function changedByModel(snapshot) {
  return (
    snapshot.resultSessionId != null &&
    snapshot.sessionId == null &&
    !snapshot.meetingRecording &&
    (snapshot.state === "idle" || snapshot.state === "error") &&
    snapshot.recognitionCompleteness === "complete" &&
    MODEL_STAGES.has(snapshot.publicationStage) &&
    !blank(snapshot.preModelText) &&
    snapshot.preModelText !== snapshot.outputText
  );
}

// The lines above both views; `testSessionId` is the session the Microphone page sent here.
export function currentResultLines(snapshot, testSessionId = null) {
  const lines = [];
  if (snapshot.recognitionCompleteness === "incomplete") {
    const text = !blank(snapshot.outputText) || !blank(snapshot.originalText);
    lines.push(
      `Recognition is incomplete. ${text ? "Review the available text or dictate it again." : "No text could be confirmed. Dictate it again."}`,
    );
  }
  if (proofreadingStatus(snapshot.cleanupStatus)?.outcome === "skipped") lines.push("Proofreading was skipped.");
  if (testSessionId != null && snapshot.resultSessionId === testSessionId) {
    lines.push("Test result. Review the text from your microphone test.");
  }
  return lines;
}

// The versions of the current result, each with how it is copied.
export function currentResultVersions(snapshot) {
  const output =
    snapshot.recognitionCompleteness === "incomplete"
      ? "Available text"
      : snapshot.publicationStage === "proofread"
        ? "Proofread"
        : "Finished text";
  const versions = [
    { id: "original", title: "As recognized", text: snapshot.originalText, copy: "original" },
    { id: "output", title: output, text: snapshot.outputText, copy: "output" },
  ];
  if (changedByModel(snapshot)) {
    versions.push({ id: "pre-model", title: "Before AI changes", text: snapshot.preModelText, copy: "pre-model" });
  }
  return versions;
}

// ---- preferences --------------------------------------------------------------------------------------

export const SMALL_CLEANUP_MODEL = "duzuvuvira-mini-q4_k_m";
export const LIVE_PREVIEW_MODEL = "moonshine-tiny-streaming";
const MOONSHINE_SPEECH = new Set(["moonshine-small", "moonshine-medium"]);

const readyNotesModel = (model) =>
  Boolean(model) &&
  model.kind === "cleanup" &&
  model.id !== RULES_CLEANUP &&
  model.id !== SMALL_CLEANUP_MODEL &&
  (model.roles ?? []).includes("notes") &&
  isInstalled(model);

// Why Shape by type cannot be used: "mode", "model" or null when it can. `models` is the library's.
export function shapeByTypeBlock(settings, models) {
  if (settings.cleanupMode === "original") return "mode";
  const find = (id) => (models ?? []).find((model) => model.id === id);
  if (!readyNotesModel(find(settings.cleanupModel)) && !readyNotesModel(find(settings.notesModel))) return "model";
  return null;
}

// The sentence after the live preview's help, and whether the switch is off limits.
export function livePreviewNote(settings, models) {
  if (MOONSHINE_SPEECH.has(settings.asrModel)) return { note: " Your Moonshine speech model already shows live text.", disabled: false };
  if (models === null) return { note: "", disabled: false };
  const preview = models.find((model) => model.id === LIVE_PREVIEW_MODEL);
  if (!preview || preview.supported === false) return { note: " Not available on this computer yet.", disabled: true };
  if (!isInstalled(preview)) {
    return { note: ` Install ${preview.name} (${formatBytes(preview.diskBytes ?? preview.sizeBytes)}) in Models to use it.`, disabled: false };
  }
  return { note: "", disabled: false };
}

export const CLOUD_WARNING = "Not a local model. Audio or text is sent to OpenRouter and may not be private.";

// The "Models in use" lines: { role, text, cloud }. `ai` is { state, view } of the AI settings.
export function modelsInUse(settings, models, ai) {
  const list = models ?? [];
  const find = (id) => list.find((model) => model.id === id);
  const local = (label, id) => {
    const model = find(id);
    // A selected model without its files cannot run, so the line says so rather than name a device.
    const missing = model && !isInstalled(model) ? " · Not installed" : "";
    return `${label} · ${model?.name ?? id} · ${model ? deviceLabel(model) : "Device unknown"}${missing}`;
  };
  const lines = [{ role: "asr", text: local("Speech", settings.asrModel), cloud: false }];
  if (settings.cleanupModel === RULES_CLEANUP) {
    const rules = find(RULES_CLEANUP);
    lines.push({ role: "cleanup", text: `Cleanup · ${rulesCleanupName(list)} · ${rules ? deviceLabel(rules) : "CPU"}`, cloud: false });
  } else {
    lines.push({ role: "cleanup", text: local("Cleanup", settings.cleanupModel), cloud: false });
  }
  if (ai.state === "loading") lines.push({ role: "notes", text: "Notes · Checking model route…", cloud: false });
  else if (ai.state === "failed") lines.push({ role: "notes", text: "Notes · Model route unavailable", cloud: false });
  else if (ai.view.backend === "openrouter") {
    const view = ai.view;
    lines.push({ role: "notes", text: `Notes · ${view.model} · OpenRouter${view.connected ? "" : " · disconnected"}`, cloud: true });
  } else if (!settings.notesModel || !find(settings.notesModel)) {
    lines.push({ role: "notes", text: "Notes · No local model selected", cloud: false });
  } else lines.push({ role: "notes", text: local("Notes", settings.notesModel), cloud: false });
  return lines;
}

// ---- proofreading -------------------------------------------------------------------------------------

export const DEFAULT_PROOFREADER = "openai/gpt-6-luna";
export const CLOUD_NOTICE_KEY = "openrouter-cloud";
export const RESULTS_PAGE = 25;

export const noticeAccepted = (settings) => settings.componentAcknowledgments?.[CLOUD_NOTICE_KEY] === "1";
export const trainingAllowed = (settings, id) => (settings.proofreaderTrainingModels ?? []).includes(id);

// The catalog's text models: those that take text.
export const textModels = (catalog) => (catalog ?? []).filter((model) => (model.inputModalities ?? []).includes("text"));

export function modelName(id, catalog) {
  const entry = (catalog ?? []).find((model) => model.id === id);
  if (entry && entry.name && entry.name !== entry.id) return entry.name;
  if (id === DEFAULT_PROOFREADER) return "GPT-6 Luna";
  return entry?.name ?? id;
}

// The models a search shows, in the catalog's order: every word in the name or id (the provider).
export function searchModels(models, query) {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  return models.filter((model) => {
    const haystack = `${model.name ?? ""} ${model.id}`.toLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}

// One page more of results: the shown slice and the "Show more" count, or null.
export function resultPage(results, pages) {
  const shown = results.slice(0, pages * RESULTS_PAGE);
  const remaining = results.length - shown.length;
  return { shown, more: remaining > 0 ? `Show more (${remaining})` : null };
}

// The help under the proofreading switch, first match: { state, text, button }. `ai` is
// { state: "loading" | "failed" | "ready", view }, `catalog` { state, models }.
export function proofreadingHelp({ ai, signingIn, settings, catalog }) {
  if (ai.state === "loading") return { state: "ai-loading", text: "Checking OpenRouter connection…", button: null };
  if (ai.state === "failed") return { state: "ai-failed", text: "Could not check OpenRouter. Try again.", button: "Try again" };
  if (ai.view.supported === false) return { state: "unsupported", text: ai.view.help ?? "", button: null };
  if (signingIn) return { state: "signing-in", text: "Finish connecting in your browser.", button: "Cancel" };
  if (!ai.view.connected) return { state: "not-connected", text: "Connect OpenRouter to proofread dictations.", button: "Connect OpenRouter" };
  if (!noticeAccepted(settings)) {
    return { state: "notice", text: "Review the OpenRouter notice before enabling proofreading.", button: "Review online notice" };
  }
  if (catalog.state === "failed") {
    return { state: "models-failed", text: "Could not load models. Your saved choice is unchanged.", button: "Try again" };
  }
  if (catalog.state !== "ready") return { state: "models-loading", text: "Loading proofreading models…", button: null };
  const chosen = chosenModel(settings, catalog);
  if (!chosen) return { state: "missing", text: "Choose an available proofreading model.", button: "Choose model" };
  if (chosen.trainingRequired && !trainingAllowed(settings, chosen.id)) {
    return { state: "training", text: "Review this model's training notice before using it.", button: "Review model notice" };
  }
  return { state: "ready", text: "Fix misheard words and small slips. Sends dictation text and vocabulary to OpenRouter.", button: null };
}

// Whether proofreading can be switched on: connected, and the chosen model in the catalog (the
// online notice and a training notice are asked for on the way).
export function canEnableProofreading(help, settings, catalog) {
  if (help.state === "training" || help.state === "ready") return true;
  return help.state === "notice" && catalog.state === "ready" && chosenModel(settings, catalog) !== undefined;
}

export const chosenModel = (settings, catalog) =>
  textModels(catalog.models).find((model) => model.id === settings.proofreaderModel);

export function proofreadingModelHelp(settings, model) {
  if (model?.trainingRequired) {
    return trainingAllowed(settings, model.id)
      ? "Training allowed for this model only. Account privacy settings still apply."
      : "Provider may train on your text. Acceptance is required.";
  }
  return "Used only for proofreading dictations.";
}

export function trainingQuestion(name, id) {
  return {
    title: "Allow this model to train on your text?",
    detail: `${name} (${id}) may let its provider use your dictation text and vocabulary to train models. Accepting allows data collection for this exact model when proofreading. Your OpenRouter account privacy settings still apply.`,
    label: "Allow for this model",
  };
}

// ---- recent dictations --------------------------------------------------------------------------------

const RFC3339 = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/i;

// A stored time as [seconds, nanoseconds] since the epoch, or null when it does not read.
function instant(text) {
  const match = typeof text === "string" ? RFC3339.exec(text) : null;
  if (!match) return null;
  const milliseconds = Date.parse(`${match[1]}${match[3].toUpperCase()}`);
  if (Number.isNaN(milliseconds)) return null;
  return [milliseconds / 1000, Number((match[2] ?? "").slice(0, 9).padEnd(9, "0"))];
}

// Newest first by createdAt, equal times by id ascending; times that do not read come last.
export function sortRecent(records) {
  const keyed = records.map((record) => ({ record, at: instant(record.createdAt) }));
  keyed.sort((a, b) => {
    if (a.at && b.at && (a.at[0] !== b.at[0] || a.at[1] !== b.at[1])) {
      return a.at[0] !== b.at[0] ? b.at[0] - a.at[0] : b.at[1] - a.at[1];
    }
    if (a.at && !b.at) return -1;
    if (!a.at && b.at) return 1;
    return a.record.id < b.record.id ? -1 : a.record.id > b.record.id ? 1 : 0;
  });
  return keyed.map((entry) => entry.record);
}

export function recordTime(createdAt, locale) {
  const at = instant(createdAt);
  if (!at) return createdAt;
  const date = new Date(at[0] * 1000);
  return new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" }).format(date);
}

export const rowText = (record) => (!blank(record.published) ? record.published : !blank(record.raw) ? record.raw : "Empty dictation");

export function recordText(record) {
  if (!blank(record.published)) return record.published;
  return record.recognitionCompleteness === "incomplete" ? "No text was recovered." : "No text was published.";
}

export function copyNotice(record, original) {
  if (record.recognitionCompleteness === "incomplete") return "Reviewed text copied.";
  return original ? "Original text copied." : "Finished text copied.";
}

export function publishedTitle(record) {
  if (record.recognitionCompleteness === "incomplete") return "Available text";
  return { proofread: "Proofread", smart_cleanup: "Cleaned", smart_layout: "Shaped" }[record.publicationStage] ?? "Finished text";
}

// The versions "Compare versions" shows, in order.
export function comparedVersions(record) {
  const raw = { id: "raw", title: "As recognized", text: record.raw };
  const published = { id: "published", title: publishedTitle(record), text: record.published };
  if (!blank(record.preModelText)) return [{ id: "pre-model", title: "Before AI changes", text: record.preModelText }, published, raw];
  return [raw, published];
}

export const CORRECTION_LIMIT = 2000;
export const FIELD_LIMIT = 250;

export function correctionNotice(learnedCount) {
  if (learnedCount > 0) {
    return `Saved correction. ${learnedCount} learned ${learnedCount === 1 ? "entry" : "entries"} will be reused for matching words.`;
  }
  return "Saved correction to this dictation. Nothing was added to learning.";
}

export function correctionHelp(historyOff) {
  return `Fix the finished text and save it${historyOff ? " as the only saved trace of this dictation; history stays off for new dictations" : ""}. Clear word corrections can be reused for matching words.`;
}

export const PHRASE_NOT_HEARD = "Use a phrase that appears in the As recognized version.";

// Whether the heard phrase occurs in the raw text, case ignored.
export const phraseHeard = (raw, heard) => !blank(heard) && (raw ?? "").toLowerCase().includes(heard.trim().toLowerCase());

// Whether "Add to vocabulary" may run: both sides written and the heard phrase in the raw text.
export const canAddWord = (raw, heard, written) => !blank(written) && phraseHeard(raw, heard);

// The question before deleting one dictation; `learning` is get_learning's list, or null when it
// could not be read.
export function deleteQuestion(id, learning) {
  let detail = "This removes the saved original and finished text from Murmlet.";
  const derived = (learning ?? []).filter((entry) => (entry.sourceIds ?? []).includes(id));
  if (derived.length > 0) {
    const scopes = [...new Set(derived.map((entry) => entry.scope?.trim()).filter(Boolean))];
    const count = `${derived.length} ${derived.length === 1 ? "entry" : "entries"}`;
    const topics = scopes.length > 0 ? `, projects or topics: ${scopes.join(", ")}` : "";
    detail += ` Derived learning (${count}${topics}) loses this source and entries without other support are removed.`;
  }
  return { title: "Delete this dictation?", detail, label: "Delete" };
}

export function deleteAllQuestion(count) {
  return {
    title: `Delete all ${count} dictations?`,
    detail: `This removes all ${count} saved dictation${count === 1 ? "" : "s"} (original and finished text) from Murmlet. Saved vocabulary and meetings are kept.`,
    label: "Delete all",
  };
}

export const deletedNotice = (count) => (count === 1 ? "1 dictation deleted." : `${count} dictations deleted.`);

// Whether an open record holds edits that are not saved.
export function recordDirty(record, edits) {
  if (!record) return false;
  const edited = edits.correcting && edits.text !== record.published;
  return edited || edits.scope !== "" || edits.heard !== "" || edits.written !== "";
}
