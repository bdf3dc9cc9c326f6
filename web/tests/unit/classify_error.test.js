import { describe, expect, it } from "vitest";

import { classify_error, ERROR_FAMILIES, SAVED_RECORDING, UNKNOWN_FAMILY } from "../../src/classify_error.js";

// One row a family, in the list's order: a text the family matches and no earlier family does.
const ROWS = [
  ["desktop", "Command suggest_vocabulary not found"],
  ["terms-required", "TERMS_REQUIRED: accept the current terms"],
  ["license-acknowledgment", "LICENSE_ACKNOWLEDGMENT_REQUIRED: parakeet-v3"],
  ["meeting-consent", "MEETING_CONSENT_REQUIRED: first meeting"],
  ["setup-notes-download", "SETUP_NOTES_DOWNLOAD: the download failed"],
  ["setup-incomplete", "SETUP_INCOMPLETE: choose a profile before recording meetings", "Finish setup to record meetings."],
  ["setup-incomplete", "SETUP_INCOMPLETE: choose a profile", "Finish setup to start dictating."],
  ["disk-space", "Not enough disk space for this download."],
  ["meeting-title", "Automatic title unavailable for this meeting."],
  ["cloud-ai", "OpenRouter refused the request."],
  ["vocabulary-review", "The vocabulary review stopped."],
  ["app-update", "A desktop update could not be read. Reopen Murmlet to reconnect."],
  ["nothing-to-copy", "There is no dictation to copy yet."],
  ["folder", "Unknown app folder: caches."],
  ["preview", "This action is available in the desktop app. Browser preview does not record audio or save app data."],
  ["incomplete-recognition", "The unfinished final segment was dropped."],
  ["incomplete-recording", "The meeting is incomplete: lost audio."],
  ["media-support", "Media support could not be downloaded."],
  ["converter", "ffmpeg exited with status 1."],
  ["shortcut", "The shortcut Alt+Space is taken."],
  ["clipboard", "The clipboard is unavailable."],
  ["microphone", "The microphone stopped."],
  ["system-audio", "System audio capture stopped."],
  ["model-install", "The speech model download failed."],
  ["model-memory", "Memory unavailable: 8 GB needed."],
  ["model-setup", "The model parakeet is not installed."],
  ["local-model", "The local cleanup stopped."],
  ["notes-input", "Note instructions are too long."],
  ["vocabulary", "Each heard phrase needs a written form."],
  ["export-format", "The PDF could not be written."],
  ["export-destination", "The export destination is not empty."],
  ["recording-conflict", "Stop the meeting before starting a dictation."],
  ["interrupted", "The job was cancelled."],
  ["recording-file", "The WAV header is damaged."],
  ["recognition", "Transcription stopped."],
  ["startup", "Launch at login could not be registered."],
  ["settings", "Choose an auto-stop time between 0 and 300 seconds."],
  ["meeting-data", "The meeting title is too long."],
  ["storage", "Cannot save notes.json: the disk is read-only."],
  ["desktop", "The window main is not open."],
];

describe("classify_error", () => {
  it("has the families in the listed order", () => {
    expect(ERROR_FAMILIES.map((entry) => entry.family)).toEqual(ROWS.map(([family]) => family));
  });

  it.each(ROWS.map((row, index) => [index + 1, ...row]))("family %i, %s: %s", (index, family, text, title) => {
    const classified = classify_error(text);
    expect(classified.family).toBe(family);
    expect(classified.details).toBe(text);
    const entry = ERROR_FAMILIES[index - 1];
    expect(classified.title).toBe(title ?? entry.title);
    // No earlier family matches the row's text: the row tests this family's pattern.
    expect(ERROR_FAMILIES.slice(0, index - 1).filter((earlier) => earlier.pattern.test(text))).toEqual([]);
  });

  it("earlier families win over later ones that also match", () => {
    const cases = [
      // app-update before desktop ("desktop service", "invalid response")
      ["The desktop service returned an invalid response for get_snapshot. Reopen Murmlet and try again.", "app-update"],
      // nothing-to-copy before clipboard
      ["No finished dictation to copy.", "nothing-to-copy"],
      // cloud-ai before settings ("AI settings")
      ["The AI settings could not be read.", "cloud-ai"],
      // microphone before recording-file ("recording")
      ["The microphone recording stopped.", "microphone"],
      // setup-incomplete with meetings before the general one
      ["SETUP_INCOMPLETE: meetings", "setup-incomplete"],
      // the prefix families hold only at the start
      ["Note: TERMS_REQUIRED: later", "unknown"],
      // folder before desktop ("unknown app folder" is in both)
      ["unknown app folder logs", "folder"],
    ];
    for (const [text, family] of cases) expect(classify_error(text).family, text).toBe(family);
    expect(classify_error("SETUP_INCOMPLETE: meetings").title).toBe("Finish setup to record meetings.");
  });

  it("names our shell's refusals as the desktop app's", () => {
    for (const text of [
      "Command no_such_command not found",
      "window|close is not allowed in the window overlay.",
      "event|listen is not allowed from a page outside the application.",
    ]) {
      expect(classify_error(text).family, text).toBe("desktop");
    }
  });

  it("never blames a missing command on the user's input", () => {
    for (const text of [
      "Command suggest_vocabulary not found",
      "suggest_vocabulary not found",
      "Command save_meeting not found",
      "Command get_model_library not found",
      "Command copy_last_dictation not found",
    ]) {
      const classified = classify_error(text);
      expect(classified.family, text).toBe("desktop");
      expect(classified.title, text).toBe("The desktop app could not complete this action");
    }
    // A model or a file that is not found is still the model's problem, not the app's.
    expect(classify_error("The model parakeet was not found.").family).toBe("model-setup");
  });

  it("never sends the user to the installed app from inside it", () => {
    const texts = [...ROWS.map(([, text]) => text), "Something odd happened."];
    for (const text of texts) {
      const native = classify_error(text, { native: true });
      expect(native.body, text).not.toMatch(/installed app/);
      expect(native.family, text).toBe(classify_error(text).family);
    }
    expect(classify_error("The window main is not open.", { native: true }).body).toBe(
      "Try again. If the problem continues, reopen Murmlet and check Details.",
    );
    // The browser preview keeps the advice: there the installed app is elsewhere.
    expect(classify_error("The window main is not open.").body).toBe(
      "Try again in the installed app. If the problem continues, reopen Murmlet and check Details.",
    );
  });

  it("sends a dictation without an installed speech model to Models", () => {
    const classified = classify_error("Install a speech model in Models before dictating.");
    expect(classified.family).toBe("model-setup");
    expect(classified.action).toEqual({ id: "setup", label: "Open Models" });
  });

  it("gives the unknown family when nothing matches", () => {
    expect(classify_error("Something odd happened.")).toEqual({ ...UNKNOWN_FAMILY, details: "Something odd happened." });
    expect(UNKNOWN_FAMILY.action).toEqual({ id: "retry", label: "Reload app state" });
  });

  it("shows a value that is not a text as its JSON form, or a fixed text", () => {
    expect(classify_error({ code: 7 }).details).toBe('{"code":7}');
    expect(classify_error(undefined).details).toBe("The error details could not be read.");
    const cyclic = {};
    cyclic.self = cyclic;
    expect(classify_error(cyclic).details).toBe("The error details could not be read.");
  });

  it("turns exactly four families into saved-recording for a meeting whose audio was saved", () => {
    const turned = new Set(["incomplete-recording", "recording-file", "microphone", "system-audio"]);
    for (const [family, text] of ROWS) {
      const classified = classify_error(text, { savedRecording: true });
      if (turned.has(family)) {
        expect(classified).toEqual({ ...SAVED_RECORDING, details: text });
      } else {
        expect(classified.family).toBe(family);
      }
      expect(classify_error(text).family).toBe(family);
    }
    expect(SAVED_RECORDING.action).toEqual({ id: "meetings", label: "Open meetings" });
  });
});
