// The Meetings page in headless Chromium against the tests' fake bridge: for what the core cannot
// be made to do on demand here (system audio in each status, a recording running, slow answers,
// the speaker-label refusal) and for the file dialogs, which need a person at a display.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { SOURCE_TEXTS } from "../../src/meeting_sources.js";
import { coreMeeting, coreSnapshot, meetingSummary } from "../support/snapshots.js";
import {
  expectCleanLoad,
  fakeBridgeAnswers as answeredCount,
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


const TRANSCRIPT = "[0:00] Other speakers: Good morning, everyone.\n\n[0:05] You: Morning. Let's start with the budget.";
const PLANNING = coreMeeting({ id: "m-plan", title: "Q3: plan?", transcript: TRANSCRIPT, speakerCount: 2 });
const REVIEW = coreMeeting({
  id: "m-review",
  title: "Design review",
  createdAt: "2026-03-02T14:00:00Z",
  durationSeconds: 600,
  status: "ready",
  transcript: "Plain notes of the review.",
});

function config({ settings = {}, snapshot = {}, answers = {} } = {}) {
  const state = coreSnapshot({
    ...snapshot,
    settings: { meetingSource: "both", meetingConsentAcknowledged: true, autoMeetingTitles: true, meetingSpeakerLabels: true, ...settings },
  });
  return {
    answers: {
      get_snapshot: { ok: state },
      begin_onboarding: { ok: false },
      get_pending_crash: { ok: null },
      get_ai_settings: { ok: { backend: "local", model: "", speechModel: null, connected: false } },
      get_model_library: { ok: { models: [] } },
      system_audio_status: { ok: "ready" },
      list_meetings: { ok: [meetingSummary(PLANNING), meetingSummary(REVIEW)] },
      get_meeting: { ok: PLANNING },
      save_settings: { ok: { ...state, revision: 2 } },
      permission_assistant: { ok: {} },
      ...answers,
    },
  };
}

const openPage = async (options) => {
  const loaded = await openWithFakeBridge(browser, server.origin, "/index.html?page=meetings", config(options));
  await loaded.page.waitForSelector('.frame[data-started="true"] .meetings-page');
  return loaded;
};

describe("starting a meeting", () => {
  // source × system-audio status × consent → the question's title and buttons, or a start at once.
  it.each([
    ["both", "ready", true, null],
    ["both", "ready", false, { title: "Before you record", texts: [SOURCE_TEXTS.reminder], buttons: ["Cancel", "Got it"] }],
    ["both", "notDetermined", true, { title: "System audio is off", texts: [SOURCE_TEXTS.microphoneOnly, SOURCE_TEXTS.permissionNeeded], buttons: ["Cancel", "Fix system audio", "Record microphone only"] }],
    ["both", "denied", false, { title: "Before you record", texts: [SOURCE_TEXTS.reminder, SOURCE_TEXTS.microphoneOnly, SOURCE_TEXTS.permissionNeeded], buttons: ["Cancel", "Fix system audio", "Record microphone only"] }],
    ["both", "unsupported", true, { title: "Record only your microphone?", texts: [SOURCE_TEXTS.unsupported], buttons: ["Cancel", "Record microphone only"] }],
    ["microphone", "ready", true, { title: "Record only your microphone?", texts: [SOURCE_TEXTS.microphoneOnly], buttons: ["Cancel", "Record both sides", "Record microphone only"] }],
    ["microphone", "denied", true, { title: "Record only your microphone?", texts: [SOURCE_TEXTS.microphoneOnly], buttons: ["Cancel", "Fix system audio", "Record microphone only"] }],
    ["system", "ready", true, { title: "Record only this computer's sound?", texts: [SOURCE_TEXTS.systemOnly], buttons: ["Cancel", "Record both sides", "Record system audio only"] }],
    ["system", "notDetermined", true, { title: "System audio is off", texts: [SOURCE_TEXTS.systemNotAllowed], buttons: ["Cancel", "Fix system audio", "Record microphone only"] }],
  ])("%s with system audio %s, consent acknowledged %s", async (source, status, consent, expected) => {
    const started = coreMeeting({ id: "m-new", title: "Untitled meeting", status: "recording", transcript: "", hasTranscript: false });
    const loaded = await openPage({
      settings: { meetingSource: source, meetingConsentAcknowledged: consent },
      answers: { system_audio_status: { ok: status }, start_meeting: { ok: started } },
    });
    const { page } = loaded;
    await page.click('.view-switch [data-view="start"]');
    await page.click(".start-recording");
    if (expected === null) {
      await expect.poll(() => calls(page, "start_meeting")).toEqual([{ command: "start_meeting", args: { title: "", source } }]);
      await page.waitForSelector('.meeting-view[data-meeting="m-new"]');
      expect(await calls(page, "save_settings")).toEqual([]);
    } else {
      await page.waitForSelector(".start-dialog");
      const shown = await page.evaluate(() => ({
        title: document.querySelector("#start-dialog-title").textContent,
        texts: [...document.querySelectorAll(".start-reminder, .start-warning-text")].map((node) => node.textContent),
        buttons: [...document.querySelectorAll(".start-dialog button")].map((node) => node.textContent),
      }));
      expect(shown).toEqual(expected);
      // Cancelling starts nothing and is no error.
      await page.click(".start-cancel");
      await page.waitForSelector(".start-dialog", { state: "detached" });
      expect(await calls(page, "start_meeting")).toEqual([]);
      expect(await page.locator(".banner-error, .banner[role='alert']").count()).toBe(0);
      expect(await page.locator(".start-recording").isEnabled()).toBe(true);
    }
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("saves the source and the consent before it starts, and a fix starts nothing", async () => {
    const started = coreMeeting({ id: "m-new", title: "Budget", status: "recording", transcript: "", hasTranscript: false });
    const loaded = await openPage({
      settings: { meetingSource: "system", meetingConsentAcknowledged: false },
      answers: { system_audio_status: { ok: "denied" }, start_meeting: { ok: started } },
    });
    const { page } = loaded;
    await page.click('.view-switch [data-view="start"]');
    await page.fill(".start-title", "Budget");
    await page.click(".start-recording");
    await page.click('.start-dialog button:has-text("Fix system audio")');
    await expect.poll(() => calls(page, "permission_assistant")).toEqual([
      { command: "permission_assistant", args: { kind: "system_audio", action: "open" } },
    ]);
    expect(await calls(page, "start_meeting")).toEqual([]);
    expect(await calls(page, "save_settings")).toEqual([]);

    await page.click(".start-recording");
    await page.click('.start-dialog button:has-text("Record microphone only")');
    await page.waitForSelector('.meeting-view[data-meeting="m-new"]');
    const saved = (await calls(page, "save_settings")).map((call) => call.args.settings);
    expect(saved).toEqual([expect.objectContaining({ meetingSource: "both", meetingConsentAcknowledged: true })]);
    const fake = await page.evaluate(() => window.__FAKE_BRIDGE__.calls.map((call) => call.command));
    expect(fake.indexOf("save_settings")).toBeLessThan(fake.indexOf("start_meeting"));
    expect((await calls(page, "start_meeting")).map((call) => call.args)).toEqual([{ title: "Budget", source: "both" }]);
    await page.click(".all-meetings");
    await page.click('.view-switch [data-view="start"]');
    expect(await page.inputValue(".start-title")).toBe("");
    await loaded.context.close();
  });

  it("refuses while dictation runs, and imports through the open dialog", async () => {
    const imported = coreMeeting({ id: "m-imported", title: "call", source: "import", status: "imported", transcript: "", hasTranscript: false });
    const busy = await openPage({ snapshot: { state: "listening" } });
    await busy.page.click('.view-switch [data-view="start"]');
    expect(await busy.page.locator(".start-blocked").textContent()).toBe("Finish dictation before recording a meeting.");
    expect(await busy.page.locator(".start-recording").isDisabled()).toBe(true);
    await busy.context.close();

    const loaded = await openPage({ answers: { "dialog|open": { ok: "/home/someone/call.mkv" }, import_media: { ok: imported } } });
    const { page } = loaded;
    await page.click('.view-switch [data-view="start"]');
    await page.click(".import-recording");
    await page.waitForSelector('.meeting-view[data-meeting="m-imported"]');
    const dialog = (await calls(page, "dialog|open"))[0].args;
    expect(dialog).toEqual({
      title: "Import a recording",
      directory: false,
      filters: [{ name: "Audio and video", extensions: ["wav", "mp3", "m4a", "aac", "flac", "ogg", "opus", "mp4", "mov", "mkv", "webm", "wma"] }],
    });
    expect((await calls(page, "import_media")).map((call) => call.args)).toEqual([{ path: "/home/someone/call.mkv" }]);
    expect(await page.locator(".meeting-line").textContent()).toContain("Imported recording · Imported");
    await loaded.context.close();
  });

  it("shows a running recording with its alert and finishes it", async () => {
    const recording = coreMeeting({ id: "m-live", title: "Stand-up", status: "recording", createdAt: new Date(Date.now() - 65000).toISOString(), transcript: "", hasTranscript: false });
    const loaded = await openPage({
      snapshot: {
        meetingRecording: true,
        activeMeetingId: "m-live",
        meetingSourceStatus: ["Microphone recording", "System audio off"],
        meetingSystemAudio: "permission",
      },
      answers: {
        list_meetings: { ok: [meetingSummary(recording), meetingSummary(REVIEW)] },
        get_meeting: { ok: recording },
        stop_meeting: { ok: { ...recording, status: "finalizing" } },
      },
    });
    const { page } = loaded;
    await page.click('.view-switch [data-view="start"]');
    await page.waitForSelector(".recording-card");
    expect(await page.locator(".recording-sources").textContent()).toBe("Microphone recording · System audio off");
    expect(await page.locator(".recording-alert p").textContent()).toBe("System audio is off. Other people on the call aren't being recorded.");
    await saveScreenshot(page, "meetings-recording");
    await page.click(".allow-system-audio");
    await expect.poll(() => calls(page, "permission_assistant")).toHaveLength(1);
    await page.click(".finish-recording");
    await expect.poll(() => calls(page, "stop_meeting")).toHaveLength(1);
    // The recording's row counts up from its start.
    await page.click('.view-switch [data-view="list"]');
    const duration = page.locator('li[data-meeting="m-live"] .meeting-duration');
    const first = await duration.textContent();
    await expect.poll(() => duration.textContent()).not.toBe(first);
    await loaded.context.close();
  });
});

describe("the list and the open meeting", () => {
  it("runs a load asked for during a load once afterwards", async () => {
    const later = [meetingSummary(PLANNING), meetingSummary(REVIEW)];
    const loaded = await openPage({ answers: { list_meetings: [{ delayMs: 10000, ok: [meetingSummary(REVIEW)] }, { ok: later }] } });
    const { page } = loaded;
    await page.waitForSelector(".meetings-loading");
    for (let round = 0; round < 3; round += 1) {
      await page.click(".meetings-more summary");
      await page.click(".refresh-list");
    }
    // The refreshes came while the first load was still out, and none went out beside it.
    expect(await answeredCount(page, "list_meetings")).toBe(0);
    expect(await calls(page, "list_meetings")).toHaveLength(1);
    await page.waitForSelector('li[data-meeting="m-plan"]');
    expect(await calls(page, "list_meetings")).toHaveLength(2);
    await loaded.context.close();
  });

  it("shows the later of two meetings opened quickly", async () => {
    const loaded = await openPage({ answers: { get_meeting: [{ delayMs: 3000, ok: PLANNING }, { ok: REVIEW }] } });
    const { page } = loaded;
    await page.click('li[data-meeting="m-plan"] .meeting-row');
    await page.click('li[data-meeting="m-review"] .meeting-row');
    await page.waitForSelector('.meeting-view[data-meeting="m-review"]');
    await expect.poll(() => answeredCount(page, "get_meeting")).toBe(2);
    expect(await page.locator(".meeting-view").getAttribute("data-meeting")).toBe("m-review");
    expect(await page.locator(".meeting-heading").textContent()).toBe("Design review");
    await loaded.context.close();
  });

  it("asks before speaker labels replace edits, and declining changes nothing", async () => {
    const REFUSAL = "Changing speaker labels rebuilds the transcript and replaces your edits.";
    const rebuilt = { ...PLANNING, speakerLabels: false, transcript: "Good morning, everyone. Morning. Let's start with the budget." };
    const loaded = await openPage({
      // The list's reload after the change reads the rebuilt record, as the core would give it.
      answers: { set_meeting_speaker_labels: [{ error: REFUSAL }, { error: REFUSAL }, { ok: rebuilt }], get_meeting: [{ ok: PLANNING }, { ok: rebuilt }] },
    });
    const { page } = loaded;
    await page.click('li[data-meeting="m-plan"] .meeting-row');
    await page.waitForSelector(".transcript-block");
    const second = page.locator(".block-text").nth(1);
    await second.fill("Morning. Let's start with the travel budget.");
    await page.click(".meeting-speaker-labels");
    expect(await page.locator("#dialog-title").textContent()).toBe("Replace your transcript edits?");
    await page.click('[role="alertdialog"] button:has-text("Cancel")');
    await page.waitForSelector("#dialog-title", { state: "detached" });
    expect((await calls(page, "set_meeting_speaker_labels")).map((call) => call.args)).toEqual([
      { id: "m-plan", enabled: false, confirmed: false },
    ]);
    expect(await second.inputValue()).toBe("Morning. Let's start with the travel budget.");
    expect(await page.locator(".meeting-speaker-labels").isChecked()).toBe(true);
    expect(await page.locator(".save-meeting").isEnabled()).toBe(true);

    await page.click(".meeting-speaker-labels");
    await page.click('[role="alertdialog"] button:has-text("Replace edits")');
    await page.waitForSelector(".transcript-text");
    expect((await calls(page, "set_meeting_speaker_labels")).map((call) => call.args.confirmed)).toEqual([false, false, true]);
    expect(await page.inputValue(".transcript-text")).toBe(rebuilt.transcript);
    expect(await page.locator(".meeting-speaker-labels").isChecked()).toBe(false);
    await loaded.context.close();
  });

  it("exports the chosen format under the file-name rule, and saves the original audio", async () => {
    const cleaned = { ...PLANNING, cleanedTranscript: "[0:00] Other speakers: Good morning.\n\n[0:05] You: Let's start." };
    const loaded = await openPage({
      answers: {
        get_meeting: { ok: cleaned },
        "dialog|save": { ok: "/home/someone/Documents/copy" },
        export_meeting: { ok: null },
        export_meeting_audio: [{ error: "" }, { ok: null }],
      },
    });
    const { page } = loaded;
    await page.click('li[data-meeting="m-plan"] .meeting-row');
    await page.click(".save-copy");
    await page.selectOption(".export-format", "pdf");
    await page.click(".export-document");
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Meeting exported.");
    await page.click('.version-switch [data-version="recognized"]');
    await page.selectOption(".export-format", "markdown");
    await page.click(".export-document");
    await expect.poll(() => calls(page, "export_meeting")).toHaveLength(2);
    const dialogs = (await calls(page, "dialog|save")).map((call) => call.args);
    expect(dialogs).toEqual([
      { title: "Export meeting", defaultPath: "Q3- plan-.pdf", filters: [{ name: "Meeting document", extensions: ["pdf"] }] },
      { title: "Export meeting", defaultPath: "Q3- plan-.md", filters: [{ name: "Meeting document", extensions: ["md"] }] },
    ]);
    expect((await calls(page, "export_meeting")).map((call) => call.args)).toEqual([
      { id: "m-plan", path: "/home/someone/Documents/copy", format: "pdf", transcriptVersion: "cleaned" },
      { id: "m-plan", path: "/home/someone/Documents/copy", format: "markdown", transcriptVersion: "recognized" },
    ]);

    // An audio export that fails without a reason says what failed.
    await page.click(".export-audio");
    await expect.poll(() => page.locator(".banner details pre").textContent()).toBe(
      "The original recording could not be saved. Please try again.",
    );
    await page.click(".export-audio");
    await expect.poll(() => calls(page, "export_meeting_audio")).toHaveLength(2);
    expect((await calls(page, "dialog|save")).at(-1).args).toEqual({
      title: "Save original recording",
      defaultPath: "Q3- plan-.wav",
      filters: [{ name: "Original recording (WAV)", extensions: ["wav"] }],
    });
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("shows the notices, the outage marks and a transcription failure beside the meeting, classified for its saved audio", async () => {
    const troubled = coreMeeting({
      id: "m-gaps",
      title: "Customer call",
      transcript: TRANSCRIPT,
      durationSeconds: 600,
      missingSeconds: 12,
      audioOutages: [{ source: "system", startSeconds: 2, endSeconds: 14, reason: "System audio stopped." }],
      transcriptionStoppedAtSeconds: 540,
      transcriptionModel: "openrouter:acoustic/ear-1",
      recognitionWarnings: ["Omitted a repeating loop.", "The recognizer skipped silence."],
    });
    const loaded = await openPage({
      answers: {
        list_meetings: { ok: [meetingSummary(troubled)] },
        get_meeting: { ok: troubled },
        get_model_library: { ok: { models: [{ id: "parakeet", name: "Parakeet", kind: "asr", ready: true, state: "ready", description: "", sizeBytes: 1 }] } },
        transcribe_meeting: { error: "The meeting audio has a damaged WAV header." },
      },
    });
    const { page } = loaded;
    await page.click('li[data-meeting="m-gaps"] .meeting-row');
    await page.waitForSelector(".meeting-view");
    expect(await page.locator(".missing-audio").textContent()).toBe(
      "12 seconds of audio are missing around 0:02. System audio stopped. The gap is marked in the transcript.",
    );
    expect(await page.locator(".recognition-warning").allTextContents()).toEqual(["The recognizer skipped silence."]);
    expect(await page.locator(".stopped-line").textContent()).toBe("Transcription stopped at 9:00");
    expect(await page.locator(".transcribed-with").textContent()).toBe("Last transcribed with OpenRouter · acoustic/ear-1");
    const order = await page.locator(".transcript-blocks > *").evaluateAll((nodes) =>
      nodes.map((node) => (node.classList.contains("outage-mark") ? node.textContent : node.querySelector(".block-speaker").textContent)),
    );
    expect(order).toEqual(["Other speakers 0:00", "Audio missing 0:02–0:14 · System audio stopped.", "You 0:05"]);
    await page.click(".transcribe-meeting");
    await page.waitForSelector(".transcription-failure");
    // The banner of a meeting whose audio was saved says the recording can still be used.
    expect(await page.locator(".banner-error").getAttribute("data-family")).toBe("saved-recording");
    await page.click('.banner button:has-text("Dismiss")');
    expect(await page.locator(".transcription-failure").textContent()).toBe("The meeting audio has a damaged WAV header.");
    expect((await calls(page, "transcribe_meeting")).map((call) => call.args)).toEqual([{ id: "m-gaps", model: "parakeet" }]);
    await loaded.context.close();
  });
});
