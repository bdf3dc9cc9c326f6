// The Models page in headless Chromium: against the real command layer for the catalog, the licence
// acknowledgment and the profiles; against the fake bridge for what the core cannot be made to do
// on demand (a download in progress, a delayed route check, a refused command).
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { coreSnapshot } from "../support/snapshots.js";
import {
  expectCleanLoad,
  fakeBridgeAnswers as answered,
  fakeBridgeCalls as calls,
  launchChromium,
  openWithFakeBridge,
  openWithHost,
  saveScreenshot,
  startAssetServer,
  startPageCallHost,
} from "./harness.js";

let server;
let browser;

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const started = (page) => page.waitForSelector('.frame[data-started="true"] .setup-page');
// ---- the fake bridge's answers -------------------------------------------------------------------

const model = (id, kind, state, extra = {}) => ({
  id,
  name: extra.name ?? id,
  kind,
  roles: extra.roles ?? [kind],
  family: "",
  languages: [],
  older: false,
  deprecated: false,
  diskBytes: 500_000_000,
  ramMinBytes: 1_000_000_000,
  ramMaxBytes: 2_000_000_000,
  vramMinBytes: 0,
  vramMaxBytes: 0,
  memoryBasis: "",
  guidance: "",
  evidence: "",
  backend: extra.backend ?? "onnxruntime-cpu",
  compatibility: "",
  state,
  downloadedBytes: 0,
  totalBytes: 500_000_000,
  error: null,
  installable: state === "not-installed",
  removable: state === "installed",
  usedBy: [],
  revision: "",
  quantization: "",
  contextTokens: null,
  supported: true,
  stage: null,
  ...extra,
});

const LIBRARY = {
  hardware: { unifiedMemory: false, totalRamBytes: 16e9, availableRamBytes: 8e9, dedicatedVramBytes: null, availableVramBytes: null },
  guidance: "",
  models: [
    model("speech-a", "asr", "installed", { name: "Speech A", roles: ["asr"] }),
    model("lfm", "cleanup", "installed", { name: "LFM", roles: ["cleanup", "notes"], backend: "llama.cpp CPU" }),
    model("local-rules", "cleanup", "installed", { name: "Rules", backend: "local-rules", removable: false }),
    model("speech-b", "asr", "not-installed", { name: "Speech B" }),
    model("old-speech", "asr", "not-installed", { name: "Old speech", deprecated: true }),
  ],
};
const withModels = (models) => ({ ...LIBRARY, models });

const AI_LOCAL = { backend: "local", model: "", speechModel: "", quickModels: [], connected: true, supported: true, help: "" };
const HARDWARE = {
  hardware: { platform: "linux", appleSilicon: false, totalRamBytes: 17_179_869_184, physicalCores: 8, logicalCores: 16, gpuName: null, totalVramBytes: null, cudaOk: false },
  recommendations: {
    accurate: { asrModel: "qwen3-asr-1.7b", cleanupModel: "lfm", notesModel: "lfm", reasons: [] },
    balanced: { asrModel: "speech-a", cleanupModel: "local-rules", notesModel: "lfm", reasons: [] },
    light: { asrModel: "speech-a", cleanupModel: "local-rules", notesModel: "lfm", reasons: [] },
  },
};
const SETUP = { microphone: "ready", speech: "installed", cleanup: "installed", shortcut: "ready", mediaImport: "missing" };

function answers(overrides = {}, settings = {}) {
  const snapshot = coreSnapshot({ settings: { asrModel: "speech-a", cleanupModel: "local-rules", notesModel: "lfm", ...settings } });
  return {
    answers: {
      get_snapshot: { ok: snapshot },
      begin_onboarding: { ok: false },
      get_pending_crash: { ok: null },
      get_setup: { ok: SETUP },
      get_model_library: { ok: LIBRARY },
      get_hardware_profile: { ok: HARDWARE },
      get_ai_settings: { ok: AI_LOCAL },
      get_model_acceleration: { ok: { state: "idle", device: "CPU" } },
      list_ai_models: { ok: [] },
      save_settings: { ok: { ...snapshot, revision: 2 } },
      ...overrides,
    },
  };
}

const openPage = async (config) => {
  const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=setup", config);
  await started(loaded.page);
  await loaded.page.waitForSelector('[data-model="speech-a"]');
  return loaded;
};

const LICENCE_GROUPS = [
  {
    id: "group-one",
    version: "1",
    title: "First agreement",
    summary: "The first.",
    components: [{ name: "Part one", version: "1.0" }],
    links: [{ label: "Licence one", url: "https://example.invalid/one" }],
    checkbox: "I agree to the first",
  },
  {
    id: "group-two",
    version: "2",
    title: "Second agreement",
    summary: "The second.",
    components: [{ name: "Part two", version: "2.0" }],
    links: [],
    checkbox: "I agree to the second",
  },
];

describe("the Models page against the fake bridge", () => {
  it("shows the library in its groups, leaves out deprecated entries and names the hardware", async () => {
    const loaded = await openPage(answers());
    const { page } = loaded;
    expect(await page.locator('[data-library-group="installed"] [data-model]').evaluateAll((rows) => rows.map((row) => row.dataset.model))).toEqual([
      "speech-a",
      "lfm",
      "local-rules",
    ]);
    expect(await page.locator('[data-model="old-speech"]').count()).toBe(0);
    expect(await page.locator("[data-hardware]").textContent()).toBe("Computer hardware: This computer · 16 GB RAM · 8 cores");
    expect(await page.locator('[data-model="speech-b"] .model-detail').textContent()).toBe("Disk 500 MB · RAM 1.0 GB–2.0 GB · CPU only");
    // The only installed speech model cannot be removed, and says why.
    expect(await page.locator('[data-model="speech-a"] .model-block').textContent()).toBe(
      "Murmlet needs a speech model for dictation. To remove this one, install another speech model first.",
    );
    expect(await page.locator('[data-model="speech-a"] button.danger').isDisabled()).toBe(true);
    await page.locator(".setup-library").scrollIntoViewIfNeeded();
    await saveScreenshot(page, "setup-library");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("starts an install at once when no agreement is needed", async () => {
    const { page, context } = await openPage(
      answers({ get_download_requirements: { ok: [] }, start_model_install: { ok: withModels([...LIBRARY.models.slice(0, 3), model("speech-b", "asr", "downloading")]) } }),
    );
    await page.locator('[data-model="speech-b"] button', { hasText: "Install" }).click();
    await page.waitForSelector('[data-model="speech-b"][data-group="progress"]');
    expect(await page.locator(".licence-dialog").count()).toBe(0);
    expect((await calls(page, "start_model_install")).map((call) => call.args)).toEqual([{ id: "speech-b" }]);
    await context.close();
  });

  it("keeps Agree and continue disabled until every box is ticked, and cancelling refuses the install", async () => {
    const { page, context } = await openPage(answers({ get_download_requirements: { ok: LICENCE_GROUPS }, open_download_license: { ok: null } }));
    await page.locator('[data-model="speech-b"] button', { hasText: "Install" }).click();
    await page.waitForSelector(".licence-dialog");
    expect(await page.locator(".licence-components li").allTextContents()).toEqual(["Part one · 1.0", "Part two · 2.0"]);
    await page.locator(".licence-links a", { hasText: "Licence one ↗" }).click();
    expect((await calls(page, "open_download_license")).map((call) => call.args)).toEqual([{ group: "group-one", index: 0 }]);
    const agree = page.locator("button", { hasText: "Agree and continue" });
    expect(await agree.isDisabled()).toBe(true);
    await page.locator(".licence-box input").first().check();
    expect(await agree.isDisabled()).toBe(true);
    await saveScreenshot(page, "setup-licence-dialog");
    await page.locator(".licence-dialog button", { hasText: "Cancel" }).click();
    await page.waitForSelector(".licence-dialog", { state: "detached" });
    expect(await calls(page, "start_model_install")).toEqual([]);
    expect(await calls(page, "acknowledge_download_terms")).toEqual([]);
    await context.close();
  });

  it("saves a local Cleanup model chosen under Balanced together with Custom", async () => {
    const { page, context } = await openPage(answers());
    await page.locator("#setup-cleanup").selectOption("lfm");
    await expect.poll(async () => (await calls(page, "save_settings")).length).toBe(1);
    await page.waitForTimeout(200);
    const saves = await calls(page, "save_settings");
    expect(saves).toHaveLength(1);
    expect(saves[0].args.settings).toMatchObject({ cleanupModel: "lfm", setupProfile: "custom" });
    await context.close();
  });

  it("removes online models with the message that says what they were used for", async () => {
    const inUse = { ...AI_LOCAL, backend: "openrouter", model: "vendor/text", speechModel: "vendor/audio", quickModels: [
      { id: "vendor/text", role: "text" },
      { id: "vendor/audio", role: "speech" },
      { id: "vendor/spare", role: "text" },
    ] };
    const after = (quickModels, extra = {}) => ({ ok: { ...inUse, ...extra, quickModels } });
    const { page, context } = await openPage(
      answers({
        get_ai_settings: { ok: inUse },
        save_ai_settings: [
          after([{ id: "vendor/text", role: "text" }, { id: "vendor/audio", role: "speech" }]),
          after([{ id: "vendor/audio", role: "speech" }], { backend: "local" }),
        ],
      }),
    );
    const notice = page.locator(".notice");
    await page.locator('[data-quick="vendor/spare"] button').click();
    await expect.poll(() => notice.textContent()).toBe("Model removed from your list.");
    await page.locator('[data-quick="vendor/text"] button').click();
    await expect.poll(() => notice.textContent()).toBe("Model removed. Notes now use the local model.");
    const saved = (await calls(page, "save_ai_settings")).map((call) => call.args.settings);
    expect(saved[1]).toMatchObject({ backend: "local", quickModels: [{ id: "vendor/audio", role: "speech" }] });
    await page.locator(".setup-online").scrollIntoViewIfNeeded();
    await saveScreenshot(page, "setup-online-models");
    await context.close();
  });

  it("shows only the latest route check of a role", async () => {
    const online = { ...AI_LOCAL, quickModels: [{ id: "vendor/slow", role: "text" }, { id: "vendor/fast", role: "text" }] };
    const { page, context } = await openPage(
      answers({
        get_ai_settings: { ok: online },
        save_ai_settings: [{ ok: { ...online, backend: "openrouter", model: "vendor/slow" } }, { ok: { ...online, backend: "openrouter", model: "vendor/fast" } }],
        check_ai_model: [
          { delayMs: 1500, ok: { availability: "listed", privacy: "unknown", variant: null, routes: 1, activeRoutes: 0 } },
          { ok: { availability: "listed", privacy: "zdrListed", variant: null, routes: 2, activeRoutes: 2 } },
        ],
      }, { setupProfile: "custom" }),
    );
    await page.locator("#setup-notes").selectOption("openrouter:vendor/slow");
    await expect.poll(async () => (await calls(page, "check_ai_model")).length).toBe(1);
    await page.locator("#setup-notes").selectOption("openrouter:vendor/fast");
    await expect.poll(async () => (await calls(page, "check_ai_model")).length).toBe(2);
    // The first, slower check's answer has come back after the second's, and changed nothing.
    await expect.poll(() => answered(page, "check_ai_model")).toBe(2);
    expect(await page.locator(".route-unconfirmed").count()).toBe(0);
    expect(await page.locator(".route-check").count()).toBe(0);
    await context.close();
  });

  it("applies a profile: the notes route first, then the profile, then setup completed, and prepares the notes model", async () => {
    const applied = coreSnapshot({ revision: 5, settings: { asrModel: "speech-a", cleanupModel: "local-rules", notesModel: "qwen-notes", setupProfile: "accurate" } });
    const { page, context } = await openPage(
      answers(
        {
          get_ai_settings: { ok: { ...AI_LOCAL, backend: "openrouter", model: "vendor/text" } },
          save_ai_settings: { ok: { ...AI_LOCAL } },
          apply_setup_profile: { ok: applied },
          complete_setup: { ok: null },
          get_model_library: [{ ok: LIBRARY }, { ok: withModels([...LIBRARY.models, model("qwen-notes", "cleanup", "not-installed", { roles: ["cleanup", "notes"], installable: false })]) }],
        },
        { setupProfile: "custom" },
      ),
    );
    await page.locator('[data-profile="accurate"]').click();
    await page.locator('[role="alertdialog"] button', { hasText: "Use this" }).click();
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Setup saved.");
    const order = (await page.evaluate(() => window.__FAKE_BRIDGE__.calls.map((call) => call.command))).filter((name) =>
      ["save_ai_settings", "apply_setup_profile", "complete_setup"].includes(name),
    );
    expect(order).toEqual(["save_ai_settings", "apply_setup_profile", "complete_setup"]);
    expect((await calls(page, "save_ai_settings"))[0].args.settings.backend).toBe("local");
    expect((await calls(page, "apply_setup_profile"))[0].args).toEqual({ profile: "accurate" });
    await expect.poll(() => page.locator(".setup-banner pre").textContent()).toBe(
      "SETUP_NOTES_DOWNLOAD: The selected notes model cannot be installed on this computer.",
    );
    await context.close();
  });

  it("polls the library and the setup status at their cadence under the page clock", async () => {
    const moving = withModels([...LIBRARY.models, model("speech-c", "asr", "downloading", { stage: "weights" })]);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.clock.install();
    const { installFakeBridge } = await import("../support/fake_bridge.js");
    await context.addInitScript(installFakeBridge, answers({ get_model_library: { ok: moving }, get_setup: { ok: { ...SETUP, speech: "checking" } } }));
    await page.goto(`${server.origin}/index.html?page=setup`);
    await started(page);
    await page.waitForSelector('[data-model="speech-c"]');
    expect(await page.locator('[data-model="speech-c"] .model-progress').textContent()).toContain("Downloading weights");
    const count = async (name) => (await calls(page, name)).length;
    // The page's clock stands still from here on, and moves only as far as the test runs it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
    // Meet the library's poll once, so that the counts below start on its tick.
    const first = await count("get_model_library");
    for (let step = 0; step < 25 && (await count("get_model_library")) === first; step += 1) await page.clock.runFor(100);
    expect(await count("get_model_library")).toBe(first + 1);
    const library = await count("get_model_library");
    const setup = await count("get_setup");
    await page.clock.runFor(1850);
    expect(await count("get_model_library")).toBe(library);
    await page.clock.runFor(200);
    await expect.poll(() => count("get_model_library")).toBe(library + 1);
    await page.clock.runFor(2000);
    await expect.poll(() => count("get_model_library")).toBe(library + 2);
    // The setup status, checking, every 3,000 ms: at least one more read in the 4,000 ms run.
    expect(await count("get_setup")).toBeGreaterThan(setup);
    await page.clock.runFor(3000);
    await expect.poll(() => count("get_setup")).toBeGreaterThan(setup + 1);
    await context.close();
  });

  it("opens at a role: Custom drafted, that role's picker brought into view and focused, nothing saved", async () => {
    const { page, context } = await openPage(answers());
    expect(await page.locator('[data-profile="balanced"]').getAttribute("aria-checked")).toBe("true");
    const inView = (id) =>
      page.evaluate((name) => {
        const box = document.getElementById(name).getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      }, id);
    await page.locator(".setup-performance").scrollIntoViewIfNeeded();
    expect(await inView("setup-notes")).toBe(false);
    // What the frame's navigation leaves for this page when another page opens it at a role.
    await page.evaluate(() => window.__FAKE_BRIDGE__.store.setFocusTarget("notes"));
    await page.waitForFunction(() => document.activeElement?.id === "setup-notes");
    expect(await inView("setup-notes")).toBe(true);
    expect(await page.locator('[data-profile="custom"]').getAttribute("aria-checked")).toBe("true");
    expect(await page.locator(".profile-explanation").count()).toBe(0);
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.focusTarget)).toBe(null);
    expect(await calls(page, "save_settings")).toEqual([]);
    expect(await calls(page, "apply_setup_profile")).toEqual([]);
    await context.close();
  });

  it("drops a focus target that an earlier page left when navigating here", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=about", answers());
    const { page, context } = loaded;
    await page.waitForSelector('.frame[data-started="true"] .page-area[data-page="about"]');
    await page.evaluate(() => window.__FAKE_BRIDGE__.store.setFocusTarget("cleanup"));
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("navigate-page", "setup"));
    await page.waitForSelector('[data-model="speech-a"]');
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.focusTarget)).toBe(null);
    expect(await page.locator('[data-profile="balanced"]').getAttribute("aria-checked")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.id ?? "")).not.toBe("setup-cleanup");
    await context.close();
  });

  it("shows a refused setup status in its classified banner while the library still loads", async () => {
    const { page, context } = await openPage(answers({ get_setup: { error: "Command get_setup not found" } }));
    await page.waitForSelector(".setup-banner");
    expect(await page.locator(".setup-banner").getAttribute("data-family")).toBe("desktop");
    expect(await page.locator('[data-library-group="installed"] [data-model]').count()).toBe(3);
    await saveScreenshot(page, "setup-refused-status");
    await context.close();
  });
});

// ---- the real command layer ----------------------------------------------------------------------

// A host whose main window shows the page, for someone who accepted the terms and chose Custom.
async function startCustomHost(fixtures) {
  const host = await startPageCallHost(null, fixtures);
  expect(await host.open("setup")).toMatchObject({ ok: null });
  const { ok: snapshot } = await host.call("get_snapshot");
  const saved = await host.call("save_settings", {
    settings: { ...snapshot.settings, termsAcceptedVersion: 1, termsAcceptedAt: "2026-12-17T10:00:00Z", setupProfile: "custom" },
  });
  expect(saved.error).toBeUndefined();
  return host;
}

describe("the Models page against the real command layer", () => {
  let host;
  beforeAll(async () => {
    host = await startCustomHost();
  });
  afterAll(async () => host?.stop());

  // Downloads would leave the machine: the host answers every other call, this one is refused here.
  const withoutDownloads = () => ({
    ...host,
    call: (name, args, window) =>
      name === "start_model_install" ? Promise.resolve({ error: "Downloads are not reached in this test." }) : host.call(name, args, window),
  });

  it("lists the real catalog, asks for the real licence and stores the acknowledgment", async () => {
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=setup", withoutDownloads());
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('[data-model="lfm2.5-1.2b"]');
    expect(await page.locator('[data-model="local-rules"]').getAttribute("data-group")).toBe("installed");
    await page.locator(".setup-library").scrollIntoViewIfNeeded();
    await saveScreenshot(page, "host-setup-library");
    await page.locator('[data-model="lfm2.5-1.2b"] button', { hasText: "Install" }).click();
    await page.waitForSelector(".licence-dialog");
    expect(await page.locator(".licence-group h3").allTextContents()).toEqual(["LFM2.5-1.2B Instruct"]);
    await page.locator(".licence-box input").check();
    await page.locator("button", { hasText: "Agree and continue" }).click();
    await page.waitForSelector(".licence-dialog", { state: "detached" });
    const { ok: snapshot } = await host.call("get_snapshot");
    expect(Object.keys(snapshot.settings.componentAcknowledgments)).toContain("lfm2.5-1.2b");
    // The install itself failed here, and its entry says so until the next read.
    await expect.poll(() => page.locator('[data-model="lfm2.5-1.2b"] .model-error').textContent()).toBe("Downloads are not reached in this test.");
    await loaded.context.close();
  });

  it("shows the real refusal of a profile on a computer without a speech model", async () => {
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=setup", withoutDownloads());
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('[data-model="local-rules"]');
    await page.locator('[data-profile="light"]').click();
    await page.waitForSelector('[role="alertdialog"]');
    expect(await page.locator("#dialog-title").textContent()).toBe("Use Light?");
    await page.locator('[role="alertdialog"] button', { hasText: "Use this" }).click();
    await expect.poll(() => page.locator(".setup-banner pre").textContent()).toBe("Install the speech model before finishing setup.");
    expect((await host.call("get_snapshot")).ok.settings.setupProfile).toBe("custom");
    await saveScreenshot(page, "host-setup-profile-refused");
    await loaded.context.close();
  });
});

// ---- a computer with a speech model and OpenRouter connected -----------------------------------

// The fake OpenRouter's catalog: two text models, recommended by the maker's feed, of which only the
// first has an active route, and one speech model that only the full catalog lists.
const text = { input_modalities: ["text"], output_modalities: ["text"] };
const OPENROUTER_ROUTES = {
  "GET /api/v1/models": {
    data: [
      { id: "testvendor/swift-notes", name: "Swift Notes", context_length: 131072, architecture: text, pricing: { prompt: "0.0000002", completion: "0.0000008" } },
      { id: "testvendor/quiet-notes", name: "Quiet Notes", context_length: 32768, architecture: text, pricing: {} },
      { id: "testvendor/ear", name: "Ear", context_length: 8192, architecture: { input_modalities: ["audio", "text"], output_modalities: ["text"] }, pricing: { prompt: "0.000001", completion: "0.000002" } },
    ],
  },
  "GET /recommendations.json": { version: 1, models: [{ id: "testvendor/swift-notes", description: "Quick notes." }, { id: "testvendor/quiet-notes" }] },
  "GET /api/v1/models/testvendor/swift-notes/endpoints": { data: { endpoints: [{ tag: "swift-host", status: 0 }] } },
  "GET /api/v1/models/testvendor/quiet-notes/endpoints": { data: { endpoints: [{ tag: "quiet-host", status: -2 }] } },
  "GET /api/v1/endpoints/zdr": { data: [] },
};

const SPEECH_MODEL = "whisper-small-metal";
const NOTES_MODEL = "qwen3-4b-instruct-2507";
const SPEECH_SENTENCE = "Murmlet needs a speech model for dictation. To remove this one, install another speech model first.";

describe("the Models page against the real command layer, with a speech model installed and OpenRouter connected", () => {
  let host;
  beforeAll(async () => {
    host = await startCustomHost({ speechModel: true, openrouterKey: true, openrouterRoutes: OPENROUTER_ROUTES });
  });
  afterAll(async () => host?.stop());

  // The tests run in order on one host: the refused removal, the profile, then the online models.
  const open = async (through = host) => {
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=setup", through);
    await started(loaded.page);
    await loaded.page.waitForSelector(`[data-model="${SPEECH_MODEL}"][data-group="installed"]`);
    return loaded;
  };
  const speechFile = () => join(host.home, "data", "models", "optional", SPEECH_MODEL, "ggml-small.bin");

  it("refuses to remove the only speech model, with its sentence, and keeps its file", async () => {
    const loaded = await open();
    const { page } = loaded;
    const row = page.locator(`[data-model="${SPEECH_MODEL}"]`);
    expect(await row.locator(".model-block").textContent()).toBe(SPEECH_SENTENCE);
    const remove = row.locator("button.danger", { hasText: "Remove" });
    expect(await remove.isDisabled()).toBe(true);
    expect(await remove.getAttribute("title")).toBe(SPEECH_SENTENCE);
    expect(await page.locator("#setup-asr option").allTextContents()).toEqual(["Whisper Small · CPU"]);
    await row.scrollIntoViewIfNeeded();
    await saveScreenshot(page, "host-setup-speech-model-kept");
    expect(existsSync(speechFile())).toBe(true);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("applies a profile: Light's speech model stored, setup completed, and its notes model's download started", async () => {
    const asked = [];
    const recorded = { ...host, call: (name, args, window) => (asked.push({ name, args }), host.call(name, args, window)) };
    const loaded = await open(recorded);
    const { page } = loaded;
    await page.locator('[data-profile="light"]').click();
    await page.waitForSelector('[role="alertdialog"]');
    expect(await page.locator("#dialog-title").textContent()).toBe("Use Light?");
    await page.locator('[role="alertdialog"] button', { hasText: "Use this" }).click();
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Setup saved.");
    const { ok: snapshot } = await host.call("get_snapshot");
    expect(snapshot.settings).toMatchObject({ setupProfile: "light", asrModel: SPEECH_MODEL, notesModel: NOTES_MODEL });
    expect(JSON.parse(readFileSync(join(host.home, "data", "setup-seen.json"), "utf8")).seen).toBe(true);
    expect(await page.locator('[data-profile="light"]').getAttribute("aria-checked")).toBe("true");
    expect(await page.locator(".profile-explanation").textContent()).toBe("Light uses a smaller speech model to leave more memory for other apps.");
    // Its notes model needs no agreement: the download starts without a question (and fails here,
    // where the downloads reach a fake that has none of its files).
    await expect.poll(() => asked.filter((call) => call.name === "start_model_install").map((call) => call.args)).toEqual([{ id: NOTES_MODEL }]);
    expect(asked.filter((call) => call.name === "get_download_requirements").map((call) => call.args)).toEqual([{ ids: [NOTES_MODEL] }]);
    expect(await page.locator(".licence-dialog").count()).toBe(0);
    await saveScreenshot(page, "host-setup-profile-applied");
    await loaded.context.close();
  });

  it("lists the online models, adds them to the user's list and checks the route of the one chosen", async () => {
    const loaded = await open();
    const { page } = loaded;
    await page.waitForSelector(".ai-connected");
    const results = page.locator(".ai-results li");
    await expect.poll(() => results.count()).toBe(2);
    expect(await results.evaluateAll((rows) => rows.map((row) => row.dataset.aiModel))).toEqual(["testvendor/swift-notes", "testvendor/quiet-notes"]);
    expect(await page.locator('[data-ai-model="testvendor/swift-notes"] span').first().textContent()).toBe(
      "131,072 token context · $0.20 in · $0.80 out per million tokens",
    );
    expect(await page.locator('[data-ai-model="testvendor/quiet-notes"] span').first().textContent()).toBe("32,768 token context · Price unavailable.");

    await page.locator(".ai-list-tabs button", { hasText: "All models" }).click();
    await expect.poll(() => results.evaluateAll((rows) => rows.map((row) => row.dataset.aiModel))).toEqual([
      "testvendor/ear",
      "testvendor/quiet-notes",
      "testvendor/swift-notes",
    ]);
    await page.locator('input[type="search"]').fill("speech");
    await expect.poll(() => results.evaluateAll((rows) => rows.map((row) => row.dataset.aiModel))).toEqual(["testvendor/ear"]);
    await page.locator('input[type="search"]').fill("notes");

    const notice = page.locator(".notice");
    for (const [id, name] of [["testvendor/swift-notes", "Swift Notes"], ["testvendor/quiet-notes", "Quiet Notes"]]) {
      await page.locator(`[data-ai-model="${id}"] button`, { hasText: "Add" }).click();
      await expect.poll(() => notice.textContent()).toBe(`${name} added for text and notes.`);
      await page.waitForSelector(`[data-ai-model="${id}"] .in-list`);
    }
    expect(await page.locator("[data-quick]").evaluateAll((rows) => rows.map((row) => row.dataset.quick))).toEqual([
      "testvendor/swift-notes",
      "testvendor/quiet-notes",
    ]);
    expect((await host.call("get_ai_settings")).ok.quickModels).toEqual([
      { id: "testvendor/swift-notes", role: "text" },
      { id: "testvendor/quiet-notes", role: "text" },
    ]);

    // The route check of the model chosen for Notes: no active route, then one.
    const warning = page.locator('.route-unconfirmed[data-role="notes"]');
    await page.locator("#setup-notes").selectOption("openrouter:testvendor/quiet-notes");
    await expect.poll(() => warning.count()).toBe(1);
    expect(await warning.textContent()).toBe("OpenRouter could not confirm an active route for this model. It may not run.");
    await page.locator(".setup-roles").scrollIntoViewIfNeeded();
    await saveScreenshot(page, "host-setup-online-route-unconfirmed");
    await page.locator("#setup-notes").selectOption("openrouter:testvendor/swift-notes");
    await expect.poll(() => page.locator(".route-check").count()).toBe(0);
    const { ok: ai } = await host.call("get_ai_settings");
    expect(ai).toMatchObject({ backend: "openrouter", model: "testvendor/swift-notes" });
    // Choosing an online Notes model under Light makes the choices Custom.
    expect((await host.call("get_snapshot")).ok.settings.setupProfile).toBe("custom");
    await loaded.context.close();
  });
});
