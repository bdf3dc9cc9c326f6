// The Dictation page in headless Chromium against the real command layer: saved dictations laid
// into the host's data folder, a stored OpenRouter connection and the fake OpenRouter's model list.
// What the page saves is read back from the data folder's files.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { coreDictation } from "../support/snapshots.js";
import {
  expectCleanLoad,
  finishSetup,
  launchChromium,
  openWithHost,
  saveScreenshot,
  startAssetServer,
  startPageCallHost,
} from "./harness.js";

let server;
let browser;
let host;

const dictation = (id, createdAt, raw, published, extra = {}) => coreDictation({ id, createdAt, raw, published, ...extra });

// rec-a and rec-b share their time; rec-c is older than both once its offset is read.
const DICTATIONS = [
  dictation("rec-b", "2026-03-02T09:00:00Z", "send the notes to lena", "Send the notes to Lena."),
  dictation("rec-a", "2026-03-02T09:00:00Z", "we should ask lama about it", "We should ask Lama about it."),
  dictation("rec-c", "2026-03-02T10:30:00+02:00", "call me later", "Call me later."),
  dictation("rec-d", "2026-03-03T08:00:00Z", "please ask grock about the release", "Please ask grock about the release.", {
    preModelText: "Please ask grock about the release",
    publicationStage: "proofread",
    cleanupStatus: "rules;proofreader_model=openai/gpt-6-luna;proofreader_outcome=accepted;proofreader_reason=ok",
  }),
];

// OpenRouter's model list as the fake serves it: 30 text models, one of them offered by a provider
// that trains on prompts, and a speech model.
function openRouterModels() {
  const entry = (id, name, input = ["text"], extra = {}) => ({
    id,
    name,
    context_length: 131072,
    architecture: { input_modalities: input, output_modalities: ["text"] },
    pricing: { prompt: "0.000001", completion: "0.000002" },
    ...extra,
  });
  const data = Array.from({ length: 28 }, (_, index) => entry(`studio${index % 2}/writer-${index + 10}`, `Writer ${index + 10}`));
  data.push(entry("openai/gpt-6-luna", "OpenAI: GPT-6 Luna"));
  data.push(entry("opencollab/trainer-7b", "Trainer 7B", ["text"], { data_policy: { training: true } }));
  data.push(entry("acoustic/ear-1", "Ear 1", ["audio"]));
  return { data };
}

function lay(home) {
  const folder = join(home, "data", "dictations");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const record of DICTATIONS) {
    writeFileSync(join(folder, `${record.id}.json`), JSON.stringify(record, null, 2), { mode: 0o600 });
  }
}

const dataFile = (...parts) => join(host.home, "data", ...parts);
const readData = (...parts) => JSON.parse(readFileSync(dataFile(...parts), "utf8"));
const notice = (page) => page.locator(".notice").textContent();

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
  host = await startPageCallHost(lay, { openrouterKey: true, openrouterRoutes: { "GET /api/v1/models": openRouterModels() } });
  await finishSetup(expect, host, { learnFromCorrections: true });
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
});

const open = async () => {
  const loaded = await openWithHost(browser, server.origin, "/index.html", host);
  await loaded.page.waitForSelector('.frame[data-started="true"] .dictation-page');
  return loaded;
};
const openRecent = async () => {
  const loaded = await open();
  await loaded.page.click('.view-switch [data-view="recent"]');
  await loaded.page.waitForSelector(".recent-list li");
  return loaded;
};
const rowIds = (page) => page.locator(".recent-list li").evaluateAll((items) => items.map((item) => item.dataset.record));

describe("recent dictations from the data folder", () => {
  it("lists them newest first, equal times by id", async () => {
    // The core breaks the tie the other way; the page orders by id.
    expect((await host.call("list_dictations", { limit: 100 })).ok.map((record) => record.id)).toEqual(["rec-d", "rec-b", "rec-a", "rec-c"]);
    const loaded = await openRecent();
    const { page } = loaded;
    expect(await rowIds(page)).toEqual(["rec-d", "rec-a", "rec-b", "rec-c"]);
    expect(await page.locator(".recent-list li").first().locator(".marker").textContent()).toBe("Latest");
    expect(await page.locator(".recent-header .status").textContent()).toBe("Newest first · Last 100 dictations");
    await saveScreenshot(page, "host-dictation-recent");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("saves a correction into the record and learning, and adds a word to the vocabulary", async () => {
    const loaded = await openRecent();
    const { page } = loaded;
    await page.click('.recent-list li[data-record="rec-d"] .recent-row');
    await page.click(".fix-mistake");
    await page.fill(".correction-text", "Please ask Grok about the release.");
    await page.fill(".correction-scope", "Spring launch");
    await page.click(".save-correction");
    await expect.poll(() => notice(page)).toBe("Saved correction. 1 learned entry will be reused for matching words.");
    const corrected = readData("dictations", "rec-d.json");
    expect(corrected).toMatchObject({ id: "rec-d", published: "Please ask Grok about the release.", publicationStage: "edited" });
    expect(readData("learning.json").entries).toEqual([
      expect.objectContaining({ heard: "grock", text: "Grok", scope: "Spring launch", sourceIds: ["rec-d"] }),
    ]);
    // The history event reloads the list, and the open record stays.
    await expect.poll(() => page.locator(".record-text").textContent()).toBe("Please ask Grok about the release.");
    expect(await page.locator(".record").getAttribute("data-record")).toBe("rec-d");

    await page.click(".back");
    await page.click('.recent-list li[data-record="rec-a"] .recent-row');
    await page.click(".more-options summary");
    await page.click(".add-word-open");
    await page.fill(".word-heard", "LAMA");
    await page.fill(".word-written", "Llama");
    await page.click(".add-word-save");
    await expect.poll(() => notice(page)).toBe("Correction added to your vocabulary.");
    expect(readData("vocabulary.json").entries.map(({ heard, written, enabled }) => ({ heard, written, enabled }))).toEqual([
      { heard: "LAMA", written: "Llama", enabled: true },
    ]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("deletes a dictation after naming the learning it supports", async () => {
    const loaded = await openRecent();
    const { page } = loaded;
    await page.click('.recent-list li[data-record="rec-d"] .recent-row');
    await page.click(".more-options summary");
    await page.click(".delete-record");
    expect(await page.locator("#dialog-title").textContent()).toBe("Delete this dictation?");
    expect(await page.locator("#dialog-detail").textContent()).toBe(
      "This removes the saved original and finished text from Murmlet. Derived learning (1 entry, projects or topics: Spring launch) loses this source and entries without other support are removed.",
    );
    await saveScreenshot(page, "host-dictation-delete");
    await page.click('[role="alertdialog"] button:has-text("Delete")');
    await expect.poll(() => notice(page)).toBe("Dictation deleted.");
    expect(existsSync(dataFile("dictations", "rec-d.json"))).toBe(false);
    expect(await rowIds(page)).toEqual(["rec-a", "rec-b", "rec-c"]);
    expect((await host.call("get_learning")).ok).toEqual([]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("proofreading over the fake OpenRouter", () => {
  it("accepts the online notice, searches the catalog and allows a training model", async () => {
    const loaded = await open();
    const { page } = loaded;
    await page.waitForSelector('.proofreading[data-help="notice"]');
    await page.click(".proofreading-action");
    expect(await page.locator("#dialog-title").textContent()).toBe("Use online proofreading?");
    await page.click('[role="alertdialog"] button:has-text("Accept online notice")');
    await expect.poll(() => readData("settings.json").settings.componentAcknowledgments).toEqual({ "openrouter-cloud": "1" });
    await page.waitForSelector('.proofreading[data-help="ready"]');
    expect(await page.locator(".chosen-model strong").textContent()).toBe("OpenAI: GPT-6 Luna");

    // The catalog's 30 text models, sorted by name; the speech model is left out.
    expect(await page.locator(".model-results li").count()).toBe(25);
    expect(await page.locator(".show-more").textContent()).toBe("Show more (5)");
    await page.fill(".model-query", "ear");
    expect(await page.locator(".model-search .empty").textContent()).toBe("No text model matches. Try another name.");
    await page.fill(".model-query", "opencollab");
    const trainer = page.locator('.model-results li[data-model="opencollab/trainer-7b"]');
    expect(await trainer.locator(".training-mark").textContent()).toBe("Provider may train on your text");
    await trainer.locator("button").click();
    expect(await page.locator("#dialog-title").textContent()).toBe("Allow this model to train on your text?");
    await page.click('[role="alertdialog"] button:has-text("Allow for this model")');
    await expect.poll(() => readData("settings.json").settings.proofreaderModel).toBe("opencollab/trainer-7b");
    expect(readData("settings.json").settings.proofreaderTrainingModels).toEqual(["opencollab/trainer-7b"]);
    expect(readData("settings.json").settings.proofreader).toBe(false);
    await expect.poll(() => page.locator(".proofreading-model .help").textContent()).toBe(
      "Training allowed for this model only. Account privacy settings still apply.",
    );
    await saveScreenshot(page, "host-dictation-proofreading");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
