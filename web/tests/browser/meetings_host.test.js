// The Meetings page in headless Chromium against the real command layer: meeting records laid into
// the host's data folder, listed and opened through list_meetings and get_meeting, renamed, edited
// and saved through save_meeting, and what the page saved read back from the record's file; one
// exported into a folder through export_meeting.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { coreMeeting } from "../support/snapshots.js";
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

const PLANNING = coreMeeting({
  id: "m-plan",
  title: "Q3: plan?",
  createdAt: "2026-03-04T09:30:00Z",
  durationSeconds: 0,
  status: "transcribed",
  hasAudio: false,
  transcript: "[0:00] Other speakers: Good morning, everyone.\n\n[0:05] You: Morning. Let's start with the budget.",
  notes: "",
});
const REVIEW = coreMeeting({
  id: "m-review",
  title: "Design review",
  createdAt: "2026-03-02T14:00:00Z",
  durationSeconds: 0,
  status: "ready",
  hasAudio: false,
  transcript: "Plain notes of the review.",
});

// The record file as the core writes it: the meeting's detail inside the stored record.
const recordFile = (detail) => ({
  schemaVersion: 1,
  detail,
  rawTranscript: null,
  titleUserEdited: true,
  automaticTitlePending: false,
  legacyAudio: null,
  legacyMicrophoneAudio: null,
  legacySystemAudio: null,
  sourceMedia: null,
  recognitionFile: null,
  outagesRecorded: true,
});

function lay(home) {
  const folder = join(home, "data", "meetings");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const meeting of [PLANNING, REVIEW]) {
    writeFileSync(join(folder, `${meeting.id}.json`), JSON.stringify(recordFile(meeting), null, 2), { mode: 0o600 });
  }
}

const readRecord = (id) => JSON.parse(readFileSync(join(host.home, "data", "meetings", `${id}.json`), "utf8"));

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
  host = await startPageCallHost(lay);
  await finishSetup(expect, host);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
});

const open = async () => {
  const loaded = await openWithHost(browser, server.origin, "/index.html?page=meetings", host);
  await loaded.page.waitForSelector('.frame[data-started="true"] .meetings-page .meeting-list li');
  return loaded;
};
const rows = (page) =>
  page.locator(".meeting-list li").evaluateAll((items) =>
    items.map((item) => ({
      id: item.dataset.meeting,
      title: item.querySelector(".meeting-title").textContent,
      status: item.querySelector(".meeting-status").textContent,
    })),
  );

describe("meetings from the data folder", () => {
  it("lists them as the core does, and finds one by title", async () => {
    const listed = await host.call("list_meetings");
    const loaded = await open();
    const { page } = loaded;
    expect((await rows(page)).map((row) => row.id)).toEqual(listed.ok.map((meeting) => meeting.id));
    expect(await rows(page)).toEqual(
      expect.arrayContaining([
        { id: "m-plan", title: "Q3: plan?", status: "Transcribed" },
        { id: "m-review", title: "Design review", status: "Ready" },
      ]),
    );
    await saveScreenshot(page, "host-meetings-list");
    await page.fill(".meeting-search", "DESIGN");
    expect((await rows(page)).map((row) => row.id)).toEqual(["m-review"]);
    await page.fill(".meeting-search", "retro");
    expect(await page.locator(".meetings-no-match").textContent()).toBe("No meetings match “retro”.");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("opens a meeting, renames it and saves an edited block into its record", async () => {
    const loaded = await open();
    const { page } = loaded;
    await page.click('li[data-meeting="m-plan"] .meeting-row');
    await page.waitForSelector('.meeting-view[data-meeting="m-plan"] .transcript-block');
    expect(await page.locator(".block-speaker").allTextContents()).toEqual(["Other speakers 0:00", "You 0:05"]);
    await saveScreenshot(page, "host-meetings-open");
    expect(await page.locator(".save-meeting").isDisabled()).toBe(true);

    await page.click(".meeting-more summary");
    await page.click(".rename");
    await page.fill(".rename-field", "Q3 plan, revised");
    await page.click(".rename-done");
    await page.locator(".block-text").nth(1).fill("Morning. Let's start with the travel budget.");
    await page.click(".save-meeting");
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Meeting saved.");
    const saved = readRecord("m-plan").detail;
    expect(saved.title).toBe("Q3 plan, revised");
    expect(saved.transcript).toBe(
      "[0:00] Other speakers: Good morning, everyone.\n\n[0:05] You: Morning. Let's start with the travel budget.",
    );
    expect(await page.locator(".meeting-heading").textContent()).toBe("Q3 plan, revised");
    expect(await page.locator(".save-meeting").isDisabled()).toBe(true);

    // A blank title is refused by the page; the record keeps its title.
    await page.click(".meeting-more summary");
    await page.click(".rename");
    await page.fill(".rename-field", "   ");
    await page.click(".rename-done");
    await page.click(".save-meeting");
    await expect.poll(() => page.locator(".banner-error details pre").textContent()).toBe("Give the meeting a title before saving.");
    expect(readRecord("m-plan").detail.title).toBe("Q3 plan, revised");

    // Leaving with the unsaved title asks first.
    await page.click(".all-meetings");
    expect(await page.locator("#dialog-title").textContent()).toBe("Leave these changes?");
    expect(await page.locator("#dialog-detail").textContent()).toBe("The title, transcript or notes have changes that have not been saved.");
    await page.click('[role="alertdialog"] button:has-text("Discard changes")');
    await page.waitForSelector('.meeting-list li[data-meeting="m-plan"]');
    await expect.poll(async () => (await rows(page)).find((row) => row.id === "m-plan")?.title).toBe("Q3 plan, revised");
    await expectCleanLoad(expect, loaded);
    await loaded.context.close();
  });

  it("exports a meeting into a chosen folder through the core", async () => {
    const folder = mkdtempSync(join(tmpdir(), "murmlet-export-"));
    const target = join(folder, "Design review.md");
    try {
      const loaded = await openWithHost(browser, server.origin, "/index.html?page=meetings", host, "main", {
        shellAnswers: { "dialog|save": target },
      });
      const { page } = loaded;
      await page.waitForSelector('.frame[data-started="true"] .meetings-page .meeting-list li');
      await page.click('li[data-meeting="m-review"] .meeting-row');
      await page.waitForSelector('.meeting-view[data-meeting="m-review"]');
      await page.click(".save-copy");
      await page.selectOption(".export-format", "markdown");
      await page.click(".export-document");
      await expect.poll(() => page.locator(".notice").textContent()).toBe("Meeting exported.");
      const written = readFileSync(target, "utf8");
      // The Markdown document, with its text escaped as Markdown needs.
      expect(written.startsWith("# Design review\n")).toBe(true);
      expect(written).toContain("## Transcript\n\nPlain notes of the review\\.\n");
      await expectCleanLoad(expect, loaded);
      await loaded.context.close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
