import { describe, expect, it } from "vitest";

import {
  ALREADY_SAVED_MESSAGE,
  autoStopOptions,
  BLANK_ENTRY_MESSAGE,
  canSaveShortcut,
  DUPLICATE_HEARD_MESSAGE,
  entryStatus,
  hasHeard,
  learningSavable,
  learningToSave,
  matchesSearch,
  meterSegments,
  meterStatus,
  meterValueText,
  offeredSuggestions,
  recordKey,
  reviewAvailable,
  reviewableResult,
  reviewWarning,
  STATUS,
  vocabularyToSave,
} from "../../src/settings_pages.js";
import { displayLevel } from "../../src/level.js";
import { checkSnapshot } from "../../src/checks.js";
import { coreSnapshot } from "../support/snapshots.js";

const db = (value) => 10 ** (value / 20);
const lit = (segments) => segments.filter((segment) => segment.lit).length;

describe("the level meter", () => {
  it("has 28 segments, the last four high", () => {
    const segments = meterSegments(0);
    expect(segments).toHaveLength(28);
    expect(segments.map((segment) => segment.high)).toEqual([...Array(24).fill(false), ...Array(4).fill(true)]);
  });

  it.each([
    // level, lit segments, value text
    [0, 0, "Silence"],
    [db(-70), 0, "Below -60 dBFS"],
    [db(-60), 0, "Below -60 dBFS"],
    [db(-59.4), 1, "-59 dBFS"],
    [db(-36), 14, "-36 dBFS"],
    [db(-24.4), 21, "-24 dBFS"],
    [db(-12), 28, "-12 dBFS"],
    [1, 28, "0 dBFS"],
  ])("a level of %d lights %d segments and reads %s", (level, count, text) => {
    expect(lit(meterSegments(displayLevel(level)))).toBe(count);
    expect(meterValueText(true, level)).toBe(text);
  });

  it("lights segment i only above i/28", () => {
    expect(lit(meterSegments(1 / 28))).toBe(1);
    expect(lit(meterSegments(1 / 28 + 1e-9))).toBe(2);
  });

  it("reads inactive when not capturing, whatever the level", () => {
    expect(meterValueText(false, 0.5)).toBe("Audio input inactive");
    expect(meterValueText(true, -1)).toBe("Silence");
  });

  it.each([
    [{ state: "idle" }, "Microphone inactive"],
    [{ state: "loading" }, "Recording · loading model"],
    [{ state: "listening" }, "Listening"],
    [{ state: "finishing" }, "Microphone inactive"],
    [{ state: "idle", meetingRecording: true }, "Meeting recording"],
  ])("status %o reads %s", (overrides, text) => {
    expect(meterStatus(checkSnapshot(coreSnapshot(overrides)))).toBe(text);
  });
});

describe("stop after silence", () => {
  const labels = (stored) => autoStopOptions(stored).map((option) => [option.value, option.label]);

  it("offers the usual choices", () => {
    expect(labels(5)).toEqual([
      [0, "Only when I finish"],
      [3, "3 seconds"],
      [5, "5 seconds"],
      [10, "10 seconds"],
      [20, "20 seconds"],
    ]);
  });

  it.each([
    [7, [0, 3, 5, 7, 10, 20]],
    [45, [0, 3, 5, 10, 20, 45]],
    [1, [0, 1, 3, 5, 10, 20]],
  ])("keeps a stored %d as its own option", (stored, values) => {
    expect(labels(stored).map(([value]) => value)).toEqual(values);
    expect(labels(stored)).toContainEqual([stored, `${stored} seconds`]);
  });
});

describe("the review of a test result", () => {
  const snapshot = (overrides) => checkSnapshot(coreSnapshot({ resultSessionId: 8, ...overrides }));
  it.each([
    ["a new result", {}, 7, true],
    ["the result seen before", {}, 8, false],
    ["no result", { resultSessionId: null }, null, false],
    ["a running session", { sessionId: 9 }, 7, false],
    ["a meeting", { meetingRecording: true }, 7, false],
    ["an error", { state: "error" }, 7, true],
    ["cleaning", { state: "cleaning" }, 7, false],
  ])("%s", (_, overrides, seen, shown) => {
    expect(reviewableResult(snapshot(overrides), seen)).toBe(shown);
  });
});

describe("recordKey", () => {
  const press = (key, code, modifiers = {}) => ({
    key,
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...modifiers,
  });

  it.each([
    ["Shift alone", press("Shift", "ShiftLeft", { shiftKey: true }), { state: "waiting" }],
    ["Ctrl and Alt alone", press("Alt", "AltLeft", { ctrlKey: true, altKey: true }), { state: "waiting" }],
    ["Super alone", press("Meta", "MetaLeft", { metaKey: true }), { state: "waiting" }],
    ["Shift+D", press("D", "KeyD", { shiftKey: true }), { state: "recorded", combination: "Shift+D" }],
    ["Ctrl+Alt+Space", press(" ", "Space", { ctrlKey: true, altKey: true }), { state: "recorded", combination: "Ctrl+Alt+Space" }],
    ["Super with a digit", press("7", "Digit7", { metaKey: true }), { state: "recorded", combination: "Super+7" }],
    ["Shift with a digit names the digit", press("&", "Digit7", { shiftKey: true }), { state: "recorded", combination: "Shift+7" }],
    ["Alt with a letter names the letter", press("∂", "KeyD", { altKey: true }), { state: "recorded", combination: "Alt+D" }],
    [
      "every modifier in order",
      press("k", "KeyK", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }),
      { state: "recorded", combination: "Ctrl+Alt+Shift+Super+K" },
    ],
    ["a named key", press("F5", "F5", { ctrlKey: true }), { state: "recorded", combination: "Ctrl+F5" }],
    ["a key alone", press("ArrowUp", "ArrowUp"), { state: "recorded", combination: "ArrowUp" }],
    ["Escape", press("Escape", "Escape"), { state: "cancelled" }],
    ["Escape with a modifier", press("Escape", "Escape", { ctrlKey: true }), { state: "cancelled" }],
  ])("%s", (_, event, result) => {
    expect(recordKey(event)).toEqual(result);
  });

  it("records a sequence: modifiers keep waiting until a key comes", () => {
    const sequence = [
      press("Shift", "ShiftLeft", { shiftKey: true }),
      press("Shift", "ShiftLeft", { shiftKey: true }),
      press("D", "KeyD", { shiftKey: true }),
    ];
    expect(sequence.map((event) => recordKey(event).state)).toEqual(["waiting", "waiting", "recorded"]);
  });

  it.each([
    ["Ctrl+D", "Alt+Space", true],
    ["  Ctrl+D  ", "Alt+Space", true],
    ["Alt+Space", "Alt+Space", false],
    [" Alt+Space ", "Alt+Space", false],
    ["   ", "Alt+Space", false],
  ])("saving %j over %j: %s", (text, saved, allowed) => {
    expect(canSaveShortcut(text, saved)).toBe(allowed);
  });
});

const entry = (heard, written, scope = null, enabled = true) => ({ id: `${heard}-id`, heard, written, enabled, scope });

describe("entryStatus", () => {
  it.each([
    ["disabled", entry("grock", "Grok", null, false), STATUS.disabled],
    ["a casing correction", entry("openai", "OpenAI"), STATUS.casing],
    ["casing needs letters only", entry("gpt4", "GPT4"), STATUS.scopeNeeded],
    ["casing of a phrase needs a scope", entry("open ai", "Open AI"), STATUS.scopeNeeded],
    ["grock → grok", entry("Grock", "Grok"), STATUS.modelSpelling],
    ["moonshien → moonshine", entry("moonshien", "Moonshine"), STATUS.modelSpelling],
    ["nemotorn → nemotron", entry("nemotorn", "Nemotron", "anything"), STATUS.modelSpelling],
    ["another spelling without a scope", entry("lama", "Llama"), STATUS.scopeNeeded],
    ["a blank scope", entry("lama", "Llama", "   "), STATUS.scopeNeeded],
    ["an unsupported scope", entry("lama", "Llama", "cooking"), STATUS.scopeUnsupported],
    ["the supported scope", entry("lama", "Llama", "AI model discussion"), STATUS.active],
    ["the supported scope, spaced and cased", entry("lama", "Llama", "  AI   Model\tdiscussion "), STATUS.active],
    ["a phrase with joiners", entry("deep seek-r1", "DeepSeek-R1", "ai model discussion"), STATUS.active],
    ["punctuation", entry("lama!", "Llama", "ai model discussion"), STATUS.inactive],
    ["a trailing joiner", entry("lama-", "Llama", "ai model discussion"), STATUS.inactive],
    ["a double joiner", entry("lama--x", "Llama", "ai model discussion"), STATUS.inactive],
    ["too long", entry("a".repeat(129), "Llama", "ai model discussion"), STATUS.inactive],
    ["128 bytes is fine", entry("a".repeat(128), "Llama", "ai model discussion"), STATUS.active],
    ["bytes, not characters", entry("é".repeat(65), "Llama", "ai model discussion"), STATUS.inactive],
  ])("%s", (_, item, status) => {
    expect(entryStatus(item)).toBe(status);
  });
});

describe("vocabularyToSave", () => {
  it.each([
    ["Grok and grok", [entry("Grok", "Grok"), entry("grok", "GROK")], DUPLICATE_HEARD_MESSAGE],
    ["equal once trimmed", [entry("grok", "Grok"), entry(" GROK ", "Grok")], DUPLICATE_HEARD_MESSAGE],
    ["a blank heard phrase", [entry("  ", "Grok")], BLANK_ENTRY_MESSAGE],
    ["a blank written form", [entry("grock", "")], BLANK_ENTRY_MESSAGE],
    ["blank before duplicate", [entry("grok", "Grok"), entry("grok", " ")], BLANK_ENTRY_MESSAGE],
  ])("refuses %s", (_, entries, message) => {
    expect(vocabularyToSave(entries)).toEqual({ ok: false, message });
  });

  it("sends trimmed texts and a blank scope as null", () => {
    const result = vocabularyToSave([entry(" grock ", " Grok ", "  "), entry("lama", "Llama", " AI model discussion ", false)]);
    expect(result).toEqual({
      ok: true,
      entries: [
        { id: " grock -id", heard: "grock", written: "Grok", enabled: true, scope: null },
        { id: "lama-id", heard: "lama", written: "Llama", enabled: false, scope: "AI model discussion" },
      ],
    });
  });

  it("finds a heard phrase already present, case ignored", () => {
    const entries = [entry("Nemotorn", "Nemotron")];
    expect(hasHeard(entries, " nemotorn")).toBe(true);
    expect(hasHeard(entries, "nemotron")).toBe(false);
    expect(ALREADY_SAVED_MESSAGE).toBe("This heard phrase is already in your vocabulary. Edit its existing entry.");
  });

  it.each([
    ["", true],
    ["GROK", true],
    ["llam", true],
    ["model disc", true],
    ["nothing", false],
  ])("search %j matches: %s", (search, found) => {
    const entries = [entry("grock", "Grok"), entry("lama", "Llama", "AI model discussion")];
    expect(entries.some((item) => matchesSearch(item, search))).toBe(found);
  });
});

describe("vocabulary suggestions", () => {
  it("offers only complete suggestions for phrases not saved or repeated", () => {
    const saved = [entry("Grock", "Grok")];
    const suggestions = [
      { heard: "grock", written: "Grok", reason: "saved already" },
      { heard: "moonshien", written: "Moonshine", reason: "kept" },
      { heard: "MOONSHIEN", written: "MoonShine", reason: "repeated" },
      { heard: " ", written: "Blank", reason: "blank heard" },
      { heard: "api", written: "", reason: "blank written" },
      { heard: "api", written: "API", reason: "kept" },
    ];
    expect(offeredSuggestions(suggestions, saved)).toEqual([
      { heard: "moonshien", written: "Moonshine", reason: "kept" },
      { heard: "api", written: "API", reason: "kept" },
    ]);
  });

  it.each([
    ["the local model", { backend: "local", model: "", connected: false, supported: true }, true, null],
    [
      "a connected OpenRouter with a model",
      { backend: "openrouter", model: "openai/gpt-6-luna", connected: true, supported: true },
      true,
      "Review sends recent dictation text to OpenRouter using openai/gpt-6-luna. ",
    ],
    [
      "OpenRouter not connected",
      { backend: "openrouter", model: "openai/gpt-6-luna", connected: false, supported: true },
      false,
      "Review sends recent dictation text to OpenRouter using openai/gpt-6-luna. ",
    ],
    ["OpenRouter without a model", { backend: "openrouter", model: "", connected: true, supported: true }, false, "Review sends recent dictation text to OpenRouter. "],
    ["OpenRouter unsupported", { backend: "openrouter", model: "m/x", connected: true, supported: false }, false, "Review sends recent dictation text to OpenRouter using m/x. "],
    ["no settings", null, false, null],
  ])("%s", (_, ai, available, warning) => {
    expect(reviewAvailable(ai)).toBe(available);
    expect(reviewWarning(ai)).toBe(warning);
  });
});

describe("learning edits", () => {
  const learned = (text, heard = null, scope = null) => ({
    id: "l1",
    kind: "correction",
    text,
    heard,
    scope,
    sourceIds: ["d1"],
    sourceType: "dictationCorrection",
    enabled: true,
    userPinned: false,
  });

  it("cannot be saved while a saved text is blank", () => {
    expect(learningSavable([learned("Grok"), learned("  ")])).toBe(false);
    expect(learningSavable([learned("Grok")])).toBe(true);
    expect(learningSavable([])).toBe(true);
  });

  it("sends trimmed texts with blank heard and scope as null", () => {
    expect(learningToSave([learned(" Grok ", "  ", " ai ")])).toEqual([{ ...learned("Grok", null, "ai") }]);
    expect(learningToSave([learned("Grok", " grock ", "")])).toEqual([{ ...learned("Grok", "grock", null) }]);
  });
});
