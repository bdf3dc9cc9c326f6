// The frame in headless Chromium against the real command layer: the page's calls go through the
// shell's injected bridge script to page_call_host, which answers them with this build's
// application.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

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

// The host, with every page call it answers named in `seen` as well.
const watched = (seen) => ({
  ...host,
  call: (name, args, window) => {
    seen.push(name);
    return host.call(name, args, window);
  },
});

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
  host = await startPageCallHost();
  await finishSetup(expect, host);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
});

describe("against the real command layer", () => {
  it("starts: the snapshot, onboarding and the pending crash, then the page", async () => {
    const before = host.received.length;
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=shortcuts", host);
    const { page } = loaded;
    await page.waitForSelector('.frame[data-started="true"] .page-title');
    expect(await page.locator(".page-title").textContent()).toBe("Shortcuts");
    expect(await page.locator(".title-status").textContent()).toBe("Idle");
    const answered = host.received.slice(before).filter((line) => "id" in line);
    expect(answered.every((line) => !("error" in line))).toBe(true);
    await saveScreenshot(page, "host-shortcuts");

    // app-state follows a change made elsewhere (here: through the host, as the tray would).
    const { ok: snapshot } = await host.call("get_snapshot");
    expect((await host.call("save_settings", { settings: { ...snapshot.settings, theme: "slate" } })).error).toBeUndefined();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("slate");
    await saveScreenshot(page, "host-shortcuts-slate");

    // The shell refuses a command it does not know; the banner's classes name it.
    const refusal = await page.evaluate(() => window.__MURMLET__.invoke("no_such_command").catch((error) => error));
    expect(refusal).toBe("Command no_such_command not found");
    expect(classify_error(refusal).family).toBe("desktop");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("opens Dictation, whose proofreading reads the real AI settings: local and not connected", async () => {
    const seen = [];
    const loaded = await openWithHost(browser, server.origin, "/index.html", watched(seen));
    const { page } = loaded;
    await page.waitForSelector('.proofreading[data-help="not-connected"]');
    expect(await page.locator(".proofreading-help").textContent()).toBe("Connect OpenRouter to proofread dictations.");
    expect(await page.locator(".proofreading-action").textContent()).toBe("Connect OpenRouter");
    expect((await host.call("get_ai_settings")).ok).toMatchObject({ backend: "local", connected: false, supported: true });
    expect(seen).toContain("get_ai_settings");
    expect(seen).not.toContain("list_ai_catalog");
    expect(await page.locator('.models-in-use li[data-role="notes"] .model-line').textContent()).toMatch(/^Notes · /);
    // No call of the page failed: a banner can only be the message line of the application state
    // (this host has no sound server to list microphones from).
    const { ok: now } = await host.call("get_snapshot");
    await expect.poll(() => page.locator(".banner-error pre").allTextContents()).toEqual(now.error ? [now.error] : []);
    await saveScreenshot(page, "host-dictation-preferences");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("answers the Models page's media support install with this system's refusal", async () => {
    const seen = [];
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=setup", watched(seen));
    const { page } = loaded;
    await page.waitForSelector('.frame[data-started="true"] .page-title');
    expect(await page.locator(".page-title").textContent()).toBe("Models");
    // This build has no media package for the platform: the refusal comes before any licence
    // gate or download, through the same door the page's button uses.
    const answer = await page.evaluate(() =>
      window.__MURMLET__.invoke("install_media_support").then(
        () => "answered",
        (error) => error,
      ),
    );
    expect(answer).toBe(
      "Media support cannot be installed on this system. Install FFmpeg with your package manager or set MURMLET_FFMPEG to its executable.",
    );
    expect(seen).toContain("install_media_support");
    await loaded.context.close();
  });

  it("sends every start call to the core", async () => {
    const seen = [];
    const loaded = await openWithHost(browser, server.origin, "/index.html", watched(seen));
    await loaded.page.waitForSelector('.frame[data-started="true"] .page-title');
    expect(seen).toEqual(expect.arrayContaining(["event|listen", "get_snapshot", "begin_onboarding", "get_pending_crash", "window|is_maximized"]));
    expect(seen.indexOf("get_snapshot")).toBeLessThan(seen.indexOf("begin_onboarding"));
    expect(seen.indexOf("begin_onboarding")).toBeLessThan(seen.indexOf("get_pending_crash"));
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
