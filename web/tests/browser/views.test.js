// The small windows' views in headless Chromium against the tests' fake bridge, on the page clock
// where their timers matter: the screen tab, the cursor mark and the permission helper.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { coreSnapshot } from "../support/snapshots.js";
import { SOURCE_TEXTS } from "../../src/meeting_sources.js";
import {
  expectCleanLoad,
  fakeBridgeCalls as calls,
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

const TAB_VIEWPORT = { viewport: { width: 600, height: 320 } };
const microphone = { id: "mic-1", name: "Desk microphone", isDefault: true };
const parakeet = { id: "parakeet", name: "Parakeet", kind: "asr", ready: true, description: "", sizeBytes: 1 };
const readySnapshot = (overrides = {}) => coreSnapshot({ devices: [microphone], models: [parakeet], ...overrides });

const commandNames = (page) => page.evaluate(() => window.__FAKE_BRIDGE__.calls.map((call) => call.command));

function tabAnswers(overrides = {}, extra = {}) {
  const snapshot = readySnapshot({ tabExpanded: true, ...overrides });
  return { answers: { get_snapshot: { ok: snapshot }, set_screen_tab: { ok: snapshot }, ...extra } };
}

async function openTab(answers, { menubar = true, clock = false } = {}) {
  const address = menubar ? "/index.html?view=overlay&presentation=menubar" : "/index.html?view=overlay";
  const loaded = await openWithFakeBridge(browser, server.origin, address, answers, { ...TAB_VIEWPORT, clock });
  await loaded.page.waitForSelector('.screen-tab[data-shown="true"]');
  await expect.poll(() => commandNames(loaded.page)).toContain("get_snapshot");
  return loaded;
}

// Pauses the page clock a little ahead: from here only runFor moves it.
async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

describe("the screen tab", () => {
  it("names the window, shows the controls and carries no text relief", async () => {
    const loaded = await openTab(tabAnswers({ canCopyLast: true, interimText: "So the plan is", previewText: "to ship on Friday" }));
    const { page } = loaded;
    expect(await page.title()).toBe("Recording · Murmlet");
    expect(await page.locator(".tab-record").textContent()).toBe("Record");
    expect(await page.locator(".tab-status").textContent()).toBe("Idle");
    expect(await page.locator(".tab-shortcut").getAttribute("title")).toBe("Dictation shortcut: Alt+Space");
    expect(await page.locator(".tab-transcript").textContent()).toBe("So the plan is to ship on Friday");
    expect(await page.locator(".tab-hide").textContent()).toBe("Hide panel; keep recording");
    const shadows = await page.evaluate(() => [...document.querySelectorAll(".view *")].map((node) => getComputedStyle(node).textShadow));
    expect(new Set(shadows)).toEqual(new Set(["none"]));
    await saveScreenshot(page, "view-overlay-idle");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("sends at most one collapse request for the pointer going in and out three times within 380 ms", async () => {
    const loaded = await openTab(tabAnswers(), { menubar: false, clock: true });
    const { page } = loaded;
    await pauseClock(page);
    const box = await page.locator(".screen-tab").boundingBox();
    for (let pass = 0; pass < 3; pass += 1) {
      await page.mouse.move(box.x + 20, box.y + 10);
      await page.mouse.move(box.x + 20, box.y + box.height + 40);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(1000);
    await expect.poll(async () => (await calls(page, "set_screen_tab")).filter((call) => call.args.expanded === false).length).toBe(1);
    const wishes = (await calls(page, "set_screen_tab")).map((call) => call.args);
    expect(wishes.at(-1)).toEqual({ visible: true, expanded: false, focus: false });
    expect(wishes.slice(0, -1).every((wish) => wish.visible && wish.expanded)).toBe(true);
    await loaded.context.close();
  });

  it("does not collapse while a dictation records, nor in the menu-bar presentation", async () => {
    for (const [overrides, menubar] of [
      [{ state: "listening" }, false],
      [{}, true],
    ]) {
      const loaded = await openTab(tabAnswers(overrides), { menubar, clock: true });
      const { page } = loaded;
      await pauseClock(page);
      const box = await page.locator(".screen-tab").boundingBox();
      await page.mouse.move(box.x + 20, box.y + 10);
      await page.mouse.move(box.x + 20, box.y + box.height + 40);
      await page.clock.runFor(2000);
      const collapses = (await calls(page, "set_screen_tab")).filter((call) => call.args.expanded === false);
      expect(collapses).toEqual([]);
      await loaded.context.close();
    }
  });

  it("asks for keyboard focus when the keyboard enters; arrow down on the lip opens it on its first control", async () => {
    const collapsed = readySnapshot({ tabExpanded: false });
    const expanded = readySnapshot({ tabExpanded: true, revision: 2 });
    const loaded = await openTab(
      { answers: { get_snapshot: { ok: collapsed }, set_screen_tab: [{ ok: collapsed }, { ok: expanded }] } },
      { menubar: false },
    );
    const { page } = loaded;
    expect(await page.locator(".screen-tab").getAttribute("data-expanded")).toBe("false");
    await page.keyboard.press("Tab");
    await expect.poll(async () => (await calls(page, "set_screen_tab")).map((call) => call.args)).toEqual([
      { visible: true, expanded: true, focus: true },
    ]);
    await page.keyboard.press("ArrowDown");
    await page.waitForSelector('.screen-tab[data-expanded="true"]');
    await expect.poll(() => page.evaluate(() => document.activeElement?.className)).toBe("primary tab-record");
    expect((await calls(page, "set_screen_tab")).map((call) => call.args)).toEqual([
      { visible: true, expanded: true, focus: true },
      { visible: true, expanded: true, focus: true },
    ]);
    await loaded.context.close();
  });

  it.each([
    ["the menu-bar presentation hides the panel", true, { visible: false, expanded: false, focus: false }],
    ["otherwise the tab collapses", false, { visible: true, expanded: false, focus: false }],
  ])("Escape: %s", async (_, menubar, wish) => {
    const loaded = await openTab(tabAnswers(), { menubar });
    const { page } = loaded;
    await page.keyboard.press("Escape");
    await expect.poll(async () => (await calls(page, "set_screen_tab")).map((call) => call.args)).toContainEqual(wish);
    await loaded.context.close();
  });

  it("Escape stops a running cleanup instead", async () => {
    const loaded = await openTab(tabAnswers({ state: "cleaning" }, { stop_cleanup: { ok: readySnapshot() } }));
    const { page } = loaded;
    expect(await page.locator(".tab-record").isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => commandNames(page)).toContain("stop_cleanup");
    expect(await calls(page, "set_screen_tab")).toEqual([]);
    await loaded.context.close();
  });

  it("hides on request and, when the request fails, follows the snapshot again with the error shown", async () => {
    const loaded = await openTab(
      tabAnswers({}, { set_screen_tab: { error: "The screen tab window is not available.", delayMs: 500 } }),
      { clock: true },
    );
    const { page } = loaded;
    await pauseClock(page);
    await page.click(".tab-hide");
    await page.waitForSelector('.screen-tab[data-shown="false"] .keep-visible');
    await page.clock.runFor(1000);
    await page.waitForSelector('.screen-tab[data-shown="true"] .tab-error');
    expect(await page.locator(".tab-error strong").textContent()).toBe("The desktop app could not complete this action");
    expect((await calls(page, "set_screen_tab")).map((call) => call.args)).toEqual([{ visible: false, expanded: false, focus: false }]);
    await loaded.context.close();
  });

  it("offers Keep visible after a hide the core agreed to, which pins the tab open", async () => {
    const hidden = readySnapshot({ tabVisible: false, revision: 2 });
    const shown = readySnapshot({ tabVisible: true, tabExpanded: true, revision: 3 });
    const loaded = await openTab(tabAnswers({}, { set_screen_tab: [{ ok: hidden }, { ok: shown }] }));
    const { page } = loaded;
    await page.click(".tab-hide");
    await expect.poll(() => calls(page, "set_screen_tab").then((list) => list.length)).toBe(1);
    await page.click(".keep-visible");
    await page.waitForSelector('.screen-tab[data-shown="true"]');
    expect((await calls(page, "set_screen_tab")).map((call) => call.args)).toEqual([
      { visible: false, expanded: false, focus: false },
      { visible: true, expanded: true, focus: false, pinned: true },
    ]);
    await loaded.context.close();
  });

  it("copies the last dictation and the text before AI changes, and says so", async () => {
    const changed = {
      canCopyLast: true,
      resultSessionId: "s-7",
      recognitionCompleteness: "complete",
      publicationStage: "proofread",
      preModelText: "the plan is fine",
      outputText: "The plan is fine.",
    };
    const loaded = await openTab(tabAnswers(changed, { copy_last_dictation: { ok: null }, copy_smart_original: { ok: null } }));
    const { page } = loaded;
    await page.click(".tab-copy-last");
    await expect.poll(() => page.locator(".tab-status").textContent()).toBe("Last dictation copied.");
    expect(await page.locator(".tab-copy-original").textContent()).toBe("AI changes");
    await page.click(".tab-copy-original");
    await expect.poll(() => page.locator(".tab-status").textContent()).toBe("Text before AI changes copied.");
    expect(await page.locator(".tab-copy-original").textContent()).toBe("Copied");
    expect(await calls(page, "copy_smart_original")).toEqual([{ command: "copy_smart_original", args: { resultSessionId: "s-7" } }]);
    await saveScreenshot(page, "view-overlay-copied");
    await loaded.context.close();
  });

  it.each([
    ["SETUP_INCOMPLETE: choose a profile first.", "Finish setup", "Open Models", "setup"],
    ["No default input device.", "The microphone is unavailable", "Check microphone", "microphone"],
  ])("shows the error %s classified, with its repair button", async (text, title, label, page) => {
    const loaded = await openTab(tabAnswers({ error: text, state: "error" }, { show_page: { ok: null } }));
    await loaded.page.waitForSelector(".tab-error");
    expect(await loaded.page.locator(".tab-error strong").textContent()).toBe(title);
    await loaded.page.click(`.tab-error button:text("${label}")`);
    await expect.poll(() => calls(loaded.page, "show_page")).toEqual([{ command: "show_page", args: { page } }]);
    await saveScreenshot(loaded.page, `view-overlay-error-${page}`);
    await loaded.context.close();
  });

  it("records and stops through its own commands, and applies their snapshots", async () => {
    const listening = readySnapshot({ tabExpanded: true, state: "listening", revision: 2, interimText: "Dear team" });
    const loaded = await openTab(tabAnswers({}, { screen_tab_record: { ok: listening }, stop_dictation: { ok: readySnapshot({ revision: 3 }) } }));
    const { page } = loaded;
    await page.click(".tab-record");
    await expect.poll(() => page.locator(".tab-record").textContent()).toBe("Stop dictation");
    expect(await page.locator(".tab-cancel").getAttribute("title")).toBe("Cancel dictation without publishing this recording");
    expect(await page.locator(".tab-status").textContent()).toBe("Listening");
    await saveScreenshot(page, "view-overlay-listening");
    await page.click(".tab-record");
    await expect.poll(() => page.locator(".tab-record").textContent()).toBe("Record");
    expect(await commandNames(page)).toEqual(expect.arrayContaining(["screen_tab_record", "stop_dictation"]));
    await loaded.context.close();
  });

  it("shows a meeting's sources, levels and system-audio alert", async () => {
    const loaded = await openTab(
      tabAnswers({
        meetingRecording: true,
        activeMeetingId: "m-1",
        meetingSourceStatus: ["Microphone", "System audio off"],
        meetingLevels: { microphone: 0.2, system: 0 },
        meetingSystemAudio: "permission",
      }),
    );
    const { page } = loaded;
    expect(await page.locator(".tab-status").textContent()).toBe("Meeting recording · Microphone · System audio off");
    expect(await page.locator(".level-stem").evaluateAll((nodes) => nodes.map((node) => node.title))).toEqual([
      "Your microphone",
      "Other speakers (system audio)",
    ]);
    expect(await page.locator(".tab-alert span").textContent()).toBe("System audio is off. Other people on the call aren't being recorded.");
    expect(await page.locator(".tab-record").textContent()).toBe("Stop meeting");
    await saveScreenshot(page, "view-overlay-meeting");
    await loaded.context.close();
  });
});

describe("the meeting start from the tab", () => {
  const startAnswers = (source, systemAudio, consent, meetingAnswer = { ok: { id: "m-1" } }) => {
    const snapshot = readySnapshot({ tabExpanded: true, settings: { meetingSource: source, meetingConsentAcknowledged: consent } });
    return tabAnswers(
      {},
      {
        get_snapshot: { ok: snapshot },
        set_screen_tab: { ok: snapshot },
        system_audio_status: { ok: systemAudio },
        screen_tab_meeting: meetingAnswer,
        save_settings: { ok: snapshot },
        permission_assistant: { ok: { kind: "system_audio" } },
      },
    );
  };

  it.each([
    // source, system audio, consent acknowledged, the warning's title or null (started)
    ["both", "ready", true, null],
    ["both", "denied", true, "System audio is off"],
    ["both", "unsupported", true, "Record only your microphone?"],
    ["microphone", "ready", true, "Record only your microphone?"],
    ["system", "ready", true, "Record only this computer's sound?"],
    ["system", "notDetermined", true, "System audio is off"],
    ["microphone", "ready", false, null],
    ["system", "denied", false, null],
  ])("source %s, system audio %s, consent %s: warning %s", async (source, systemAudio, consent, warning) => {
    const loaded = await openTab(startAnswers(source, systemAudio, consent));
    const { page } = loaded;
    await page.click(".tab-meeting");
    await expect.poll(() => commandNames(page)).toContain("system_audio_status");
    if (warning === null) {
      await expect.poll(() => commandNames(page)).toContain("screen_tab_meeting");
      expect(await page.locator(".tab-warning").count()).toBe(0);
    } else {
      await page.waitForSelector(".tab-warning");
      expect(await page.locator(".tab-warning strong").textContent()).toBe(warning);
      expect((await calls(page, "set_screen_tab")).map((call) => call.args)).toContainEqual({
        visible: true,
        expanded: true,
        focus: false,
        pinned: true,
      });
      expect(await commandNames(page)).not.toContain("screen_tab_meeting");
    }
    expect(await page.locator(".tab-error").count()).toBe(0);
    await loaded.context.close();
  });

  it("starts anyway with the other source saved first, and Escape closes the warning before anything else", async () => {
    const loaded = await openTab(startAnswers("system", "ready", true));
    const { page } = loaded;
    await page.click(".tab-meeting");
    await page.waitForSelector(".tab-warning");
    expect(await page.locator(".tab-warning p").allTextContents()).toEqual([SOURCE_TEXTS.systemOnly]);
    await saveScreenshot(page, "view-overlay-meeting-warning");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".tab-warning").count()).toBe(0);
    expect((await calls(page, "set_screen_tab")).every((call) => call.args.visible)).toBe(true);

    await page.click(".tab-meeting");
    await page.waitForSelector(".tab-warning");
    await page.click('.tab-warning button:text("Record both sides")');
    await expect.poll(() => commandNames(page)).toContain("screen_tab_meeting");
    const saved = await calls(page, "save_settings");
    expect(saved.map((call) => call.args.settings.meetingSource)).toEqual(["both"]);
    await loaded.context.close();
  });

  it("fixes system audio through the permission assistant and starts nothing", async () => {
    const loaded = await openTab(startAnswers("both", "denied", true));
    const { page } = loaded;
    await page.click(".tab-meeting");
    await page.click('.tab-warning button:text("Fix system audio")');
    await expect.poll(() => calls(page, "permission_assistant")).toEqual([
      { command: "permission_assistant", args: { kind: "system_audio", action: "open" } },
    ]);
    await expect.poll(async () => (await commandNames(page)).filter((name) => name === "system_audio_status").length).toBe(2);
    expect(await commandNames(page)).not.toContain("screen_tab_meeting");
    await loaded.context.close();
  });

  it.each([
    ["a start cancelled in the consent step leaves no error", { error: "MEETING_START_CANCELLED" }, null],
    ["a refused start is shown classified", { error: "Command screen_tab_meeting not found" }, "The desktop app could not complete this action"],
  ])("%s", async (_, answer, title) => {
    const loaded = await openTab(startAnswers("both", "ready", false, answer));
    const { page } = loaded;
    await page.click(".tab-meeting");
    await expect.poll(() => commandNames(page)).toContain("screen_tab_meeting");
    await expect.poll(() => page.locator(".tab-meeting").isDisabled()).toBe(false);
    if (title === null) expect(await page.locator(".tab-error").count()).toBe(0);
    else await expect.poll(() => page.locator(".tab-error strong").textContent()).toBe(title);
    await loaded.context.close();
  });
});

describe("the cursor mark", () => {
  it.each([
    ["loading", { state: "loading" }, "busy", "Preparing dictation"],
    ["done", { state: "idle" }, "done", "Dictation ready"],
    ["failed", { state: "error", error: "Recognition failed." }, "failed", "Dictation needs attention"],
    ["listening", { state: "listening", audioLevel: 1 }, "level", "Listening"],
  ])("%s", async (name, overrides, kind, label) => {
    const loaded = await openWithFakeBridge(
      browser,
      server.origin,
      "/index.html?view=cursor",
      { answers: { get_snapshot: { ok: coreSnapshot({ ...overrides, settings: { theme: "slate" } }) } } },
      { viewport: { width: 48, height: 48 } },
    );
    const { page } = loaded;
    await page.waitForSelector(`.cursor-mark[data-state="${kind}"]`);
    expect(await page.locator(".cursor-mark").getAttribute("aria-label")).toBe(label);
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("slate");
    if (kind === "level") await expect.poll(() => page.locator(".cursor-dot").getAttribute("r")).toBe("6");
    await saveScreenshot(page, `view-cursor-${name}`);
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });
});

describe("the permission helper", () => {
  const accessibility = {
    kind: "accessibility",
    required: true,
    granted: false,
    assistantOpen: true,
    title: "Allow Murmlet to paste",
    body: "Switch Murmlet on in the list.",
    staleHint: "Already on but not working?",
    canReset: true,
    draggable: true,
  };

  it("shows Accessibility for a kind it does not know, and the stale hint only after 6 s", async () => {
    const answers = {
      answers: {
        get_snapshot: { ok: coreSnapshot() },
        permission_status: { ok: accessibility },
        permission_reset: { ok: { ...accessibility, assistantOpen: true } },
        permission_drag: { ok: null },
        permission_assistant: { ok: { ...accessibility, assistantOpen: false } },
      },
    };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?view=permission&kind=camera", answers, {
      viewport: { width: 360, height: 420 },
      clock: true,
    });
    const { page } = loaded;
    await pauseClock(page);
    await page.waitForSelector('.permission-helper[data-state="assisting"]');
    expect(await page.title()).toBe("Permission helper · Murmlet");
    expect(await calls(page, "permission_status")).toEqual([{ command: "permission_status", args: { kind: "accessibility" } }]);
    expect(await page.locator(".permission-helper h1").textContent()).toBe("Allow Murmlet to paste");
    expect(await page.locator(".permission-icon").getAttribute("alt")).toBe("Murmlet app icon. Drag it into the list in the desktop's settings.");
    // The view opened before the clock was paused a second ahead.
    await page.clock.runFor(4000);
    expect(await page.locator(".permission-stale").count()).toBe(0);
    await page.clock.runFor(1500);
    await page.waitForSelector(".permission-stale");
    expect(await page.locator(".permission-stale p").textContent()).toBe("Already on but not working?");
    await saveScreenshot(page, "view-permission-stale");

    await page.locator(".permission-icon").dispatchEvent("dragstart");
    await expect.poll(() => commandNames(page)).toContain("permission_drag");
    await page.click('.permission-stale button:text("Reset and ask again")');
    await expect.poll(() => calls(page, "permission_reset")).toEqual([{ command: "permission_reset", args: { kind: "accessibility" } }]);
    await page.click('.permission-buttons button:text("Close")');
    await expect.poll(() => calls(page, "permission_assistant")).toEqual([
      { command: "permission_assistant", args: { kind: "accessibility", action: "close" } },
    ]);
    await page.waitForSelector('.permission-helper[data-state="needed"]');
    await loaded.context.close();
  });

  it("follows the permission-status event of its kind and the window's focus; an error replaces the body", async () => {
    const microphoneStatus = { ...accessibility, kind: "microphone", title: "Allow Murmlet to use the microphone", draggable: false, canReset: true };
    const answers = {
      answers: {
        get_snapshot: { ok: coreSnapshot() },
        permission_status: [{ ok: microphoneStatus }, { error: "The system could not read the permission." }],
      },
    };
    const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?view=permission&kind=microphone", answers);
    const { page } = loaded;
    await page.waitForSelector('.permission-helper[data-state="assisting"]');
    expect(await page.locator(".permission-icon").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => window.__FAKE_BRIDGE__.listening("permission-status"))).toBe(1);
    await page.evaluate((status) => window.__FAKE_BRIDGE__.emit("permission-status", { ...status, kind: "accessibility", granted: true }), microphoneStatus);
    await page.evaluate((status) => window.__FAKE_BRIDGE__.emit("permission-status", { ...status, granted: true }), microphoneStatus);
    await page.waitForSelector('.permission-helper[data-state="granted"]');
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForSelector(".permission-error");
    expect(await page.locator(".permission-error").textContent()).toBe("The system could not read the permission.");
    expect(await page.locator(".permission-body").count()).toBe(0);
    expect((await calls(page, "permission_status")).map((call) => call.args)).toEqual([{ kind: "microphone" }, { kind: "microphone" }]);
    await saveScreenshot(page, "view-permission-error");
    await loaded.context.close();
  });
});
