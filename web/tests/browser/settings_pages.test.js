// The Microphone, Shortcuts, Vocabulary and Appearance pages in headless Chromium against the tests'
// fake bridge: key recording, the review of suggestions, the dictation button and the level meter
// across snapshots, refusals, and a screenshot of each page in both themes with paper on and off.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { classify_error } from "../../src/classify_error.js";
import { easeLevel, FALL_MS, RISE_MS } from "../../src/level.js";
import { coreSnapshot } from "../support/snapshots.js";
import {
  expectCleanLoad,
  fakeBridgeAnswers as answered,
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

const db = (value) => 10 ** (value / 20);
const microphone = { id: "mic-1", name: "Desk microphone", isDefault: true };
const parakeet = { id: "parakeet", name: "Parakeet", kind: "asr", ready: true, description: "", sizeBytes: 1 };
const equipped = (overrides = {}) => coreSnapshot({ devices: [microphone], models: [parakeet], ...overrides });
const localAi = { backend: "local", model: "", speechModel: "", quickModels: [], connected: false, supported: true, help: "" };
const savedWords = [
  { id: "v1", heard: "grock", written: "Grok", enabled: true, scope: null },
  { id: "v2", heard: "lama", written: "Llama", enabled: true, scope: "AI model discussion" },
];

const answers = (snapshot = equipped(), extra = {}) => ({
  answers: {
    get_snapshot: { ok: snapshot },
    begin_onboarding: { ok: false },
    get_pending_crash: { ok: null },
    get_vocabulary: { ok: savedWords },
    get_ai_settings: { ok: localAi },
    ...extra,
  },
});

const started = (page) => page.waitForSelector('.frame[data-started="true"] .page-title');
// How many answers to `command` the fake bridge has handed back to the page.
const emit = (page, snapshot) => page.evaluate((payload) => window.__FAKE_BRIDGE__.emit("app-state", payload), snapshot);

describe("Shortcuts", () => {
  it("keeps waiting while Shift is held, then records Shift+D; Escape cancels", async () => {
    const saved = equipped({ revision: 2, settings: { hotkey: "Shift+D" } });
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=shortcuts", answers(equipped(), { save_settings: { ok: saved } }));
    const { page } = loaded;
    await started(page);
    const field = page.locator(".shortcut-field");
    const save = page.locator(".save-shortcut");
    expect(await field.inputValue()).toBe("Alt+Space");
    expect(await save.isDisabled()).toBe(true);

    await page.click(".record-keys");
    expect(await page.locator(".record-keys").textContent()).toBe("Press keys…");
    expect(await page.locator(".shortcuts-page .help").first().textContent()).toBe("Press the combination you want. Escape cancels.");
    await page.keyboard.down("Shift");
    await page.keyboard.down("Shift");
    expect(await page.locator(".record-keys").textContent()).toBe("Press keys…");
    expect(await field.inputValue()).toBe("Alt+Space");
    await page.keyboard.down("D");
    await page.keyboard.up("D");
    await page.keyboard.up("Shift");
    expect(await field.inputValue()).toBe("Shift+D");
    expect(await page.locator(".record-keys").textContent()).toBe("Record keys");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(true);
    await saveScreenshot(page, "shortcuts-recorded");

    // Escape ends recording and leaves the text as it was, and no dictation is cancelled.
    await page.click(".record-keys");
    expect(await page.locator(".record-keys").textContent()).toBe("Press keys…");
    await page.keyboard.press("Escape");
    expect(await page.locator(".record-keys").textContent()).toBe("Record keys");
    expect(await field.inputValue()).toBe("Shift+D");

    await save.click();
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(false);
    const [call] = await calls(page, "save_settings");
    expect(call.args.settings.hotkey).toBe("Shift+D");
    expect(await save.isDisabled()).toBe(true);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("says when global shortcuts are unavailable", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=shortcuts",
      answers(equipped({ capabilities: { globalShortcut: false }, settings: { hotkeyMode: "hold" } })),
    );
    const { page } = loaded;
    await started(page);
    expect(await page.locator(".unavailable").textContent()).toBe(
      "Global shortcuts are unavailable in this environment. Use the dictation button.",
    );
    expect(await page.locator(".shortcuts-page").textContent()).toContain("Speak while holding the keys. Release to finish.");
    expect(await page.locator(".shortcuts-page").textContent()).toContain("Keep Murmlet available from the system tray.");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("Vocabulary suggestions", () => {
  it("does not offer a suggestion whose heard phrase is saved, and adds the others unsaved", async () => {
    const suggestions = [
      { heard: "Grock", written: "Grok", reason: "Supported model spelling found in a matching context." },
      { heard: "moonshien", written: "Moonshine", reason: "Supported model spelling found in a matching context." },
    ];
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=vocabulary",
      answers(equipped(), { suggest_vocabulary: { ok: suggestions } }),
    );
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    await page.click(".review-dictations");
    await page.waitForSelector(".suggestion");
    expect(await page.locator(".suggestion").evaluateAll((items) => items.map((item) => item.dataset.heard))).toEqual(["moonshien"]);
    expect(await page.locator(".review-message").textContent()).toBe("Add corrections you want to keep, then choose Save words.");
    await saveScreenshot(page, "vocabulary-suggestions");
    await page.click('.suggestion button:has-text("Add")');
    expect(await page.locator(".suggestion button").textContent()).toBe("Added");
    expect(await page.locator(".review-message").textContent()).toBe("Added to unsaved vocabulary. Choose Save words to apply it.");
    expect(await page.locator('.entry[data-heard="moonshien"] .entry-status').textContent()).toBe(
      "Spelling correction only near model-related words",
    );
    expect(await page.locator(".save-row .status").textContent()).toBe("You have unsaved word changes.");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(true);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("cancels a running review when the page is left, and the late answer is dropped", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=vocabulary",
      answers(equipped(), {
        suggest_vocabulary: { ok: [{ heard: "nemotorn", written: "Nemotron", reason: "" }], delayMs: 1500 },
        cancel_vocabulary_suggestions: { ok: null },
      }),
    );
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    await page.click(".review-dictations");
    expect(await page.locator(".suggestions h2").textContent()).toBe("Suggestions from recent dictations (reviewing…)");
    expect(await page.locator(".review-dictations").textContent()).toBe("Reviewing…");
    await page.click('[data-page="appearance"]');
    await expect.poll(() => page.locator(".page-title").textContent()).toBe("Appearance");
    await expect.poll(async () => (await calls(page, "cancel_vocabulary_suggestions")).length).toBe(1);
    // The late answer has reached the page that was left.
    await expect.poll(() => answered(page, "suggest_vocabulary")).toBe(1);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("Cancel stops the review and only its successor's answer counts", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=vocabulary",
      answers(equipped(), {
        suggest_vocabulary: [
          { ok: [{ heard: "nemotorn", written: "Nemotron", reason: "first" }], delayMs: 1200 },
          { ok: [{ heard: "api", written: "API", reason: "second" }] },
        ],
        cancel_vocabulary_suggestions: { ok: null },
      }),
    );
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    await page.click(".review-dictations");
    await page.click(".cancel-review");
    await expect.poll(() => page.locator(".review-message").textContent()).toBe("Review canceled.");
    await page.click(".review-dictations");
    await page.waitForSelector('.suggestion[data-heard="api"]');
    // The cancelled review's late answer has come back too, and showed nothing.
    await expect.poll(() => answered(page, "suggest_vocabulary")).toBe(2);
    expect(await page.locator(".suggestion").evaluateAll((items) => items.map((item) => item.dataset.heard))).toEqual(["api"]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it.each([
    [{ ...localAi, backend: "openrouter", model: "openai/gpt-6-luna", connected: false }, "Choose an available AI in Models to review dictations.", null],
    [
      { ...localAi, backend: "openrouter", model: "openai/gpt-6-luna", connected: true },
      null,
      "Review sends recent dictation text to OpenRouter using openai/gpt-6-luna. ",
    ],
  ])("review availability follows the AI settings %#", async (ai, help, warning) => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=vocabulary",
      answers(equipped(), { get_ai_settings: { ok: ai } }),
    );
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    await expect.poll(() => page.locator(".suggestions").textContent()).not.toContain("Reading AI settings…");
    if (help) expect(await page.locator(".suggestions .help").textContent()).toBe(help);
    expect(await page.locator(".review-dictations").count()).toBe(help ? 0 : 1);
    if (warning) expect(await page.locator(".suggestions .warning").textContent()).toBe(warning);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("Vocabulary edits", () => {
  it("refuses a save with two equal heard phrases and sends nothing", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=vocabulary", answers());
    const { page } = loaded;
    await started(page);
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    // The add form refuses a heard phrase already in the list; the editor does not.
    await page.fill(".add-heard", "GROCK");
    await page.fill(".add-written", "Grok");
    await page.click(".add-entry");
    expect(await page.locator(".add-word .field-error").textContent()).toBe(
      "This heard phrase is already in your vocabulary. Edit its existing entry.",
    );
    await page.fill(".add-heard", "");
    await page.fill(".add-written", "");
    await page.click('.entry[data-heard="lama"] .entry-summary');
    await page.locator('.entry[data-heard="lama"] .entry-editor input').first().fill("Grock");
    await page.click(".save-words");
    await expect.poll(() => page.locator(".banner-error pre").textContent()).toBe(
      "Use each heard phrase only once so its correction is unambiguous.",
    );
    expect(await calls(page, "save_vocabulary")).toEqual([]);
    await page.fill(".vocabulary-search", "zzz");
    expect(await page.locator(".entries-empty").textContent()).toBe("No entries match “zzz”.");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("offers Try again after a failed load", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=vocabulary",
      answers(equipped(), { get_vocabulary: [{ error: "The vocabulary file is damaged." }, { ok: [] }] }),
    );
    const { page } = loaded;
    await started(page);
    await page.waitForSelector(".load-failed");
    expect(await page.locator(".load-failed p").textContent()).toBe("Vocabulary could not be loaded.");
    await page.click('.load-failed button:has-text("Try again")');
    await expect.poll(() => page.locator(".entries-empty").textContent()).toBe(
      "No words saved. Choose Add a word to save a correction.",
    );
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the dictation button", () => {
  it("follows the snapshots and runs the microphone test", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=microphone",
      answers(equipped({ settings: { hotkey: "Ctrl+Space" } }), {
        test_microphone: { ok: equipped({ revision: 2, state: "loading", sessionId: 5, settings: { hotkey: "Ctrl+Space" } }) },
        cancel_dictation: { ok: equipped({ revision: 9 }) },
      }),
    );
    const { page } = loaded;
    await started(page);
    const button = page.locator(".dictation-button");
    const cancel = page.locator(".cancel-dictation");
    expect(await button.textContent()).toBe("Test with a dictation");
    expect(await button.isDisabled()).toBe(false);
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Finish dictation");
    expect(await calls(page, "test_microphone")).toHaveLength(1);
    expect(await cancel.textContent()).toBe("Cancel dictationCtrl+Space · Esc");
    expect(await page.locator(".meter-status").textContent()).toBe("Recording · loading model");
    await saveScreenshot(page, "microphone-testing");

    const steps = [
      [{ revision: 3, state: "listening", sessionId: 5 }, "Finish dictation", false, true],
      [{ revision: 4, state: "finishing", sessionId: 5 }, "Finishing…", true, true],
      [{ revision: 5, state: "cleaning", sessionId: 5 }, "Stop cleanup", false, false],
      [{ revision: 6, state: "idle", resultSessionId: 5 }, "Test with a dictation", false, false],
      [{ revision: 7, state: "idle", meetingRecording: true }, "Test with a dictation", true, false],
      [{ revision: 8, state: "idle", devices: [] }, "Test with a dictation", true, false],
    ];
    for (const [overrides, label, disabled, cancelShown] of steps) {
      await emit(page, equipped({ settings: { hotkey: "Ctrl+Space" }, ...overrides }));
      await expect.poll(() => button.textContent()).toBe(label);
      expect(await button.isDisabled()).toBe(disabled);
      expect(await cancel.count()).toBe(cancelShown ? 1 : 0);
      if (overrides.resultSessionId) expect(await page.locator(".review-test").textContent()).toBe("Review test result");
    }
    // Cancel while listening.
    await emit(page, equipped({ revision: 8, state: "listening", sessionId: 6 }));
    await cancel.click();
    await expect.poll(async () => (await calls(page, "cancel_dictation")).length).toBe(1);
    await expect.poll(() => button.textContent()).toBe("Test with a dictation");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("keeps a stored 7 seconds among the stop-after-silence options", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=microphone",
      answers(equipped({ settings: { autoStopSeconds: 7 } })),
    );
    const { page } = loaded;
    await started(page);
    await page.click(".more-options summary");
    expect(await page.locator(".auto-stop option").allTextContents()).toEqual([
      "Only when I finish",
      "3 seconds",
      "5 seconds",
      "7 seconds",
      "10 seconds",
      "20 seconds",
    ]);
    expect(await page.locator(".auto-stop").inputValue()).toBe("7");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the level meter", () => {
  const shown = (page) => page.locator(".level-meter").getAttribute("data-level").then(Number);
  const litCount = (page) => page.locator(".segment.lit").count();

  it("eases towards each level snapshot on the page clock", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=microphone",
      answers(equipped({ state: "listening", sessionId: 1 })),
      { clock: true },
    );
    const { page } = loaded;
    await started(page);
    // Far enough ahead that the page clock has not passed it on a busy machine.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    expect(await page.locator(".meter-value").textContent()).toBe("Silence");
    expect(await page.locator(".segment").count()).toBe(28);
    expect(await page.locator(".segment.high").count()).toBe(4);

    // Rising to full scale: after one rise time constant the meter has covered about 63%, give or
    // take a frame of the clock.
    await emit(page, equipped({ revision: 2, state: "listening", sessionId: 1, audioLevel: db(-12) }));
    await page.clock.runFor(RISE_MS);
    const rising = await shown(page);
    expect(rising).toBeGreaterThan(easeLevel(0, 1, RISE_MS - 20));
    expect(rising).toBeLessThan(easeLevel(0, 1, RISE_MS + 20));
    expect(await page.locator(".meter-value").textContent()).toBe("-12 dBFS");
    await page.clock.runFor(1000);
    expect(await shown(page)).toBeGreaterThan(0.999);
    expect(await litCount(page)).toBe(28);
    await saveScreenshot(page, "microphone-level-full");

    // Falling is slower: one fall time constant leaves about 37%, then it snaps to empty.
    await emit(page, equipped({ revision: 3, state: "listening", sessionId: 1, audioLevel: 0 }));
    await page.clock.runFor(FALL_MS);
    const falling = await shown(page);
    expect(falling).toBeGreaterThan(easeLevel(1, 0, FALL_MS + 20));
    expect(falling).toBeLessThan(easeLevel(1, 0, FALL_MS - 20));
    await page.clock.runFor(2000);
    expect(await shown(page)).toBe(0);
    expect(await litCount(page)).toBe(0);

    await emit(page, equipped({ revision: 4, state: "listening", sessionId: 1, audioLevel: db(-70) }));
    await expect.poll(() => page.locator(".meter-value").textContent()).toBe("Below -60 dBFS");
    await emit(page, equipped({ revision: 5, state: "idle", audioLevel: db(-30) }));
    await expect.poll(() => page.locator(".meter-value").textContent()).toBe("Audio input inactive");
    expect(await page.locator(".meter-status").textContent()).toBe("Microphone inactive");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("jumps under reduced motion", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=microphone",
      answers(equipped({ state: "listening", sessionId: 1 })),
      { clock: true },
    );
    const { page } = loaded;
    await page.emulateMedia({ reducedMotion: "reduce" });
    await started(page);
    // Far enough ahead that the page clock has not passed it on a busy machine.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await emit(page, equipped({ revision: 2, state: "listening", sessionId: 1, audioLevel: db(-36) }));
    await page.clock.runFor(1);
    expect(await shown(page)).toBeCloseTo(0.5, 3);
    expect(await litCount(page)).toBe(14);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("Appearance", () => {
  it("shows a refused set_screen_tab as the classified banner and stays usable", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=appearance",
      answers(equipped(), { save_settings: { ok: equipped({ revision: 2, settings: { material: false } }) } }),
    );
    const { page } = loaded;
    await started(page);
    expect(await page.locator(".tab-visibility").textContent()).toBe("Hide panel");
    await page.click(".tab-visibility");
    await page.waitForSelector(".banner-error");
    const refusal = "Command set_screen_tab not found";
    expect(await page.locator(".banner-error pre").textContent()).toBe(refusal);
    expect(await page.locator(".banner-error h2").textContent()).toBe(classify_error(refusal).title);
    expect(await page.locator(".banner-error").getAttribute("data-family")).toBe(classify_error(refusal).family);
    const [call] = await calls(page, "set_screen_tab");
    expect(call.args).toEqual({ visible: false, expanded: false, pinned: true });
    await saveScreenshot(page, "appearance-refused-tab");
    expect(await page.locator(".tab-visibility").isDisabled()).toBe(false);
    await page.click(".material");
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.material)).toBe("off");
    expect(await page.locator(".banner-error").count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("screenshots", () => {
  const looks = [
    ["fog", true],
    ["fog", false],
    ["slate", true],
    ["slate", false],
  ];
  it.each(["microphone", "shortcuts", "vocabulary", "appearance"])("of %s in both themes, paper on and off", async (id) => {
    for (const [theme, material] of looks) {
      const loaded = await openWithFakeBridge(
        browser,
        server.origin,
        `/index.html?page=${id}`,
        answers(equipped({ settings: { theme, material }, state: id === "microphone" ? "listening" : "idle", audioLevel: db(-20) })),
        { viewport: { width: 1100, height: 900 } },
      );
      const { page } = loaded;
      await started(page);
      if (id === "vocabulary") await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
      expect(await page.evaluate(() => ({ ...document.documentElement.dataset }))).toEqual({
        theme,
        material: material ? "on" : "off",
      });
      await page.waitForTimeout(300);
      await saveScreenshot(page, `${id}-${theme}-paper-${material ? "on" : "off"}`);
      await expectCleanLoad(expect, loaded);
      await loaded.context.close();
    }
  });
});
