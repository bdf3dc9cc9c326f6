// Application-state snapshots in the JSON form the core writes, every key present.
export function coreSnapshot(overrides = {}) {
  const { settings, capabilities, update, ...rest } = overrides;
  return {
    revision: 1,
    meetingsRevision: 0,
    sessionId: null,
    tabVisible: true,
    tabExpanded: false,
    tabTemporary: false,
    canCopyLast: false,
    deliveryNotice: null,
    resultSessionId: null,
    recognitionCompleteness: null,
    recognitionWarnings: [],
    settings: {
      theme: "fog",
      material: true,
      cleanupMode: "clean",
      launchAtLogin: false,
      hotkey: "Alt+Space",
      hotkeyMode: "toggle",
      autoPaste: true,
      audioCues: true,
      autoStopSeconds: 0,
      microphone: null,
      asrModel: "parakeet",
      cleanupModel: "qwen3",
      termsAcceptedVersion: 1,
      termsAcceptedAt: "2026-01-02T03:04:05Z",
      setupProfile: "balanced",
      ...settings,
    },
    recognitionProgress: null,
    state: "idle",
    originalText: "",
    outputText: "",
    preModelText: null,
    publicationStage: null,
    guardReason: null,
    cleanupStatus: null,
    interimText: "",
    previewText: "",
    audioLevel: 0,
    meetingLevels: null,
    meetingSourceStatus: [],
    meetingSystemAudio: null,
    error: null,
    models: [],
    devices: [],
    meetingRecording: false,
    activeMeetingId: null,
    capabilities: {
      autoPaste: true,
      systemAudio: true,
      globalShortcut: true,
      systemAudioStatus: "ready",
      platform: "macos",
      ...capabilities,
    },
    version: "0.28.8",
    update: {
      currentVersion: "0.28.8",
      status: { state: "idle" },
      restartBlockedReason: null,
      installing: false,
      noticeDismissed: false,
      ...update,
    },
    ...rest,
  };
}

// A saved dictation in the JSON form the core writes (its file and list_dictations), every key
// present.
export function coreDictation(overrides = {}) {
  return {
    id: "dictation-1",
    createdAt: "2026-03-01T10:00:00Z",
    raw: "",
    published: "",
    targetApp: "Mail",
    preModelText: null,
    publicationStage: "rules",
    guardReason: null,
    cleanupStatus: null,
    recognitionCompleteness: "complete",
    recognitionWarnings: [],
    ...overrides,
  };
}

// A meeting's full record in the JSON form the core sends (get_meeting and the commands that
// answer a meeting), every key present. The first seven keys from `id` are also its summary in
// list_meetings.
export function coreMeeting(overrides = {}) {
  return {
    recognitionCompleteness: "complete",
    recognitionWarnings: [],
    recordingWarnings: [],
    audioOutages: [],
    missingSeconds: 0,
    cleanedTranscript: null,
    transcriptionStoppedAtSeconds: null,
    id: "meeting-1",
    title: "Weekly planning",
    createdAt: "2026-03-04T09:30:00Z",
    durationSeconds: 1865,
    status: "transcribed",
    hasAudio: true,
    hasTranscript: true,
    transcript: "",
    notes: "",
    source: "both",
    audioPath: null,
    error: null,
    transcriptionModel: "parakeet",
    speakerCount: 0,
    speakerLabels: true,
    ...overrides,
  };
}

export const meetingSummary = ({ id, title, createdAt, durationSeconds, status, hasAudio, hasTranscript }) => ({
  id,
  title,
  createdAt,
  durationSeconds,
  status,
  hasAudio,
  hasTranscript,
});
