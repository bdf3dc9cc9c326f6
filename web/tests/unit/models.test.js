import { describe, expect, it } from "vitest";

import { createLicenceGate } from "../../src/licence_gate.js";
import {
  addedNotice,
  contextLine,
  deviceLabel,
  deviceLine,
  formatBytes,
  formatRange,
  hardwareLine,
  matchesSearch,
  priceLine,
  profileExplanation,
  removalBlock,
  removalQuestion,
  removedNotice,
  rulesCleanupName,
  serialAiCalls,
  setupStateLabel,
  stateGroup,
  visibleCatalog,
} from "../../src/models.js";

describe("sizes", () => {
  it.each([
    [null, "Unavailable"],
    [undefined, "Unavailable"],
    [0, "0 B"],
    [1, "1 MB"],
    [1_000_000, "1 MB"],
    [1_000_001, "2 MB"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.0 GB"],
    [1_250_000_000, "1.3 GB"],
    [12_340_000_000, "12.3 GB"],
  ])("%s bytes read %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each([
    [500_000_000, 2_000_000_000, "500 MB–2.0 GB"],
    [null, 2_000_000_000, "Unrated"],
    [500_000_000, null, "Unrated"],
    [undefined, undefined, "Unrated"],
    [0, 0, "0 B–0 B"],
  ])("the range %s to %s reads %s", (low, high, text) => expect(formatRange(low, high)).toBe(text));
});

describe("device lines", () => {
  // id, kind, backend, long form, short form
  it.each([
    ["local-rules", "cleanup", "local-rules", "CPU", "CPU"],
    ["whisper", "asr", "whisper.cpp · Apple Metal", "CPU", "CPU"],
    ["qwen3-4b", "cleanup", "llama.cpp · Apple Metal or CPU", "CPU", "CPU"],
    ["punct", "punctuation", "coreml metal", "CPU", "CPU"],
    ["bonsai", "cleanup", "bonsai-cuda", "NVIDIA CUDA only · Prism runtime", "NVIDIA CUDA only"],
    ["prism", "cleanup", "Prism runtime", "NVIDIA CUDA only · Prism runtime", "NVIDIA CUDA only"],
    ["gemma", "cleanup", "llama.cpp cuda", "CPU or NVIDIA CUDA", "CPU or NVIDIA CUDA"],
    ["parakeet", "asr", "sherpa-onnx-cuda", "NVIDIA CUDA package", "NVIDIA CUDA"],
    ["nemo", "diarization", "NVIDIA runtime", "NVIDIA CUDA package", "NVIDIA CUDA"],
    ["moonshine", "asr", "moonshine-ort-cpu", "CPU only", "CPU"],
    ["speakers", "diarization", "onnxruntime-cpu", "CPU only", "CPU"],
    ["granite-speech-4.1-2b-nar-q8", "asr", "transcribe.cpp", "transcribe.cpp", "NVIDIA CUDA"],
    ["other", "asr", "transcribe.cpp", "transcribe.cpp", "Device unknown"],
    ["blank", "asr", "", "Device unverified", "Device unknown"],
  ])("%s (%s on %s): %s, %s", (id, kind, backend, long, short) => {
    expect(deviceLine({ id, kind, backend })).toBe(long);
    expect(deviceLabel({ id, kind, backend })).toBe(short);
  });
});

describe("the hardware line", () => {
  const GiB = 1_073_741_824;
  it.each([
    ["Apple Silicon", { appleSilicon: true, totalRamBytes: 16 * GiB, physicalCores: 10 }, "Apple Silicon · 16 GB unified memory · 10 cores"],
    [
      "a graphics chip with memory, confirmed",
      { appleSilicon: false, gpuName: "NVIDIA RTX 4070", totalVramBytes: 12 * GiB, cudaOk: true, totalRamBytes: 31.6 * GiB, physicalCores: 8 },
      "NVIDIA RTX 4070 · 12 GB graphics memory · 32 GB RAM · 8 cores",
    ],
    [
      "a graphics chip without memory, unconfirmed",
      { appleSilicon: false, gpuName: "GPU X", totalVramBytes: null, cudaOk: false, totalRamBytes: 8 * GiB, logicalCores: 4 },
      "GPU X · Graphics memory unknown · NVIDIA compatibility unconfirmed · 8 GB RAM · 4 logical cores",
    ],
    ["nothing known", { appleSilicon: false, gpuName: null, totalRamBytes: null }, "This computer · Memory unavailable · Core count unknown"],
  ])("%s", (_, hardware, line) => expect(hardwareLine(hardware)).toBe(line));
});

describe("profile explanations", () => {
  const profile = (asrModel, hardware) => ({ hardware, recommendations: { accurate: { asrModel }, balanced: { asrModel } } });
  it.each([
    ["light", profile("qwen3-asr-1.7b", { appleSilicon: true }), "Light uses a smaller speech model to leave more memory for other apps."],
    ["accurate", profile("qwen3-asr-1.7b", { appleSilicon: true }), "Accurate runs Qwen3-ASR on the graphics chip and leaves room for other apps."],
    ["balanced", profile("qwen3-asr-0.6b", { cudaOk: true }), "Balanced runs Qwen3-ASR on the graphics chip and leaves room for other apps."],
    ["balanced", profile("qwen3-asr-0.6b", { appleSilicon: false, cudaOk: false }), "Balanced uses Qwen3-ASR for accuracy on this computer's processor."],
    ["accurate", profile("moonshine-base", { appleSilicon: false }), "Accurate uses a smaller speech model that fits this computer's memory."],
    ["balanced", null, "Balanced balances speech accuracy with the memory available on this computer."],
  ])("%s", (id, data, text) => expect(profileExplanation(id, data)).toBe(text));
});

describe("states", () => {
  it.each([
    ...["installed", "unloaded", "installed/unloaded", "installed_unloaded", "loading", "ready", "busy", "unloading"].map((s) => [s, "installed"]),
    ...["queued", "downloading", "verifying", "installing", "cancelling", "canceling"].map((s) => [s, "progress"]),
    ["checking", "checking"],
    ["not-installed", "available"],
  ])("%s is %s", (state, group) => expect(stateGroup(state)).toBe(group));

  it.each([
    ["mediaImport", "missing", "Not installed"],
    ["speech", "missing", "Needs setup"],
    ["mediaImport", "loading", "Installing media support…"],
    ["cleanup", "loading", "Preparing…"],
    ["shortcut", "ready", "Registered"],
    ["microphone", "ready", "Ready"],
    ["speech", "failed", "Needs attention"],
    ["speech", "unsupported", "Unavailable here"],
    ["speech", undefined, "Checking…"],
  ])("%s %s reads %s", (area, state, text) => expect(setupStateLabel(area, state)).toBe(text));
});

describe("the catalog filter", () => {
  it("leaves out deprecated models unless in use, installed, checking or in progress", () => {
    const models = [
      { id: "old", deprecated: true, state: "not-installed", usedBy: [] },
      { id: "old-used", deprecated: true, state: "not-installed", usedBy: ["dictation"] },
      { id: "old-setting", deprecated: true, state: "not-installed", usedBy: [] },
      { id: "old-installed", deprecated: true, state: "installed", usedBy: [] },
      { id: "old-checking", deprecated: true, state: "checking", usedBy: [] },
      { id: "old-downloading", deprecated: true, state: "downloading", usedBy: [] },
      { id: "new", deprecated: false, state: "not-installed", usedBy: [] },
    ];
    const shown = visibleCatalog(models, { asrModel: "old-setting" }).map((model) => model.id);
    expect(shown).toEqual(["old-used", "old-setting", "old-installed", "old-checking", "old-downloading", "new"]);
  });

  it("names the rule-based cleanup after the punctuation package when there is one", () => {
    expect(rulesCleanupName([{ id: "murmlet-punct-v2", name: "Punctuation v2", state: "not-installed", installable: true }])).toBe(
      "Punctuation v2 with your vocabulary",
    );
    expect(rulesCleanupName([{ id: "murmlet-punct-v2", name: "Punctuation v2", state: "not-installed", installable: false }])).toBe("Local rules");
    expect(rulesCleanupName([])).toBe("Local rules");
  });
});

describe("removal", () => {
  const speech = { id: "speech-a", name: "Speech A", kind: "asr", state: "installed" };
  const speechB = { id: "speech-b", name: "Speech B", kind: "asr", state: "installed" };
  const notes = { id: "qwen3-4b", name: "Qwen3 4B", kind: "cleanup", state: "installed" };
  const notesB = { id: "lfm", name: "LFM", kind: "cleanup", state: "installed" };
  const rules = { id: "local-rules", name: "Rules", kind: "cleanup", state: "installed" };

  it.each([
    ["checking", { ...speech, state: "checking" }, [speech, speechB], {}, false, "Checking…"],
    ["running", { ...speech, state: "busy" }, [speech, speechB], {}, false, "Running now. Remove it after dictation or notes finish."],
    ["loading", { ...speech, state: "loading" }, [speech, speechB], {}, false, "Running now. Remove it after dictation or notes finish."],
    ["installing", { ...speech, state: "verifying" }, [speech, speechB], {}, false, "Installation in progress."],
    [
      "the last speech model",
      speech,
      [speech, { ...speechB, state: "not-installed" }],
      {},
      false,
      "Murmlet needs a speech model for dictation. To remove this one, install another speech model first.",
    ],
    [
      "the notes model without a replacement",
      notes,
      [speech, notes, rules],
      { notesModel: "qwen3-4b" },
      false,
      "Notes uses this model. Install another text model or choose an OpenRouter model first.",
    ],
    ["the notes model with another text model", notes, [speech, notes, notesB], { notesModel: "qwen3-4b" }, false, null],
    ["the notes model while notes go to OpenRouter", notes, [speech, notes], { notesModel: "qwen3-4b" }, true, null],
    ["a speech model with another one", speech, [speech, speechB], { asrModel: "speech-a" }, false, null],
  ])("%s", (_, model, models, settings, notesOnCloud, block) => {
    expect(removalBlock(model, { models, settings, notesOnCloud })).toBe(block);
  });

  it("asks with the switches the removal needs, or only for the files", () => {
    const context = { models: [speech, speechB], settings: { asrModel: "speech-a", setupProfile: "balanced" } };
    expect(removalQuestion(speech, context)).toEqual({
      title: "Remove Speech A?",
      detail: "Speech switches to Speech B. Its downloaded model files will be deleted.",
    });
    expect(removalQuestion(speechB, context)).toEqual({ title: "Remove Speech B?", detail: "Delete its downloaded model files." });
  });

  it.each([
    [{}, "Model removed from your list."],
    [{ notes: true }, "Model removed. Notes now use the local model."],
    [{ meeting: true }, "Model removed. Meeting transcription now uses the local Speech model."],
    [{ notes: true, meeting: true }, "Model removed. Notes and meeting transcription now use local models."],
  ])("an online model removed while in use by %o", (was, text) => expect(removedNotice(was)).toBe(text));
});

describe("the licence gate", () => {
  const group = (id) => ({ id, version: `v-${id}`, title: id, summary: "", components: [], links: [], checkbox: "I agree" });
  function bridgeAnswering(requirements) {
    const calls = [];
    return {
      calls,
      invokeCommand: async (command, args) => {
        calls.push([command, args]);
        if (command === "get_download_requirements") return requirements;
        if (command === "acknowledge_download_terms") return { revision: 9 };
        return null;
      },
    };
  }

  it("lets a download go at once when nothing needs agreeing", async () => {
    const gate = createLicenceGate(bridgeAnswering([]));
    expect(await gate.request(["a"])).toBe(true);
    expect(gate.question).toBeNull();
  });

  it("agrees only once every box is ticked, and stores each group's version", async () => {
    const bridge = bridgeAnswering([group("one"), group("two")]);
    const applied = [];
    const gate = createLicenceGate(bridge, (snapshot) => applied.push(snapshot));
    const answer = gate.request(["one", "two"]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    gate.tick(0, true);
    await gate.agree();
    expect(gate.question).not.toBeNull();
    expect(bridge.calls.map(([command]) => command)).toEqual(["get_download_requirements"]);
    gate.tick(1, true);
    await gate.agree();
    expect(await answer).toBe(true);
    expect(bridge.calls[1]).toEqual([
      "acknowledge_download_terms",
      { acknowledgments: [{ id: "one", version: "v-one" }, { id: "two", version: "v-two" }] },
    ]);
    expect(applied).toEqual([{ revision: 9 }]);
  });

  it("refuses on cancel, and refuses a second request while one is open", async () => {
    const gate = createLicenceGate(bridgeAnswering([group("one")]));
    const first = gate.request(["one"]);
    expect(await gate.request(["one"])).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 0));
    gate.cancel();
    expect(await first).toBe(false);
    expect(gate.question).toBeNull();
  });
});

describe("the AI settings calls", () => {
  it("run one at a time in order, and a read waiting its turn answers a second read", async () => {
    const log = [];
    let running = 0;
    const invoke = async (command, args) => {
      running += 1;
      log.push(`start ${command}${running > 1 ? " (overlapping)" : ""}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
      running -= 1;
      log.push(`end ${command}`);
      return { command, args };
    };
    const call = serialAiCalls(invoke);
    const save = call("save_ai_settings", { settings: { backend: "local" } });
    const read = call("get_ai_settings");
    const again = call("get_ai_settings");
    expect(again).toBe(read);
    const disconnect = call("disconnect_openrouter");
    expect(await save).toEqual({ command: "save_ai_settings", args: { settings: { backend: "local" } } });
    await read;
    await disconnect;
    const later = call("get_ai_settings");
    expect(later).not.toBe(read);
    await later;
    expect(log).toEqual([
      "start save_ai_settings", "end save_ai_settings",
      "start get_ai_settings", "end get_ai_settings",
      "start disconnect_openrouter", "end disconnect_openrouter",
      "start get_ai_settings", "end get_ai_settings",
    ]);
  });

  it("go on after a call that failed", async () => {
    const call = serialAiCalls(async (command) => {
      if (command === "save_ai_settings") throw "OpenRouter settings could not be saved.";
      return command;
    });
    await expect(call("save_ai_settings")).rejects.toBe("OpenRouter settings could not be saved.");
    expect(await call("get_ai_settings")).toBe("get_ai_settings");
  });
});

// Online models as list_ai_models and list_ai_catalog answer them.
describe("online model lines", () => {
  const record = (extra = {}) => ({
    id: "vendor/swift",
    name: "Swift",
    contextLength: 131_072,
    inputModalities: ["text"],
    promptPrice: "0.0000002",
    completionPrice: "0.0000008",
    ...extra,
  });

  it.each([
    [{}, "$0.20 in · $0.80 out per million tokens"],
    [{ promptPrice: "0", completionPrice: "0" }, "$0.00 in · $0.00 out per million tokens"],
    [{ promptPrice: "1e-6", completionPrice: "2.5e-6" }, "$1.00 in · $2.50 out per million tokens"],
    [{ promptPrice: null }, "Price unavailable."],
    [{ completionPrice: null }, "Price unavailable."],
    [{ promptPrice: "", completionPrice: "0.1" }, "Price unavailable."],
    [{ promptPrice: "free", completionPrice: "0.1" }, "Price unavailable."],
  ])("prices %o read %s", (extra, text) => expect(priceLine(record(extra))).toBe(text));

  it.each([
    [131_072, "131,072 token context"],
    [0, ""],
    [null, ""],
  ])("a context of %s reads %o", (tokens, text) => expect(contextLine(tokens)).toBe(text));

  it.each([
    ["", "vendor/swift", true],
    ["swift", "vendor/swift", true],
    ["VENDOR", "vendor/swift", true],
    ["vendor swift", "vendor/swift", true],
    ["notes", "vendor/swift", true],
    ["speech", "vendor/swift", false],
    ["speech", "vendor/ear", true],
    ["meeting", "vendor/ear", true],
    ["notes", "vendor/ear", false],
    ["other", "vendor/swift", false],
  ])("the search %o finds %s: %s", (query, id, found) => {
    const models = { "vendor/swift": record(), "vendor/ear": record({ id: "vendor/ear", name: "Ear", inputModalities: ["audio", "text"] }) };
    expect(matchesSearch(models[id], query)).toBe(found);
  });

  it.each([
    [["text", "notes"], "Swift added for text and notes."],
    [["meeting"], "Swift added for meeting transcription."],
    [["text", "notes", "meeting"], "Swift added for text, notes and meeting transcription."],
  ])("added for %o: %s", (roles, text) => expect(addedNotice("Swift", roles)).toBe(text));
});
