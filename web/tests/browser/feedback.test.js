// The About and Feedback pages in headless Chromium against the tests' fake bridge: for what the
// core cannot be made to do on demand (a failed send, a late preparation, a receipt) and for the
// page clock of Feedback's closing.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { coreSnapshot } from "../support/snapshots.js";
import {
  expectCleanLoad,
  fakeBridgeAnswers as answeredCount,
  fakeBridgeCalls,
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

const FIRST_ID = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
const LATER_ID = "11111111-2222-4333-8444-555555555555";

function prepared(kind, requestId, diagnostics = null) {
  return {
    schema: 1,
    kind,
    requestId,
    app: { version: "0.28.8", platform: "macos", arch: "x86_64", os: "Linux 6.1.0" },
    notes: "",
    crash: kind === "crash" ? { reason: "panic", summary: "index out of range", location: "main.cpp:12", backtrace: "" } : null,
    diagnostics,
  };
}

const answers = (extra = {}, snapshot = {}) => ({
  answers: {
    get_snapshot: { ok: coreSnapshot(snapshot) },
    begin_onboarding: { ok: false },
    get_pending_crash: { ok: null },
    ...extra,
  },
});

const calls = async (page, name) => (await fakeBridgeCalls(page, name)).map((call) => call.args);
const title = (page) => page.locator(".page-title").textContent();
const shown = async (page) => JSON.parse(await page.locator(".report-preview pre").textContent());
const sendEnabled = (page) => page.locator(".send-report").isEnabled();

describe("Feedback for a bug", () => {
  it("prepares on opening, keeps the first id through a late preparation, and gives an edited report a new id after a failed send", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=report",
      answers({
        prepare_report: [
          { ok: prepared("bug", FIRST_ID) },
          // The tick's preparation arrives after the untick's, and must not count.
          { ok: prepared("bug", LATER_ID, { profile: "balanced" }), delayMs: 1500 },
          { ok: prepared("bug", LATER_ID) },
          { ok: prepared("bug", LATER_ID, { profile: "balanced" }) },
        ],
        send_report: [{ error: "The report service could not be reached." }, { error: "The report service could not be reached." }, { ok: { receiptId: "rcpt-42", replayed: false } }],
      }),
      { clock: true },
    );
    const { page } = loaded;
    await expect.poll(() => title(page)).toBe("Feedback");
    expect(await page.locator(".feedback-title").textContent()).toBe("Report a bug");
    await expect.poll(() => calls(page, "prepare_report")).toEqual([{ kind: "bug", includeDiagnostics: false }]);
    await expect.poll(() => page.locator(".report-preview").count()).toBe(1);
    expect(await page.locator(".notes-counter").textContent()).toBe("Leave out private information. 0 / 4,000");
    expect(await page.locator(".close-report").textContent()).toBe("Cancel");
    // Blank notes cannot be sent.
    await page.fill(".report-notes", "   ");
    await expect.poll(() => page.locator(".notes-counter").textContent()).toBe("Leave out private information. 3 / 4,000");
    expect(await sendEnabled(page)).toBe(false);
    await page.fill(".report-notes", "It pasted twice.");
    await expect.poll(() => sendEnabled(page)).toBe(true);
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(true);

    // Tick, then untick before the tick's answer: only the last preparation counts.
    await page.check(".report-consent");
    await expect.poll(async () => (await calls(page, "prepare_report")).length).toBe(2);
    expect(await sendEnabled(page)).toBe(false);
    await page.uncheck(".report-consent");
    await expect.poll(() => answeredCount(page, "prepare_report")).toBe(3);
    await expect.poll(() => sendEnabled(page)).toBe(true);
    expect(await calls(page, "prepare_report")).toEqual([
      { kind: "bug", includeDiagnostics: false },
      { kind: "bug", includeDiagnostics: true },
      { kind: "bug", includeDiagnostics: false },
    ]);
    expect(await shown(page)).toMatchObject({ requestId: FIRST_ID, notes: "It pasted twice.", diagnostics: null });
    await page.check(".report-consent");
    await expect.poll(async () => (await shown(page)).diagnostics).toEqual({ profile: "balanced" });
    expect((await shown(page)).requestId).toBe(FIRST_ID);

    // A failed send shows the error and keeps the report; the same report again keeps its id.
    await page.click(".send-report");
    await expect.poll(() => page.locator(".report-error").textContent()).toBe("The report service could not be reached.");
    expect(await page.inputValue(".report-notes")).toBe("It pasted twice.");
    await page.click(".send-report");
    await expect.poll(async () => (await calls(page, "send_report")).length).toBe(2);
    await expect.poll(() => answeredCount(page, "send_report")).toBe(2);
    await expect.poll(() => sendEnabled(page)).toBe(true);
    const [first, second] = await calls(page, "send_report");
    expect(first.report).toEqual({ ...prepared("bug", FIRST_ID, { profile: "balanced" }), notes: "It pasted twice." });
    expect(second.report).toEqual(first.report);
    await saveScreenshot(page, "feedback-bug-send-failed");

    // Edited after the failure: a new report with a new id. The page clock stands still from
    // here, so the closing waits for the test to move it.
    await page.fill(".report-notes", "It pasted twice into Mail.");
    await expect.poll(() => sendEnabled(page)).toBe(true);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.click(".send-report");
    await expect.poll(() => page.locator(".report-receipt").textContent()).toBe("Report sent. Receipt: rcpt-42");
    const third = (await calls(page, "send_report"))[2].report;
    expect(third.notes).toBe("It pasted twice into Mail.");
    expect(third.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(third.requestId).not.toBe(FIRST_ID);
    expect(await page.locator(".close-report").textContent()).toBe("Done");
    expect(await sendEnabled(page)).toBe(false);
    await saveScreenshot(page, "feedback-bug-sent");

    // The page closes itself to About 5,000 ms after the send, not before.
    await page.clock.runFor(4900);
    expect(await title(page)).toBe("Feedback");
    await page.clock.runFor(200);
    await expect.poll(() => title(page)).toBe("About");
    expect(await page.evaluate(() => window.__FAKE_BRIDGE__.store.state.dirty)).toBe(false);
    expect(await calls(page, "dismiss_crash")).toEqual([]);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("copies the record shown, opens the issue tracker and shows each failure on the page", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=report",
      answers({
        prepare_report: [{ ok: prepared("bug", FIRST_ID) }, { error: "Could not prepare the report." }],
        copy_report: { ok: null },
        open_report_issues: [{ error: "Cannot open the issue tracker: no browser" }, { ok: null }],
      }),
    );
    const { page } = loaded;
    await expect.poll(() => page.locator(".report-preview").count()).toBe(1);
    await page.fill(".report-notes", "Notes with ünïcode.");
    await page.click(".copy-report");
    await expect.poll(() => page.locator(".copy-report").textContent()).toBe("Copied");
    expect(await calls(page, "copy_report")).toEqual([{ report: { ...prepared("bug", FIRST_ID), notes: "Notes with ünïcode." } }]);
    // A changed record is not the one copied.
    await page.fill(".report-notes", "Other notes.");
    await expect.poll(() => page.locator(".copy-report").textContent()).toBe("Copy report");

    // A failed preparation keeps the report as it was and the box as it was (so the click is
    // not a check, which would insist the box stays ticked).
    await page.click(".report-consent");
    await expect.poll(() => page.locator(".report-error").textContent()).toBe("Could not prepare the report.");
    expect(await page.isChecked(".report-consent")).toBe(false);
    expect(await shown(page)).toMatchObject({ requestId: FIRST_ID, diagnostics: null, notes: "Other notes." });

    await page.click(".report-issues");
    await expect.poll(() => page.locator(".report-error").textContent()).toBe("Cannot open the issue tracker: no browser");
    await page.click(".report-issues");
    await expect.poll(() => page.locator(".report-error").count()).toBe(0);
    expect(await calls(page, "open_report_issues")).toEqual([{}, {}]);

    // Cancel with notes asks first, as every page with unsaved edits does.
    await page.click(".close-report");
    await page.waitForSelector('[role="alertdialog"]');
    await page.click('[role="alertdialog"] button.primary');
    await expect.poll(() => title(page)).toBe("About");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("Feedback for a crash", () => {
  it.each([
    ["panic", "Murmlet crashed", null],
    ["unexpectedExit", "Murmlet closed unexpectedly", "A crash, forced quit or power loss may have caused this."],
  ])("a %s found at start opens Feedback titled for it; sent with consent, it is dismissed and the page closes", async (reason, heading, detail) => {
    const crash = { id: `crash-${reason}`, reason };
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html",
      answers({
        get_pending_crash: { ok: crash },
        prepare_report: [{ ok: prepared("crash", FIRST_ID) }, { ok: prepared("crash", LATER_ID, { profile: "light" }) }],
        send_report: { ok: { receiptId: "rcpt-7", replayed: false } },
        dismiss_crash: { ok: null },
      }),
      { clock: true },
    );
    const { page } = loaded;
    await expect.poll(() => title(page)).toBe("Feedback");
    expect(await page.locator(".feedback-title").textContent()).toBe(heading);
    expect(await page.locator(".feedback-detail").allTextContents()).toEqual(detail ? [detail] : []);
    await expect.poll(() => calls(page, "prepare_report")).toEqual([{ kind: "crash", includeDiagnostics: false }]);
    await expect.poll(() => page.locator(".report-preview").count()).toBe(1);
    expect(await page.locator(".close-report").textContent()).toBe("Not now");
    // Without the box ticked a crash report is not sent, notes or not.
    await page.fill(".report-notes", "I was dictating.");
    expect(await sendEnabled(page)).toBe(false);
    await page.check(".report-consent");
    await expect.poll(() => sendEnabled(page)).toBe(true);
    expect(await shown(page)).toMatchObject({ requestId: FIRST_ID, kind: "crash", diagnostics: { profile: "light" } });
    await saveScreenshot(page, `feedback-crash-${reason}`);

    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.click(".send-report");
    await expect.poll(() => page.locator(".report-receipt").textContent()).toBe("Report sent. Receipt: rcpt-7");
    await expect.poll(() => calls(page, "dismiss_crash")).toEqual([{ id: crash.id }]);
    await page.clock.runFor(4900);
    expect(await title(page)).toBe("Feedback");
    await page.clock.runFor(200);
    await expect.poll(() => title(page)).toBe("About");
    expect(await calls(page, "dismiss_crash")).toHaveLength(1);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("opened on Feedback, prepares the crash's report only, and Not now leaves the crash dismissed", async () => {
    const crash = { id: "crash-3", reason: "panic" };
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=report",
      answers({ get_pending_crash: { ok: crash }, prepare_report: { ok: prepared("crash", FIRST_ID) }, dismiss_crash: { ok: null } }),
    );
    const { page } = loaded;
    await expect.poll(() => page.locator(".close-report").textContent()).toBe("Not now");
    await expect.poll(() => answeredCount(page, "prepare_report")).toBe(1);
    expect(await calls(page, "prepare_report")).toEqual([{ kind: "crash", includeDiagnostics: false }]);
    await page.click(".close-report");
    await expect.poll(() => title(page)).toBe("About");
    expect(await calls(page, "dismiss_crash")).toEqual([{ id: crash.id }]);
    expect(await calls(page, "send_report")).toEqual([]);
    await loaded.context.close();
  });
});

describe("About", () => {
  it("shows the facts, checks for updates, reads diagnostics, opens folders and loads the notices once", async () => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?page=about",
      answers(
        {
          check_for_updates: { ok: coreSnapshot({ revision: 2, update: { status: { state: "checking" } } }) },
          get_diagnostics: [{ ok: "Murmlet 0.28.8\nrecognition: idle" }, { ok: "Murmlet 0.28.8\nrecognition: loaded" }],
          open_path: { ok: null },
        },
        { update: { status: { state: "ready", version: "0.29.0" }, restartBlockedReason: "Finish the meeting recording first." } },
      ),
    );
    const { page, requests } = loaded;
    await expect.poll(() => title(page)).toBe("About");
    expect(await page.locator(".about-version").textContent()).toBe("0.28.8");
    expect(await page.locator(".about-platform").textContent()).toBe("macos");
    expect(await page.locator(".update-line").textContent()).toBe("Murmlet 0.29.0 is ready.");
    expect(await page.locator(".update-blocked").textContent()).toBe("Finish the meeting recording first.");
    expect(await page.locator(".take-tour").isEnabled()).toBe(true);
    await page.click(".check-updates");
    await expect.poll(() => page.locator(".update-line").textContent()).toBe("Checking for updates…");
    expect(await page.locator(".check-updates").isEnabled()).toBe(false);

    await page.click(".read-diagnostics");
    await expect.poll(() => page.locator(".diagnostics-text").inputValue()).toBe("Murmlet 0.28.8\nrecognition: idle");
    expect(await page.locator(".read-diagnostics").textContent()).toBe("Refresh diagnostics");
    await page.click(".read-diagnostics");
    await expect.poll(() => page.locator(".diagnostics-text").inputValue()).toBe("Murmlet 0.28.8\nrecognition: loaded");

    for (const kind of ["data", "logs", "models"]) await page.click(`[data-folder="${kind}"]`);
    await expect.poll(() => calls(page, "open_path")).toEqual([{ kind: "data" }, { kind: "logs" }, { kind: "models" }]);

    // The notices: requested on the first opening only, however often the sections open.
    const noticeRequests = () => requests.filter((url) => /\/assets\/THIRD_PARTY_NOTICES-[\w-]+\.js$/.test(url)).length;
    expect(noticeRequests()).toBe(0);
    await page.click(".notices summary");
    await expect.poll(() => page.locator(".notices .notices-text").textContent()).toMatch(/^# Third-party notices/);
    await page.click(".notices summary");
    await page.click(".notices summary");
    await page.click(".font-licence summary");
    await expect.poll(() => page.locator(".font-licence .notices-text").textContent()).toMatch(
      /^## @fontsource-variable\/source-serif-4 [\d.]+\n/,
    );
    expect(await page.locator(".notices .notices-text").count()).toBe(1);
    expect(noticeRequests()).toBe(1);
    await saveScreenshot(page, "about");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("keeps the tour closed while a dictation or a meeting runs", async () => {
    for (const [snapshot, enabled] of [
      [{ state: "listening" }, false],
      [{ meetingRecording: true }, false],
      [{ state: "error" }, true],
    ]) {
      const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=about", answers({}, snapshot));
      await expect.poll(() => title(loaded.page)).toBe("About");
      expect(await loaded.page.locator(".take-tour").isEnabled(), JSON.stringify(snapshot)).toBe(enabled);
      await loaded.context.close();
    }
  });
});
