// The dictation button of the Microphone page and the first-run flow: its label, action and
// whether it may be pressed, all from the snapshot and the store's pending keys.

const DICTATING = new Set(["loading", "listening"]);

// The chosen microphone is connected, or with none chosen a default one is.
export function microphoneAvailable(snapshot) {
  const chosen = snapshot.settings.microphone;
  if (chosen) return snapshot.devices.some((device) => device.id === chosen);
  return snapshot.devices.some((device) => device.isDefault);
}

// An installed speech model answers the chosen one; the small Moonshine model stands in for the
// medium one.
export function speechModelInstalled(snapshot) {
  const wanted = snapshot.settings.asrModel;
  return snapshot.models.some(
    (model) =>
      model.kind === "asr" &&
      model.ready &&
      (model.id === wanted || (wanted === "moonshine-medium" && model.id === "moonshine-small")),
  );
}

// { label, action, disabled, cancel } where cancel is null or { label, hint, disabled }.
// `test`: the Microphone page's button, which runs a microphone test instead of a plain start.
export function dictationButton(state, { test = false } = {}) {
  const { snapshot, native, ready, pending } = state;
  const pendingDictation = pending.some((key) => key.startsWith("dictation-"));
  const stopPending = pending.includes("dictation-stop") || pending.includes("dictation-cancel");
  const current = snapshot.state;
  let button;
  if (DICTATING.has(current)) button = { label: "Finish dictation", action: "stop", disabled: stopPending };
  else if (current === "finishing") button = { label: "Finishing…", action: null, disabled: true };
  else if (current === "cleaning") {
    button = { label: "Stop cleanup", action: "stop-cleanup", disabled: pending.includes("dictation-stop-cleanup") };
  } else {
    const checksDevices = test || snapshot.settings.setupProfile !== null;
    const missing = checksDevices && (!microphoneAvailable(snapshot) || !speechModelInstalled(snapshot));
    button = {
      label: test ? "Test with a dictation" : "Start dictation",
      action: "start",
      disabled: !native || !ready || missing || snapshot.meetingRecording || pendingDictation,
    };
  }
  const cancel =
    DICTATING.has(current) || current === "finishing"
      ? {
          label: "Cancel dictation",
          hint: `${snapshot.settings.hotkey} · Esc`,
          disabled: pending.includes("dictation-cancel"),
        }
      : null;
  return { ...button, cancel };
}
