import { describe, expect, it } from "vitest";

import {
  defaultSpeechModel,
  exportFileName,
  formatDuration,
  isBusyStatus,
  listNeedsPolling,
  missingAudioNotice,
  notesInstructions,
  outageMark,
  placeOutages,
  requestCounter,
  saveArguments,
  serialLoader,
  showsBlocks,
  speechModelChoices,
  startQuestion,
  startSettingsChanges,
  statusLabel,
  transcriptBlocks,
  writeBlocks,
} from "../../src/meetings_page.js";

const b = (speaker, side, time, text) => ({ speaker, side, time, text });

describe("transcriptBlocks", () => {
  it.each([
    [
      "a JSON list with speakers, sides and both time forms",
      JSON.stringify([
        { speaker: "Speaker 1", side: "other", startSeconds: 65.7, text: " Hello there. " },
        { speaker: "You", timecode: "1:10", text: "Hi." },
        { text: "No speaker or time." },
        { speaker: "Ana", side: "sideways", text: "An unknown side reads from the name." },
        { speaker: "Dropped", startSeconds: 3 },
      ]),
      [
        b("Speaker 1", "other", "1:05", "Hello there."),
        b("You", "you", "1:10", "Hi."),
        b("Transcript", "unknown", "", "No speaker or time."),
        b("Ana", "unknown", "", "An unknown side reads from the name."),
      ],
    ],
    [
      "an object with segments, an hour in minutes",
      JSON.stringify({ segments: [{ speaker: "remote speaker", startSeconds: 3725, text: "Late." }] }),
      [b("remote speaker", "other", "62:05", "Late.")],
    ],
    [
      "the three-column table, alternating and joined",
      [
        "Time\tOther speakers\tMicrophone",
        "0:00\tGood morning.\t",
        "0:04\tIs everyone here?\t",
        "0:09\t\tYes, all here.",
        "0:12\tGreat.\tLet's start.",
        "",
      ].join("\n"),
      [
        b("Other speakers", "other", "0:00", "Good morning. Is everyone here?"),
        b("You", "you", "0:09", "Yes, all here."),
        b("Other speakers", "other", "0:12", "Great."),
        b("You", "you", "0:12", "Let's start."),
      ],
    ],
    [
      "paragraphs with each time-code and speaker form",
      [
        "[0:05] You: First.",
        "[1:02:03] Other speakers: Second.",
        "Me: no time.",
        "[0:30] Maria Lopez: A capitalised name after a time.",
        "Maria Lopez: not a speaker without a time.",
        "[2:00] speaker 12: numbered.",
        "[2:10] system audio: from the computer.",
        "[2:20] local speaker: from the microphone.",
        "[2:30] just text after a time.",
        "[2:40] One Two Three Four Five: too many words.",
        "Plain\nparagraph on two lines.",
      ].join("\n\n"),
      [
        b("You", "you", "0:05", "First."),
        b("Other speakers", "other", "1:02:03", "Second."),
        b("Me", "you", "", "no time."),
        b("Maria Lopez", "unknown", "0:30", "A capitalised name after a time."),
        b("Transcript", "unknown", "", "Maria Lopez: not a speaker without a time."),
        b("speaker 12", "unknown", "2:00", "numbered."),
        b("system audio", "other", "2:10", "from the computer."),
        b("local speaker", "you", "2:20", "from the microphone."),
        b("Transcript", "unknown", "2:30", "just text after a time."),
        b("Transcript", "unknown", "2:40", "One Two Three Four Five: too many words."),
        b("Transcript", "unknown", "", "Plain\nparagraph on two lines."),
      ],
    ],
    ["JSON that is not a transcript reads as a paragraph", '{"title": "x"}', [b("Transcript", "unknown", "", '{"title": "x"}')]],
    ["nothing", "  \n ", []],
  ])("%s", (_, text, blocks) => {
    expect(transcriptBlocks(text)).toEqual(blocks);
  });

  it("reads the written-back form to the same blocks", () => {
    const sources = [
      JSON.stringify([
        { speaker: "Speaker 1", startSeconds: 5, text: "Hello." },
        { speaker: "You", startSeconds: 7, text: "Hi." },
        { speaker: "Remote speaker", startSeconds: 3700, text: "An hour later." },
      ]),
      "Time\tOther speakers\tMicrophone\n0:00\tOne.\t\n0:03\tTwo.\tThree.",
      "[0:05] You: First.\n\n[0:09] Anna Berg: Second.\n\nUntimed plain text.",
    ];
    for (const source of sources) {
      const blocks = transcriptBlocks(source);
      expect(showsBlocks(blocks)).toBe(true);
      expect(transcriptBlocks(writeBlocks(blocks))).toEqual(blocks);
    }
  });

  it("writes the plain speaker without a name and blocks one blank line apart", () => {
    expect(writeBlocks([b("Transcript", "unknown", "0:01", "a"), b("You", "you", "", "b"), b("Transcript", "unknown", "", "c")])).toBe(
      "[0:01] a\n\nYou: b\n\nc",
    );
    expect(showsBlocks(transcriptBlocks("Only\n\nplain text."))).toBe(false);
  });
});

describe("exportFileName", () => {
  it.each([
    ["Q3: plan?", "md", "Q3- plan-.md"],
    ['a<b>c:d"e/f\\g|h?i*j', "txt", "a-b-c-d-e-f-g-h-i-j.txt"],
    ["tab\there\u0007bell\u007f", "html", "tab-here-bell-.html"],
    ["Ends with dots and spaces. . ", "pdf", "Ends with dots and spaces.pdf"],
    ["", "md", "Meeting.md"],
    [" .. ", "wav", "Meeting.wav"],
    ["???", "md", "---.md"],
    ["x".repeat(150), "md", `${"x".repeat(100)}.md`],
    [`${"y".repeat(99)} z`, "md", `${"y".repeat(99)}.md`],
    ["é".repeat(120), "md", `${"é".repeat(100)}.md`],
  ])("%j", (title, extension, name) => {
    expect(exportFileName(title, extension)).toBe(name);
  });
});

describe("missingAudioNotice", () => {
  const outage = (source, startSeconds, endSeconds, reason) => ({ source, startSeconds, endSeconds, reason });
  const meeting = (fields) => ({ durationSeconds: 600, missingSeconds: 0, audioOutages: [], ...fields });
  it.each([
    ["1% or less without outages", { missingSeconds: 6 }, null],
    ["missing seconds of a meeting without a duration", { durationSeconds: 0, missingSeconds: 4 }, null],
    ["above 1% without outages", { missingSeconds: 6.4 }, "6 seconds of audio are missing."],
    ["under half a second above 1% of a short meeting", { durationSeconds: 20, missingSeconds: 0.4 }, "1 second of audio is missing."],
    [
      "one outage with missing seconds",
      { missingSeconds: 12.6, audioOutages: [outage("microphone", 75, 88, "The microphone was disconnected.")] },
      "13 seconds of audio are missing around 1:15. The microphone was disconnected. The gap is marked in the transcript.",
    ],
    [
      "one outage without missing seconds",
      { audioOutages: [outage("system", 3605, 3610, "System audio stopped")] },
      "System audio stopped around 1:00:05. The gap is marked in the transcript.",
    ],
    [
      "several outages with missing seconds",
      { missingSeconds: 1, audioOutages: [outage("system", 90, 91, "a"), outage("microphone", 30, 31, "b")] },
      "1 second of audio is missing. The gaps are marked in the transcript.",
    ],
    [
      "several outages without missing seconds",
      { audioOutages: [outage("system", 90, 91, "a"), outage("recording", 30, 31, "b")] },
      "Some audio is missing. The gaps are marked in the transcript.",
    ],
    [
      "a recognition outage alone",
      { audioOutages: [outage("recognition", 200, 230, "The recognizer failed."), outage("recognition", 100, 110, "x")] },
      "Some speech could not be transcribed around 1:40. The missing sections are marked below.",
    ],
    [
      "a recognition outage that kept the previous transcript, beside an audio one",
      {
        missingSeconds: 0,
        audioOutages: [outage("recognition", 61, 70, "Recognition failed; previous transcript kept."), outage("system", 5, 6, "Lost.")],
      },
      "Lost around 0:05. The gap is marked in the transcript. The latest transcription missed speech around 1:01. The previous transcript and any cleaned copy were kept.",
    ],
  ])("%s", (_, fields, notice) => {
    expect(missingAudioNotice(meeting(fields))).toBe(notice);
  });

  it("marks each outage inside the transcript at its time", () => {
    const blocks = transcriptBlocks("[0:00] You: a\n\n[0:10] You: b\n\n[0:20] You: c");
    const early = outage("microphone", 10, 10.4, "Lost.");
    const late = outage("recognition", 25, 40, "Failed.");
    const middle = outage("system", 12, 15, "");
    const placed = placeOutages(blocks, [late, middle, early]).map((entry) => (entry.outage ? outageMark(entry.outage) : entry.block.text));
    expect(placed).toEqual(["a", "Audio missing around 0:10 · Lost.", "b", "Audio missing 0:12–0:15", "c", "Transcription missing 0:25–0:40 · Failed."]);
  });
});

describe("durations and statuses", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36061, "10:01:01"],
    [Number.NaN, "0:00"],
    [-5, "0:00"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    ["finalizing", "Saving recording", true],
    ["processingNotes", "Writing notes", true],
    ["generating_notes", "Writing notes", true],
    ["generating-notes", "Writing notes", true],
    ["generatingTitle", "Naming meeting", true],
    ["cleaning", "Cleaning transcript", true],
    ["importing", "Importing", true],
    ["recording", "Recording", false],
    ["completed", "Ready", false],
    ["processed", "Notes ready", false],
    ["failed", "Needs attention", false],
    ["interrupted", "Transcription stopped", false],
    ["canceled", "Cancelled", false],
  ])("%s", (status, label, busy) => {
    expect([statusLabel(status), isBusyStatus(status)]).toEqual([label, busy]);
  });

  it("polls the list only while a watched status is listed", () => {
    expect(listNeedsPolling([{ status: "ready" }, { status: "recording" }, { status: "cleaning" }])).toBe(false);
    expect(listNeedsPolling([{ status: "ready" }, { status: "generatingTitle" }])).toBe(true);
  });
});

describe("the start question", () => {
  const buttons = (question) => question && question.buttons.map((button) => `${button.label} -> ${button.kind === "fix" ? "fix" : button.source}`);
  it.each([
    ["both", "ready", true, null],
    ["both", "ready", false, { title: "Before you record", warningTitle: null, buttons: ["Got it -> both"] }],
    ["both", "denied", true, { title: "System audio is off", warningTitle: null, buttons: ["Fix system audio -> fix", "Record microphone only -> both"] }],
    ["both", "notDetermined", false, { title: "Before you record", warningTitle: "System audio is off", buttons: ["Fix system audio -> fix", "Record microphone only -> both"] }],
    ["both", "unsupported", true, { title: "Record only your microphone?", warningTitle: null, buttons: ["Record microphone only -> both"] }],
    ["microphone", "ready", true, { title: "Record only your microphone?", warningTitle: null, buttons: ["Record both sides -> both", "Record microphone only -> microphone"] }],
    ["microphone", "unsupported", true, { title: "Record only your microphone?", warningTitle: null, buttons: ["Record microphone only -> microphone"] }],
    ["system", "ready", false, { title: "Before you record", warningTitle: "Record only this computer's sound?", buttons: ["Record both sides -> both", "Record system audio only -> system"] }],
    ["system", "denied", true, { title: "System audio is off", warningTitle: null, buttons: ["Fix system audio -> fix", "Record microphone only -> both"] }],
  ])("%s, system audio %s, consent %s", (source, systemAudio, consentAcknowledged, expected) => {
    const question = startQuestion({ source, systemAudio, consentAcknowledged });
    expect(question && { title: question.title, warningTitle: question.warningTitle, buttons: buttons(question) }).toEqual(expected);
  });

  it.each([
    [{ meetingSource: "both", meetingConsentAcknowledged: true }, "both", null],
    [{ meetingSource: "both", meetingConsentAcknowledged: false }, "both", { meetingConsentAcknowledged: true }],
    [{ meetingSource: "system", meetingConsentAcknowledged: true }, "both", { meetingSource: "both" }],
  ])("saves only what changed before %#", (settings, source, changes) => {
    expect(startSettingsChanges(settings, source)).toEqual(changes);
  });
});

describe("saving and notes", () => {
  it("refuses a blank title and sends the cleaned copy only when there is one", () => {
    expect(saveArguments("m1", { title: "  ", transcript: "t", cleaned: null, notes: "" })).toEqual({
      error: "Give the meeting a title before saving.",
    });
    expect(saveArguments("m1", { title: " Plan ", transcript: "t", cleaned: null, notes: "n" })).toEqual({
      args: { id: "m1", title: "Plan", transcript: "t", notes: "n" },
    });
    expect(saveArguments("m1", { title: "Plan", transcript: "t", cleaned: "", notes: "" }).args.cleanedTranscript).toBe("");
  });

  it.each([
    ["summary", "  decisions  ", "decisions"],
    ["formattedTranscript", "ignored", ""],
    ["custom", `${"a".repeat(1999)}bc`, `${"a".repeat(1999)}b`],
  ])("%s instructions", (preset, text, sent) => {
    expect(notesInstructions(preset, text)).toBe(sent);
  });
});

describe("loading", () => {
  it("never overlaps loads and runs one more after requests during a load", async () => {
    let active = 0;
    let most = 0;
    const releases = [];
    const load = () => {
      active += 1;
      most = Math.max(most, active);
      return new Promise((resolve) => releases.push(() => resolve((active -= 1))));
    };
    const request = serialLoader(load);
    const first = request();
    const second = request();
    const third = request();
    expect(second).toBe(third);
    await Promise.resolve();
    expect(releases).toHaveLength(1);
    releases[0]();
    await first;
    await Promise.resolve();
    expect(releases).toHaveLength(2);
    releases[1]();
    await second;
    expect([releases.length, most]).toEqual([2, 1]);
  });

  it("keeps loading after a failed load", async () => {
    let calls = 0;
    const request = serialLoader(async () => {
      calls += 1;
      if (calls === 1) throw new Error("refused");
    });
    await request();
    await request();
    expect(calls).toBe(2);
  });

  it("shows only the latest request", () => {
    const counter = requestCounter();
    const first = counter.next();
    const second = counter.next();
    expect([counter.latest(first), counter.latest(second)]).toEqual([false, true]);
  });
});

describe("the speech model", () => {
  const models = [
    { id: "parakeet", name: "Parakeet", kind: "asr", ready: true },
    { id: "whisper", name: "Whisper", kind: "asr", ready: false },
    { id: "nemotron-3-diarization", name: "Nemotron", kind: "diarization", ready: true },
  ];
  it.each([
    [{ meetingAsrModel: "whisper", asrModel: "parakeet" }, { speechModel: "acoustic/ear-1", connected: true }, "whisper"],
    [{ meetingAsrModel: "", asrModel: "parakeet" }, { speechModel: "acoustic/ear-1", connected: true }, "openrouter"],
    [{ meetingAsrModel: "", asrModel: "parakeet" }, { speechModel: "acoustic/ear-1", connected: false }, "parakeet"],
    [{ meetingAsrModel: "", asrModel: "parakeet" }, null, "parakeet"],
  ])("defaults for %j with %j", (settings, ai, model) => {
    expect(defaultSpeechModel(settings, ai)).toBe(model);
  });

  it("offers the installed speech models and the online one as its connection allows", () => {
    expect(speechModelChoices(models, { speechModel: "acoustic/ear-1", connected: true })).toEqual([
      { id: "parakeet", label: "Parakeet", disabled: false },
      { id: "openrouter", label: "OpenRouter · acoustic/ear-1", disabled: false },
    ]);
    expect(speechModelChoices(models, { speechModel: "acoustic/ear-1", connected: false }).at(-1)).toEqual({
      id: "openrouter",
      label: "OpenRouter unavailable",
      disabled: true,
    });
    expect(speechModelChoices(models, { speechModel: null, connected: true })).toHaveLength(1);
  });
});
