// Turns an error text of the core or the shell into what the error banner shows: a title, a body,
// an action and the details. The first family whose pattern matches wins, so the order matters.

const action = (id, label) => ({ id, label });

// The desktop family's texts: also the answer to a command the running core does not know.
const DESKTOP_TITLE = "The desktop app could not complete this action";
const DESKTOP_BODY = "Try again in the installed app. If the problem continues, reopen Murmlet and check Details.";

export const ERROR_FAMILIES = [
  // A command the core does not know ("Command suggest_vocabulary not found", or its bare
  // "suggest_vocabulary not found") says the page and the core do not match. It comes first:
  // the command's name may hold a word, such as "vocabulary", that would blame the user's input.
  ["desktop", /\bCommand \S+ not found\b|^[a-z][a-z0-9]*(?:_[a-z0-9]+)+ not found\b/, DESKTOP_TITLE, DESKTOP_BODY,
    action("restart", "Reopen app help")],
  ["terms-required", /^TERMS_REQUIRED:/, "Review the updated Terms of Use",
    "Open Murmlet to read and accept the Terms of Use, then try again.", action("setup", "Open Murmlet")],
  ["license-acknowledgment", /^LICENSE_ACKNOWLEDGMENT_REQUIRED:/, "Review the download's license terms",
    "Open Models and choose the download again to review its license terms.", action("setup", "Open Models")],
  ["meeting-consent", /^MEETING_CONSENT_REQUIRED:/, "Review the recording reminder",
    "Start the meeting again to review the recording reminder.", action("meetings", "Open meetings")],
  ["setup-notes-download", /^SETUP_NOTES_DOWNLOAD:/, "Profile saved; notes download needs attention",
    "Your profile and speech model are ready. Open Models to retry the notes download.", action("setup", "Open Models")],
  ["setup-incomplete", /^SETUP_INCOMPLETE:.*meetings/, "Finish setup to record meetings.",
    "Choose a profile in Models.", action("setup", "Open Models")],
  ["setup-incomplete", /^SETUP_INCOMPLETE:/, "Finish setup to start dictating.",
    "Choose a profile in Models.", action("setup", "Open Models")],
  ["disk-space", /not enough disk space/i, "Not enough disk space",
    "Free space on this disk, then try the download again. Installed models stay in place.", action("setup", "Open Models")],
  ["meeting-title", /automatic title unavailable/i, "Transcript saved without a title",
    "Type a title for this meeting, or choose an installed notes model in Models to name meetings automatically.",
    action("setup", "Open Models")],
  ["cloud-ai", /openrouter|cloud model|AI settings|sign-in|connection key/i, "The AI connection needs attention",
    "Check your connection and selected model in Models. You can also use the included local model.",
    action("setup", "Open Models")],
  ["vocabulary-review", /vocabulary (?:review|suggestion)|review part|AI operation cancelled|local generation cancelled/i,
    "Vocabulary review did not finish",
    "Your saved vocabulary is unchanged. Try the review again or choose another model in Models.",
    action("vocabulary", "Open vocabulary")],
  ["app-update", /desktop update could not be read|desktop service returned an invalid response/i,
    "The app update could not be read",
    "Reconnect to Murmlet and try the action again. If it continues, reopen the app.", action("restart", "Reopen app help")],
  ["nothing-to-copy", /no (?:dictation|finished dictation|text).*copy|finish a dictation before copying/i,
    "Nothing to copy yet", "Finish a dictation first. Your completed text will then be available to copy.",
    action("retry", "Reload app state")],
  ["folder", /unknown app folder|app folder does not exist|cannot open (?:the )?folder/i, "That folder is unavailable",
    "Check the saved-data location in Models, or reopen the app and try again.", action("setup", "Open Models")],
  ["preview", /browser preview|native recording.*preview|open the desktop app|window controls.*desktop app/i,
    "Open the desktop app", "Recording, files and saved settings are available in the installed Murmlet app.",
    action("restart", "Desktop app help")],
  ["incomplete-recognition", /unfinished final segment|incomplete.*transcript|partial transcript was not published/i,
    "Dictation could not finish",
    "Recognition ended before the final words were complete. Start a new dictation to try again.",
    action("retry", "Reload app state")],
  ["incomplete-recording",
    /partial (?:WAV |audio|files)|meeting is incomplete|lost audio|audio.*(?:queue overflow|timing buffer|timeline|timestamp|overlapped)|audio arrived after/i,
    "This recording is incomplete",
    "Part of the audio could not be captured or finalized. Open the meeting to review the available recording before transcribing it.",
    action("meetings", "Open meetings")],
  ["media-support", /media support|media package|media install|downloaded (?:converter|file|media)/i,
    "Media support could not be installed",
    "Check the connection and try again. Nothing was changed. You can still locate an existing converter in Models.",
    action("install-media", "Open Models")],
  ["converter", /ffmpeg|media converter|could not decode|media import.*(?:timed out|limit)/i, "This file could not be imported",
    "Check the media converter in Models, then choose a file with a supported audio track.",
    action("converter", "Check media converter")],
  ["shortcut", /shortcut|hotkey|cannot register .*another app/i, "The shortcut is unavailable",
    "Choose a valid key combination that another app is not using, then save it again.", action("shortcuts", "Open shortcuts")],
  ["clipboard", /clipboard|paste|already being copied|no (?:dictation|finished dictation|text).*copy|no dictation to copy/i,
    "Text could not be copied",
    "Return to your text and try Copy again. If text is available below, you can select and copy it manually.",
    action("copy-text", "Copy available text")],
  ["microphone", /microphone|input (?:audio |sample )?(?:device|format|rate)|no default input/i,
    "The microphone is unavailable",
    "Check the selected microphone and its access permissions, then try recording again.",
    action("microphone", "Check microphone")],
  ["system-audio", /system audio|system capture|output device|WASAPI|loopback|audio COM|Windows.*audio clock/i,
    "System audio is unavailable",
    "Check the Windows output device. You can choose Microphone in Meetings if you only need your own voice.",
    action("meetings", "Open meetings")],
  ["model-install",
    /speech model download|text model download|downloadable (?:speech|text)|optional (?:speech|text) model|speech runtime|a (?:speech |text )?model is already being installed/i,
    "The speech model could not be installed",
    "Check the connection and try again. Nothing was changed. Installed models stay in place.", action("setup", "Open Models")],
  ["model-memory", /^Memory unavailable:/i, "Not enough memory to load this model",
    "Free some memory or choose a smaller model in Models. Saved dictations are unchanged.", action("setup", "Open Models")],
  ["model-setup",
    /model.*(?:not installed|not found|missing|identifier|catalogue|folder|path)|choose.*model|install a speech model|moonshine.*(?:requires|ABI|load)|cannot load (?:.*[.]dll|moonshine)|recognizer:|native runtime|cleanup.*server.*not installed/i,
    "Speech files need attention",
    "Open Models and choose the local folder containing the required speech files. Models will check the folder before it is used.",
    action("setup", "Open Models")],
  ["local-model",
    /local (?:cleanup|model|notes)|cleanup (?:process|worker|edit|executable)|cleanup.*(?:lifetime|deadline)|notes (?:plan|evidence)|model (?:response|output|returned|selected)|invalid notes evidence|unsupported or duplicate notes/i,
    "Text processing could not finish",
    "Try again. If this keeps happening, check the local speech files in Models. The original transcript remains separate from generated notes.",
    action("setup", "Check speech files")],
  ["notes-input", /note instructions|note.*2,000|transcript is required|transcribe.*before.*notes|instructions.*characters/i,
    "Notes need a saved transcript",
    "Transcribe and save this meeting first. Keep any note instructions within the field’s limit, then try again.",
    action("meetings", "Open meeting")],
  ["vocabulary", /vocabulary|heard phrase|written form|each heard|enabled correction|correction.*unambiguous/i,
    "Vocabulary needs a correction",
    "Give each entry a heard phrase and written form. Use each heard phrase once and check the entry limits before saving.",
    action("vocabulary", "Review vocabulary")],
  ["export-format", /PDF|export.*(?:format|text|markdown|html)|embedded.*font/i, "This document could not be exported",
    "Choose HTML or plain text to keep every character, then export the meeting again.",
    action("meetings", "Choose export format")],
  ["export-destination",
    /export (?:destination|directory)|destination directory|destination file|original meeting media|overwrite.*(?:linked|original)/i,
    "Choose another export location", "Choose an existing folder outside the app’s saved data and use a new filename.",
    action("meetings", "Return to export")],
  ["recording-conflict",
    /(?:finish|stop|cancel).*(?:before|current)|already (?:active|running|recording|has.*(?:active operation|saved audio))|no (?:dictation|meeting).*active|no longer (?:recording|current)|operation.*still stopping|recognition stream.*stopped/i,
    "Another recording action is in progress",
    "Finish or cancel the current recording or processing step, then try this action again.",
    action("retry", "Reload app state")],
  ["interrupted", /cancelled|canceled|interrupted|lock failed|worker.*(?:unavailable|disconnected)|event handler/i,
    "The operation stopped", "Try the action again. If the app no longer responds, reopen it before continuing.",
    action("retry", "Reload app state")],
  ["recording-file",
    /WAV|RIFF|PCM|audio.*(?:format|buffer|sample|frame|header|chunk|byte rate)|(?:no audio|contains no audio)|(?:recording|media file|meeting audio)|meeting (?:recorder|capture|source|folder)/i,
    "The recording could not be used",
    "Check the recording source or choose another file with an audio track, then try again.",
    action("meetings", "Review recording")],
  ["recognition", /moonshine|recognition|recognizer|transcription/i, "Speech recognition could not finish",
    "Try recording again. If it fails again, check the local speech files in Models.", action("setup", "Check speech files")],
  ["startup", /launch.at.login|login registration|installed executable|installed .*exe|startup/i,
    "Start at login could not be changed",
    "Open Shortcuts and try saving the setting again. This option requires the installed desktop app.",
    action("shortcuts", "Open Shortcuts")],
  ["settings", /auto.stop|settings(?! file)|valid.*model/i, "The setting could not be saved",
    "Check the selected value and try saving it again. Finish any active recording before changing dictation settings.",
    action("setup", "Review settings")],
  ["meeting-data", /meeting (?:title|duration|library|index|record)|(?:list|inspect|remove).*meeting|transcript history/i,
    "This meeting needs attention", "Check the meeting title and saved files, then try the action again.",
    action("meetings", "Open meetings")],
  ["storage",
    /data (?:file|directory|path|store)|saved (?:file|directory)|schema version|serialize|record identifier|mismatched identifier|creation date|dictation history|legacy|linked files|cannot (?:read|save|replace|flush|create|inspect)|directory does not exist|writable/i,
    "Saved data could not be accessed",
    "Check that the app’s data folder is available and writable, then try again. Details identify the file or limit involved.",
    action("setup", "Open Models")],
  // The last alternative is our shell's own wording: its refusals of an operation the window is
  // not granted.
  ["desktop",
    /desktop (?:app|service)|invalid response|window|https?:|ipc|permission|not allowed|not implemented|platform|unknown app folder|cannot open.*folder|is not allowed (?:in the window|from a page)/i,
    DESKTOP_TITLE, DESKTOP_BODY, action("restart", "Reopen app help")],
].map(([family, pattern, title, body, act]) => Object.freeze({ family, pattern, title, body, action: act }));

export const UNKNOWN_FAMILY = Object.freeze({
  family: "unknown",
  title: "The action could not be completed",
  body: "Try again. If the problem continues, reopen the app. Details may help explain what happened.",
  action: action("retry", "Reload app state"),
});

const SAVED_RECORDING_FAMILIES = new Set(["incomplete-recording", "recording-file", "microphone", "system-audio"]);

export const SAVED_RECORDING = Object.freeze({
  family: "saved-recording",
  title: "Recording saved with interruptions",
  body: "The saved recording can still be transcribed. Some audio may be missing. Choose Transcribe recording below the transcript.",
  action: action("meetings", "Open meetings"),
});

function detailsOf(value) {
  if (typeof value === "string") return value;
  try {
    const written = JSON.stringify(value);
    if (typeof written === "string") return written;
  } catch {
    // falls through to the fixed text
  }
  return "The error details could not be read.";
}

// Inside the installed app, sending the user to the installed app would be no advice.
const ELSEWHERE_ADVICE = "Try again in the installed app.";
const HERE_ADVICE = "Try again.";

// `options.savedRecording`: the banner belongs to a meeting whose audio was saved.
// `options.native`: the page runs inside the installed app (the bridge's `native`).
export function classify_error(value, options = {}) {
  const details = detailsOf(value);
  const found = ERROR_FAMILIES.find((entry) => entry.pattern.test(details)) ?? UNKNOWN_FAMILY;
  const chosen = options.savedRecording && SAVED_RECORDING_FAMILIES.has(found.family) ? SAVED_RECORDING : found;
  const body = options.native ? chosen.body.replace(ELSEWHERE_ADVICE, HERE_ADVICE) : chosen.body;
  return { family: chosen.family, title: chosen.title, body, action: chosen.action, details };
}
