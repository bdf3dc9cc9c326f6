// The frame in headless Chromium against the tests' fake bridge: for what the core cannot be made to
// do on demand (a listening dictation, a crash, an error text) and for the browser preview.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { coreSnapshot } from "../support/snapshots.js";
import {
  bridgeScript,
  expectCleanLoad,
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

const started = (page) => page.waitForSelector('.frame[data-started="true"] .page-title');
const title = (page) => page.locator(".page-title").textContent();
const calls = (page) => page.evaluate(() => window.__FAKE_BRIDGE__.calls.map((call) => call.command));
const startAnswers = (overrides = {}, extra = {}) => ({
  answers: {
    get_snapshot: { ok: coreSnapshot(overrides) },
    begin_onboarding: { ok: false },
    get_pending_crash: { ok: null },
    ...extra,
  },
});

describe("the call bridge", () => {
  it("the fake bridge has exactly the shape of the injected one", async () => {
    const shape = () => {
      const object = window.__MURMLET__;
      const names = Object.getOwnPropertyNames(object).sort();
      const descriptor = Object.getOwnPropertyDescriptor(window, "__MURMLET__");
      return {
        names,
        kinds: names.map((name) => [name, typeof object[name], object[name].length]),
        frozen: Object.isFrozen(object),
        descriptor: { writable: descriptor.writable, configurable: descriptor.configurable, enumerable: descriptor.enumerable },
      };
    };
    const fake = await openWithFakeBridge(browser, server.origin, "/index.html", startAnswers());
    const fakeShape = await fake.page.evaluate(shape);
    await fake.context.close();

    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.webkit = { messageHandlers: { murmlet: { postMessage: async () => "1" } } };
    });
    await context.addInitScript({ content: readFileSync(bridgeScript(), "utf8") });
    const real = await context.newPage();
    await real.goto(`${server.origin}/index.html`);
    const realShape = await real.evaluate(shape);
    await context.close();

    expect(realShape.names).toEqual(["dispatch", "invoke", "listen"]);
    expect(fakeShape).toEqual(realShape);
  });
});

describe("the address", () => {
  it("opens Dictation for a page that names none", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=meetngs", startAnswers());
    await started(loaded.page);
    expect(await title(loaded.page)).toBe("Dictation");
    expect(await loaded.page.title()).toBe("Dictation · Murmlet");
    expect(await loaded.page.locator('[aria-current="page"]').getAttribute("data-page")).toBe("dictation");
    expect(await calls(loaded.page)).toEqual(
      expect.arrayContaining(["get_snapshot", "begin_onboarding", "get_pending_crash", "window|is_maximized"]),
    );
    // macOS: Feedback sits in the Settings group, and the status says the state.
    expect(await loaded.page.locator(".nav-group").nth(1).locator('[data-page="report"]').count()).toBe(1);
    expect(await loaded.page.locator(".title-status").textContent()).toBe("Idle");
    await saveScreenshot(loaded.page, "frame-dictation");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("shows the cursor view alone, which only starts its store", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?view=cursor", startAnswers());
    await loaded.page.waitForSelector('[data-view="cursor"]');
    await expect.poll(() => calls(loaded.page)).toContain("get_snapshot");
    expect(await loaded.page.locator(".frame, nav").count()).toBe(0);
    expect(await loaded.page.title()).toBe("Recording · Murmlet");
    expect(await calls(loaded.page)).not.toContain("begin_onboarding");
    await saveScreenshot(loaded.page, "view-cursor");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("navigation", () => {
  it("asks before leaving unsaved edits; declining keeps the page and its edits", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=vocabulary", startAnswers());
    const { page } = loaded;
    await started(page);
    await page.evaluate(() => window.__FAKE_BRIDGE__.store.setDirty(true));
    await page.click('[data-page="meetings"]');
    await page.waitForSelector('[role="alertdialog"]');
    expect(await page.locator("#dialog-title").textContent()).toBe("Leave these changes?");
    expect(await page.locator("#dialog-detail").textContent()).toBe("This page has changes that have not been saved.");
    await saveScreenshot(page, "frame-leave-changes");
    await page.click('[role="alertdialog"] button:has-text("Cancel")');
    expect(await title(page)).toBe("Vocabulary");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(true);

    // Unloading is refused too while the edits stay.
    await page.click(".page-title");
    const dialog = new Promise((resolve) => page.once("dialog", resolve));
    await page.close({ runBeforeUnload: true });
    const asked = await dialog;
    expect(asked.type()).toBe("beforeunload");
    await asked.dismiss();
    expect(page.isClosed()).toBe(false);

    await page.click('[data-page="meetings"]');
    await page.click('[role="alertdialog"] button:has-text("Discard changes")');
    await expect.poll(() => title(page)).toBe("Meetings");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(false);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("follows navigate-page and ignores an id that names no page", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", startAnswers());
    const { page } = loaded;
    await started(page);
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("navigate-page", "setup"));
    await expect.poll(() => title(page)).toBe("Models");
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("navigate-page", "settings"));
    await page.evaluate(() => window.__FAKE_BRIDGE__.emit("navigate-page", "about"));
    await expect.poll(() => title(page)).toBe("About");
    // The document's title follows once the page has been drawn.
    await expect.poll(() => page.title()).toBe("About · Murmlet");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("dictation keys", () => {
  const cases = [
    ["listening", "cancel_dictation", "Listening"],
    ["cleaning", "stop_cleanup", "Cleaning up text…"],
  ];
  it.each(cases)("Escape while %s runs %s", async (state, command, status) => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html",
      startAnswers({ state }, { [command]: { ok: coreSnapshot({ revision: 2 }) } }),
    );
    const { page } = loaded;
    await started(page);
    expect(await page.locator(".title-status").textContent()).toBe(status);
    expect(await page.locator(".recording-dot").count()).toBe(state === "listening" ? 1 : 0);
    await saveScreenshot(page, `frame-${state}`);
    await page.keyboard.press("Escape");
    await expect.poll(() => calls(page)).toContain(command);
    await expect.poll(() => page.locator(".title-status").textContent()).toBe("Idle");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the window buttons", () => {
  it("minimize, maximize and restore, and close only after asking about edits", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", startAnswers());
    const { page } = loaded;
    await started(page);
    const state = () => page.evaluate(() => ({ ...window.__FAKE_BRIDGE__.windowState }));
    await page.click('[aria-label="Minimize window"]');
    await expect.poll(state).toMatchObject({ minimized: true });
    await page.click('[aria-label="Maximize window"]');
    await page.waitForSelector('[aria-label="Restore window"]');
    await page.click('[aria-label="Restore window"]');
    await page.waitForSelector('[aria-label="Maximize window"]');
    // The title area starts a drag; a double press toggles maximize.
    await page.locator(".title-status").click();
    await expect.poll(state).toMatchObject({ dragging: 1 });
    await page.locator(".title-status").dblclick();
    await page.waitForSelector('[aria-label="Restore window"]');

    await page.evaluate(() => window.__FAKE_BRIDGE__.store.setDirty(true));
    await page.click('[aria-label="Close window"]');
    await page.waitForSelector('[role="alertdialog"]');
    expect(await page.locator("#dialog-title").textContent()).toBe("Close without saving?");
    await page.click('[role="alertdialog"] button:has-text("Cancel")');
    expect(await state()).toMatchObject({ closed: false });
    await page.click('[aria-label="Close window"]');
    await page.click('[role="alertdialog"] button:has-text("Close without saving")');
    await expect.poll(state).toMatchObject({ closed: true });
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("banners", () => {
  it("brings a banner that appears on a scrolled page into view", async () => {
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html", startAnswers());
    const { page } = loaded;
    await started(page);
    const area = page.locator("main.page-area");
    await area.evaluate((element) => {
      element.scrollTop = element.scrollHeight;
    });
    expect(await area.evaluate((element) => element.scrollTop)).toBeGreaterThan(0);
    const refusal = "Install a speech model in Models before dictating.";
    await page.evaluate((snapshot) => window.__FAKE_BRIDGE__.emit("app-state", snapshot), coreSnapshot({ revision: 2, error: refusal }));
    const banner = page.locator(".banner-error");
    await banner.waitFor();
    const inView = () =>
      banner.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const view = element.closest("main").getBoundingClientRect();
        // A pixel of slack: the scroll lands on fractions of a pixel.
        return box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
      });
    await expect.poll(inView).toBe(true);
    expect(await banner.locator("pre").textContent()).toBe(refusal);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("classifies the snapshot's error and runs its action and the copy button", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html",
      startAnswers(
        { error: "The microphone stopped.", outputText: "Hello there", resultSessionId: "s1" },
        { copy_text: { ok: null } },
      ),
    );
    const { page } = loaded;
    await started(page);
    const banner = page.locator(".banner-error");
    expect(await banner.locator("h2").textContent()).toBe("The microphone is unavailable");
    expect(await banner.locator("pre").textContent()).toBe("The microphone stopped.");
    await saveScreenshot(page, "frame-error-banner");
    await banner.locator('button:has-text("Copy available text")').click();
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Text copied.");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.calls.at(-1))).toEqual({
      command: "copy_text",
      args: { original: false, resultSessionId: "s1" },
    });
    await banner.locator('button:has-text("Check microphone")').click();
    await expect.poll(() => title(page)).toBe("Microphone");
    // The snapshot's error stays until dismissed, then stays hidden for that text.
    await page.locator('.banner-error button:has-text("Dismiss")').click();
    expect(await page.locator(".banner-error").count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("shows the update notice with its action and Later", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html",
      startAnswers(
        { update: { status: { state: "available", version: "0.29.0", notes: "Fixes.", size: 25_000_000 } } },
        {
          download_update: { ok: coreSnapshot({ revision: 5, update: { status: { state: "downloading", percent: 40 } } }) },
          dismiss_update_notice: { ok: coreSnapshot({ revision: 6, update: { status: { state: "downloading", percent: 40 }, noticeDismissed: true } }) },
        },
      ),
    );
    const { page } = loaded;
    await started(page);
    const notice = page.locator(".banner-update");
    expect(await notice.locator("p").first().textContent()).toBe("Murmlet 0.29.0 is available.");
    expect(await page.locator(".update-control button").getAttribute("title")).toBe(
      "Murmlet 0.29.0 · 25.0 MB. Fixes. Click to download. Nothing changes until you restart.",
    );
    await saveScreenshot(page, "frame-update-available");
    await notice.locator('button:has-text("Download update")').click();
    await expect.poll(() => notice.locator("p").first().textContent()).toBe("Downloading update · 40%");
    expect(await page.locator(".update-control button").textContent()).toBe("Downloading… 40%");
    await notice.locator('button:has-text("Later")').click();
    await expect.poll(() => page.locator(".banner-update").count()).toBe(0);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("a pending crash", () => {
  it("opens Feedback once and is dismissed when leaving it", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html",
      startAnswers({}, { get_pending_crash: { ok: { id: "crash-7" } }, dismiss_crash: { ok: null } }),
    );
    const { page } = loaded;
    await expect.poll(() => page.locator(".page-title").textContent()).toBe("Feedback");
    await saveScreenshot(page, "frame-pending-crash");
    await page.click('[data-page="dictation"]');
    await expect.poll(() => title(page)).toBe("Dictation");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.calls.find((call) => call.command === "dismiss_crash"))).toEqual({
      command: "dismiss_crash",
      args: { id: "crash-7" },
    });
    // The same crash does not open Feedback again.
    await page.evaluate(() => window.__FAKE_BRIDGE__.store.checkPendingCrash());
    expect(await title(page)).toBe("Dictation");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the browser preview", () => {
  it("explores the interface and refuses the desktop's actions", async () => {
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => message.type() === "error" && problems.push(message.text()));
    page.on("pageerror", (error) => problems.push(error.message));
    page.on("request", (request) => !request.url().startsWith(`${server.origin}/`) && problems.push(request.url()));
    await context.addInitScript(() => {
      window.__policyViolations = [];
    });
    await page.goto(`${server.origin}/index.html?page=appearance&theme=slate&material=off`);
    await started(page);
    expect(await page.locator(".title-status").textContent()).toBe("Browser preview");
    expect(await page.locator(".banner-preview p").textContent()).toBe(
      "Explore the interface. Recording, files and saved settings require the desktop app.",
    );
    expect(await page.evaluate(() => ({ ...document.documentElement.dataset }))).toEqual({ theme: "slate", material: "off" });
    // Outside the macOS shell Feedback sits in the first group.
    expect(await page.locator(".nav-group").first().locator('[data-page="report"]').count()).toBe(1);
    await saveScreenshot(page, "preview-appearance");
    await page.click('[aria-label="Minimize window"]');
    await expect.poll(() => page.locator(".banner-error h2").textContent()).toBe("Open the desktop app");
    expect(await page.locator(".banner-error pre").textContent()).toBe("Window controls are available in the desktop app.");
    expect(problems).toEqual([]);
    await expectCleanLoad(expect, { context, page, problems });
    await context.close();
  });
});
