import { describe, expect, it } from "vitest";

import { checkSnapshot } from "../../src/checks.js";
import { dictationButton } from "../../src/dictation_button.js";
import { coreSnapshot } from "../support/snapshots.js";

const microphone = { id: "mic-1", name: "Desk microphone", isDefault: true };
const parakeet = { id: "parakeet", name: "Parakeet", kind: "asr", ready: true, description: "", sizeBytes: 1 };
const ready = { devices: [microphone], models: [parakeet] };

function button(overrides = {}, { native = true, started = true, pending = [], test = false } = {}) {
  const snapshot = checkSnapshot(coreSnapshot({ ...ready, ...overrides }));
  return dictationButton({ snapshot, native, ready: started, pending }, { test });
}

describe("dictationButton", () => {
  it.each([
    ["idle", {}, {}, "Start dictation", "start", false],
    ["idle, microphone test", {}, { test: true }, "Test with a dictation", "start", false],
    ["loading", { state: "loading" }, {}, "Finish dictation", "stop", false],
    ["listening", { state: "listening" }, {}, "Finish dictation", "stop", false],
    ["finishing", { state: "finishing" }, {}, "Finishing…", null, true],
    ["cleaning", { state: "cleaning" }, {}, "Stop cleanup", "stop-cleanup", false],
    ["error", { state: "error" }, {}, "Start dictation", "start", false],
    ["browser preview", {}, { native: false }, "Start dictation", "start", true],
    ["before the first snapshot", {}, { started: false }, "Start dictation", "start", true],
    ["no microphone", { devices: [] }, {}, "Start dictation", "start", true],
    ["no default microphone", { devices: [{ ...microphone, isDefault: false }] }, {}, "Start dictation", "start", true],
    ["chosen microphone gone", { settings: { microphone: "mic-2" } }, {}, "Start dictation", "start", true],
    ["chosen microphone present", { settings: { microphone: "mic-1" } }, {}, "Start dictation", "start", false],
    ["speech model not installed", { models: [{ ...parakeet, ready: false }] }, {}, "Start dictation", "start", true],
    ["another speech model only", { models: [{ ...parakeet, id: "whisper" }] }, {}, "Start dictation", "start", true],
    [
      "small Moonshine for medium",
      { settings: { asrModel: "moonshine-medium" }, models: [{ ...parakeet, id: "moonshine-small" }] },
      {},
      "Start dictation",
      "start",
      false,
    ],
    [
      "medium Moonshine does not stand in for small",
      { settings: { asrModel: "moonshine-small" }, models: [{ ...parakeet, id: "moonshine-medium" }] },
      {},
      "Start dictation",
      "start",
      true,
    ],
    ["no profile yet: plain start needs no devices", { settings: { setupProfile: null }, devices: [] }, {}, "Start dictation", "start", false],
    [
      "no profile yet: the microphone test does",
      { settings: { setupProfile: null }, devices: [] },
      { test: true },
      "Test with a dictation",
      "start",
      true,
    ],
    ["meeting recording", { meetingRecording: true }, {}, "Start dictation", "start", true],
    ["an action pending", {}, { pending: ["dictation-cancel"] }, "Start dictation", "start", true],
    ["other work pending", {}, { pending: ["settings"] }, "Start dictation", "start", false],
    ["stop pending", { state: "listening" }, { pending: ["dictation-stop"] }, "Finish dictation", "stop", true],
    ["cancel pending", { state: "listening" }, { pending: ["dictation-cancel"] }, "Finish dictation", "stop", true],
  ])("%s", (_, overrides, context, label, action, disabled) => {
    expect(button(overrides, context)).toMatchObject({ label, action, disabled });
  });

  it.each([
    ["idle", false],
    ["loading", true],
    ["listening", true],
    ["finishing", true],
    ["cleaning", false],
    ["error", false],
  ])("offers Cancel dictation while %s: %s", (state, shown) => {
    const { cancel } = button({ state, settings: { hotkey: "Ctrl+Space" } });
    if (shown) expect(cancel).toEqual({ label: "Cancel dictation", hint: "Ctrl+Space · Esc", disabled: false });
    else expect(cancel).toBeNull();
  });
});
