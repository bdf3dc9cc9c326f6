// The core's commands as the pages and the store call them: one function a command, named after
// the command in camel case (get_model_library is getModelLibrary), so that a reader finds the
// core's row from the call. Each takes the bridge (createBridge(...)) and, when the command takes
// arguments, one object of them keyed as the core names them: the object is what goes on the wire.
//
// Each function resolves to the command's result as checked against its shape in checks.js, and
// rejects with the error text. The check runs once, in bridge.invokeCommand, which refuses a result
// of the wrong shape with invalidResponseMessage(name); nothing here checks again.
import { serialAiCalls } from "./models.js";

// ---- application state --------------------------------------------------------------------------

export const getSnapshot = (bridge) => bridge.invokeCommand("get_snapshot");
// args: { settings } (the whole settings record).
export const saveSettings = (bridge, args) => bridge.invokeCommand("save_settings", args);
export const beginOnboarding = (bridge) => bridge.invokeCommand("begin_onboarding");
// Marks the first run as finished. Answers with the snapshot.
export const finishOnboarding = (bridge) => bridge.invokeCommand("finish_onboarding");
// args: { action } ("start", "level" or "stop"). Answers { level, active }.
export const onboardingMicrophone = (bridge, args) => bridge.invokeCommand("onboarding_microphone", args);
// args: { url }: exactly one of the legal pages' addresses.
export const openLegalLink = (bridge, args) => bridge.invokeCommand("open_legal_link", args);
// args: { visible, expanded, focus } and, when pinning, pinned.
export const setScreenTab = (bridge, args) => bridge.invokeCommand("set_screen_tab", args);
// Toggles dictation from the screen tab. Answers with the snapshot.
export const screenTabRecord = (bridge) => bridge.invokeCommand("screen_tab_record");
// Starts or stops a meeting from the screen tab; the core asks for the consent itself.
export const screenTabMeeting = (bridge) => bridge.invokeCommand("screen_tab_meeting");
export const stopMeeting = (bridge) => bridge.invokeCommand("stop_meeting");
export const copyLastDictation = (bridge) => bridge.invokeCommand("copy_last_dictation");
// args: { page }: opens the main window there.
export const showPage = (bridge, args) => bridge.invokeCommand("show_page", args);
// Answers "ready", "notDetermined", "denied" or "unsupported".
export const systemAudioStatus = (bridge) => bridge.invokeCommand("system_audio_status");

// ---- dictation ----------------------------------------------------------------------------------

export const startDictation = (bridge) => bridge.invokeCommand("start_dictation");
export const stopDictation = (bridge) => bridge.invokeCommand("stop_dictation");
export const stopCleanup = (bridge) => bridge.invokeCommand("stop_cleanup");
export const cancelDictation = (bridge) => bridge.invokeCommand("cancel_dictation");
export const testMicrophone = (bridge) => bridge.invokeCommand("test_microphone");
// args: { original, resultSessionId }.
export const copyText = (bridge, args) => bridge.invokeCommand("copy_text", args);
// args: { resultSessionId }.
export const copySmartOriginal = (bridge, args) => bridge.invokeCommand("copy_smart_original", args);
// Answers null when pasting needs no permission, else the notice that says what it needs. The
// core's answer for it has no shape in checks.js, so it passes unchecked.
export const onboardingPastePermission = (bridge) => bridge.invokeCommand("onboarding_paste_permission");
// args: { kind, action }.
export const permissionAssistant = (bridge, args) => bridge.invokeCommand("permission_assistant", args);
// args: { kind }.
export const permissionStatus = (bridge, args) => bridge.invokeCommand("permission_status", args);
// args: { kind }.
export const openPermissionSettings = (bridge, args) => bridge.invokeCommand("open_permission_settings", args);
// args: { kind }.
export const permissionReset = (bridge, args) => bridge.invokeCommand("permission_reset", args);
// Starts dragging the application icon out of the permission helper.
export const permissionDrag = (bridge) => bridge.invokeCommand("permission_drag");

// ---- meetings -----------------------------------------------------------------------------------

// Answers the summaries of the library's meetings.
export const listMeetings = (bridge) => bridge.invokeCommand("list_meetings");
// args: { id }. Answers the full record, as the commands below that answer a meeting.
export const getMeeting = (bridge, args) => bridge.invokeCommand("get_meeting", args);
// args: { title, source }.
export const startMeeting = (bridge, args) => bridge.invokeCommand("start_meeting", args);
// args: { path }: the media file.
export const importMedia = (bridge, args) => bridge.invokeCommand("import_media", args);
// args: { id, title, transcript, notes } and, when the meeting has one, cleanedTranscript.
export const saveMeeting = (bridge, args) => bridge.invokeCommand("save_meeting", args);
// args: { id, model }.
export const transcribeMeeting = (bridge, args) => bridge.invokeCommand("transcribe_meeting", args);
// args: { id }.
export const cleanMeeting = (bridge, args) => bridge.invokeCommand("clean_meeting", args);
// args: { id, preset, instructions }.
export const generateNotes = (bridge, args) => bridge.invokeCommand("generate_notes", args);
// args: { id, enabled, confirmed }: the core replaces edits only once the user confirmed.
export const setMeetingSpeakerLabels = (bridge, args) => bridge.invokeCommand("set_meeting_speaker_labels", args);
// args: { id }.
export const cancelMeeting = (bridge, args) => bridge.invokeCommand("cancel_meeting", args);
// args: { id }.
export const deleteMeeting = (bridge, args) => bridge.invokeCommand("delete_meeting", args);
// args: { id, path, format, transcriptVersion }.
export const exportMeeting = (bridge, args) => bridge.invokeCommand("export_meeting", args);
// args: { id, path }.
export const exportMeetingAudio = (bridge, args) => bridge.invokeCommand("export_meeting_audio", args);

// ---- saved dictations ---------------------------------------------------------------------------

// args: { limit }.
export const listDictations = (bridge, args) => bridge.invokeCommand("list_dictations", args);
export const countDictations = (bridge) => bridge.invokeCommand("count_dictations");
// args: { id, original }.
export const copyHistory = (bridge, args) => bridge.invokeCommand("copy_history", args);
// args: { id }.
export const copyHistoryPreModel = (bridge, args) => bridge.invokeCommand("copy_history_pre_model", args);
// args: { id, text, scope }.
export const saveDictationCorrection = (bridge, args) => bridge.invokeCommand("save_dictation_correction", args);
// args: { id, heard, written }.
export const learnCorrection = (bridge, args) => bridge.invokeCommand("learn_correction", args);
// args: { id, confirmed }: the core deletes only what the user confirmed.
export const deleteDictation = (bridge, args) => bridge.invokeCommand("delete_dictation", args);
// args: { confirmed }.
export const deleteAllDictations = (bridge, args) => bridge.invokeCommand("delete_all_dictations", args);

// ---- vocabulary and learning --------------------------------------------------------------------

export const getVocabulary = (bridge) => bridge.invokeCommand("get_vocabulary");
// args: { entries }.
export const saveVocabulary = (bridge, args) => bridge.invokeCommand("save_vocabulary", args);
export const suggestVocabulary = (bridge) => bridge.invokeCommand("suggest_vocabulary");
export const cancelVocabularySuggestions = (bridge) => bridge.invokeCommand("cancel_vocabulary_suggestions");
export const getLearning = (bridge) => bridge.invokeCommand("get_learning");
// args: { entries }.
export const saveLearning = (bridge, args) => bridge.invokeCommand("save_learning", args);
// args: { confirmed }.
export const resetLearning = (bridge, args) => bridge.invokeCommand("reset_learning", args);

// ---- setup and the model library ----------------------------------------------------------------

export const getSetup = (bridge) => bridge.invokeCommand("get_setup");
export const completeSetup = (bridge) => bridge.invokeCommand("complete_setup");
// args: { profile }.
export const applySetupProfile = (bridge, args) => bridge.invokeCommand("apply_setup_profile", args);
export const getHardwareProfile = (bridge) => bridge.invokeCommand("get_hardware_profile");
export const getModelAcceleration = (bridge) => bridge.invokeCommand("get_model_acceleration");
export const getModelLibrary = (bridge) => bridge.invokeCommand("get_model_library");
// args: { profile, skip }: the first run's profile, without the listed model ids. Answers with the
// snapshot.
export const confirmOnboardingProfile = (bridge, args) => bridge.invokeCommand("confirm_onboarding_profile", args);
// args: { id }. Answers with the library.
export const queueOnboardingDownload = (bridge, args) => bridge.invokeCommand("queue_onboarding_download", args);
// args: { id }.
export const openModelLicense = (bridge, args) => bridge.invokeCommand("open_model_license", args);
// args: { id }. Answers with the library.
export const startModelInstall = (bridge, args) => bridge.invokeCommand("start_model_install", args);
// args: { id }. Answers with the library.
export const cancelModelInstall = (bridge, args) => bridge.invokeCommand("cancel_model_install", args);
// args: { id, confirmed }. Answers with the library.
export const removeModel = (bridge, args) => bridge.invokeCommand("remove_model", args);
// args: { path }. Answers with the setup status.
export const locateModels = (bridge, args) => bridge.invokeCommand("locate_models", args);
// args: { path }. Answers with the setup status.
export const locateConverter = (bridge, args) => bridge.invokeCommand("locate_converter", args);
// Answers with the setup status.
export const installMediaSupport = (bridge) => bridge.invokeCommand("install_media_support");
// args: { kind } ("models": the models folder).
export const openPath = (bridge, args) => bridge.invokeCommand("open_path", args);

// ---- download terms -----------------------------------------------------------------------------

// args: { ids }. Answers with the agreement groups the ids still need.
export const getDownloadRequirements = (bridge, args) => bridge.invokeCommand("get_download_requirements", args);
// args: { acknowledgments }: [{ id, version }]. Answers with the snapshot.
export const acknowledgeDownloadTerms = (bridge, args) => bridge.invokeCommand("acknowledge_download_terms", args);
// args: { group, index }.
export const openDownloadLicense = (bridge, args) => bridge.invokeCommand("open_download_license", args);

// ---- online models (OpenRouter) -----------------------------------------------------------------

export const getAiSettings = (bridge) => bridge.invokeCommand("get_ai_settings");
// args: { settings }.
export const saveAiSettings = (bridge, args) => bridge.invokeCommand("save_ai_settings", args);
export const connectOpenRouter = (bridge) => bridge.invokeCommand("connect_openrouter");
export const disconnectOpenRouter = (bridge) => bridge.invokeCommand("disconnect_openrouter");
export const cancelAiConnect = (bridge) => bridge.invokeCommand("cancel_ai_connect");
// args: { model }.
export const checkAiModel = (bridge, args) => bridge.invokeCommand("check_ai_model", args);
export const listAiModels = (bridge) => bridge.invokeCommand("list_ai_models");
export const listAiCatalog = (bridge) => bridge.invokeCommand("list_ai_catalog");
export const openOpenRouterPrivacy = (bridge) => bridge.invokeCommand("open_openrouter_privacy");

// The AI settings commands of one page, one at a time in the order asked, a read asked for while
// another waits answered by that one (serialAiCalls): a save and a read must not cross.
export function serialAiSettingsCommands(bridge) {
  const call = serialAiCalls((command, args) => bridge.invokeCommand(command, args));
  return {
    getAiSettings: () => call("get_ai_settings"),
    saveAiSettings: (args) => call("save_ai_settings", args),
    connectOpenRouter: () => call("connect_openrouter"),
    disconnectOpenRouter: () => call("disconnect_openrouter"),
  };
}

// ---- crashes and updates ------------------------------------------------------------------------

export const getPendingCrash = (bridge) => bridge.invokeCommand("get_pending_crash");
// args: { id }.
export const dismissCrash = (bridge, args) => bridge.invokeCommand("dismiss_crash", args);
export const checkForUpdates = (bridge) => bridge.invokeCommand("check_for_updates");
export const downloadUpdate = (bridge) => bridge.invokeCommand("download_update");
export const restartToUpdate = (bridge) => bridge.invokeCommand("restart_to_update");
export const dismissUpdateNotice = (bridge) => bridge.invokeCommand("dismiss_update_notice");

// ---- reports and diagnostics --------------------------------------------------------------------

// args: { kind } ("bug" or "crash"), { includeDiagnostics }. Answers with the prepared report.
export const prepareReport = (bridge, args) => bridge.invokeCommand("prepare_report", args);
// args: { report }: the whole record. Answers { receiptId, replayed }.
export const sendReport = (bridge, args) => bridge.invokeCommand("send_report", args);
// args: { report }.
export const copyReport = (bridge, args) => bridge.invokeCommand("copy_report", args);
// Opens the issue tracker, whose address the core holds.
export const openReportIssues = (bridge) => bridge.invokeCommand("open_report_issues");
// Answers with the diagnostics text.
export const getDiagnostics = (bridge) => bridge.invokeCommand("get_diagnostics");
