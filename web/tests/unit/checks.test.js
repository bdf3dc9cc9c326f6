import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import { checkResult, checkSnapshot, COMMAND_SHAPES, defaultSnapshot } from "../../src/checks.js";
import { coreSnapshot } from "../support/snapshots.js";

const without = (object, key) => {
  const copy = structuredClone(object);
  delete copy[key];
  return copy;
};

describe("the snapshot check", () => {
  it("accepts the core's full form unchanged", () => {
    const snapshot = coreSnapshot();
    expect(checkSnapshot(snapshot)).toMatchObject(snapshot);
  });

  const REQUIRED = [
    "settings", "state", "originalText", "outputText", "interimText", "audioLevel", "error", "models", "devices",
    "meetingRecording", "activeMeetingId", "capabilities", "version",
  ];
  it.each(REQUIRED)("refuses a snapshot without %s", (key) => {
    expect(checkSnapshot(without(coreSnapshot(), key))).toBeNull();
  });

  const REQUIRED_SETTINGS = [
    "theme", "material", "cleanupMode", "launchAtLogin", "hotkey", "hotkeyMode", "autoPaste", "audioCues",
    "autoStopSeconds", "microphone", "asrModel", "cleanupModel",
  ];
  it.each(REQUIRED_SETTINGS)("refuses settings without %s", (key) => {
    const snapshot = coreSnapshot();
    snapshot.settings = without(snapshot.settings, key);
    expect(checkSnapshot(snapshot)).toBeNull();
  });

  const model = { id: "m", name: "M", kind: "asr", ready: true, description: "d", sizeBytes: 10 };
  const device = { id: "d", name: "D", isDefault: true };
  const NESTED_REQUIRED = [
    ...Object.keys(model).map((key) => [`models[].${key}`, (s) => (s.models = [without(model, key)])]),
    ...Object.keys(device).map((key) => [`devices[].${key}`, (s) => (s.devices = [without(device, key)])]),
    ...["autoPaste", "systemAudio", "globalShortcut", "platform"].map((key) => [
      `capabilities.${key}`,
      (s) => (s.capabilities = without(s.capabilities, key)),
    ]),
    ["recognitionProgress.elapsedMs", (s) => (s.recognitionProgress = { stage: "loading" })],
    ["update.status.version of available", (s) => (s.update.status = { state: "available" })],
    ["update.status.message of error", (s) => (s.update.status = { state: "error" })],
  ];
  it.each(NESTED_REQUIRED)("refuses a snapshot without %s", (name, change) => {
    const snapshot = coreSnapshot();
    change(snapshot);
    expect(checkSnapshot(snapshot)).toBeNull();
  });

  const ENUMERATIONS = [
    ["state", (s) => (s.state = "sleeping")],
    ["settings.theme", (s) => (s.settings.theme = "dark")],
    ["settings.cleanupMode", (s) => (s.settings.cleanupMode = "tidy")],
    ["settings.hotkeyMode", (s) => (s.settings.hotkeyMode = "press")],
    ["settings.setupProfile", (s) => (s.settings.setupProfile = "fast")],
    ["settings.textAcceleration", (s) => (s.settings.textAcceleration = "gpu")],
    ["settings.meetingSource", (s) => (s.settings.meetingSource = "speakers")],
    ["settings.memoryMode", (s) => (s.settings.memoryMode = "parallel")],
    ["settings.modelRetention", (s) => (s.settings.modelRetention = "1h")],
    ["models[].kind", (s) => (s.models = [{ ...model, kind: "vision" }])],
    ["capabilities.systemAudioStatus", (s) => (s.capabilities.systemAudioStatus = "granted")],
    ["recognitionCompleteness", (s) => (s.recognitionCompleteness = "partial")],
    ["recognitionProgress.stage", (s) => (s.recognitionProgress = { stage: "waiting", elapsedMs: 0 })],
    ["meetingSystemAudio", (s) => (s.meetingSystemAudio = "muted")],
    ["update.status.state", (s) => (s.update.status = { state: "paused" })],
  ];
  it.each(ENUMERATIONS)("refuses %s off its set", (name, change) => {
    const snapshot = coreSnapshot();
    change(snapshot);
    expect(checkSnapshot(snapshot)).toBeNull();
  });

  const OTHER_RULES = [
    ["a negative auto-stop time", (s) => (s.settings.autoStopSeconds = -1)],
    ["a text level", (s) => (s.audioLevel = "0.5")],
    ["an error that is a number", (s) => (s.error = 3)],
    ["a revision that is a text", (s) => (s.revision = "4")],
    ["a snapshot that is not an object", () => "idle"],
  ];
  it.each(OTHER_RULES)("refuses %s", (name, change) => {
    const snapshot = coreSnapshot();
    const changed = change(snapshot);
    expect(checkSnapshot(typeof changed === "string" ? changed : snapshot)).toBeNull();
  });

  it("fills in every default of the snapshot and its settings", () => {
    const minimal = coreSnapshot();
    const optionalKeys = [
      "revision", "meetingsRevision", "sessionId", "tabVisible", "tabExpanded", "tabTemporary", "canCopyLast",
      "deliveryNotice", "resultSessionId", "recognitionCompleteness", "recognitionWarnings", "recognitionProgress",
      "preModelText", "publicationStage", "cleanupStatus", "guardReason", "previewText", "meetingLevels",
      "meetingSourceStatus", "meetingSystemAudio", "update",
    ];
    for (const key of optionalKeys) delete minimal[key];
    minimal.settings = Object.fromEntries(
      Object.entries(minimal.settings).filter(([key]) => REQUIRED_SETTINGS.includes(key)),
    );
    delete minimal.capabilities.systemAudioStatus;
    const checked = checkSnapshot(minimal);
    expect(checked).toMatchObject({
      revision: 0, meetingsRevision: 0, sessionId: null, tabVisible: true, tabExpanded: false, tabTemporary: false,
      canCopyLast: false, deliveryNotice: null, resultSessionId: null, recognitionCompleteness: null,
      recognitionWarnings: [], recognitionProgress: null, preModelText: null, publicationStage: null,
      cleanupStatus: null, guardReason: null, previewText: "", meetingLevels: null, meetingSourceStatus: [],
      meetingSystemAudio: null,
      update: {
        currentVersion: "", status: { state: "idle" }, restartBlockedReason: null, installing: false,
        noticeDismissed: false,
      },
    });
    expect(checked.capabilities.systemAudioStatus).toBe("unsupported");
    expect(checked.settings).toEqual({
      ...minimal.settings,
      termsAcceptedVersion: 0, termsAcceptedAt: null, meetingConsentAcknowledged: false, componentAcknowledgments: {},
      setupProfile: "custom", punctuationRecommendationAcknowledged: false,
      punctuationV2RecommendationAcknowledged: false, cleanupTrial: false, smartLayout: false,
      smartLayoutAppHint: false, proofreader: false, proofreaderModel: "openai/gpt-6-luna",
      proofreaderTrainingModels: [], writtenForm: true, livePreview: true, meetingAsrModel: "",
      notesModel: "qwen3-4b-instruct-2507", textAcceleration: "auto", startTabHidden: false, cursorIndicator: true,
      autoMeetingTitles: true, meetingSpeakerLabels: true, meetingSource: "both", meetingSourceMigrated: false,
      systemAudioDefaultApplied: false, doNotSaveDictations: false, learnFromCorrections: false,
      memoryMode: "overlap", modelRetention: "10m",
    });
    // Defaults are fresh each time: one snapshot's lists are not another's.
    checked.recognitionWarnings.push("x");
    expect(checkSnapshot(minimal).recognitionWarnings).toEqual([]);
    // A model's flags default to false; a null profile stays null.
    const withModel = coreSnapshot({ models: [{ id: "m", name: "M", kind: "cleanup", ready: false, description: "", sizeBytes: 0 }] });
    withModel.settings.setupProfile = null;
    const read = checkSnapshot(withModel);
    expect(read.models[0]).toMatchObject({ installable: false, removable: false });
    expect(read.settings.setupProfile).toBeNull();
  });

  // The core writes a level that was not a finite number as null; one bad level must not stop the
  // window following the state.
  const LEVELS = [
    ["null", null, 0],
    ["NaN", Number.NaN, 0],
    ["infinity", Number.POSITIVE_INFINITY, 0],
    ["above 1", 1.7, 1],
    ["below 0", -0.25, 0],
    ["within", 0.42, 0.42],
  ];
  it.each(LEVELS)("reads a %s level as a level from 0 to 1", (name, given, read) => {
    const checked = checkSnapshot(coreSnapshot({ audioLevel: given, meetingLevels: { microphone: given, system: 0.5 } }));
    expect(checked).not.toBeNull();
    expect(checked.audioLevel).toBe(read);
    expect(checked.meetingLevels).toEqual({ microphone: read, system: 0.5 });
  });

  it("keeps every other rule strict around the levels", () => {
    expect(checkSnapshot(coreSnapshot({ audioLevel: null, state: "nope" }))).toBeNull();
    expect(checkSnapshot(coreSnapshot({ meetingLevels: { microphone: 0.1 } }))).toBeNull();
  });

  it("builds the default state from its own rules", () => {
    const state = defaultSnapshot();
    expect(state).toMatchObject({ state: "idle", models: [], devices: [], revision: 0 });
    expect(state.capabilities).toMatchObject({ autoPaste: false, systemAudio: false, globalShortcut: false, platform: "Browser preview" });
    expect(checkSnapshot(state)).toEqual(state);
  });
});

// Snapshots that the core's own build_app_snapshot wrote (tests/hosts/snapshot_contract_writer.cpp);
// ctest names their folder.
const contractFolder = process.env.MURMLET_CONTRACT_SNAPSHOTS;
describe.skipIf(!contractFolder)("snapshots the core wrote", () => {
  const read = (name) => JSON.parse(readFileSync(join(contractFolder, name), "utf8"));
  it("are all there", () => {
    expect(existsSync(contractFolder)).toBe(true);
    expect(readdirSync(contractFolder).sort()).toEqual(["high-levels.json", "large-text.json", "nan-level.json", "plain.json"]);
  });
  it("pass the check as written", () => {
    const plain = read("plain.json");
    expect(checkSnapshot(plain)).toEqual(plain);
  });
  it("read a NaN level as silence", () => {
    const snapshot = read("nan-level.json");
    expect(snapshot.audioLevel).toBeNull();
    const checked = checkSnapshot(snapshot);
    expect(checked.audioLevel).toBe(0);
    expect(checked.meetingLevels.microphone).toBe(0);
  });
  it("clamp levels above 1", () => {
    const checked = checkSnapshot(read("high-levels.json"));
    expect(checked.audioLevel).toBeLessThanOrEqual(1);
    expect(checked.meetingLevels.system).toBeLessThanOrEqual(1);
  });
  it("carry a 2 MiB text", () => {
    const checked = checkSnapshot(read("large-text.json"));
    expect(checked.outputText.length).toBe(2 * 1024 * 1024);
  });
});

describe("command results", () => {
  const snapshot = coreSnapshot();
  // A value the group accepts, then one it refuses.
  const GROUPS = {
    nothing: [null, { done: true }],
    snapshot: [snapshot, { ...snapshot, state: "asleep" }],
    meeting: [{ id: "m1", title: "Standup" }, { title: "no id" }],
    setup: [{ profile: "balanced" }, "ready"],
    library: [{ models: [] }, []],
    aiSettings: [{ connected: false }, null],
    permission: [{ microphone: "granted" }, "granted"],
    learning: [[{ heard: "a" }], "entries"],
    aiModels: [[{ id: "m" }], 3],
    vocabulary: [[{ heard: "a", written: "A" }], null],
    pendingCrash: [{ id: "c1" }, { at: "now" }],
    record: [{ report: "text" }, "text"],
    flag: [true, "yes"],
    microphone: [{ level: 0.5, active: true }, { level: 0.5 }],
    list: [[], {}],
    deleted: [{ deletedCount: 2, snapshot }, { deletedCount: 2 }],
    count: [4, -1],
    correction: [{ record: {}, learnedCount: 1 }, { record: {} }],
    systemAudio: ["notDetermined", "granted"],
    text: ["diagnostics", 12],
  };

  it("name a group for every command of the table", () => {
    expect(new Set(Object.values(COMMAND_SHAPES))).toEqual(new Set(Object.keys(GROUPS)));
  });

  it.each(Object.entries(COMMAND_SHAPES))("%s answers with its group's shape", (command, group) => {
    const [good, bad] = GROUPS[group];
    expect(checkResult(command, good).ok).toBe(true);
    expect(checkResult(command, bad)).toEqual({ ok: false });
  });

  it("fill in defaults and read a level, a missing pending crash and a count object", () => {
    expect(checkResult("get_snapshot", without(snapshot, "revision")).value.revision).toBe(0);
    expect(checkResult("onboarding_microphone", { level: null, active: false }).value.level).toBe(0);
    expect(checkResult("get_pending_crash", null).value).toBeNull();
    expect(checkResult("count_dictations", { count: 3 }).value).toBe(3);
    expect(checkResult("dismiss_crash", undefined).value).toBeNull();
  });
});
