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

async function startHost(fixtures) {
  host = await startPageCallHost(undefined, fixtures);
  served = [];
  const call = host.call;
  host.call = (command, args, window) => {
    served.push({ command, args, window });
    return call(command, args, window);
  };
}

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
  beforeEach(() => startHost());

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

  it("copies nothing before a dictation, opens the app on Dictation, and takes a start cancelled at the reminder as no failure", async () => {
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
    await expect.poll(families).toEqual(snapshot.error ? [classify_error(snapshot.error).family] : []);
    // This host answers no native dialog, so the core's recording reminder ends unanswered: a start
    // cancelled at the reminder, which the tab takes as no failure; only the message line stays.
    await page.click(".tab-meeting");
    await expect.poll(() => sent("screen_tab_meeting").length).toBe(1);
    await expect.poll(() => loaded.hostCallsInFlight()).toBe(0);
    expect(await families()).toEqual(snapshot.error ? [classify_error(snapshot.error).family] : []);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

// Dictations that the core's publisher saved, published and delivered, and the clipboard of a
// real X server that the tab's copy commands write to.
describe("the screen tab's copy commands on the real command layer", () => {
  beforeEach(() => startHost({ clipboard: true }));

  const clipboard = async () => (await host.readClipboard()).ok;

  // Ends a dictation through the host and waits until the core has delivered it: the copy
  // commands refuse while the delivery still holds the clipboard.
  async function dictate(texts) {
    expect(await host.dictate(texts)).toMatchObject({ ok: expect.any(Number) });
    await expect
      .poll(async () => {
        const snapshot = await coreSnapshot();
        return snapshot.canCopyLast && snapshot.state === "idle" && snapshot.sessionId == null && snapshot.outputText;
      }, { timeout: 60000, message: "the delivery of the dictation to end" })
      .toBe(texts.published);
    // Saved in the history as a recorded dictation is, newest first.
    const { ok: saved } = await host.call("list_dictations", { limit: 1 });
    expect(saved).toMatchObject([{ raw: texts.raw, published: texts.published, preModelText: texts.preModelText ?? null }]);
    return coreSnapshot();
  }

  it("copies the last dictation and, after a model changed it, the text before AI changes", async () => {
    await finishSetup(expect, host);
    const loaded = await openOverlay();
    const { page } = loaded;
    expect(await page.locator(".tab-copy-last").isDisabled()).toBe(true);

    const cleaned = {
      raw: "so um the budget review moved to thursday",
      preModelText: "So the budget review moved to Thursday.",
      published: "The budget review moved to Thursday.",
      publicationStage: "smart_cleanup",
    };
    const snapshot = await dictate(cleaned);
    // The delivery itself put the finished text there; another program takes the clipboard since.
    expect(await clipboard()).toBe(cleaned.published);
    expect(await host.writeClipboard("something else")).toMatchObject({ ok: null });
    expect(await clipboard()).toBe("something else");

    await expect.poll(() => page.locator(".tab-copy-last").isDisabled()).toBe(false);
    await page.click(".tab-copy-last");
    await expect.poll(() => page.locator(".tab-status").textContent()).toBe("Last dictation copied.");
    expect(sent("copy_last_dictation")).toHaveLength(1);
    expect(await clipboard()).toBe(cleaned.published);

    const original = page.locator(".tab-copy-original");
    expect(await original.textContent()).toBe("AI changes");
    await original.click();
    await expect.poll(() => page.locator(".tab-status").textContent()).toBe("Text before AI changes copied.");
    expect(sent("copy_smart_original").map((entry) => entry.args)).toEqual([{ resultSessionId: snapshot.resultSessionId }]);
    expect(await clipboard()).toBe(cleaned.preModelText);
    expect(await original.textContent()).toBe("Copied");
    await saveScreenshot(page, "view-overlay-host-copied");

    // A newer dictation that no model changed: the button goes, and Copy last copies the new text.
    const plain = { raw: "see you there", published: "See you there.", publicationStage: "rules" };
    await dictate(plain);
    await expect.poll(() => original.count()).toBe(0);
    await page.click(".tab-copy-last");
    await expect.poll(() => clipboard()).toBe(plain.published);
    await expect.poll(() => sent("copy_last_dictation").length).toBe(2);
    // No copy was refused: an error row shows only the snapshot's own message line (this host
    // has no sound server), as the tab shows it until it clears.
    const { error } = await coreSnapshot();
    const families = () => page.locator(".tab-error").evaluateAll((rows) => rows.map((row) => row.dataset.family));
    await expect.poll(families).toEqual(error ? [classify_error(error).family] : []);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
