// The first-run flow, the tour and the terms gate in headless Chromium against the tests' fake
// bridge, on the page clock where the dwell times matter: for what the core cannot be made to do on
// demand (microphone levels, a permission helper, download states).
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { classify_error } from "../../src/classify_error.js";
import { coreSnapshot } from "../support/snapshots.js";
import {
  expectCleanLoad,
  fakeBridgeCalls as calls,
  launchChromium,
  openWithFakeBridge,
  saveScreenshot,
  startAssetServer,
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

const FRESH = { termsAcceptedVersion: 0, termsAcceptedAt: null, setupProfile: null };
const ACCEPTED = { termsAcceptedVersion: 1, termsAcceptedAt: "2026-12-19T12:00:00.000Z" };

const hardwareProfile = {
  hardware: { platform: "macos", appleSilicon: true, totalRamBytes: 17179869184, physicalCores: 8, logicalCores: 8 },
  recommendations: {
    accurate: { asrModel: "qwen3-asr-1.7b-q8-metal", cleanupModel: "local-rules", notesModel: "qwen3-4b-instruct-2507", reasons: ["Uses more memory."] },
    balanced: {
      asrModel: "qwen3-asr-1.7b-q4-metal",
      cleanupModel: "local-rules",
      notesModel: "qwen3-4b-instruct-2507",
      reasons: ["Apple Silicon shares memory between speech and the rest of the app."],
    },
    light: { asrModel: "whisper-small-metal", cleanupModel: "local-rules", notesModel: "qwen3-4b-instruct-2507", reasons: [] },
  },
};

const catalogModel = (id, name, kind, overrides = {}) => ({
  id,
  name,
  kind,
  state: "not-installed",
  diskBytes: 500_000_000,
  downloadedBytes: 0,
  totalBytes: 0,
  installable: true,
  ...overrides,
});
const library = (overrides = {}) => ({
  models: [
    catalogModel("qwen3-asr-1.7b-q4-metal", "Qwen3-ASR 1.7B Q4", "asr", overrides.speech),
    catalogModel("qwen3-asr-1.7b-q8-metal", "Qwen3-ASR 1.7B Q8", "asr"),
    catalogModel("murmlet-punct-v2", "Murmlet Punctuation v2", "punctuation", overrides.punctuation),
    catalogModel("qwen3-4b-instruct-2507", "Qwen3-4B-Instruct-2507", "cleanup", { diskBytes: 2_500_000_000 }),
    catalogModel("moonshine-tiny-streaming", "Moonshine Tiny Streaming", "asr"),
    catalogModel("nemotron-3-diarization", "Nemotron 3 Diarization", "diarization", { installable: false }),
  ],
});
const setupStatus = { microphone: "ready", speech: "missing", cleanup: "ready", shortcut: "ready", mediaImport: "installed" };

// A first run from a fresh data folder: every command the flow calls answers.
function firstRunAnswers(extra = {}) {
  const afterTerms = coreSnapshot({ revision: 2, settings: { ...ACCEPTED, setupProfile: null } });
  return {
    answers: {
      get_snapshot: { ok: coreSnapshot({ settings: FRESH }) },
      begin_onboarding: { ok: true },
      get_pending_crash: { ok: null },
      save_settings: { ok: afterTerms },
      onboarding_microphone: [
        { ok: { level: 0, active: true } },
        ...[0.02, 0.02, 0.01, 0.015, 0.015, 0.015].map((level) => ({ ok: { level, active: true } })),
      ],
      get_hardware_profile: { ok: hardwareProfile },
      get_model_library: { ok: library() },
      get_setup: { ok: setupStatus },
      get_ai_settings: { ok: { backend: "local", model: null } },
      get_download_requirements: { ok: [] },
      confirm_onboarding_profile: { ok: coreSnapshot({ revision: 3, settings: { ...ACCEPTED, setupProfile: "balanced" } }) },
      queue_onboarding_download: { ok: library() },
      finish_onboarding: { ok: coreSnapshot({ revision: 4, settings: { ...ACCEPTED, setupProfile: "balanced" } }) },
      ...extra,
    },
  };
}

const step = (page) => page.locator(".onboarding").getAttribute("data-step");
const footer = (page) => page.locator(".flow-wait").textContent();
const continueEnabled = (page) => page.locator(".flow-continue").isEnabled();

// Pauses the page clock a little ahead: from here only runFor moves it.
async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

// Moves past the step shown: lets its dwell run out on the page clock, then presses Continue.
async function pass(page, id) {
  await expect.poll(() => step(page)).toBe(id);
  await page.clock.runFor(4500);
  await expect.poll(() => continueEnabled(page)).toBe(true);
  await page.click(".flow-continue");
}

// Lets the microphone step poll `count` times, one poll interval at a time, each poll's answer in
// before the clock moves on.
async function pollTimes(page, count) {
  for (let poll = 0; poll < count; poll += 1) {
    const before = (await calls(page, "onboarding_microphone")).length;
    await page.clock.runFor(200);
    await expect.poll(async () => (await calls(page, "onboarding_microphone")).length).toBeGreaterThan(before);
  }
}

async function setVisibility(page, hidden) {
  await page.evaluate((isHidden) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (isHidden ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

describe("the first run", () => {
  it("walks forward and back, counting each dwell only while the page is visible", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", firstRunAnswers(), { clock: true });
    const { page } = loaded;
    await page.waitForSelector('.onboarding[data-step="welcome"]');
    await pauseClock(page);
    expect(await page.locator(".flow-step").textContent()).toBe("Step 1 of 11");
    expect(await page.locator(".flow-kicker").textContent()).toBe("First-time setup");
    await saveScreenshot(page, "onboarding-welcome");
    await pass(page, "welcome");

    // The terms: Continue waits for the agreement box, then saves version 1 and the time.
    await expect.poll(() => step(page)).toBe("terms");
    expect(await page.locator(".flow-continue").textContent()).toBe("Agree and continue");
    expect(await continueEnabled(page)).toBe(false);
    await page.check(".terms-box");
    await saveScreenshot(page, "onboarding-terms");
    const before = await page.evaluate(() => Date.now());
    await page.click(".flow-continue");

    // Permissions: shown for the platform word macos; the unrouted status command's refusal is
    // classified, and the step's two seconds count only while the page is visible.
    await expect.poll(() => step(page)).toBe("permissions");
    const [saved] = await calls(page, "save_settings");
    expect(saved.args.settings.termsAcceptedVersion).toBe(1);
    expect(Date.parse(saved.args.settings.termsAcceptedAt)).toBe(before);
    expect(saved.args.settings.termsAcceptedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(await page.locator(".step-error-title").textContent()).toBe(classify_error("Command permission_status not found").title);
    expect(await footer(page)).toBe("Continue in 2 seconds");
    await page.clock.runFor(1000);
    await setVisibility(page, true);
    await page.clock.runFor(60000);
    await setVisibility(page, false);
    await expect.poll(() => footer(page)).toBe("Continue in 1 second");
    expect(await continueEnabled(page)).toBe(false);
    await saveScreenshot(page, "onboarding-permissions");
    await page.clock.runFor(1000);
    await expect.poll(() => continueEnabled(page)).toBe(true);

    // Back returns to the terms, which now count as done; forward again.
    await page.click(".flow-back");
    await expect.poll(() => step(page)).toBe("terms");
    expect(await page.locator(".flow-continue").textContent()).toBe("Continue");
    expect(await page.evaluate(() => document.activeElement?.classList.contains("flow-title"))).toBe(true);
    await page.click(".flow-continue");
    await pass(page, "permissions");

    // The microphone: 0.02, 0.02, 0.01 is not input; three polls of 0.015 in a row are.
    await expect.poll(() => step(page)).toBe("microphone");
    expect(await page.locator(".flow-title").textContent()).toBe("Your microphone");
    await pollTimes(page, 3);
    await expect.poll(async () => (await calls(page, "onboarding_microphone")).length).toBe(4);
    expect(await page.locator(".microphone-message").textContent()).toBe("Listening…");
    await pollTimes(page, 20);
    await expect.poll(() => page.locator(".microphone-message").textContent()).toBe("Input detected. You can continue.");
    const polls = (await calls(page, "onboarding_microphone")).map((call) => call.args.action);
    expect(polls.slice(0, 7)).toEqual(["start", "level", "level", "level", "level", "level", "level"]);
    await saveScreenshot(page, "onboarding-microphone");
    await page.click(".flow-continue");
    // Leaving the step stops the check.
    await expect.poll(async () => (await calls(page, "onboarding_microphone")).at(-1).args.action).toBe("stop");

    // The shortcut: unsaved edits hold Continue and ask before leaving.
    await expect.poll(() => step(page)).toBe("shortcut");
    await page.clock.runFor(4500);
    await page.fill(".shortcut-field", "Ctrl+Alt+D");
    // The editor marks its edits after the paint, on the page clock.
    await page.clock.runFor(100);
    await expect.poll(() => footer(page)).toBe("Save your shortcut to continue");
    expect(await continueEnabled(page)).toBe(false);
    await saveScreenshot(page, "onboarding-shortcut");
    await page.click(".flow-back");
    await page.waitForSelector('[role="alertdialog"]');
    expect(await page.locator("#dialog-detail").textContent()).toBe("Your shortcut has changes that have not been saved.");
    await page.click('[role="alertdialog"] button:has-text("Discard changes")');
    // The input heard before still counts.
    await expect.poll(() => step(page)).toBe("microphone");
    expect(await page.locator(".microphone-message").textContent()).toBe("Input detected. You can continue.");
    await pass(page, "microphone");
    await pass(page, "shortcut");

    await expect.poll(() => step(page)).toBe("dictation");
    expect(await page.locator(".onboarding .help").first().textContent()).toContain("Press the shortcut again to finish.");
    await saveScreenshot(page, "onboarding-dictation");
    await pass(page, "dictation");

    // Models: the recommended profile, its reasons and models, and the size to download.
    await expect.poll(() => step(page)).toBe("models");
    await expect.poll(() => page.locator('[data-role="speech"]').textContent()).toBe("Qwen3-ASR 1.7B Q4");
    expect(await page.locator('[data-profile="balanced"]').getAttribute("aria-checked")).toBe("true");
    expect(await page.locator('[data-profile="balanced"] .marker').textContent()).toBe("Recommended");
    expect(await page.locator(".why h3").textContent()).toBe("Why we recommend Balanced");
    expect(await page.locator('[data-role="notes"]').textContent()).toBe("Qwen3-4B-Instruct-2507");
    expect(await page.locator(".download-size").textContent()).toBe("3.5 GB to download");
    await saveScreenshot(page, "onboarding-models");
    await loaded.context.close();
  });

  it("applies the profile with every unchecked profile row skipped, finishes once and opens Dictation", async () => {
    const answers = firstRunAnswers();
    answers.answers.get_snapshot = { ok: coreSnapshot({ settings: { ...ACCEPTED, setupProfile: null } }) };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", answers, { clock: true });
    const { page } = loaded;
    await page.waitForSelector('.onboarding[data-step="welcome"]');
    await pauseClock(page);
    // While the flow is shown no page opens.
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("navigate-page", "setup"));
    await pass(page, "welcome");
    await pass(page, "terms");
    await pass(page, "permissions");
    await expect.poll(() => step(page)).toBe("microphone");
    await page.click(".mic-confirm");
    expect(await page.locator(".microphone-message").textContent()).toBe("Microphone confirmed. You can continue.");
    await pass(page, "microphone");
    await pass(page, "shortcut");
    await pass(page, "dictation");
    await pass(page, "models");

    await expect.poll(() => step(page)).toBe("downloads");
    await expect.poll(() => page.locator(".download-row").count()).toBe(5);
    expect(await page.locator(".download-row").evaluateAll((rows) => rows.map((row) => row.dataset.row))).toEqual([
      "qwen3-asr-1.7b-q4-metal",
      "murmlet-punct-v2",
      "qwen3-4b-instruct-2507",
      "moonshine-tiny-streaming",
      "ffmpeg",
    ]);
    expect(await page.locator('[data-row="ffmpeg"] .row-state').textContent()).toBe("Installed");
    await saveScreenshot(page, "onboarding-downloads");
    for (const id of ["qwen3-asr-1.7b-q4-metal", "murmlet-punct-v2", "qwen3-4b-instruct-2507"]) {
      await page.uncheck(`[data-row="${id}"] input`);
    }
    await page.clock.runFor(2500);
    expect(await page.locator(".flow-continue").textContent()).toBe("Download and continue");
    await page.click(".flow-continue");

    await expect.poll(() => step(page)).toBe("meetings");
    expect(await calls(page, "get_download_requirements")).toEqual([
      { command: "get_download_requirements", args: { ids: ["moonshine-tiny-streaming"] } },
    ]);
    expect((await calls(page, "confirm_onboarding_profile")).map((call) => call.args)).toEqual([
      { profile: "balanced", skip: ["qwen3-asr-1.7b-q4-metal", "murmlet-punct-v2", "qwen3-4b-instruct-2507"] },
    ]);
    expect((await calls(page, "queue_onboarding_download")).map((call) => call.args)).toEqual([{ id: "moonshine-tiny-streaming" }]);
    await saveScreenshot(page, "onboarding-meetings");
    await pass(page, "meetings");
    await expect.poll(() => step(page)).toBe("where");
    await saveScreenshot(page, "onboarding-where");
    await pass(page, "where");

    // Ready, after one finish_onboarding; going back through "where" finishes nothing again.
    await expect.poll(() => step(page)).toBe("ready");
    expect(await page.locator(".flow-step").textContent()).toBe("Step 11 of 11");
    expect(await page.locator(".flow-progress").getAttribute("aria-valuenow")).toBe("100");
    expect(await page.locator(".readiness").textContent()).toBe("Speech and punctuation are not ready yet.");
    await saveScreenshot(page, "onboarding-ready");
    await page.click(".flow-back");
    await pass(page, "where");
    await expect.poll(() => step(page)).toBe("ready");
    expect(await calls(page, "finish_onboarding")).toHaveLength(1);
    await page.click(".flow-continue");
    await page.waitForSelector('.frame[data-started="true"] .page-area[data-page="dictation"]');
    expect(await page.locator(".page-title").textContent()).toBe("Dictation");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("stays on the downloads step when the licence question is refused", async () => {
    const group = {
      id: "moonshine",
      version: "1",
      title: "Moonshine models",
      summary: "MIT licence.",
      components: [{ name: "Moonshine Tiny Streaming", version: "1" }],
      links: [],
      checkbox: "I accept the Moonshine licence",
    };
    const answers = firstRunAnswers({ get_download_requirements: { ok: [group] } });
    answers.answers.get_snapshot = { ok: coreSnapshot({ settings: { ...ACCEPTED, setupProfile: null } }) };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", answers, { clock: true });
    const { page } = loaded;
    await page.waitForSelector('.onboarding[data-step="welcome"]');
    await pauseClock(page);
    await pass(page, "welcome");
    await pass(page, "terms");
    await pass(page, "permissions");
    await expect.poll(() => step(page)).toBe("microphone");
    await page.click(".mic-confirm");
    for (const id of ["microphone", "shortcut", "dictation", "models"]) await pass(page, id);
    await expect.poll(() => page.locator(".download-row").count()).toBe(5);
    await page.clock.runFor(2500);
    await page.click(".flow-continue");
    await page.waitForSelector(".licence-dialog");
    await saveScreenshot(page, "onboarding-licence");
    await page.click('.licence-dialog button:has-text("Cancel")');
    await expect.poll(() => page.locator(".step-error").count()).toBe(1);
    expect(await step(page)).toBe("downloads");
    expect(await calls(page, "confirm_onboarding_profile")).toEqual([]);
    expect(await calls(page, "queue_onboarding_download")).toEqual([]);
    await loaded.context.close();
  });
});

describe("the models step", () => {
  it("says the model details are unavailable once the library has not answered for ten seconds", async () => {
    const answers = firstRunAnswers({ get_model_library: { ok: library(), delayMs: 3_600_000 } });
    answers.answers.get_snapshot = { ok: coreSnapshot({ settings: { ...ACCEPTED, setupProfile: null } }) };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", answers, { clock: true });
    const { page } = loaded;
    await page.waitForSelector('.onboarding[data-step="welcome"]');
    await pauseClock(page);
    for (const id of ["welcome", "terms", "permissions"]) await pass(page, id);
    await expect.poll(() => step(page)).toBe("microphone");
    await page.click(".mic-confirm");
    for (const id of ["microphone", "shortcut", "dictation"]) await pass(page, id);
    await expect.poll(() => step(page)).toBe("models");
    await expect.poll(() => page.locator('[data-role="speech"]').textContent()).toBe("qwen3-asr-1.7b-q4-metal");
    expect(await page.locator(".download-size").textContent()).toBe("Checking download size…");
    await page.clock.runFor(9900);
    expect(await page.locator(".download-size").textContent()).toBe("Checking download size…");
    await page.clock.runFor(100);
    await expect.poll(() => page.locator(".download-size").textContent()).toBe("Model details unavailable");
    await loaded.context.close();
  });
});

describe("the terms gate", () => {
  const gateAnswers = (settings) => ({
    answers: {
      get_snapshot: { ok: coreSnapshot({ settings }) },
      begin_onboarding: { ok: false },
      get_pending_crash: { ok: null },
      save_settings: { ok: coreSnapshot({ revision: 2, settings: ACCEPTED }) },
    },
  });

  it.each([
    ["never accepted", { termsAcceptedVersion: 0, termsAcceptedAt: null }, "Please review these terms before continuing.", "terms-gate"],
    ["an older acceptance", { termsAcceptedVersion: 1, termsAcceptedAt: " " }, "Please review these updated terms before continuing.", "terms-gate-updated"],
  ])("after %s shows its wording, refuses navigation and saves the agreement", async (_, settings, wording, shot) => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=vocabulary", gateAnswers(settings));
    const { page } = loaded;
    await page.waitForSelector(".terms-gate-card");
    expect(await page.locator(".terms-intro").textContent()).toBe(`${wording} You can close this window and decide later.`);
    expect(await page.locator(".terms-text").textContent()).toMatch(/^This text only holds the place of the maker's Terms of Use/);
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("navigate-page", "setup"));
    expect(await page.locator("nav").count()).toBe(0);
    expect(await page.locator(".agree").isEnabled()).toBe(false);
    await page.check(".terms-box");
    await saveScreenshot(page, shot);
    await page.click(".agree");
    await page.waitForSelector('.frame[data-started="true"] .page-area[data-page="vocabulary"]');
    const [saved] = await calls(page, "save_settings");
    expect(saved.args.settings).toMatchObject({ termsAcceptedVersion: 1, termsAcceptedAt: expect.stringMatching(/Z$/) });
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("keeps the gate with its message when the saved settings still lack the terms, and closes the window", async () => {
    const answers = gateAnswers(FRESH);
    answers.answers.save_settings = { ok: coreSnapshot({ revision: 2, settings: FRESH }) };
    answers.answers.open_legal_link = { ok: null };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", answers);
    const { page } = loaded;
    await page.waitForSelector(".terms-gate-card");
    await page.click('.legal-links a:has-text("Privacy Notice")');
    await page.click('.legal-links a:has-text("Trademark Policy")', { button: "right" });
    await expect.poll(async () => (await calls(page, "open_legal_link")).map((call) => call.args.url)).toEqual([
      "https://maker-website-placeholder.invalid/privacy",
    ]);
    await page.check(".terms-box");
    await page.click(".agree");
    await expect.poll(() => page.locator(".terms-gate-card .step-error").textContent()).toBe(
      "Your agreement could not be saved. Try again.",
    );
    await page.click(".close-gate");
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.windowState.closed)).toBe(true);
    await loaded.context.close();
  });
});

describe("the tour", () => {
  it("opens from About, starts at the current profile and finishes nothing", async () => {
    const answers = firstRunAnswers();
    answers.answers.get_snapshot = { ok: coreSnapshot({ settings: { ...ACCEPTED, setupProfile: "light" } }) };
    answers.answers.begin_onboarding = { ok: false };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=about", answers, { clock: true });
    const { page } = loaded;
    await page.waitForSelector('.frame[data-started="true"] .take-tour');
    await page.click(".take-tour");
    await page.waitForSelector('.onboarding[data-mode="tour"]');
    await pauseClock(page);
    expect(await page.locator(".flow-step").textContent()).toBe("Step 1 of 11 · Tour");
    expect(await page.locator(".flow-kicker").textContent()).toBe("Murmlet tour");
    await pass(page, "welcome");
    await pass(page, "terms");
    await pass(page, "permissions");
    await expect.poll(() => step(page)).toBe("microphone");
    await page.click(".mic-confirm");
    for (const id of ["microphone", "shortcut", "dictation"]) await pass(page, id);
    await expect.poll(() => step(page)).toBe("models");
    expect(await page.locator('[data-profile="light"]').getAttribute("aria-checked")).toBe("true");
    await saveScreenshot(page, "tour-models");
    await pass(page, "models");
    // In the tour nothing starts checked while the profile stays.
    await expect.poll(() => page.locator(".download-row").count()).toBe(5);
    expect(await page.locator(".download-row input:checked").count()).toBe(0);
    for (const id of ["downloads", "meetings", "where"]) await pass(page, id);
    await expect.poll(() => step(page)).toBe("ready");
    expect(await calls(page, "finish_onboarding")).toEqual([]);
    expect(await calls(page, "confirm_onboarding_profile")).toEqual([]);
    await page.click(".flow-continue");
    await page.waitForSelector('.frame[data-started="true"] .page-area[data-page="dictation"]');
    await loaded.context.close();
  });
});
