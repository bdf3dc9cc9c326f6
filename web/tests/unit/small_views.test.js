import { describe, expect, it } from "vitest";

import { checkSnapshot } from "../../src/checks.js";
import { displayLevel } from "../../src/level.js";
import { cursorStatus, levelDotRadius, permissionDisplayState, showsAppIcon, showsStaleHint } from "../../src/small_views.js";
import { coreSnapshot } from "../support/snapshots.js";

describe("cursorStatus", () => {
  it.each([
    [{ state: "loading" }, "busy", "Preparing dictation"],
    [{ state: "finishing" }, "busy", "Finishing dictation"],
    [{ state: "cleaning" }, "busy", "Finishing dictation"],
    [{ state: "idle" }, "done", "Dictation ready"],
    [{ state: "idle", error: "No default input device." }, "failed", "Dictation needs attention"],
    [{ state: "error", error: "Recognition failed." }, "failed", "Dictation needs attention"],
    [{ state: "listening" }, "level", "Listening"],
    [{ state: "listening", error: "An earlier failure." }, "level", "Listening"],
  ])("%o", (overrides, kind, label) => {
    expect(cursorStatus(checkSnapshot(coreSnapshot(overrides)))).toEqual({ kind, label });
  });

  it.each([
    [0, 3],
    [0.001, 3],
    [Math.pow(10, -36 / 20), 4.5],
    [1, 6],
  ])("a level of %d draws a dot of radius %d", (level, radius) => {
    expect(levelDotRadius(displayLevel(level))).toBeCloseTo(radius, 6);
  });
});

describe("the permission helper's display", () => {
  const status = { kind: "accessibility", required: true, granted: false, assistantOpen: false, canReset: true, draggable: true };
  it.each([
    [null, "unknown"],
    [status, "needed"],
    [{ ...status, assistantOpen: true }, "assisting"],
    [{ ...status, granted: true, assistantOpen: true }, "granted"],
    [{ ...status, required: false }, "granted"],
  ])("%o is %s", (given, display) => {
    expect(permissionDisplayState(given)).toBe(display);
  });

  it.each([
    [null, "accessibility", true],
    [null, "system_audio", true],
    [null, "microphone", false],
    [{ ...status, draggable: false }, "accessibility", false],
    [{ ...status, draggable: true }, "microphone", true],
    [{ kind: "accessibility" }, "accessibility", true],
  ])("icon for status %o of %s: %s", (given, kind, shown) => {
    expect(showsAppIcon(given, kind)).toBe(shown);
  });

  it.each([
    [status, false, false],
    [status, true, true],
    [{ ...status, assistantOpen: true }, true, true],
    [{ ...status, canReset: false }, true, false],
    [{ ...status, granted: true }, true, false],
    [null, true, false],
  ])("stale hint for %o after the delay %s: %s", (given, delayPassed, shown) => {
    expect(showsStaleHint(given, delayPassed)).toBe(shown);
  });
});
