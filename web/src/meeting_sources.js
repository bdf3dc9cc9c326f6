// What a meeting's sources tell the user before and while it records: the texts and the warning a
// chosen source needs, shared by the Meetings page and the screen tab so that both say the same.

export const SOURCE_TEXTS = Object.freeze({
  reminder:
    "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where the law requires it.",
  microphoneOnly:
    "Only your microphone will be recorded. Other people on a Zoom, Teams or Meet call won't be in the recording.",
  systemOnly: "Only sound from this computer will be recorded. Your own voice won't be in the recording.",
  permissionNeeded:
    "Murmlet needs your permission to record system audio. If you allow it after the meeting starts, the other side is recorded from then on.",
  unsupported: "Recording system audio needs a sound server (PulseAudio or PipeWire).",
  systemNotAllowed: "Nothing from this computer can be recorded until you allow system audio.",
});

export const SOURCE_TITLES = Object.freeze({
  beforeYouRecord: "Before you record",
  microphoneOnly: "Record only your microphone?",
  systemOnly: "Record only this computer's sound?",
  systemAudioOff: "System audio is off",
});

export const SOURCE_BUTTONS = Object.freeze({
  fix: "Fix system audio",
  both: "Record both sides",
  microphone: "Record microphone only",
  system: "Record system audio only",
  allow: "Allow system audio",
  gotIt: "Got it",
  cancel: "Cancel",
  startAnyway: "Start anyway",
});

// The system-audio statuses under which the other side cannot be recorded until the user allows it.
const NOT_ALLOWED = new Set(["notDetermined", "denied"]);

const fix = { label: SOURCE_BUTTONS.fix, fix: true };
const start = (label, source) => ({ label, fix: false, source });

// The warning the chosen `source` ("both", "microphone" or "system") needs under the system-audio
// status ("ready", "notDetermined", "denied", "unsupported"), or null when it needs none.
// { title, texts, primary, alternative }: primary is null or { label, fix } (fix: opens the
// permission assistant and starts nothing) or { label, fix: false, source } (starts with that
// source); alternative is null or { label, source }.
export function meetingSourceWarning(source, systemAudio) {
  const notAllowed = NOT_ALLOWED.has(systemAudio);
  const unsupported = systemAudio === "unsupported";
  const microphoneOnly = { label: SOURCE_BUTTONS.microphone, source: "microphone" };
  if (source === "microphone") {
    return {
      title: SOURCE_TITLES.microphoneOnly,
      texts: [SOURCE_TEXTS.microphoneOnly],
      primary: unsupported ? null : notAllowed ? fix : start(SOURCE_BUTTONS.both, "both"),
      alternative: microphoneOnly,
    };
  }
  if (source === "system") {
    if (unsupported) {
      return { title: SOURCE_TITLES.microphoneOnly, texts: [SOURCE_TEXTS.unsupported], primary: start(SOURCE_BUTTONS.microphone, "microphone"), alternative: null };
    }
    if (notAllowed) {
      // Nothing of the computer's sound can be recorded yet: the way on records the microphone,
      // and the other side too once the user allows it.
      return {
        title: SOURCE_TITLES.systemAudioOff,
        texts: [SOURCE_TEXTS.systemNotAllowed],
        primary: fix,
        alternative: { label: SOURCE_BUTTONS.microphone, source: "both" },
      };
    }
    return {
      title: SOURCE_TITLES.systemOnly,
      texts: [SOURCE_TEXTS.systemOnly],
      primary: start(SOURCE_BUTTONS.both, "both"),
      alternative: { label: SOURCE_BUTTONS.system, source: "system" },
    };
  }
  if (unsupported) {
    return { title: SOURCE_TITLES.microphoneOnly, texts: [SOURCE_TEXTS.unsupported], primary: start(SOURCE_BUTTONS.microphone, "both"), alternative: null };
  }
  if (notAllowed) {
    return {
      title: SOURCE_TITLES.systemAudioOff,
      texts: [SOURCE_TEXTS.microphoneOnly, SOURCE_TEXTS.permissionNeeded],
      primary: fix,
      alternative: { label: SOURCE_BUTTONS.microphone, source: "both" },
    };
  }
  return null;
}

// The alert a running recording shows for its system-audio source, or null: { text, allow }.
export function recordingAlert(meetingSystemAudio) {
  if (meetingSystemAudio === "permission") {
    return { text: "System audio is off. Other people on the call aren't being recorded.", allow: true };
  }
  if (meetingSystemAudio === "unsupported") {
    return { text: "Only your microphone is being recorded. System audio needs a sound server (PulseAudio or PipeWire).", allow: false };
  }
  return null;
}
