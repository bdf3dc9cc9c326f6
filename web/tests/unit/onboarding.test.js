import { describe, expect, it } from "vitest";

import {
  DETAILS_WAIT_MS,
  continueCountdown,
  downloadPlan,
  downloadRows,
  downloadSizeText,
  dwellElapsed,
  dwellRemaining,
  dwellVisibility,
  flowSteps,
  inputDetected,
  profileChoice,
  rowSettled,
  rowStateLabel,
  startDwell,
  stepHeader,
  stepProgress,
  termsAcceptance,
  termsGateIntro,
} from "../../src/onboarding.js";
import { termsAccepted } from "../../src/pages.js";

describe("microphone detection", () => {
  it.each([
    ["two loud polls then a quiet one", [0.02, 0.02, 0.01], false],
    ["three polls at the threshold", [0.015, 0.015, 0.015], true],
    ["just below the threshold", [0.0149, 0.0149, 0.0149], false],
    ["a dip resets the run", [0.02, 0.02, 0.01, 0.02, 0.02], false],
    ["three in a row after a dip", [0.02, 0.01, 0.02, 0.02, 0.02], true],
    ["an unreadable level counts as quiet", [0.02, Number.NaN, 0.02, 0.02], false],
    ["silence", [0, 0, 0, 0], false],
  ])("%s", (_, levels, detected) => {
    expect(inputDetected(levels)).toBe(detected);
  });
});

describe("the dwell counts only visible time", () => {
  // Each case: the page's visibility at the start, then [time, visible] changes, and the
  // elapsed visible time at `at`.
  it.each([
    ["visible throughout", true, [], 3000, 3000],
    ["hidden for two seconds in the middle", true, [[1000, false], [3000, true]], 4000, 2000],
    ["opened while hidden", false, [[2500, true]], 4000, 1500],
    ["hidden at the end", true, [[1200, false]], 9000, 1200],
    ["repeated reports of the same visibility change nothing", true, [[500, true], [1000, false], [1500, false]], 5000, 1000],
  ])("%s", (_, visible, changes, at, elapsed) => {
    let dwell = startDwell(0, visible);
    for (const [time, shown] of changes) dwell = dwellVisibility(dwell, shown, time);
    expect(dwellElapsed(dwell, at)).toBe(elapsed);
  });

  it("holds Continue back by the remaining visible time, in whole seconds rounded up", () => {
    let dwell = startDwell(0, true);
    dwell = dwellVisibility(dwell, false, 1000);
    // Hidden for a minute: the step still waits two of its three seconds.
    dwell = dwellVisibility(dwell, true, 61000);
    expect(dwellRemaining(dwell, 61000, 3000)).toBe(2000);
    expect(continueCountdown(dwellRemaining(dwell, 61000, 3000))).toBe("Continue in 2 seconds");
    expect(continueCountdown(dwellRemaining(dwell, 61001, 3000))).toBe("Continue in 2 seconds");
    expect(continueCountdown(dwellRemaining(dwell, 62500, 3000))).toBe("Continue in 1 second");
    expect(continueCountdown(dwellRemaining(dwell, 63000, 3000))).toBeNull();
  });
});

describe("the terms rule", () => {
  it.each([
    ["never accepted", { termsAcceptedVersion: 0, termsAcceptedAt: null }, false],
    ["version 0 with a time", { termsAcceptedVersion: 0, termsAcceptedAt: "2026-01-02T03:04:05Z" }, false],
    ["version 1 with a blank time", { termsAcceptedVersion: 1, termsAcceptedAt: "   " }, false],
    ["version 1 without a time", { termsAcceptedVersion: 1, termsAcceptedAt: null }, false],
    ["version 1 with a time", { termsAcceptedVersion: 1, termsAcceptedAt: "2026-01-02T03:04:05Z" }, true],
    ["a later version with a time", { termsAcceptedVersion: 2, termsAcceptedAt: "2026-01-02T03:04:05Z" }, true],
  ])("%s", (_, settings, accepted) => {
    expect(termsAccepted(settings)).toBe(accepted);
  });

  it("gives the gate's wording by whether any version was accepted before", () => {
    expect(termsGateIntro({ termsAcceptedVersion: 0 })).toBe(
      "Please review these terms before continuing. You can close this window and decide later.",
    );
    expect(termsGateIntro({ termsAcceptedVersion: 1, termsAcceptedAt: "" })).toBe(
      "Please review these updated terms before continuing. You can close this window and decide later.",
    );
  });

  it("saves version 1 and the time in UTC, which the rule then accepts", () => {
    const saved = termsAcceptance(Date.UTC(2026, 11, 19, 13, 5, 9));
    expect(saved).toEqual({ termsAcceptedVersion: 1, termsAcceptedAt: "2026-12-19T13:05:09.000Z" });
    expect(termsAccepted(saved)).toBe(true);
  });
});

describe("the steps", () => {
  it("show permissions only for the platform word macos, and count the tour", () => {
    expect(flowSteps("macos").map((step) => step.id)).toContain("permissions");
    expect(flowSteps("linux").map((step) => step.id)).not.toContain("permissions");
    expect(stepHeader(0, 11, false)).toBe("Step 1 of 11");
    expect(stepHeader(3, 11, true)).toBe("Step 4 of 11 · Tour");
    expect(stepProgress(0, 11)).toBeCloseTo(1 / 11);
    expect(stepProgress(10, 11)).toBe(1);
  });
});

const model = (id, overrides = {}) => ({ id, name: `Name of ${id}`, kind: "asr", state: "not-installed", diskBytes: 100_000_000, installable: true, ...overrides });
const library = (...models) => ({ models });

describe("the download rows", () => {
  const profileData = {
    recommendations: {
      balanced: { asrModel: "qwen3-asr-1.7b-q4-metal", cleanupModel: "local-rules", notesModel: "qwen3-4b-instruct-2507", reasons: [] },
    },
  };
  const settings = { asrModel: "moonshine-small", cleanupModel: "local-rules", notesModel: "qwen3-4b-instruct-2507" };
  const everything = library(
    model("qwen3-asr-1.7b-q4-metal"),
    model("murmlet-punct-v2", { kind: "punctuation" }),
    model("qwen3-4b-instruct-2507", { kind: "cleanup" }),
    model("moonshine-tiny-streaming"),
    model("moonshine-small"),
    model("nemotron-3-diarization", { kind: "diarization" }),
  );

  it.each([
    [
      "a profile: speech, punctuation and notes, the live preview, the speakers and FFmpeg",
      "balanced", null, everything, { mediaImport: "missing" },
      ["profile:qwen3-asr-1.7b-q4-metal", "profile:murmlet-punct-v2", "profile:qwen3-4b-instruct-2507", "extra:moonshine-tiny-streaming", "extra:nemotron-3-diarization", "media:ffmpeg"],
    ],
    [
      "a speech model with its own preview and notes on OpenRouter: neither row",
      "custom", { backend: "openrouter", model: "openai/x" }, everything, { mediaImport: "installed" },
      ["profile:moonshine-small", "profile:murmlet-punct-v2", "extra:nemotron-3-diarization", "media:ffmpeg"],
    ],
    [
      "a speaker package that cannot be installed, media import unsupported",
      "balanced", null,
      library(model("moonshine-tiny-streaming"), model("nemotron-3-diarization", { installable: false })),
      { mediaImport: "unsupported" },
      ["profile:qwen3-asr-1.7b-q4-metal", "profile:murmlet-punct-v2", "profile:qwen3-4b-instruct-2507", "extra:moonshine-tiny-streaming"],
    ],
  ])("%s", (_, profile, ai, models, setup, expected) => {
    const choice = profileChoice(profile, { profileData, settings, ai });
    expect(downloadRows(choice, { library: models, setup }).map((row) => `${row.group}:${row.id}`)).toEqual(expected);
  });

  it("unchecking every profile row still confirms the profile, with those models skipped", () => {
    const choice = profileChoice("balanced", { profileData, settings, ai: null });
    const rows = downloadRows(choice, { library: everything, setup: { mediaImport: "missing" } });
    const checked = Object.fromEntries(rows.map((row) => [row.key, row.group !== "profile"]));
    expect(downloadPlan(rows, checked, { confirmProfile: true })).toEqual({
      acknowledge: ["moonshine-tiny-streaming", "nemotron-3-diarization", "ffmpeg"],
      skip: ["qwen3-asr-1.7b-q4-metal", "murmlet-punct-v2", "qwen3-4b-instruct-2507"],
      queueProfile: [],
      queueExtra: ["moonshine-tiny-streaming", "nemotron-3-diarization"],
      media: true,
    });
  });

  it("asks no licence for settled rows, and queues profile rows itself when the profile stays", () => {
    const rows = downloadRows(profileChoice("balanced", { profileData, settings, ai: null }), {
      library: library(
        model("qwen3-asr-1.7b-q4-metal", { state: "installed" }),
        model("murmlet-punct-v2", { state: "downloading" }),
        model("qwen3-4b-instruct-2507", { state: "failed" }),
      ),
      setup: { mediaImport: "installed" },
    });
    const checked = Object.fromEntries(rows.map((row) => [row.key, true]));
    expect(downloadPlan(rows, checked, { confirmProfile: false })).toEqual({
      acknowledge: ["qwen3-4b-instruct-2507"],
      skip: [],
      queueProfile: ["qwen3-4b-instruct-2507"],
      queueExtra: [],
      media: false,
    });
  });

  it.each([
    [{ state: "installed" }, "Installed", true],
    [{ state: "ready" }, "Installed", true],
    [{ state: "checking" }, "Checking…", true],
    [{ state: "queued" }, "Queued", true],
    [{ state: "downloading", downloadedBytes: 25, totalBytes: 200 }, "Downloading · 12%", true],
    [{ state: "downloading", downloadedBytes: 0, totalBytes: 0 }, "Downloading…", true],
    [{ state: "verifying" }, "Verifying…", true],
    [{ state: "cancelling" }, "Cancelling…", true],
    [{ state: "failed" }, "Didn't finish", false],
    [{ state: "not-installed" }, "Not installed", false],
  ])("a model row in %o reads %s", (overrides, label, settled) => {
    const row = { group: "profile", model: model("m", overrides) };
    expect(rowStateLabel(row)).toBe(label);
    expect(rowSettled(row)).toBe(settled);
  });

  it("gives the download size once the details are in, and says when they stay away", () => {
    const choice = profileChoice("balanced", { profileData, settings, ai: null });
    const unread = downloadRows(choice, { library: null, setup: null });
    expect(downloadSizeText(unread, { waitedMs: 0 })).toBe("Checking download size…");
    expect(downloadSizeText(unread, { waitedMs: DETAILS_WAIT_MS })).toBe("Model details unavailable");
    const partly = downloadRows(choice, {
      library: library(
        model("qwen3-asr-1.7b-q4-metal", { diskBytes: 1_500_000_000 }),
        model("murmlet-punct-v2", { state: "installed" }),
        model("qwen3-4b-instruct-2507", { diskBytes: 2_500_000_000 }),
      ),
      setup: null,
    });
    expect(downloadSizeText(partly)).toBe("4.0 GB to download");
    const done = downloadRows(choice, {
      library: library(...["qwen3-asr-1.7b-q4-metal", "murmlet-punct-v2", "qwen3-4b-instruct-2507"].map((id) => model(id, { state: "installed" }))),
      setup: null,
    });
    expect(downloadSizeText(done)).toBe("No download needed");
  });
});
