// The shapes the front end expects from the core: the application-state snapshot and the result of
// every command. A value that breaks a rule is refused whole; missing optional keys take their
// defaults, so that pages read one complete form.
import * as v from "valibot";

const text = v.string();
const nullableText = v.nullable(v.string());
const count = v.pipe(v.number(), v.minValue(0));
const flag = v.boolean();

// A level the core measured: 0 to 1. The core writes a level that was not a finite number as null,
// so null and non-finite levels read as silence and finite ones are clamped; one bad reading must
// not stop the window following the state.
export const level = v.pipe(
  v.custom((value) => value === null || typeof value === "number"),
  v.transform((value) => (value === null || !Number.isFinite(value) ? 0 : Math.min(1, Math.max(0, value)))),
);

const optional = (schema, fallback) => v.optional(schema, fallback);
const emptyList = () => [];

export const THEMES = ["fog", "slate"];
export const SETUP_PROFILES = ["accurate", "balanced", "light", "custom"];

export const settingsSchema = v.looseObject({
  theme: v.picklist(THEMES),
  material: flag,
  cleanupMode: v.picklist(["clean", "original", "format"]),
  launchAtLogin: flag,
  hotkey: text,
  hotkeyMode: v.picklist(["toggle", "hold"]),
  autoPaste: flag,
  audioCues: flag,
  autoStopSeconds: count,
  microphone: nullableText,
  asrModel: text,
  cleanupModel: text,
  termsAcceptedVersion: optional(count, 0),
  termsAcceptedAt: optional(nullableText, null),
  meetingConsentAcknowledged: optional(flag, false),
  componentAcknowledgments: optional(v.record(v.string(), v.string()), () => ({})),
  setupProfile: optional(v.nullable(v.picklist(SETUP_PROFILES)), "custom"),
  punctuationRecommendationAcknowledged: optional(flag, false),
  punctuationV2RecommendationAcknowledged: optional(flag, false),
  cleanupTrial: optional(flag, false),
  smartLayout: optional(flag, false),
  smartLayoutAppHint: optional(flag, false),
  proofreader: optional(flag, false),
  proofreaderModel: optional(text, "openai/gpt-6-luna"),
  proofreaderTrainingModels: optional(v.array(text), emptyList),
  writtenForm: optional(flag, true),
  livePreview: optional(flag, true),
  meetingAsrModel: optional(text, ""),
  notesModel: optional(text, "qwen3-4b-instruct-2507"),
  textAcceleration: optional(v.picklist(["auto", "cpu"]), "auto"),
  startTabHidden: optional(flag, false),
  cursorIndicator: optional(flag, true),
  autoMeetingTitles: optional(flag, true),
  meetingSpeakerLabels: optional(flag, true),
  meetingSource: optional(v.picklist(["both", "microphone", "system"]), "both"),
  meetingSourceMigrated: optional(flag, false),
  systemAudioDefaultApplied: optional(flag, false),
  doNotSaveDictations: optional(flag, false),
  learnFromCorrections: optional(flag, false),
  memoryMode: optional(v.picklist(["overlap", "sequential"]), "overlap"),
  modelRetention: optional(v.picklist(["immediately", "10m", "30m", "exit"]), "10m"),
});

const modelSchema = v.looseObject({
  id: text,
  name: text,
  kind: v.picklist(["asr", "cleanup", "diarization", "punctuation"]),
  ready: flag,
  description: text,
  sizeBytes: count,
  installable: optional(flag, false),
  removable: optional(flag, false),
});

const deviceSchema = v.looseObject({ id: text, name: text, isDefault: flag });

export const SYSTEM_AUDIO_STATUSES = ["ready", "notDetermined", "denied", "unsupported"];

const capabilitiesSchema = v.looseObject({
  autoPaste: flag,
  systemAudio: flag,
  globalShortcut: flag,
  platform: text,
  systemAudioStatus: optional(v.picklist(SYSTEM_AUDIO_STATUSES), "unsupported"),
});

export const UPDATE_STATES = ["idle", "checking", "available", "downloading", "ready", "error"];

const updateStatusSchema = v.variant("state", [
  v.looseObject({ state: v.literal("idle") }),
  v.looseObject({ state: v.literal("checking") }),
  v.looseObject({
    state: v.literal("available"),
    version: text,
    notes: optional(nullableText, null),
    size: optional(v.nullable(count), null),
  }),
  v.looseObject({ state: v.literal("downloading"), percent: optional(v.nullable(count), null) }),
  v.looseObject({ state: v.literal("ready"), version: text, notes: optional(nullableText, null) }),
  v.looseObject({ state: v.literal("error"), message: text }),
]);

const updateSchema = v.looseObject({
  currentVersion: optional(text, ""),
  status: optional(updateStatusSchema, () => ({ state: "idle" })),
  restartBlockedReason: optional(nullableText, null),
  installing: optional(flag, false),
  noticeDismissed: optional(flag, false),
});

export const DICTATION_STATES = ["idle", "loading", "listening", "finishing", "cleaning", "error"];

export const snapshotSchema = v.looseObject({
  revision: optional(count, 0),
  meetingsRevision: optional(count, 0),
  sessionId: optional(v.nullable(v.union([text, count])), null),
  tabVisible: optional(flag, true),
  tabExpanded: optional(flag, false),
  tabTemporary: optional(flag, false),
  canCopyLast: optional(flag, false),
  deliveryNotice: optional(nullableText, null),
  resultSessionId: optional(v.nullable(v.union([text, count])), null),
  recognitionCompleteness: optional(v.nullable(v.picklist(["complete", "incomplete"])), null),
  recognitionWarnings: optional(v.array(text), emptyList),
  settings: settingsSchema,
  recognitionProgress: optional(
    v.nullable(v.looseObject({ stage: v.picklist(["loading", "transcribing", "recovering"]), elapsedMs: count })),
    null,
  ),
  state: v.picklist(DICTATION_STATES),
  originalText: text,
  outputText: text,
  preModelText: optional(nullableText, null),
  publicationStage: optional(nullableText, null),
  guardReason: optional(nullableText, null),
  cleanupStatus: optional(nullableText, null),
  interimText: text,
  previewText: optional(text, ""),
  audioLevel: level,
  meetingLevels: optional(v.nullable(v.looseObject({ microphone: level, system: level })), null),
  meetingSourceStatus: optional(v.array(text), emptyList),
  meetingSystemAudio: optional(v.nullable(v.picklist(["permission", "lost", "unsupported"])), null),
  error: nullableText,
  models: v.array(modelSchema),
  devices: v.array(deviceSchema),
  meetingRecording: flag,
  activeMeetingId: nullableText,
  capabilities: capabilitiesSchema,
  version: text,
  update: optional(updateSchema, () => v.parse(updateSchema, {})),
});

// The checked snapshot with every default filled in, or null when it breaks a rule.
export function checkSnapshot(value) {
  const result = v.safeParse(snapshotSchema, value);
  return result.success ? result.output : null;
}

// The state a window shows before the first snapshot arrives.
export function defaultSnapshot() {
  return v.parse(snapshotSchema, {
    settings: {
      theme: "fog",
      material: true,
      cleanupMode: "clean",
      launchAtLogin: false,
      hotkey: "",
      hotkeyMode: "toggle",
      autoPaste: false,
      audioCues: false,
      autoStopSeconds: 0,
      microphone: null,
      asrModel: "",
      cleanupModel: "",
    },
    state: "idle",
    originalText: "",
    outputText: "",
    interimText: "",
    audioLevel: 0,
    error: null,
    models: [],
    devices: [],
    meetingRecording: false,
    activeMeetingId: null,
    capabilities: { autoPaste: false, systemAudio: false, globalShortcut: false, platform: "Browser preview" },
    version: "",
  });
}

// ---- command results ---------------------------------------------------------------------------

const anything = v.unknown();
const nothing = v.pipe(
  v.any(),
  v.check((value) => value === null || value === undefined),
  v.transform(() => null),
);
const record = v.custom((value) => value !== null && typeof value === "object" && !Array.isArray(value));
const recordWithId = v.looseObject({ id: text });
const list = v.array(anything);
const permissionStatus = v.looseObject({});

const meetingRecord = v.looseObject({ id: text });

const shapes = {
  nothing,
  snapshot: snapshotSchema,
  meeting: meetingRecord,
  setup: record,
  library: record,
  aiSettings: record,
  permission: permissionStatus,
  learning: v.union([list, record]),
  aiModels: v.union([list, record]),
  vocabulary: v.union([list, record]),
  pendingCrash: v.nullable(recordWithId),
  record,
  flag,
  microphone: v.looseObject({ level, active: flag }),
  list,
  deleted: v.looseObject({ deletedCount: count, snapshot: snapshotSchema }),
  count: v.union([count, v.pipe(v.looseObject({ count }), v.transform((value) => value.count))]),
  correction: v.looseObject({ record, learnedCount: count }),
  systemAudio: v.picklist(SYSTEM_AUDIO_STATUSES),
  text,
};

const commandGroups = {
  nothing: [
    "dismiss_crash", "copy_report", "open_report_issues", "open_permission_settings", "permission_drag",
    "open_model_license", "open_legal_link", "open_openrouter_privacy", "open_download_license", "reset_learning",
    "cancel_ai_connect", "cancel_vocabulary_suggestions", "complete_setup", "drag_screen_tab", "copy_last_dictation",
    "copy_smart_original", "copy_history_pre_model", "show_page", "copy_text", "cancel_meeting", "delete_meeting",
    "export_meeting", "export_meeting_audio", "open_path", "open_punctuation_model_page", "copy_history",
  ],
  snapshot: [
    "check_for_updates", "download_update", "restart_to_update", "dismiss_update_notice", "test_microphone",
    "apply_setup_profile", "confirm_onboarding_profile", "finish_onboarding", "acknowledge_download_terms",
    "delete_dictation", "get_snapshot", "save_settings", "start_dictation", "stop_dictation", "cancel_dictation",
    "stop_cleanup", "set_screen_tab", "screen_tab_record",
  ],
  meeting: [
    "screen_tab_meeting", "get_meeting", "start_meeting", "stop_meeting", "import_media", "transcribe_meeting",
    "save_meeting", "set_meeting_speaker_labels", "clean_meeting", "generate_notes",
  ],
  setup: ["get_setup", "locate_models", "locate_converter", "install_media_support"],
  library: ["get_model_library", "start_model_install", "queue_onboarding_download", "cancel_model_install", "remove_model"],
  aiSettings: ["get_ai_settings", "save_ai_settings", "connect_openrouter", "disconnect_openrouter"],
  permission: ["permission_status", "permission_assistant", "permission_reset"],
  learning: ["get_learning", "save_learning"],
  aiModels: ["list_ai_models", "list_ai_catalog"],
  vocabulary: ["get_vocabulary", "save_vocabulary", "learn_correction"],
  pendingCrash: ["get_pending_crash"],
  record: ["prepare_report", "send_report", "get_hardware_profile", "get_model_acceleration", "check_ai_model"],
  flag: ["begin_onboarding"],
  microphone: ["onboarding_microphone"],
  list: ["get_download_requirements", "suggest_vocabulary", "list_meetings", "list_dictations"],
  deleted: ["delete_all_dictations"],
  count: ["count_dictations"],
  correction: ["save_dictation_correction"],
  systemAudio: ["system_audio_status"],
  text: ["get_diagnostics"],
};

// The result shape's group of each command.
export const COMMAND_SHAPES = Object.freeze(
  Object.fromEntries(Object.entries(commandGroups).flatMap(([group, names]) => names.map((name) => [name, group]))),
);

// { ok: true, value } with defaults filled in, or { ok: false } when `value` is not the shape the
// command answers with. A command this table does not know passes unchecked.
export function checkResult(command, value) {
  const group = COMMAND_SHAPES[command];
  if (!group) return { ok: true, value };
  const result = v.safeParse(shapes[group], value);
  return result.success ? { ok: true, value: result.output } : { ok: false };
}
