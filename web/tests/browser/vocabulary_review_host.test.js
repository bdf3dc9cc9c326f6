// The Vocabulary page's review of recent dictations in headless Chromium against the real command
// layer: suggest_vocabulary asks the fake OpenRouter, the page shows what the core confirmed, and
// an added suggestion reaches vocabulary.json once the words are saved.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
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

// What the model proposes: grock beside "model" and the casing of api are confirmed by the rules;
// "ask" -> "Ask" is not a word of the dictation's own case, and 4o has a digit.
const MODEL_ANSWER = JSON.stringify([
  { heard: "grock", written: "Grok", reason: "model name" },
  ["api", "API", "acronym"],
  ["Ask", "ASK", "shout"],
  ["gpt4o", "GPT4o", "digits"],
]);

const ROUTES = {
  "GET /api/v1/models": {
    data: [{ id: "vendor/review", name: "Review", context_length: 8192, architecture: { input_modalities: ["text"], output_modalities: ["text"] } }],
  },
  "POST /api/v1/chat/completions": {
    choices: [{ finish_reason: "stop", message: { role: "assistant", content: MODEL_ANSWER } }],
  },
};

function lay(home) {
  const folder = join(home, "data", "dictations");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const record = coreDictation({
    id: "rec-review",
    raw: "please ask the grock model about the api",
    published: "Please ask the grock model about the API.",
  });
  writeFileSync(join(folder, `${record.id}.json`), JSON.stringify(record, null, 2), { mode: 0o600 });
}

const readData = (name) => JSON.parse(readFileSync(join(host.home, "data", name), "utf8"));

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
  host = await startPageCallHost(lay, { openrouterKey: true, openrouterRoutes: ROUTES });
  await finishSetup(expect, host);
  const saved = await host.call("save_ai_settings", { settings: { backend: "openrouter", model: "vendor/review" } });
  expect(saved.error).toBeUndefined();
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
});

describe("reviewing recent dictations against the real command layer", () => {
  it("shows the confirmed suggestions and adds one to the saved vocabulary", async () => {
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=vocabulary", host);
    const { page } = loaded;
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    await page.click(".review-dictations");
    await page.waitForSelector(".suggestion-list .suggestion");

    const shown = await page.$$eval(".suggestion-list .suggestion", (items) =>
      items.map((item) => ({
        heard: item.querySelector(".heard").textContent,
        written: item.querySelector(".written").textContent,
        reason: item.querySelector(".reason").textContent,
      })),
    );
    expect(shown).toEqual([
      { heard: "grock", written: "Grok", reason: "Supported model spelling found in a matching context." },
      { heard: "api", written: "API", reason: "Casing for a word in recent dictations." },
    ]);
    expect(await page.locator(".review-message").textContent()).toBe("Add corrections you want to keep, then choose Save words.");
    await saveScreenshot(page, "host-vocabulary-suggestions");

    await page.click('.suggestion[data-heard="grock"] button');
    expect(await page.locator('.suggestion[data-heard="grock"] button').textContent()).toBe("Added");
    await page.click(".save-words");
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Vocabulary saved.");

    const entries = readData("vocabulary.json").entries.map(({ heard, written, enabled }) => ({ heard, written, enabled }));
    expect(entries).toEqual([{ heard: "grock", written: "Grok", enabled: true }]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
