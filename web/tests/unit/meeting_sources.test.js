import { describe, expect, it } from "vitest";

import { meetingSourceWarning, recordingAlert, SOURCE_TEXTS } from "../../src/meeting_sources.js";

const labels = (warning) =>
  warning && {
    title: warning.title,
    texts: warning.texts,
    primary: warning.primary && (warning.primary.fix ? "fix" : `${warning.primary.label} -> ${warning.primary.source}`),
    alternative: warning.alternative && `${warning.alternative.label} -> ${warning.alternative.source}`,
  };

describe("meetingSourceWarning", () => {
  it.each([
    ["both", "ready", null],
    ["both", "notDetermined", { title: "System audio is off", texts: [SOURCE_TEXTS.microphoneOnly, SOURCE_TEXTS.permissionNeeded], primary: "fix", alternative: "Record microphone only -> both" }],
    ["both", "denied", { title: "System audio is off", texts: [SOURCE_TEXTS.microphoneOnly, SOURCE_TEXTS.permissionNeeded], primary: "fix", alternative: "Record microphone only -> both" }],
    ["both", "unsupported", { title: "Record only your microphone?", texts: [SOURCE_TEXTS.unsupported], primary: "Record microphone only -> both", alternative: null }],
    ["microphone", "ready", { title: "Record only your microphone?", texts: [SOURCE_TEXTS.microphoneOnly], primary: "Record both sides -> both", alternative: "Record microphone only -> microphone" }],
    ["microphone", "denied", { title: "Record only your microphone?", texts: [SOURCE_TEXTS.microphoneOnly], primary: "fix", alternative: "Record microphone only -> microphone" }],
    ["microphone", "unsupported", { title: "Record only your microphone?", texts: [SOURCE_TEXTS.microphoneOnly], primary: null, alternative: "Record microphone only -> microphone" }],
    ["system", "ready", { title: "Record only this computer's sound?", texts: [SOURCE_TEXTS.systemOnly], primary: "Record both sides -> both", alternative: "Record system audio only -> system" }],
    ["system", "notDetermined", { title: "System audio is off", texts: [SOURCE_TEXTS.systemNotAllowed], primary: "fix", alternative: "Record microphone only -> both" }],
    ["system", "unsupported", { title: "Record only your microphone?", texts: [SOURCE_TEXTS.unsupported], primary: "Record microphone only -> microphone", alternative: null }],
  ])("%s with system audio %s", (source, status, expected) => {
    expect(labels(meetingSourceWarning(source, status))).toEqual(expected);
  });

});

describe("recordingAlert", () => {
  it.each([
    ["permission", { text: "System audio is off. Other people on the call aren't being recorded.", allow: true }],
    ["unsupported", { text: "Only your microphone is being recorded. System audio needs a sound server (PulseAudio or PipeWire).", allow: false }],
    ["lost", null],
    [null, null],
  ])("%s", (state, alert) => {
    expect(recordingAlert(state)).toEqual(alert);
  });
});
