// The screen tab in headless Chromium against the real command layer, loaded as the overlay
// window's page: what the core answers to the tab's own commands is what the tab shows.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { classify_error } from "../../src/classify_error.js";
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

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

// Every page call the host served, in order, with the window it came from.
let served;

beforeEach(async () => {
  host = await startPageCallHost();
  served = [];
  const call = host.call;
  host.call = (command, args, window) => {
    served.push({ command, args, window });
    return call(command, args, window);
  };
});

afterEach(async () => {
  await host?.stop();
});

const OVERLAY = "/index.html?view=overlay&presentation=menubar";
const coreSnapshot = async () => (await host.call("get_snapshot", {}, "overlay")).ok;
const sent = (command) => served.filter((entry) => entry.command === command && entry.window === "overlay");

async function openOverlay() {
  // The overlay window is made by the first request to show the tab, as the application's own
  // start does.
  expect(await host.call("set_screen_tab", { visible: true, expanded: true }, "main")).toMatchObject({ ok: { tabVisible: true } });
  const loaded = await openWithHost(browser, server.origin, OVERLAY, host, "overlay");
  await loaded.page.waitForSelector('.screen-tab[data-shown="true"]');
  return loaded;
}

describe("the screen tab on the real command layer", () => {
  it("hides and comes back through set_screen_tab, showing what the core answers", async () => {
    await finishSetup(expect, host);
    const loaded = await openOverlay();
    const { page } = loaded;
    expect(await page.title()).toBe("Recording · Murmlet");
    await page.click(".tab-hide");
    await expect.poll(async () => (await coreSnapshot()).tabVisible).toBe(false);
    await page.waitForSelector(".keep-visible");
    await page.click(".keep-visible");
    await expect.poll(async () => (await coreSnapshot()).tabVisible).toBe(true);
    await page.waitForSelector('.screen-tab[data-shown="true"] .tab-record');
    await saveScreenshot(page, "view-overlay-host");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("applies screen_tab_record's answer: before a profile is chosen the core refuses the start, shown as Finish setup", async () => {
    expect(await host.open("dictation")).toMatchObject({ ok: null });
    const { ok: snapshot } = await host.call("get_snapshot");
    const terms = { termsAcceptedVersion: 1, termsAcceptedAt: "2026-12-17T10:00:00Z" };
    expect(await host.call("save_settings", { settings: { ...snapshot.settings, ...terms } })).toMatchObject({ ok: { revision: expect.any(Number) } });
    const loaded = await openOverlay();
    const { page } = loaded;
    // No profile yet: nothing to check on this machine, so the button offers the start.
    await expect.poll(() => page.locator(".tab-record").isDisabled()).toBe(false);
    await page.click(".tab-record");
    await expect.poll(() => sent("screen_tab_record").length).toBe(1);
    // A failure the view met while it loaded (such as the sound server's absence) may already show
    // in the row; the start's refusal replaces it.
    await page.waitForSelector('.tab-error[data-family="setup-incomplete"]');
    expect(await page.locator(".tab-error strong").textContent()).toBe("Finish setup");
    expect(await page.locator(".tab-error button").textContent()).toBe("Open Models");
    await saveScreenshot(page, "view-overlay-host-setup");
    await loaded.context.close();
  });

  it("copies nothing before a dictation, opens the app on Dictation, and shows the refused meeting start classified", async () => {
    await finishSetup(expect, host);
    const loaded = await openOverlay();
    const { page } = loaded;
    const snapshot = await coreSnapshot();
    expect(snapshot.canCopyLast).toBe(false);
    expect(await page.locator(".tab-copy-last").isDisabled()).toBe(true);
    await page.click(".tab-open");
    await expect.poll(() => sent("show_page").map((entry) => entry.args)).toEqual([{ page: "dictation" }]);
    // A refused show_page would be the tab's own error; what shows is the snapshot's message line
    // (here the host has no sound server), until it clears.
    const families = () => page.locator(".tab-error").evaluateAll((rows) => rows.map((row) => row.dataset.family));
    expect(await families()).toEqual(snapshot.error ? [classify_error(snapshot.error).family] : []);
    await page.click(".tab-meeting");
    await expect.poll(() => page.locator(".tab-error strong").textContent()).toBe("The desktop app could not complete this action");
    expect(await page.locator(".tab-error").getAttribute("data-family")).toBe("desktop");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
