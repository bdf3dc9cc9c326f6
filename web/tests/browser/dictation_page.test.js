// The Dictation page in headless Chromium against the tests' fake bridge: for what the core cannot
// be made to do on demand (a sign-in waiting for the browser, a catalog with training models, a
// failing model list) and for the commands the application does not answer yet (count_dictations,
// permission_assistant, permission_reset), with results shaped as the core will send them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { checkSnapshot } from "../../src/checks.js";
import { classify_error } from "../../src/classify_error.js";
import { coreDictation, coreSnapshot } from "../support/snapshots.js";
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

const notice = (page) => page.locator(".notice").textContent();
const dialogButton = (page, label) => page.locator(`[role="alertdialog"] button:has-text("${label}")`);

const ACCEPTED = { componentAcknowledgments: { "openrouter-cloud": "1" } };
const AI_HELP = "Local processing stays on this computer. OpenRouter sends the requested audio or text to your selected model.";
const aiView = (overrides = {}) => ({
  backend: "local",
  model: "",
  speechModel: null,
  quickModels: [],
  connected: true,
  supported: true,
  help: AI_HELP,
  ...overrides,
});
const catalogModel = (id, name, extra = {}) => ({
  id,
  name,
  contextLength: 128000,
  inputModalities: ["text"],
  promptPrice: "0.000001",
  completionPrice: "0.000002",
  description: null,
  reasoningEffort: null,
  supportedParameters: [],
  trainingRequired: false,
  ...extra,
});
const LUNA = catalogModel("openai/gpt-6-luna", "openai/gpt-6-luna");
const TRAINER = catalogModel("opencollab/trainer-7b", "Trainer 7B", { trainingRequired: true });
const HEARING = catalogModel("acoustic/ear-1", "Ear 1", { inputModalities: ["audio"] });

const record = (id, createdAt, extra = {}) =>
  coreDictation({
    id,
    createdAt,
    raw: "please ask grock about the lama release",
    published: "Please ask Grock about the Lama release.",
    ...extra,
  });

function answers(overrides = {}, settings = {}) {
  const snapshot = coreSnapshot({ settings: { ...ACCEPTED, ...settings } });
  return {
    answers: {
      get_snapshot: { ok: snapshot },
      begin_onboarding: { ok: false },
      get_pending_crash: { ok: null },
      get_ai_settings: { ok: aiView() },
      list_ai_catalog: { ok: [LUNA, TRAINER, HEARING] },
      get_model_library: { ok: { hardware: {}, guidance: "", models: [] } },
      onboarding_paste_permission: { ok: null },
      list_dictations: { ok: [] },
      save_settings: { ok: { ...snapshot, revision: 2 } },
      ...overrides,
    },
  };
}

const openPage = async (config, path = "/index.html", options = {}) => {
  const loaded = await openWithFakeBridge(browser, server.origin, path, config, options);
  await loaded.page.waitForSelector('.frame[data-started="true"] .dictation-page');
  return loaded;
};
const openRecent = async (config) => {
  const loaded = await openPage(config);
  await loaded.page.click('.view-switch [data-view="recent"]');
  await loaded.page.waitForSelector(".recent-list li, .recent-empty, .recent-failed");
  return loaded;
};

describe("the proofreading help", () => {
  const long = (ok) => ({ ok, delayMs: 20000 });
  it.each([
    ["the AI settings loading", { get_ai_settings: long(aiView()) }, {}, "ai-loading", "Checking OpenRouter connection…", null],
    ["the AI settings failing", { get_ai_settings: { error: "The keychain is locked." } }, {}, "ai-failed", "Could not check OpenRouter. Try again.", "Try again"],
    ["an unsupported service", { get_ai_settings: { ok: aiView({ supported: false, help: "OpenRouter is unavailable in this build." }) } }, {}, "unsupported", "OpenRouter is unavailable in this build.", null],
    ["no connection", { get_ai_settings: { ok: aiView({ connected: false }) } }, {}, "not-connected", "Connect OpenRouter to proofread dictations.", "Connect OpenRouter"],
    ["the online notice not accepted", {}, { componentAcknowledgments: {} }, "notice", "Review the OpenRouter notice before enabling proofreading.", "Review online notice"],
    ["the models loading", { list_ai_catalog: long([LUNA]) }, {}, "models-loading", "Loading proofreading models…", null],
    ["the models failing", { list_ai_catalog: { error: "OpenRouter returned an invalid model list." } }, {}, "models-failed", "Could not load models. Your saved choice is unchanged.", "Try again"],
    ["the chosen model gone", { list_ai_catalog: { ok: [TRAINER] } }, {}, "missing", "Choose an available proofreading model.", "Choose model"],
    ["a training model", {}, { proofreaderModel: TRAINER.id }, "training", "Review this model's training notice before using it.", "Review model notice"],
    ["a training model allowed", {}, { proofreaderModel: TRAINER.id, proofreaderTrainingModels: [TRAINER.id] }, "ready", "Fix misheard words and small slips. Sends dictation text and vocabulary to OpenRouter.", null],
    ["everything ready", {}, {}, "ready", "Fix misheard words and small slips. Sends dictation text and vocabulary to OpenRouter.", null],
  ])("with %s", async (_, overrides, settings, state, text, button) => {
    const loaded = await openPage(answers(overrides, settings));
    const { page } = loaded;
    await expect.poll(() => page.locator(".proofreading").getAttribute("data-help")).toBe(state);
    expect(await page.locator(".proofreading-help").textContent()).toBe(text);
    expect(await page.locator(".proofreading-action").count()).toBe(button ? 1 : 0);
    if (button) expect(await page.locator(".proofreading-action").textContent()).toBe(button);
    // A failed background read says so in its place, not in the frame's banner.
    expect(await page.locator(".banner-error").count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("waits for the browser during a sign-in, which Cancel ends without an error", async () => {
    const loaded = await openPage(
      answers({
        get_ai_settings: { ok: aiView({ connected: false }) },
        connect_openrouter: { error: "OpenRouter sign-in was interrupted.", delayMs: 10000 },
        cancel_ai_connect: { ok: null },
      }),
      "/index.html",
      { clock: true },
    );
    const { page } = loaded;
    await page.waitForSelector('.proofreading[data-help="not-connected"]');
    // The page's clock stands still from here on: the sign-in ends only when the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await page.click(".proofreading-action");
    await page.waitForSelector('.proofreading[data-help="signing-in"]');
    expect(await page.locator(".proofreading-help").textContent()).toBe("Finish connecting in your browser.");
    await saveScreenshot(page, "dictation-proofreading-signing-in");
    await page.click('.proofreading-action:has-text("Cancel")');
    await expect.poll(async () => (await calls(page, "cancel_ai_connect")).length).toBe(1);
    expect(await page.locator(".proofreading").getAttribute("data-help")).toBe("signing-in");
    await page.clock.runFor(10000);
    await page.waitForSelector('.proofreading[data-help="not-connected"]');
    expect(await page.locator(".banner-error").count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("accepts the online notice into componentAcknowledgments", async () => {
    const loaded = await openPage(answers({}, { componentAcknowledgments: { other: "2" } }));
    const { page } = loaded;
    await page.waitForSelector('.proofreading[data-help="notice"]');
    await page.click(".proofreading-action");
    expect(await page.locator("#dialog-title").textContent()).toBe("Use online proofreading?");
    expect(await page.locator("#dialog-detail").textContent()).toBe(AI_HELP);
    await dialogButton(page, "Accept online notice").click();
    await expect.poll(async () => (await calls(page, "save_settings")).length).toBe(1);
    const [save] = await calls(page, "save_settings");
    expect(save.args.settings.componentAcknowledgments).toEqual({ other: "2", "openrouter-cloud": "1" });
    expect(save.args.settings.proofreader).toBe(false);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("proofreading choices", () => {
  it("asks once before turning proofreading on with a training model; declining saves nothing", async () => {
    const loaded = await openPage(answers({}, { proofreaderModel: TRAINER.id }));
    const { page } = loaded;
    await page.waitForSelector('.proofreading[data-help="training"]');
    await page.click(".proofreader");
    expect(await page.locator("#dialog-title").textContent()).toBe("Allow this model to train on your text?");
    expect(await page.locator("#dialog-detail").textContent()).toBe(
      "Trainer 7B (opencollab/trainer-7b) may let its provider use your dictation text and vocabulary to train models. Accepting allows data collection for this exact model when proofreading. Your OpenRouter account privacy settings still apply.",
    );
    await saveScreenshot(page, "dictation-training-consent");
    await dialogButton(page, "Cancel").click();
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    expect(await calls(page, "save_settings")).toEqual([]);
    expect(await page.locator(".proofreader").isChecked()).toBe(false);

    await page.click(".proofreader");
    await dialogButton(page, "Allow for this model").click();
    await expect.poll(async () => (await calls(page, "save_settings")).length).toBe(1);
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    const [save] = await calls(page, "save_settings");
    expect(save.args.settings).toMatchObject({ proofreader: true, proofreaderModel: TRAINER.id, proofreaderTrainingModels: [TRAINER.id] });
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("turns proofreading off by saving proofreader false only", async () => {
    const loaded = await openPage(answers({}, { proofreader: true, proofreaderModel: TRAINER.id }));
    const { page } = loaded;
    await page.waitForSelector('.proofreading[data-help="training"]');
    await page.click(".proofreader");
    await expect.poll(async () => (await calls(page, "save_settings")).length).toBe(1);
    const [save] = await calls(page, "save_settings");
    const before = checkSnapshot(coreSnapshot({ settings: { ...ACCEPTED, proofreader: true, proofreaderModel: TRAINER.id } })).settings;
    expect(save.args.settings).toEqual({ ...before, proofreader: false });
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("searches the text models 25 at a time and marks training, default and selected models", async () => {
    const many = Array.from({ length: 58 }, (_, index) =>
      catalogModel(`vendor${index % 3}/model-${String(index).padStart(2, "0")}`, `Model ${String(index).padStart(2, "0")}`, {
        trainingRequired: index === 4,
      }),
    );
    const loaded = await openPage(answers({ list_ai_catalog: { ok: [LUNA, ...many, HEARING] } }));
    const { page } = loaded;
    await page.waitForSelector(".model-results");
    const rows = page.locator(".model-results li");
    expect(await rows.count()).toBe(25);
    expect(await page.locator(".show-more").textContent()).toBe("Show more (34)");
    const luna = page.locator('.model-results li[data-model="openai/gpt-6-luna"]');
    expect(await luna.locator(".model-name").textContent()).toBe("GPT-6 Luna");
    expect(await luna.locator(".marker").textContent()).toBe("Default");
    expect(await luna.locator("button").textContent()).toBe("Selected");
    expect(await page.locator(".chosen-model strong").textContent()).toBe("GPT-6 Luna");
    expect(await page.locator('.model-results li[data-model="vendor1/model-04"] .training-mark').textContent()).toBe(
      "Provider may train on your text",
    );
    await page.click(".show-more");
    expect(await rows.count()).toBe(50);
    expect(await page.locator(".show-more").textContent()).toBe("Show more (9)");
    await page.click(".show-more");
    expect(await rows.count()).toBe(59);
    expect(await page.locator(".show-more").count()).toBe(0);
    expect(await page.locator('.model-results li[data-model="acoustic/ear-1"]').count()).toBe(0);
    await saveScreenshot(page, "dictation-model-search");

    // A new search starts again at the first 25.
    await page.fill(".model-query", "vendor2");
    expect(await rows.count()).toBe(19);
    expect(await page.locator(".show-more").count()).toBe(0);
    await page.fill(".model-query", "Ear");
    expect(await page.locator(".model-search .empty").textContent()).toBe("No text model matches. Try another name.");

    await page.fill(".model-query", "model 07");
    await page.click('.model-results li[data-model="vendor1/model-07"] button');
    await expect.poll(async () => (await calls(page, "save_settings")).length).toBe(1);
    const [save] = await calls(page, "save_settings");
    expect(save.args.settings.proofreaderModel).toBe("vendor1/model-07");
    expect(save.args.settings.proofreaderTrainingModels).toEqual([]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the preferences", () => {
  it("shows the heading, the modes with the selected example and the screen captured", async () => {
    const loaded = await openPage(answers({}, { hotkey: "Ctrl+Alt+D", hotkeyMode: "hold", cleanupMode: "format" }));
    const { page } = loaded;
    expect(await page.locator(".shortcut-line").textContent()).toBe("Hold Ctrl + Alt + D to dictate; release to finish.");
    expect(await page.locator(".shortcut-heading .help").textContent()).toBe("You can also record from the screen tab or tray menu.");
    expect(await page.locator('.cleanup-modes [aria-checked="true"]').getAttribute("data-mode")).toBe("format");
    expect(await page.locator(".example-text").textContent()).toBe("Um please keep teh backup. I need it tomorrow. Send it to me.");
    // Written form applies to Clean only.
    expect(await page.locator(".written-form").isDisabled()).toBe(true);
    await page.waitForSelector('.proofreading[data-help="ready"]');
    await saveScreenshot(page, "dictation-preferences");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("opens the Models page at the notes role when Shape by type lacks a text model, and at each role of the models in use", async () => {
    const loaded = await openPage(answers());
    const { page } = loaded;
    expect(await page.locator(".shape-block").textContent()).toBe("Choose a ready local text model for Cleanup or Notes. Choose text model");
    expect(await page.locator(".smart-layout").isDisabled()).toBe(true);
    await page.click('.shape-block button:has-text("Choose text model")');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("setup-notes");
    expect(await page.locator(".page-title").textContent()).toBe("Models");
    await page.click('[data-page="dictation"]');
    await page.waitForSelector(".models-in-use");
    await page.click('.models-in-use li[data-role="cleanup"] button');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("setup-cleanup");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("asks the Accessibility assistant and shows what it answers, and the refusal of a reset classified", async () => {
    const status = {
      kind: "accessibility",
      required: true,
      granted: false,
      assistantOpen: true,
      title: "Allow Accessibility",
      body: "Switch Murmlet on.",
      staleHint: "",
      canReset: true,
      draggable: true,
    };
    const refusal = "Command permission_reset not found";
    const loaded = await openPage(
      answers({
        onboarding_paste_permission: { ok: "Automatic paste needs Accessibility access. Until then, text is copied; press Ctrl+V to paste." },
        permission_assistant: { ok: status },
      }),
    );
    const { page } = loaded;
    await page.waitForSelector(".accessibility-row .status");
    expect(await page.locator(".accessibility-row .status").textContent()).toBe(
      "Needed to paste on this computer. Until then, press Ctrl+V to paste.",
    );
    await page.click(".grant-accessibility");
    await page.waitForSelector(".reset-accessibility");
    const [asked] = await calls(page, "permission_assistant");
    expect(asked.args).toEqual({ kind: "accessibility", action: "open" });
    expect(await page.locator(".accessibility-row .help").first().textContent()).toContain("In the desktop's settings, switch Murmlet on.");
    await page.click(".reset-accessibility");
    await page.waitForSelector(".banner-error");
    expect(await page.locator(".banner-error h2").textContent()).toBe(classify_error(refusal).title);
    expect(await page.locator(".banner-error pre").textContent()).toBe(refusal);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("recent dictations", () => {
  it("deleting all with an empty history only shows the notice", async () => {
    const loaded = await openRecent(answers({ count_dictations: { ok: 0 } }));
    const { page } = loaded;
    expect(await page.locator(".recent-empty").textContent()).toBe("Your completed dictations will appear here.");
    await page.click(".delete-all");
    await expect.poll(() => notice(page)).toBe("There are no saved dictations to delete.");
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    expect(await calls(page, "delete_all_dictations")).toEqual([]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("counts before deleting all, then applies the snapshot; the refused count is shown classified", async () => {
    const emptied = coreSnapshot({ revision: 5, settings: ACCEPTED });
    const loaded = await openRecent(
      answers({
        list_dictations: { ok: [record("r1", "2026-03-01T10:00:00Z"), record("r2", "2026-03-01T11:00:00Z")] },
        count_dictations: [{ ok: 2 }, { error: "Command count_dictations not found" }],
        delete_all_dictations: { ok: { deletedCount: 2, snapshot: emptied } },
      }),
    );
    const { page } = loaded;
    await saveScreenshot(page, "dictation-recent");
    await page.click(".delete-all");
    expect(await page.locator("#dialog-title").textContent()).toBe("Delete all 2 dictations?");
    expect(await page.locator("#dialog-detail").textContent()).toBe(
      "This removes all 2 saved dictations (original and finished text) from Murmlet. Saved vocabulary and meetings are kept.",
    );
    await dialogButton(page, "Delete all").click();
    await expect.poll(() => notice(page)).toBe("2 dictations deleted.");
    expect(await page.locator(".recent-list li").count()).toBe(0);
    expect((await calls(page, "delete_all_dictations"))[0].args).toEqual({ confirmed: true });
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.snapshot.revision)).toBe(5);

    await page.click(".delete-all");
    await page.waitForSelector(".banner-error");
    expect(await page.locator(".banner-error h2").textContent()).toBe(classify_error("Command count_dictations not found").title);
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("says what a saved correction learned", async () => {
    const saved = record("r1", "2026-03-01T10:00:00Z", { published: "Please ask Grok about the Lama release.", publicationStage: "edited" });
    const loaded = await openRecent(
      answers({
        list_dictations: { ok: [record("r1", "2026-03-01T10:00:00Z")] },
        save_dictation_correction: [{ ok: { record: saved, learnedCount: 2 } }, { ok: { record: saved, learnedCount: 0 } }],
      }),
    );
    const { page } = loaded;
    await page.click('.recent-row:has-text("Grock")');
    await page.click(".fix-mistake");
    expect(await page.locator(".correction-text").inputValue()).toBe("Please ask Grock about the Lama release.");
    expect(await page.locator(".correction-text").getAttribute("maxlength")).toBe("2000");
    expect(await page.locator(".correction-scope").getAttribute("maxlength")).toBe("250");
    await page.fill(".correction-text", "  Please ask Grok about the Lama release.  ");
    await page.fill(".correction-scope", " Spring launch ");
    await saveScreenshot(page, "dictation-record-editing");
    await page.click(".save-correction");
    await expect.poll(() => notice(page)).toBe("Saved correction. 2 learned entries will be reused for matching words.");
    const [first] = await calls(page, "save_dictation_correction");
    expect(first.args).toEqual({ id: "r1", text: "Please ask Grok about the Lama release.", scope: "Spring launch" });
    expect(await page.locator(".record-text").textContent()).toBe("Please ask Grok about the Lama release.");
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(false);

    await page.click(".fix-mistake");
    await page.fill(".correction-text", "Please ask Grok about the Llama release.");
    await page.click(".save-correction");
    await expect.poll(() => notice(page)).toBe("Saved correction to this dictation. Nothing was added to learning.");
    expect((await calls(page, "save_dictation_correction"))[1].args.scope).toBeNull();
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("compares the text before AI changes first, and copies each version with its notice", async () => {
    const proofread = record("r1", "2026-03-01T10:00:00Z", {
      preModelText: "Please ask Grock about the Lama release",
      publicationStage: "proofread",
      cleanupStatus: "rules;proofreader_model=openai/gpt-6-luna;proofreader_outcome=accepted;proofreader_reason=ok",
    });
    const loaded = await openRecent(
      answers({ list_dictations: { ok: [proofread] }, copy_history: { ok: null }, copy_history_pre_model: { ok: null } }),
    );
    const { page } = loaded;
    await page.click(".recent-row");
    await page.click(".compare");
    expect(await page.locator(".record-versions .version h3").allTextContents()).toEqual(["Before AI changes", "Proofread", "As recognized"]);
    await page.locator('.version[data-version="pre-model"] button').click();
    await expect.poll(() => notice(page)).toBe("Text before AI changes copied.");
    expect((await calls(page, "copy_history_pre_model"))[0].args).toEqual({ id: "r1" });
    await page.locator('.version[data-version="raw"] button').click();
    await expect.poll(() => notice(page)).toBe("Original text copied.");
    await page.click(".copy-record");
    await expect.poll(() => notice(page)).toBe("Finished text copied.");
    expect((await calls(page, "copy_history")).map((call) => call.args)).toEqual([
      { id: "r1", original: true },
      { id: "r1", original: false },
    ]);
    await page.click(".more-options summary");
    await page.click(".details-open");
    expect(await page.locator(".detail-row dt").allTextContents()).toEqual([
      "Recognition", "Finished text", "Proofreading model", "Proofreading outcome",
    ]);
    expect(await page.locator(".detail-row dd").allTextContents()).toEqual(["Complete", "Proofread", "openai/gpt-6-luna", "Proofread"]);
    await saveScreenshot(page, "dictation-record");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("asks before leaving a record with an edited text, in the record and between the views", async () => {
    const loaded = await openRecent(answers({ list_dictations: { ok: [record("r1", "2026-03-01T10:00:00Z")] } }));
    const { page } = loaded;
    await page.click(".recent-row");
    await page.click(".fix-mistake");
    await page.fill(".correction-text", "Please ask Grok.");
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(true);

    await page.click(".back");
    expect(await page.locator("#dialog-title").textContent()).toBe("Leave these changes?");
    expect(await page.locator("#dialog-detail").textContent()).toBe("This dictation has changes that have not been saved.");
    await dialogButton(page, "Cancel").click();
    expect(await page.locator(".correction-text").inputValue()).toBe("Please ask Grok.");

    await page.click('.view-switch [data-view="preferences"]');
    expect(await page.locator("#dialog-detail").textContent()).toBe("This dictation has changes that have not been saved.");
    await dialogButton(page, "Cancel").click();
    expect(await page.locator(".dictation-page").getAttribute("data-view")).toBe("recent");

    // The frame asks its own question before another page.
    await page.click('[data-page="meetings"]');
    expect(await page.locator("#dialog-detail").textContent()).toBe("This page has changes that have not been saved.");
    await dialogButton(page, "Cancel").click();

    await page.click(".back");
    await dialogButton(page, "Discard changes").click();
    await page.waitForSelector(".recent-list");
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(false);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("adds a word only when the heard phrase is in the recognized text", async () => {
    const loaded = await openRecent(
      answers({ list_dictations: { ok: [record("r1", "2026-03-01T10:00:00Z")] }, learn_correction: { ok: [] } }),
    );
    const { page } = loaded;
    await page.click(".recent-row");
    await page.click(".more-options summary");
    await page.click(".add-word-open");
    const add = page.locator(".add-word-save");
    await page.fill(".word-heard", "Grok");
    await page.fill(".word-written", "Grok");
    expect(await add.isDisabled()).toBe(true);
    expect(await page.locator(".add-word .field-error").textContent()).toBe("Use a phrase that appears in the As recognized version.");
    await page.fill(".word-heard", " GROCK ");
    expect(await add.isDisabled()).toBe(false);
    expect(await page.locator(".add-word .field-error").count()).toBe(0);
    await add.click();
    await expect.poll(() => notice(page)).toBe("Correction added to your vocabulary.");
    expect((await calls(page, "learn_correction"))[0].args).toEqual({ id: "r1", heard: "GROCK", written: "Grok" });
    expect(await page.locator(".word-heard").inputValue()).toBe("");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("shows the account-training notice with the privacy link", async () => {
    const blocked = record("r1", "2026-03-01T10:00:00Z", { guardReason: "proofreader:account_training_blocked" });
    const loaded = await openRecent(answers({ list_dictations: { ok: [blocked] }, open_openrouter_privacy: { ok: null } }));
    const { page } = loaded;
    await page.click(".recent-row");
    expect(await page.locator(".account-training").textContent()).toBe(
      "Your OpenRouter account blocks this training model. Earlier text was kept. Open account privacy settings",
    );
    await page.click('.account-training button:has-text("Open account privacy settings")');
    await expect.poll(async () => (await calls(page, "open_openrouter_privacy")).length).toBe(1);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("reloads when the history changes and keeps the open record while it is listed", async () => {
    const first = record("r1", "2026-03-01T10:00:00Z");
    const second = record("r2", "2026-03-01T11:00:00Z", { published: "A newer one." });
    const loaded = await openRecent(
      answers({ list_dictations: [{ ok: [first] }, { ok: [second, first] }, { ok: [second] }] }),
    );
    const { page } = loaded;
    await page.click(".recent-row");
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("dictation-history-changed", null));
    await expect.poll(async () => (await calls(page, "list_dictations")).length).toBe(2);
    expect(await page.locator(".record").getAttribute("data-record")).toBe("r1");
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("dictation-history-changed", null));
    await expect.poll(async () => (await calls(page, "list_dictations")).length).toBe(3);
    await page.waitForSelector(".recent-list");
    expect(await page.locator(".recent-row .recent-text").allTextContents()).toEqual(["A newer one."]);
    expect((await calls(page, "list_dictations"))[0].args).toEqual({ limit: 100 });
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the current result", () => {
  const microphone = { id: "mic-1", name: "Desk microphone", isDefault: true };
  const parakeet = { id: "parakeet", name: "Parakeet", kind: "asr", ready: true, description: "", sizeBytes: 1 };
  const equipped = (overrides = {}) =>
    coreSnapshot({ devices: [microphone], models: [parakeet], ...overrides, settings: { ...ACCEPTED, ...overrides.settings } });

  it("opens Recent for the microphone test the Microphone page sent here, with the result's versions", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=microphone",
      answers({
        get_snapshot: { ok: equipped() },
        test_microphone: { ok: equipped({ revision: 2, state: "loading", sessionId: 5 }) },
        copy_smart_original: { ok: null },
        copy_text: { ok: null },
      }),
    );
    const { page } = loaded;
    await page.waitForSelector('.frame[data-started="true"] .microphone-page');
    await page.click(".dictation-button");
    await expect.poll(async () => (await calls(page, "test_microphone")).length).toBe(1);
    const result = equipped({
      revision: 3,
      resultSessionId: 5,
      recognitionCompleteness: "complete",
      originalText: "testing one two",
      preModelText: "Testing one two",
      outputText: "Testing, one, two.",
      publicationStage: "proofread",
    });
    await page.evaluate((payload) => window.__FAKE_BRIDGE__.emit("app-state", payload), result);
    await page.click(".review-test");
    await page.waitForSelector('.dictation-page[data-view="recent"]');
    await expect.poll(async () => (await calls(page, "list_dictations")).length).toBe(1);
    expect(await page.locator(".result-line").allTextContents()).toEqual(["Test result. Review the text from your microphone test."]);

    await page.click(".review-result");
    expect(await page.locator(".review-result").textContent()).toBe("Close review");
    expect(await page.locator(".result-versions .version h3").allTextContents()).toEqual(["As recognized", "Proofread", "Before AI changes"]);
    await page.locator('.result-versions [data-version="pre-model"] button').click();
    await expect.poll(() => notice(page)).toBe("Text before changes copied.");
    expect((await calls(page, "copy_smart_original"))[0].args).toEqual({ resultSessionId: 5 });
    await page.locator('.result-versions [data-version="original"] button').click();
    await expect.poll(() => notice(page)).toBe("Original text copied.");
    expect((await calls(page, "copy_text"))[0].args).toEqual({ original: true, resultSessionId: 5 });
    await saveScreenshot(page, "dictation-current-result");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
