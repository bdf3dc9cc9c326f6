import { describe, expect, it } from "vitest";

import { displayLevel, easeLevel, FALL_MS, RISE_MS } from "../../src/level.js";

const db = (value) => 10 ** (value / 20);

describe("displayLevel", () => {
  it.each([
    ["-80 dB", db(-80), 0],
    ["-60 dB", db(-60), 0],
    ["-36 dB", db(-36), 0.5],
    ["-12 dB", db(-12), 1],
    ["-6 dB", db(-6), 1],
    ["full scale", 1, 1],
    ["above full scale", 4, 1],
    ["zero", 0, 0],
    ["negative", -0.5, 0],
    ["NaN", Number.NaN, 0],
    ["infinite", Number.POSITIVE_INFINITY, 0],
    ["minus infinite", Number.NEGATIVE_INFINITY, 0],
    ["not a number at all", "0.5", 0],
  ])("%s shows as %d", (_, level, shown) => {
    expect(displayLevel(level)).toBeCloseTo(shown, 10);
  });
});

describe("easeLevel", () => {
  it.each([
    // from, to, after ms, shown
    ["rising one time constant", 0, 1, RISE_MS, 1 - Math.exp(-1)],
    ["rising three time constants", 0.2, 0.8, 3 * RISE_MS, 0.2 + 0.6 * (1 - Math.exp(-3))],
    ["falling one time constant", 1, 0.5, FALL_MS, 1 - 0.5 * (1 - Math.exp(-1))],
    ["falling 45 ms is slower than rising 45 ms", 1, 0, 45, Math.exp(-45 / FALL_MS)],
    ["no time passed", 0.3, 0.9, 0, 0.3],
    ["steady", 0.4, 0.4, 500, 0.4],
  ])("%s", (_, from, to, ms, shown) => {
    expect(easeLevel(from, to, ms)).toBeCloseTo(shown, 10);
  });

  it("snaps to 0 only when falling to 0 below 0.005", () => {
    const justAbove = -FALL_MS * Math.log(0.006 / 0.5);
    const justBelow = -FALL_MS * Math.log(0.004 / 0.5);
    expect(easeLevel(0.5, 0, justAbove)).toBeCloseTo(0.006, 6);
    expect(easeLevel(0.5, 0, justBelow)).toBe(0);
    // Falling to a quiet level that is not 0 keeps easing.
    expect(easeLevel(0.5, 0.001, justBelow)).toBeGreaterThan(0.001);
  });

  it("jumps under reduced motion", () => {
    expect(easeLevel(0, 0.7, 1, true)).toBe(0.7);
    expect(easeLevel(0.9, 0.1, 1, true)).toBe(0.1);
  });
});
