import { describe, expect, it } from "vitest";

import { checkSnapshot } from "../../src/checks.js";
import {
  createRequestSlot,
  errorRow,
  liveTranscript,
  recordButton,
  screenTabMode,
  shortcutHint,
  showsCopyOriginal,
  statusLine,
} from "../../src/screen_tab.js";
import { coreSnapshot } from "../support/snapshots.js";

const microphone = { id: "mic-1", name: "Desk microphone", isDefault: true };
const parakeet = { id: "parakeet", name: "Parakeet", kind: "asr", ready: true, description: "", sizeBytes: 1 };
const snapshotOf = (overrides = {}) => checkSnapshot(coreSnapshot({ devices: [microphone], models: [parakeet], ...overrides }));

// A send the test answers by hand, one request at a time.
function manualSend() {
  const sent = [];
  const send = (wish) =>
    new Promise((resolve, reject) => {
      sent.push({ wish, resolve, reject });
    });
  return { sent, send };
}

describe("the one-slot queue of the tab's wishes", () => {
  it("sends one more request, the last wish, for three wishes made while one is in flight", async () => {
    const { sent, send } = manualSend();
    const answers = [];
    const slot = createRequestSlot(send, { onAnswer: (answer) => answers.push(answer), onFailure: () => {} });
    slot.request({ visible: true, expanded: true, focus: false });
    slot.request({ visible: true, expanded: false, focus: false });
    slot.request({ visible: false, expanded: false, focus: false });
    slot.request({ visible: true, expanded: true, focus: true });
    expect(sent.map((entry) => entry.wish)).toEqual([{ visible: true, expanded: true, focus: false }]);
    sent[0].resolve("first");
    await expect.poll(() => sent.length).toBe(2);
    expect(sent[1].wish).toEqual({ visible: true, expanded: true, focus: true });
    sent[1].resolve("last");
    await slot.idle();
    expect(sent).toHaveLength(2);
    expect(answers).toEqual(["first", "last"]);
  });

  it("reports a failure and still sends the wish that waited", async () => {
    const { sent, send } = manualSend();
    const failures = [];
    const answers = [];
    const slot = createRequestSlot(send, { onAnswer: (answer) => answers.push(answer), onFailure: (error) => failures.push(error) });
    slot.request({ visible: false, expanded: false, focus: false });
    slot.request({ visible: true, expanded: true, focus: false });
    sent[0].reject("Screen tab is unavailable.");
    await expect.poll(() => sent.length).toBe(2);
    sent[1].resolve("shown");
    await slot.idle();
    expect(failures).toEqual(["Screen tab is unavailable."]);
    expect(answers).toEqual(["shown"]);
  });

  it("sends a wish made after the queue went idle at once", async () => {
    const { sent, send } = manualSend();
    const slot = createRequestSlot(send, { onAnswer: () => {}, onFailure: () => {} });
    slot.request({ visible: true, expanded: true, focus: false });
    sent[0].resolve(null);
    await slot.idle();
    slot.request({ visible: true, expanded: false, focus: false });
    expect(sent).toHaveLength(2);
  });
});

describe("liveTranscript", () => {
  const letters = (count, from = 0) => Array.from({ length: count }, (_, index) => String.fromCharCode(97 + ((index + from) % 26))).join("");

  it.each([
    ["nothing", "", "", { committed: "", draft: "", text: "" }],
    ["committed only", "Hello there", "", { committed: "Hello there", draft: "", text: "Hello there" }],
    ["draft only", "", "and then", { committed: "", draft: "and then", text: "and then" }],
    ["both, one space between", "Hello there", "and then", { committed: "Hello there", draft: "and then", text: "Hello there and then" }],
  ])("%s", (_, interimText, previewText, expected) => {
    expect(liveTranscript(snapshotOf({ interimText, previewText }))).toEqual(expected);
  });

  it("keeps the last 280 of 1,000 committed characters", () => {
    const text = letters(1000);
    const shown = liveTranscript(snapshotOf({ interimText: text }));
    expect(shown.text).toBe(text.slice(-280));
  });

  it("keeps the draft whole and cuts the committed text from its front", () => {
    const committed = letters(1000);
    const draft = letters(100, 3);
    const shown = liveTranscript(snapshotOf({ interimText: committed, previewText: draft }));
    expect(shown.draft).toBe(draft);
    expect(shown.committed).toBe(committed.slice(-179));
    expect(shown.text).toHaveLength(280);
    expect(shown.text).toBe(`${committed} ${draft}`.slice(-280));
  });

  it("keeps only the draft's last 280 characters when the draft alone is longer", () => {
    const draft = letters(1000, 5);
    const shown = liveTranscript(snapshotOf({ interimText: "Committed words", previewText: draft }));
    expect(shown).toEqual({ committed: "", draft: draft.slice(-280), text: draft.slice(-280) });
  });

  it("never splits a character made of two code units", () => {
    const shown = liveTranscript(snapshotOf({ interimText: "🎙".repeat(300) }));
    expect(Array.from(shown.text)).toHaveLength(280);
    expect(shown.text).toBe("🎙".repeat(280));
  });
});

describe("showsCopyOriginal", () => {
  const changed = {
    resultSessionId: "s-7",
    sessionId: null,
    state: "idle",
    recognitionCompleteness: "complete",
    publicationStage: "smart_cleanup",
    preModelText: "um so the plan is fine",
    outputText: "The plan is fine.",
  };
  it.each([
    ["changed by smart cleanup", {}, true],
    ["changed by proofreading", { publicationStage: "proofread" }, true],
    ["changed by smart layout", { publicationStage: "smart_layout" }, true],
    ["after an error", { state: "error" }, true],
    ["changed by the rules only", { publicationStage: "cleanup" }, false],
    ["no stage", { publicationStage: null }, false],
    ["no result", { resultSessionId: null }, false],
    ["a new dictation running", { sessionId: "s-8" }, false],
    ["listening", { state: "listening" }, false],
    ["cleaning", { state: "cleaning" }, false],
    ["a meeting recording", { meetingRecording: true }, false],
    ["incomplete recognition", { recognitionCompleteness: "incomplete" }, false],
    ["no text before the changes", { preModelText: null }, false],
    ["blank text before the changes", { preModelText: "  \n" }, false],
    ["the same text before and after", { preModelText: "The plan is fine." }, false],
  ])("%s: %s", (_, overrides, shown) => {
    expect(showsCopyOriginal(snapshotOf({ ...changed, ...overrides }))).toBe(shown);
  });
});

describe("recordButton", () => {
  const button = (overrides = {}, { ready = true, pending = [] } = {}) => recordButton({ snapshot: snapshotOf(overrides), ready, pending });

  it.each([
    // mode, snapshot, pending, ready, label, action, disabled
    ["idle", {}, [], true, "Record", "record", false],
    ["idle after an error", { state: "error" }, [], true, "Record", "record", false],
    ["idle before the first snapshot", {}, [], false, "Record", "record", true],
    ["idle without a microphone", { devices: [] }, [], true, "Record", "record", true],
    ["idle, the chosen microphone gone", { settings: { microphone: "mic-9" } }, [], true, "Record", "record", true],
    ["idle without the speech model", { models: [{ ...parakeet, ready: false }] }, [], true, "Record", "record", true],
    [
      "idle, small Moonshine for medium",
      { settings: { asrModel: "moonshine-medium" }, models: [{ ...parakeet, id: "moonshine-small" }] },
      [],
      true,
      "Record",
      "record",
      false,
    ],
    ["idle, setup not done: no device check", { settings: { setupProfile: null }, devices: [], models: [] }, [], true, "Record", "record", false],
    ["idle, a start pending", {}, ["screen-tab-start"], true, "Record", "record", true],
    ["idle, a meeting action pending", {}, ["screen-tab-meeting"], true, "Record", "record", true],
    ["idle, a dictation action pending", {}, ["dictation-stop-cleanup"], true, "Record", "record", true],
    ["idle, a copy pending", {}, ["screen-tab-copy"], true, "Record", "record", false],
    ["loading", { state: "loading" }, [], true, "Stop dictation", "stop", false],
    ["listening", { state: "listening" }, [], true, "Stop dictation", "stop", false],
    ["listening, a stop pending", { state: "listening" }, ["dictation-stop"], true, "Stop dictation", "stop", true],
    ["listening, a cancel pending", { state: "listening" }, ["dictation-cancel"], true, "Stop dictation", "stop", true],
    ["listening without a microphone now", { state: "listening", devices: [] }, [], true, "Stop dictation", "stop", false],
    ["finishing", { state: "finishing" }, [], true, "Finishing dictation", null, true],
    ["cleaning", { state: "cleaning" }, [], true, "Cleaning up text", null, true],
    ["meeting", { meetingRecording: true }, [], true, "Stop meeting", "stop-meeting", false],
    ["meeting, the flow running", { meetingRecording: true }, ["screen-tab-meeting"], true, "Stop meeting", "stop-meeting", true],
  ])("%s", (_, overrides, pending, ready, label, action, disabled) => {
    expect(button(overrides, { ready, pending })).toEqual({ label, action, disabled });
  });

  it.each([
    [{ meetingRecording: true, state: "listening" }, "meeting"],
    [{ state: "loading" }, "dictation"],
    [{ state: "listening" }, "dictation"],
    [{ state: "finishing" }, "finishing"],
    [{ state: "cleaning" }, "cleaning"],
    [{ state: "error" }, "idle"],
    [{ state: "idle" }, "idle"],
  ])("mode of %o is %s", (overrides, mode) => {
    expect(screenTabMode(snapshotOf(overrides))).toBe(mode);
  });
});

describe("statusLine", () => {
  it.each([
    ["meeting with its sources", { meetingRecording: true, meetingSourceStatus: ["Microphone", "System audio off"] }, null, "Meeting recording · Microphone · System audio off"],
    ["meeting without source lines", { meetingRecording: true }, null, "Meeting recording"],
    ["loading the model", { state: "listening", recognitionProgress: { stage: "loading", elapsedMs: 3400 } }, null, "Recording · loading model 3s"],
    ["recovering", { state: "finishing", recognitionProgress: { stage: "recovering", elapsedMs: 2000 } }, null, "Recovering dictation · 2s"],
    ["preparing", { state: "loading" }, null, "Preparing microphone"],
    ["listening", { state: "listening" }, "Last dictation copied.", "Listening"],
    ["cleaning", { state: "cleaning" }, null, "Cleaning up text"],
    ["finishing", { state: "finishing" }, null, "Finishing dictation"],
    ["idle with a message", { deliveryNotice: "Pasted into Editor." }, "Last dictation copied.", "Last dictation copied."],
    ["idle with a delivery notice", { deliveryNotice: "Pasted into Editor." }, null, "Pasted into Editor."],
    ["idle", {}, null, "Idle"],
  ])("%s", (_, overrides, message, line) => {
    expect(statusLine(snapshotOf(overrides), message)).toBe(line);
  });
});

describe("shortcutHint", () => {
  it.each([
    ["idle", {}, "toggle", "Alt+Space", "Dictation shortcut: Alt+Space"],
    ["listening, toggle", { state: "listening" }, "toggle", "Alt+Space", "Alt+Space to finish dictation"],
    ["listening, hold", { state: "listening" }, "hold", "Release Alt+Space", "Alt+Space to finish dictation"],
    ["idle, hold", {}, "hold", "Alt+Space", "Dictation shortcut: Alt+Space"],
    ["cleaning", { state: "cleaning" }, "hold", "Alt+Space", "Alt+Space to stop cleanup and use available text"],
  ])("%s", (_, overrides, hotkeyMode, text, title) => {
    expect(shortcutHint(snapshotOf({ ...overrides, settings: { hotkeyMode } }))).toEqual({ text, title });
  });
});

describe("errorRow", () => {
  it.each([
    ["SETUP_INCOMPLETE: choose a profile before dictating.", "setup-incomplete", "Finish setup", { page: "setup", label: "Open Models" }],
    ["SETUP_INCOMPLETE: choose a profile before recording meetings.", "setup-incomplete", "Finish setup", { page: "setup", label: "Open Models" }],
    ["No default input device is available for the microphone.", "microphone", "The microphone is unavailable", { page: "microphone", label: "Check microphone" }],
    ["Cannot register the shortcut: another app uses it.", "shortcut", "The shortcut is unavailable", { page: "shortcuts", label: "Open shortcuts" }],
    ["MEETING_CONSENT_REQUIRED: review the reminder.", "meeting-consent", "Review the recording reminder", { page: "meetings", label: "Open meetings" }],
    ["The clipboard could not be written.", "clipboard", "Text could not be copied", { copy: true, label: "Copy text" }],
    ["Command screen_tab_meeting not found", "desktop", "The desktop app could not complete this action", { page: "setup", label: "Open Models" }],
  ])("%s", (text, family, title, repair) => {
    expect(errorRow(text, { native: true })).toMatchObject({ family, title, repair });
  });
});
