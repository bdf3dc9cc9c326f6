// The Vocabulary, Shortcuts and Appearance pages in headless Chromium against the real command
// layer: what they save is read back from the data folder's files, and the app-state the core
// sends afterwards.
import { readFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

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

const manual = (id, kind, text) => ({
  id,
  kind,
  text,
  heard: null,
  scope: null,
  sourceIds: [],
  sourceType: "manual",
  enabled: true,
  userPinned: true,
});

// Two learned entries of the person's own, as a previous run left them.
function layLearning(home) {
  const file = {
    schemaVersion: 1,
    entries: [manual("learned-1", "style", "Prefer British spelling"), manual("learned-2", "context", "Murmlet project notes")],
  };
  writeFileSync(join(home, "data", "learning.json"), JSON.stringify(file), { mode: 0o600 });
}

const dataFile = (name) => join(host.home, "data", name);
const readData = (name) => JSON.parse(readFileSync(dataFile(name), "utf8"));

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
  host = await startPageCallHost(layLearning);
  await finishSetup(expect, host);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
});

const open = async (pageId) => {
  const loaded = await openWithHost(browser, server.origin, `/index.html?page=${pageId}`, host);
  await loaded.page.waitForSelector('.frame[data-started="true"] .page-title');
  return loaded;
};

const appStates = (from) => host.received.slice(from).filter((line) => line.event === "app-state").map((line) => line.payload);

describe("Vocabulary against the real command layer", () => {
  it("loads the saved words, saves the edited list into vocabulary.json", async () => {
    const seeded = await host.call("save_vocabulary", {
      entries: [{ id: "8d4b1f0e-2c1a-4c5e-9a47-0e6f7b1c2d3e", heard: "grock", written: "Grok", enabled: true, scope: null }],
    });
    expect(seeded.error).toBeUndefined();
    const loaded = await open("vocabulary");
    const { page } = loaded;
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    expect(await page.locator('.entry[data-heard="grock"] .entry-status').textContent()).toBe(
      "Spelling correction only near model-related words",
    );

    await page.fill(".add-heard", "lama");
    await page.fill(".add-written", "Llama");
    await page.fill(".add-scope", " AI model discussion ");
    expect(await page.evaluate(() => document.querySelector(".save-row .status"))).toBeNull();
    await page.click(".add-entry");
    await page.click('.entry[data-heard="grock"] .entry-summary');
    await page.locator('.entry[data-heard="grock"] .entry-editor input[type="checkbox"]').uncheck();
    expect(await page.locator('.entry[data-heard="grock"] .entry-status').textContent()).toBe("Disabled");
    expect(await page.locator(".save-row .status").textContent()).toBe("You have unsaved word changes.");
    await saveScreenshot(page, "host-vocabulary-edited");
    await page.click(".save-words");
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Vocabulary saved.");
    expect(await page.locator(".save-row .status").count()).toBe(0);

    const file = readData("vocabulary.json");
    expect(file.entries.map(({ heard, written, enabled, scope }) => ({ heard, written, enabled, scope }))).toEqual([
      { heard: "grock", written: "Grok", enabled: false, scope: null },
      { heard: "lama", written: "Llama", enabled: true, scope: "AI model discussion" },
    ]);
    expect(file.entries[1].id).toMatch(/^[0-9a-f-]{36}$/);
    expect((await host.call("get_vocabulary")).ok).toEqual(file.entries);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("saves edited learned entries into learning.json and resets them", async () => {
    const loaded = await open("vocabulary");
    const { page } = loaded;
    await page.waitForSelector('.vocabulary-page[data-loaded="true"]');
    expect(await page.locator(".learning .empty").textContent()).toBe("Local learning has not been loaded.");
    await page.click(".load-learning");
    await page.waitForSelector(".learned-entry");
    expect(await page.locator(".learned-entry .entry-summary").allTextContents()).toEqual([
      "Prefer British spelling",
      "Murmlet project notes",
    ]);

    await page.locator(".learned-entry .entry-summary").first().click();
    await page.locator(".learned-entry .entry-editor input").first().fill("  Prefer Canadian spelling ");
    await page.locator(".learned-entry .entry-editor input").nth(1).fill("   ");
    expect(await page.locator(".learning h2").textContent()).toBe("Learning from your fixes (unsaved changes)");
    await page.locator(".learned-entry .entry-summary").nth(1).click();
    await page.locator('.learned-entry button:has-text("Remove from learning")').click();
    expect(await page.locator("#dialog-title").textContent()).toBe("Delete this learned entry?");
    expect(await page.locator("#dialog-detail").textContent()).toBe(
      "Remove “Murmlet project notes” from local learning? Save learning to apply this deletion. Your saved dictations and manual vocabulary remain.",
    );
    await page.click('[role="alertdialog"] button:has-text("Delete entry")');
    expect(await page.locator(".learned-entry").count()).toBe(1);
    expect(await page.locator(".learning .status").textContent()).toBe("You have unsaved learning changes.");
    await saveScreenshot(page, "host-learning-edited");
    await page.click(".save-learning");
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Local learning saved.");
    expect(await page.locator(".learning .status").textContent()).toBe("Learned entries stay on this device.");
    expect(readData("learning.json").entries).toEqual([{ ...manual("learned-1", "style", "Prefer Canadian spelling") }]);

    await page.click(".learning .more-options summary");
    await page.click(".reset-learning");
    expect(await page.locator("#dialog-title").textContent()).toBe("Reset local learning?");
    await page.click('[role="alertdialog"] button:has-text("Reset learning")');
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Local learning reset.");
    expect(await page.locator(".learning .empty").textContent()).toBe("No learned entries.");
    expect(existsSync(dataFile("learning.json"))).toBe(false);
    expect((await host.call("get_learning")).ok).toEqual([]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("Shortcuts and Appearance against the real command layer", () => {
  it("saves a shortcut into settings.json and follows the app-state that comes after", async () => {
    const loaded = await open("shortcuts");
    const { page } = loaded;
    const before = host.received.length;
    await page.fill(".shortcut-field", "  Ctrl+Alt+D ");
    await page.click(".save-shortcut");
    await expect.poll(() => readData("settings.json").settings.hotkey).toBe("Ctrl+Alt+D");
    await expect.poll(() => appStates(before).some((snapshot) => snapshot.settings.hotkey === "Ctrl+Alt+D")).toBe(true);
    await expect.poll(() => page.locator(".save-shortcut").isDisabled()).toBe(true);
    expect(await page.locator(".shortcut-field").inputValue()).toBe("  Ctrl+Alt+D ");
    await page.fill(".shortcut-field", "Ctrl+Alt+D");
    expect(await page.evaluate(() => document.querySelector(".save-shortcut").disabled)).toBe(true);

    await page.click('input[name="hotkey-mode"][value="hold"]');
    await expect.poll(() => readData("settings.json").settings.hotkeyMode).toBe("hold");
    await saveScreenshot(page, "host-shortcuts-saved");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("saves a theme and paper and print into settings.json", async () => {
    const loaded = await open("appearance");
    const { page } = loaded;
    const before = host.received.length;
    await page.click('[data-theme-choice="slate"]');
    await expect.poll(() => readData("settings.json").settings.theme).toBe("slate");
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("slate");
    expect(appStates(before).some((snapshot) => snapshot.settings.theme === "slate")).toBe(true);
    expect(await page.locator('[data-theme-choice="slate"]').getAttribute("aria-pressed")).toBe("true");
    await page.click(".material");
    await expect.poll(() => readData("settings.json").settings.material).toBe(false);
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.material)).toBe("off");
    await saveScreenshot(page, "host-appearance-slate");
    await page.click('[data-theme-choice="fog"]');
    await expect.poll(() => readData("settings.json").settings.theme).toBe("fog");
    await page.click(".material");
    await expect.poll(() => readData("settings.json").settings.material).toBe(true);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
