import { describe, expect, it } from "vitest";

import { restartBlockedReason, updateTexts } from "../../src/update_texts.js";

const update = (status, extra = {}) => ({
  currentVersion: "0.28.8",
  status,
  restartBlockedReason: null,
  installing: false,
  noticeDismissed: false,
  ...extra,
});
const native = { native: true, dirty: false, anyPending: false, updateBusy: false };
const longNotes = `${"Faster   start.\n".repeat(30)}`;

// [name, update record, context, expected texts]
const CASES = [
  ["idle", update({ state: "idle" }), native,
    { status: "Updates are checked automatically.", button: "", help: "", action: null, disabled: false, notice: null }],
  ["checking", update({ state: "checking" }), native,
    { status: "Checking for updates…", button: "Checking…", help: "Checking for a new version of Murmlet.", disabled: true, notice: null }],
  ["available with size and notes", update({ state: "available", version: "0.29.0", notes: "Fixes.\n\n  More  fixes.", size: 12_500_000 }), native,
    { status: "Murmlet 0.29.0 is available.", button: "Update available",
      help: "Murmlet 0.29.0 · 12.5 MB. Fixes. More fixes. Click to download. Nothing changes until you restart.",
      action: { id: "download", label: "Download update" }, disabled: false, notice: "Murmlet 0.29.0 is available." }],
  ["available with long notes, no size", update({ state: "available", version: "0.29.0", notes: longNotes, size: null }), native,
    { help: `Murmlet 0.29.0. ${"Faster start. ".repeat(30).trim().slice(0, 237)}… Click to download. Nothing changes until you restart.` }],
  ["downloading without a percent", update({ state: "downloading", percent: null }), native,
    { status: "Downloading update…", button: "Downloading…", help: "Keep working. You'll be asked to restart when it's ready.", disabled: true, notice: "Downloading update…" }],
  ["downloading at 42.7 %", update({ state: "downloading", percent: 42.7 }), native,
    { status: "Downloading update · 42%", button: "Downloading… 42%", notice: "Downloading update · 42%" }],
  ["ready", update({ state: "ready", version: "0.29.0", notes: null }), native,
    { status: "Murmlet 0.29.0 is ready.", button: "Restart to update", help: "Click to restart and finish updating. Save any edits first.",
      action: { id: "restart", label: "Restart to update" }, disabled: false, blocked: null }],
  ["ready while dirty", update({ state: "ready", version: "0.29.0", notes: null }), { ...native, dirty: true },
    { help: "Click to restart and finish updating. Save any edits first. Save or discard your edits before restarting.",
      disabled: true, blocked: "Save or discard your edits before restarting." }],
  ["ready while the core blocks", update({ state: "ready", version: "0.29.0", notes: null }, { restartBlockedReason: "A meeting is recording." }), { ...native, dirty: true },
    { blocked: "A meeting is recording.", disabled: true }],
  ["installing", update({ state: "ready", version: "0.29.0", notes: null }, { installing: true }), native,
    { button: "Restarting…", help: "Restarting to finish updating Murmlet.", action: { id: "restart", label: "Restarting…" }, disabled: true, notice: "Restarting to update…" }],
  ["error", update({ state: "error", message: "The update feed could not be read." }), native,
    { status: "The update feed could not be read.", button: "Update failed · Retry",
      help: "The update feed could not be read. Click to check for updates again.", action: null, disabled: false, notice: null }],
  ["dismissed", update({ state: "available", version: "0.29.0", notes: null, size: null }, { noticeDismissed: true }), native,
    { notice: null }],
  ["in the browser preview", update({ state: "available", version: "0.29.0", notes: null, size: null }), { ...native, native: false },
    { disabled: true }],
  ["while an update key is busy", update({ state: "error", message: "x" }), { ...native, updateBusy: true }, { disabled: true }],
];

describe("update texts", () => {
  it.each(CASES)("%s", (name, record, context, expected) => {
    expect(updateTexts(record, context)).toMatchObject(expected);
  });

  it("gives the restart-blocked reason in its order", () => {
    const record = update({ state: "ready", version: "1", notes: null });
    expect(restartBlockedReason(record, { dirty: false, anyPending: true })).toBe("Wait for the current action to finish.");
    expect(restartBlockedReason(record, { dirty: true, anyPending: true })).toBe("Save or discard your edits before restarting.");
    expect(restartBlockedReason({ ...record, restartBlockedReason: "Core" }, { dirty: true })).toBe("Core");
    expect(restartBlockedReason(record, {})).toBeNull();
  });
});
