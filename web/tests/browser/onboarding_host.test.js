// The first run and the terms gate in headless Chromium against the real command layer: what they
// save is read back from settings.json of the host's data folder.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, afterAll, describe, expect, it } from "vitest";

import { expectCleanLoad, launchChromium, openWithHost, saveScreenshot, startAssetServer, startPageCallHost } from "./harness.js";

let server;
let browser;
let host;

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
});

afterEach(async () => {
  await host?.stop();
  host = null;
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const savedSettings = () => JSON.parse(readFileSync(join(host.home, "data", "settings.json"), "utf8")).settings;
const step = (page) => page.locator(".onboarding").getAttribute("data-step");
// The dwell times run on the real clock here: Continue is awaited, never slept for.
const continueWhenReady = async (page) => {
  await page.waitForSelector(".flow-continue:enabled", { timeout: 60000 });
  await page.click(".flow-continue");
};

// An accepted time as the flow writes it: ISO 8601 in UTC, within the test's run.
function expectAcceptedNow(settings, since) {
  expect(settings.termsAcceptedVersion).toBe(1);
  expect(settings.termsAcceptedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  expect(Date.parse(settings.termsAcceptedAt)).toBeGreaterThanOrEqual(since - 1000);
  expect(Date.parse(settings.termsAcceptedAt)).toBeLessThanOrEqual(Date.now() + 1000);
}

describe("the first run against the real command layer", () => {
  it("opens on a fresh data folder, refuses navigation and saves the agreement of its terms step", async () => {
    host = await startPageCallHost();
    const since = Date.now();
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=vocabulary", host);
    const { page } = loaded;
    await page.waitForSelector('.onboarding[data-step="welcome"][data-mode="first-run"]');
    expect(await page.locator("nav").count()).toBe(0);
    expect(await host.call("show_page", { page: "setup" })).toMatchObject({ ok: null });
    await continueWhenReady(page);

    await expect.poll(() => step(page)).toBe("terms");
    await page.check(".terms-box");
    await page.click(".flow-continue");
    await expect.poll(() => step(page)).toBe("permissions");
    expectAcceptedNow(savedSettings(), since);
    // The flow stays in place of the pages after the terms, and the page asked for never opened.
    expect(await page.locator("nav").count()).toBe(0);
    await saveScreenshot(page, "host-onboarding-permissions");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the terms gate against the real command layer", () => {
  it.each([
    ["never accepted", 0, "Please review these terms before continuing."],
    ["accepted without a time", 1, "Please review these updated terms before continuing."],
  ])("after terms %s, saves the agreement into settings.json and opens the page", async (_, version, wording) => {
    host = await startPageCallHost();
    // A person past the first run whose terms are not in force.
    expect(await host.open("dictation")).toMatchObject({ ok: null });
    const { ok: snapshot } = await host.call("get_snapshot");
    const accepted = { ...snapshot.settings, termsAcceptedVersion: 1, termsAcceptedAt: "2026-12-17T10:00:00Z", setupProfile: "balanced" };
    expect((await host.call("save_settings", { settings: accepted })).error).toBeUndefined();
    expect(await host.call("complete_setup")).toMatchObject({ ok: null });
    const withdrawn = { ...accepted, termsAcceptedVersion: version, termsAcceptedAt: version === 0 ? null : "" };
    expect((await host.call("save_settings", { settings: withdrawn })).error).toBeUndefined();

    const since = Date.now();
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=shortcuts", host);
    const { page } = loaded;
    await page.waitForSelector(".terms-gate-card");
    expect(await page.locator(".terms-intro").textContent()).toBe(`${wording} You can close this window and decide later.`);
    expect(await page.locator(".agree").isEnabled()).toBe(false);
    await page.check(".terms-box");
    await page.click(".agree");
    await page.waitForSelector('.frame[data-started="true"] .page-area[data-page="shortcuts"]');
    expectAcceptedNow(savedSettings(), since);
    expect(savedSettings().setupProfile).toBe("balanced");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the whole first run against the real command layer", () => {
  // Moves past the step shown: lets its dwell run out on the page clock, then presses Continue.
  async function pass(page, id) {
    await expect.poll(() => step(page)).toBe(id);
    await page.clock.runFor(4500);
    await page.waitForSelector(".flow-continue:enabled", { timeout: 60000 });
    await page.click(".flow-continue");
  }

  it("begins on a fresh folder, finishes once at its end, and the next start opens Dictation", async () => {
    host = await startPageCallHost();
    const loaded = await openWithHost(browser, server.origin, "/index.html", host, "main", { clock: true });
    const { page } = loaded;
    await page.waitForSelector('.onboarding[data-step="welcome"][data-mode="first-run"]');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await pass(page, "welcome");
    await expect.poll(() => step(page)).toBe("terms");
    await page.check(".terms-box");
    await page.click(".flow-continue");
    await pass(page, "permissions");
    // No sound server runs beside this host: the check cannot hear, so the person confirms.
    await expect.poll(() => step(page)).toBe("microphone");
    await page.click(".mic-confirm");
    for (const id of ["microphone", "shortcut", "dictation", "models"]) await pass(page, id);

    // Nothing is downloaded: every row that would download is unchecked.
    await expect.poll(() => step(page)).toBe("downloads");
    await expect.poll(() => page.locator(".download-row").count()).toBeGreaterThan(0);
    // The rows follow the library, the hardware profile and the AI settings that the models step
    // asked for: on a busy machine an answer can still be on its way and add a row while the boxes
    // are unchecked. Once every call is answered the rows stay as they are.
    await expect.poll(() => loaded.hostCallsInFlight(), { timeout: 60000 }).toBe(0);
    for (const box of await page.locator(".download-row input").all()) await box.uncheck();
    await page.clock.runFor(2500);
    await page.click(".flow-continue");
    await pass(page, "meetings");
    await pass(page, "where");
    await expect.poll(() => step(page)).toBe("ready");
    await saveScreenshot(page, "host-onboarding-ready");
    expect(savedSettings()).toMatchObject({ termsAcceptedVersion: 1, setupProfile: "balanced" });
    expect(JSON.parse(readFileSync(join(host.home, "data", "setup-seen.json"), "utf8"))).toMatchObject({ seen: true });
    expect((await host.call("begin_onboarding")).ok).toBe(false);
    await page.click(".flow-continue");
    await page.waitForSelector('.frame[data-started="true"] .page-area[data-page="dictation"]');
    await loaded.context.close();

    // The next start: no flow, no gate, the Dictation page.
    const again = await openWithHost(browser, server.origin, "/index.html", host);
    await again.page.waitForSelector('.frame[data-started="true"] .page-area[data-page="dictation"]');
    expect(await again.page.locator(".onboarding, .terms-gate-card").count()).toBe(0);
    await expectCleanLoad(expect, again);
    await again.context.close();
  });
});
