// The About and Feedback pages in headless Chromium against the real command layer: the report the
// core prepares, copied to the clipboard of a real X server, and the diagnostics it reads.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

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

afterEach(async () => {
  await host?.stop();
  host = null;
});

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const title = (page) => page.locator(".page-title").textContent();

describe("Feedback on the real command layer", () => {
  it("copies the bug report the core prepared, with the user's notes, as readable JSON", async () => {
    host = await startPageCallHost(undefined, { clipboard: true });
    await finishSetup(expect, host);
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=report", host);
    const { page } = loaded;
    await expect.poll(() => title(page)).toBe("Feedback");
    await expect.poll(() => page.locator(".report-preview").count(), { timeout: 60000, message: "the report to be prepared" }).toBe(1);
    const shown = async () => JSON.parse(await page.locator(".report-preview pre").textContent());
    const prepared = await shown();
    expect(prepared).toMatchObject({ schema: 1, kind: "bug", notes: "", crash: null, diagnostics: null });
    expect(prepared.requestId).toMatch(UUID);

    await page.fill(".report-notes", "The paste went to the wrong window — twice.");
    await page.click(".copy-report");
    await expect.poll(() => page.locator(".copy-report").textContent(), { timeout: 60000 }).toBe("Copied");
    const copied = (await host.readClipboard()).ok;
    // The core copies the pretty form, two spaces a level, of exactly the record shown.
    expect(JSON.parse(copied)).toEqual({ ...prepared, notes: "The paste went to the wrong window — twice." });
    expect(copied).toContain('\n  "notes": "The paste went to the wrong window — twice."');

    // With diagnostics the core prepares again; the first request id stays.
    await page.check(".report-consent");
    await expect
      .poll(async () => (await shown()).diagnostics !== null, { timeout: 60000, message: "the diagnostics to be added" })
      .toBe(true);
    expect((await shown()).requestId).toBe(prepared.requestId);
    expect(await page.locator(".report-error").count()).toBe(0);
    await saveScreenshot(page, "feedback-host-copied");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("About on the real command layer", () => {
  it("reads the desktop diagnostics on demand", async () => {
    host = await startPageCallHost();
    await finishSetup(expect, host);
    const loaded = await openWithHost(browser, server.origin, "/index.html?page=about", host);
    const { page } = loaded;
    await expect.poll(() => title(page)).toBe("About");
    const { ok: expected } = await host.call("get_diagnostics");
    expect(typeof expected).toBe("string");
    expect(expected.length).toBeGreaterThan(0);
    await page.click(".read-diagnostics");
    await expect
      .poll(() => page.locator(".diagnostics-text").count(), { timeout: 60000, message: "the diagnostics to be read" })
      .toBe(1);
    expect(await page.locator(".diagnostics-text").inputValue()).toBe(expected);
    expect(await page.locator(".read-diagnostics").textContent()).toBe("Refresh diagnostics");
    const { ok: snapshot } = await host.call("get_snapshot");
    expect(await page.locator(".about-version").textContent()).toBe(snapshot.version);
    await saveScreenshot(page, "about-host-diagnostics");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});
