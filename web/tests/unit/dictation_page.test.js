import { describe, expect, it } from "vitest";

import { checkSnapshot } from "../../src/checks.js";
import {
  canAddWord,
  canEnableProofreading,
  changedByModel,
  comparedVersions,
  copyNotice,
  correctionHelp,
  correctionNotice,
  currentResultLines,
  currentResultVersions,
  deleteAllQuestion,
  deletedNotice,
  deleteQuestion,
  guardReasonLabel,
  livePreviewNote,
  modelName,
  modelsInUse,
  processingDetails,
  proofreadingHelp,
  proofreadingModelHelp,
  proofreadingOutcomeLabel,
  proofreadingReasonLabel,
  proofreadingStatus,
  publicationStageLabel,
  publishedTitle,
  recordDirty,
  recordText,
  recordTime,
  resultPage,
  rowText,
  searchModels,
  shapeByTypeBlock,
  shortcutLines,
  sortRecent,
  textModels,
} from "../../src/dictation_page.js";
import { coreSnapshot } from "../support/snapshots.js";

const snapshot = (overrides) => checkSnapshot(coreSnapshot(overrides));

describe("the label maps", () => {
  it.each([
    ["proofread", "Proofread"],
    ["smart_cleanup", "Smart cleanup"],
    ["smart_layout", "Shape by type"],
    ["layout_skipped", "Layout skipped"],
    ["as_heard", "As heard"],
    ["rules", "Rules"],
    ["punctuation_model", "Punctuation"],
    ["punctuation_rules", "Punctuation rules"],
    ["edited", "Edited"],
    ["future_stage", "future_stage"],
    ["constructor", "constructor"],
  ])("publication stage %s reads %s", (code, label) => expect(publicationStageLabel(code)).toBe(label));

  it.each([
    ["accepted", "Proofread"],
    ["unchanged", "Text unchanged"],
    ["rejected", "Proposal rejected; earlier text kept"],
    ["timeout", "Timed out; earlier text kept"],
    ["error", "Unavailable; earlier text kept"],
    ["skipped", "Skipped; earlier text kept"],
    ["stopped", "Stopped; earlier text kept"],
    ["cancelled", "Cancelled"],
    ["postponed", "postponed"],
  ])("proofreading outcome %s reads %s", (code, label) => expect(proofreadingOutcomeLabel(code)).toBe(label));

  // The proofreading reasons, as guard reasons after "proofreader:" and as the status's reason.
  it.each([
    ["ok", "Proofread"],
    ["accepted", "Proofread"],
    ["unchanged", "Proofreading kept the text unchanged"],
    ["deadline_exceeded", "Proofreading timed out; earlier text kept"],
    ["timeout", "Proofreading timed out; earlier text kept"],
    ["cancelled", "Proofreading cancelled"],
    ["stopped", "Proofreading stopped; earlier text kept"],
    ["cleanup_stopped", "Proofreading stopped; earlier text kept"],
    ["training_consent_required", "Review this model's training notice"],
    ["cloud_consent_required", "Review the OpenRouter notice"],
    ["connection_required", "Connect OpenRouter to proofread dictations"],
    ["invalid_model", "Choose a proofreading model"],
    ["settings_unavailable", "Proofreading settings unavailable; earlier text kept"],
    ["input_limit", "Text exceeds the proofreading limit"],
    ["word_limit", "Text exceeds the proofreading limit"],
    ["output_limit", "Proofreading result exceeds the limit"],
    ["empty_input", "No text to proofread"],
    ["account_training_blocked", "Your OpenRouter account blocks this training model"],
    ["empty_response", "Empty proofreading result blocked"],
    ["invalid_response", "Invalid proofreading result blocked"],
    ["incomplete_response", "Incomplete proofreading result blocked"],
    ["response_markers", "Model commentary or markup blocked"],
    ["em_dash_added", "Added em dash blocked"],
    ["digits_changed", "Number change blocked"],
    ["address_changed", "Link or email address change blocked"],
    ["edit_run_too_long", "Large wording change blocked"],
    ["deletion_run_too_long", "Long word removal blocked"],
    ["too_many_deletions", "Large word removal blocked"],
    ["line_breaks_changed", "Line break change blocked"],
    ["provider_error", "Proofreading unavailable; earlier text kept"],
    ["worker_unavailable", "Proofreading unavailable; earlier text kept"],
    ["worker_failed", "Proofreading unavailable; earlier text kept"],
    ["connection_unavailable", "Proofreading unavailable; earlier text kept"],
    ["number_changed", "Proofreading skipped; earlier text kept"],
    ["", "Proofreading skipped; earlier text kept"],
  ])("proofreading reason %s reads %s", (code, label) => {
    expect(proofreadingReasonLabel(code)).toBe(label);
    expect(guardReasonLabel(`proofreader:${code}`)).toBe(label);
  });

  it.each([
    ["as_heard", "As heard kept unchanged"],
    ["short_text", "Short message kept unchanged"],
    ["message", "Message kept unchanged"],
    ["unchanged", "Layout unchanged"],
    ["low_confidence", "Layout uncertain; earlier text kept"],
    ["ambiguous_classification", "Layout uncertain; earlier text kept"],
    ["words_changed", "Layout word change blocked"],
    ["symbols_changed", "Layout symbol change blocked"],
    ["sentence_case", "Layout sentence case rejected"],
    ["dash", "Layout dash rejected"],
    ["ellipsis", "Layout ellipsis rejected"],
    ["markdown", "Layout markup rejected"],
    ["newlines", "Layout spacing rejected"],
    ["timeout", "Layout timed out"],
    ["cleanup_stopped", "Layout stopped"],
    ["cancelled", "Cancelled"],
    ["busy", "Text model busy; earlier text kept"],
    ["model_busy", "Text model busy; earlier text kept"],
    ["model_unavailable", "Layout model unavailable"],
    ["model_error", "Layout model unavailable"],
    ["no_generation_model", "Layout model unavailable"],
    ["incomplete_recognition", "Incomplete recognition kept unchanged"],
    ["length_stop", "Incomplete layout kept out"],
    ["incomplete_output", "Incomplete layout kept out"],
    ["missing_logprobs", "Layout confidence unavailable"],
    ["invalid_logprobs", "Layout confidence unavailable"],
    ["invalid_classification", "Layout classification unavailable"],
    ["input_limit", "Text exceeds layout limit"],
    ["context_limit", "Text exceeds layout limit"],
    ["empty_output", "Empty layout kept out"],
    ["empty_list_item", "Empty list item rejected"],
    ["paragraphs_only", "Prose layout rejected"],
    ["number_changed", "Layout skipped"],
  ])("layout guard reason %s reads %s", (code, label) => expect(guardReasonLabel(`layout:${code}`)).toBe(label));

  it.each([
    ["number_changed", "Number change blocked"],
    ["protected_span_changed", "Name or protected text change blocked"],
    ["novel_content_words", "Added wording blocked"],
    ["length_ratio", "Large text change blocked"],
    ["reply_or_refusal", "Model reply blocked"],
    ["empty_output", "Empty model result"],
    ["timeout", "Cleanup timed out"],
    ["length_stop", "Incomplete model result"],
    ["incomplete_output", "Incomplete model result"],
    ["model_error", "Cleanup unavailable"],
    ["model_busy", "Cleanup busy"],
    ["unsafe_deletion_or_reordering", "Word removal or reordering blocked"],
    ["unsafe_formatting", "Formatting change blocked"],
    ["cancelled", "Cancelled"],
    ["cleanup_stopped", "Cleanup stopped"],
    ["context_limit", "Text exceeds cleanup limit"],
    ["input_limit", "Text exceeds cleanup limit"],
    ["mode_not_clean", "Smart cleanup applies to Clean only"],
    // A layout code without its prefix is a cleanup reason, and an unknown one the fallback.
    ["dash", "Cleanup guard"],
    ["hasOwnProperty", "Cleanup guard"],
  ])("cleanup guard reason %s reads %s", (code, label) => expect(guardReasonLabel(code)).toBe(label));
});

describe("the proofreading fields of a cleanup status", () => {
  it.each([
    ["all three", "rules;proofreader_model=openai/gpt-6-luna;proofreader_outcome=accepted;proofreader_reason=ok", { model: "openai/gpt-6-luna", outcome: "accepted", reason: "ok" }],
    ["a refused model left empty", ";proofreader_model=;proofreader_outcome=error;proofreader_reason=invalid_model", { model: "", outcome: "error", reason: "invalid_model" }],
    ["in another order", "proofreader_reason=timeout;proofreader_outcome=timeout;x=1;proofreader_model=m/a", { model: "m/a", outcome: "timeout", reason: "timeout" }],
    ["no reason", "proofreader_model=m/a;proofreader_outcome=accepted", null],
    ["no model", ";proofreader_outcome=accepted;proofreader_reason=ok", null],
    ["a key without its equals sign", "proofreader_model;proofreader_outcome=accepted;proofreader_reason=ok", null],
    ["none", "rules", null],
    ["an empty status", "", null],
    ["no status", null, null],
  ])("%s", (_, status, fields) => expect(proofreadingStatus(status)).toEqual(fields));

  it("shows the proofreading rows only with all three, the reason only when the outcome kept the earlier text", () => {
    const base = { id: "a", recognitionCompleteness: "complete", publicationStage: "proofread", guardReason: null, recognitionWarnings: [] };
    const rows = (cleanupStatus) => processingDetails({ ...base, cleanupStatus }).rows.map(([label]) => label);
    expect(rows("proofreader_model=m/a;proofreader_outcome=accepted;proofreader_reason=ok")).toEqual([
      "Recognition", "Finished text", "Proofreading model", "Proofreading outcome",
    ]);
    expect(rows("proofreader_model=m/a;proofreader_outcome=unchanged;proofreader_reason=unchanged")).not.toContain("Proofreading reason");
    expect(rows("proofreader_model=m/a;proofreader_outcome=rejected;proofreader_reason=digits_changed")).toContain("Proofreading reason");
    expect(rows("proofreader_model=m/a;proofreader_outcome=rejected")).toEqual(["Recognition", "Finished text"]);
  });

  it("lists the labels, then the raw guard reason and each warning as lines", () => {
    const details = processingDetails({
      id: "a",
      recognitionCompleteness: "incomplete",
      publicationStage: "layout_skipped",
      guardReason: "layout:low_confidence",
      cleanupStatus: "proofreader_model=m/a;proofreader_outcome=timeout;proofreader_reason=deadline_exceeded",
      recognitionWarnings: ["audio_gap", "recovered_stream"],
    });
    expect(details.rows).toEqual([
      ["Recognition", "Incomplete"],
      ["Finished text", "Layout skipped"],
      ["Guard reason", "Layout uncertain; earlier text kept"],
      ["Proofreading model", "m/a"],
      ["Proofreading outcome", "Timed out; earlier text kept"],
      ["Proofreading reason", "Proofreading timed out; earlier text kept"],
    ]);
    expect(details.lines).toEqual(["layout:low_confidence", "audio_gap", "recovered_stream"]);
  });
});

describe("the recent list", () => {
  const record = (id, createdAt) => ({ id, createdAt });
  it("is newest first, equal times by id ascending, whatever the offset or fraction", () => {
    const records = [
      record("b", "2026-03-01T10:00:00Z"),
      record("c", "2026-03-01T12:00:00+02:00"),
      record("a", "2026-03-01T10:00:00.000Z"),
      record("d", "2026-03-01T10:00:00.0000001Z"),
      record("e", "2026-02-28T23:59:59.999999999-01:00"),
      record("f", "yesterday"),
      record("g", "2026-01-01T00:00:00Z"),
      record("0", "not a time"),
    ];
    // c is the same instant as a and b; d is 100 ns later; e is 2026-03-01T00:59:59.999999999Z.
    expect(sortRecent(records).map((entry) => entry.id)).toEqual(["d", "a", "b", "c", "e", "g", "0", "f"]);
  });

  it("keeps a time it cannot read as stored", () => {
    expect(recordTime("yesterday", "en-US")).toBe("yesterday");
    expect(recordTime("2026-03-01T10:05:00Z", "en-US")).toMatch(/^Mar 1, \d{1,2}:05\s?(AM|PM)$/);
  });

  it.each([
    [{ published: "Sent.", raw: "sent" }, "Sent.", "Sent."],
    [{ published: "  ", raw: "heard only" }, "heard only", "No text was published."],
    [{ published: "", raw: "", recognitionCompleteness: "incomplete" }, "Empty dictation", "No text was recovered."],
  ])("a row of %j reads %s, the record %s", (fields, row, text) => {
    expect(rowText(fields)).toBe(row);
    expect(recordText(fields)).toBe(text);
  });
});

describe("adding a word", () => {
  const raw = "Please ask Grock about the Lama release";
  it.each([
    ["grock", "Grok", true],
    ["GROCK", "Grok", true],
    ["  the lama  ", "the Llama", true],
    ["grok", "Grok", false],
    ["", "Grok", false],
    ["   ", "Grok", false],
    ["grock", "", false],
    ["grock", "   ", false],
  ])("heard %j written %j: %s", (heard, written, allowed) => expect(canAddWord(raw, heard, written)).toBe(allowed));
});

describe("the questions before deleting", () => {
  const entry = (id, sourceIds, scope = null) => ({ id, kind: "correction", text: id, heard: id, scope, sourceIds, enabled: true });
  const base = "This removes the saved original and finished text from Murmlet.";
  it.each([
    ["no learning", [], base],
    ["learning that could not be read", null, base],
    ["entries of other dictations", [entry("x", ["other"])], base],
    [
      "one entry",
      [entry("x", ["rec-1", "other"]), entry("y", ["other"])],
      `${base} Derived learning (1 entry) loses this source and entries without other support are removed.`,
    ],
    [
      "several entries with projects",
      [entry("x", ["rec-1"], "Spring launch"), entry("y", ["rec-1"], " Spring launch "), entry("z", ["rec-1"], "Board notes"), entry("w", ["rec-1"], " ")],
      `${base} Derived learning (4 entries, projects or topics: Spring launch, Board notes) loses this source and entries without other support are removed.`,
    ],
  ])("with %s", (_, learning, detail) => {
    expect(deleteQuestion("rec-1", learning)).toEqual({ title: "Delete this dictation?", detail, label: "Delete" });
  });

  it.each([
    [1, "Delete all 1 dictations?", "This removes all 1 saved dictation (original and finished text) from Murmlet. Saved vocabulary and meetings are kept.", "1 dictation deleted."],
    [3, "Delete all 3 dictations?", "This removes all 3 saved dictations (original and finished text) from Murmlet. Saved vocabulary and meetings are kept.", "3 dictations deleted."],
  ])("delete all with %s", (count, title, detail, notice) => {
    expect(deleteAllQuestion(count)).toEqual({ title, detail, label: "Delete all" });
    expect(deletedNotice(count)).toBe(notice);
  });
});

describe("a saved dictation", () => {
  it.each([
    [{ recognitionCompleteness: "incomplete" }, "Available text"],
    [{ publicationStage: "proofread" }, "Proofread"],
    [{ publicationStage: "smart_cleanup" }, "Cleaned"],
    [{ publicationStage: "smart_layout" }, "Shaped"],
    [{ publicationStage: "rules" }, "Finished text"],
    [{ publicationStage: null }, "Finished text"],
  ])("titles its published text for %j as %s", (fields, title) => expect(publishedTitle(fields)).toBe(title));

  it("compares with the text before AI changes first, else the recognized text first", () => {
    const record = { raw: "um hi", published: "Hi.", preModelText: "Um hi.", publicationStage: "proofread" };
    expect(comparedVersions(record).map((version) => [version.title, version.text])).toEqual([
      ["Before AI changes", "Um hi."],
      ["Proofread", "Hi."],
      ["As recognized", "um hi"],
    ]);
    expect(comparedVersions({ ...record, preModelText: null }).map((version) => version.title)).toEqual(["As recognized", "Proofread"]);
    expect(comparedVersions({ ...record, preModelText: "  " }).map((version) => version.title)).toEqual(["As recognized", "Proofread"]);
  });

  it.each([
    [{ recognitionCompleteness: "incomplete" }, false, "Reviewed text copied."],
    [{ recognitionCompleteness: "incomplete" }, true, "Reviewed text copied."],
    [{ recognitionCompleteness: "complete" }, true, "Original text copied."],
    [{ recognitionCompleteness: "complete" }, false, "Finished text copied."],
  ])("copying %j (original %s) says %s", (record, original, notice) => expect(copyNotice(record, original)).toBe(notice));

  it("says what a saved correction learned", () => {
    expect(correctionNotice(0)).toBe("Saved correction to this dictation. Nothing was added to learning.");
    expect(correctionNotice(1)).toBe("Saved correction. 1 learned entry will be reused for matching words.");
    expect(correctionNotice(2)).toBe("Saved correction. 2 learned entries will be reused for matching words.");
    expect(correctionHelp(false)).toBe("Fix the finished text and save it. Clear word corrections can be reused for matching words.");
    expect(correctionHelp(true)).toBe(
      "Fix the finished text and save it as the only saved trace of this dictation; history stays off for new dictations. Clear word corrections can be reused for matching words.",
    );
  });

  it.each([
    ["nothing typed", { correcting: false, text: "", scope: "", heard: "", written: "" }, false],
    ["the editor open, unchanged", { correcting: true, text: "Hi.", scope: "", heard: "", written: "" }, false],
    ["an edited text", { correcting: true, text: "Hi!", scope: "", heard: "", written: "" }, true],
    ["a scope", { correcting: true, text: "Hi.", scope: "x", heard: "", written: "" }, true],
    ["a heard word", { correcting: false, text: "", scope: "", heard: "h", written: "" }, true],
    ["a written word", { correcting: false, text: "", scope: "", heard: "", written: "w" }, true],
  ])("is dirty with %s: %s", (_, edits, dirty) => expect(recordDirty({ published: "Hi." }, edits)).toBe(dirty));
});

describe("the heading and the current result", () => {
  it.each([
    ["toggle", "macos", "Press Ctrl + Alt + D to start or finish.", "You can also record from the screen tab or tray menu."],
    ["hold", "linux", "Hold Ctrl + Alt + D to dictate; release to finish.", "You can also record from the screen tab or tray menu."],
  ])("%s on %s", (hotkeyMode, platform, instruction, where) => {
    expect(shortcutLines({ hotkey: "Ctrl+Alt+D", hotkeyMode }, platform)).toEqual({ instruction, where });
  });

  const result = {
    resultSessionId: 7,
    sessionId: null,
    state: "idle",
    recognitionCompleteness: "complete",
    publicationStage: "proofread",
    originalText: "um hi",
    preModelText: "Um hi.",
    outputText: "Hi.",
  };
  it.each([
    ["a proofread result", {}, true],
    ["a smart layout", { publicationStage: "smart_layout" }, true],
    ["after an error", { state: "error" }, true],
    ["rules only", { publicationStage: "rules" }, false],
    ["an incomplete result", { recognitionCompleteness: "incomplete" }, false],
    ["a session running", { sessionId: 8 }, false],
    ["a meeting recording", { meetingRecording: true }, false],
    ["cleaning", { state: "cleaning" }, false],
    ["a blank text before", { preModelText: "  " }, false],
    ["no change", { preModelText: "Hi." }, false],
  ])("offers the text before AI changes for %s: %s", (_, overrides, offered) => {
    const shown = snapshot({ ...result, ...overrides });
    expect(changedByModel(shown)).toBe(offered);
    expect(currentResultVersions(shown).some((version) => version.title === "Before AI changes")).toBe(offered);
  });

  it.each([
    ["incomplete with text", { recognitionCompleteness: "incomplete" }, null, ["Recognition is incomplete. Review the available text or dictate it again."]],
    ["incomplete without text", { recognitionCompleteness: "incomplete", outputText: "", originalText: " " }, null, ["Recognition is incomplete. No text could be confirmed. Dictate it again."]],
    ["skipped proofreading", { cleanupStatus: ";proofreader_model=m/a;proofreader_outcome=skipped;proofreader_reason=input_limit" }, null, ["Proofreading was skipped."]],
    ["a microphone test", {}, 7, ["Test result. Review the text from your microphone test."]],
    ["another session's test", {}, 6, []],
  ])("%s", (_, overrides, testSession, lines) => expect(currentResultLines(snapshot({ ...result, ...overrides }), testSession)).toEqual(lines));

  it("names the output version by completeness and stage", () => {
    const titles = (overrides) => currentResultVersions(snapshot({ ...result, ...overrides })).map((version) => version.title);
    expect(titles({})).toEqual(["As recognized", "Proofread", "Before AI changes"]);
    expect(titles({ recognitionCompleteness: "incomplete" })).toEqual(["As recognized", "Available text"]);
    expect(titles({ publicationStage: "rules" })).toEqual(["As recognized", "Finished text"]);
  });
});

describe("proofreading", () => {
  const ai = (view = {}) => ({ state: "ready", view: { backend: "local", model: "", connected: true, supported: true, help: "Local processing…", ...view } });
  const accepted = { componentAcknowledgments: { "openrouter-cloud": "1" }, proofreaderModel: "openai/gpt-6-luna", proofreaderTrainingModels: [] };
  const catalogOf = (...models) => ({ state: "ready", models });
  const luna = { id: "openai/gpt-6-luna", name: "openai/gpt-6-luna", inputModalities: ["text"], trainingRequired: false };
  const trainer = { id: "free/trainer", name: "Trainer", inputModalities: ["text"], trainingRequired: true };
  const listener = { id: "audio/only", name: "Listener", inputModalities: ["audio"], trainingRequired: false };

  it.each([
    ["AI settings loading", { ai: { state: "loading", view: null } }, "ai-loading", "Checking OpenRouter connection…", null],
    ["AI settings failed", { ai: { state: "failed", view: null } }, "ai-failed", "Could not check OpenRouter. Try again.", "Try again"],
    ["unsupported", { ai: ai({ supported: false, help: "OpenRouter is not available here." }) }, "unsupported", "OpenRouter is not available here.", null],
    ["signing in", { ai: ai({ connected: false }), signingIn: true }, "signing-in", "Finish connecting in your browser.", "Cancel"],
    ["not connected", { ai: ai({ connected: false }) }, "not-connected", "Connect OpenRouter to proofread dictations.", "Connect OpenRouter"],
    ["the notice", { settings: { ...accepted, componentAcknowledgments: {} } }, "notice", "Review the OpenRouter notice before enabling proofreading.", "Review online notice"],
    ["models loading", { catalog: { state: "loading", models: [] } }, "models-loading", "Loading proofreading models…", null],
    ["models failed", { catalog: { state: "failed", models: [] } }, "models-failed", "Could not load models. Your saved choice is unchanged.", "Try again"],
    ["the model missing", { catalog: catalogOf(trainer) }, "missing", "Choose an available proofreading model.", "Choose model"],
    ["an audio model only", { settings: { ...accepted, proofreaderModel: "audio/only" }, catalog: catalogOf(listener) }, "missing", "Choose an available proofreading model.", "Choose model"],
    ["a training model", { settings: { ...accepted, proofreaderModel: "free/trainer" } }, "training", "Review this model's training notice before using it.", "Review model notice"],
    ["a training model allowed", { settings: { ...accepted, proofreaderModel: "free/trainer", proofreaderTrainingModels: ["free/trainer"] } }, "ready", "Fix misheard words and small slips. Sends dictation text and vocabulary to OpenRouter.", null],
    ["ready", {}, "ready", "Fix misheard words and small slips. Sends dictation text and vocabulary to OpenRouter.", null],
  ])("%s", (_, given, state, text, button) => {
    const help = proofreadingHelp({ ai: ai(), signingIn: false, settings: accepted, catalog: catalogOf(luna, trainer, listener), ...given });
    expect(help).toEqual({ state, text, button });
  });

  it("can be switched on once connected with the chosen model in the catalog", () => {
    const catalog = catalogOf(luna);
    const help = (settings, list = catalog) => proofreadingHelp({ ai: ai(), signingIn: false, settings, catalog: list });
    const noNotice = { ...accepted, componentAcknowledgments: {} };
    expect(canEnableProofreading(help(accepted), accepted, catalog)).toBe(true);
    expect(canEnableProofreading(help(noNotice), noNotice, catalog)).toBe(true);
    expect(canEnableProofreading(help(noNotice, catalogOf(trainer)), noNotice, catalogOf(trainer))).toBe(false);
    expect(canEnableProofreading(help(accepted, catalogOf(trainer)), accepted, catalogOf(trainer))).toBe(false);
    expect(canEnableProofreading(proofreadingHelp({ ai: ai({ connected: false }), signingIn: false, settings: accepted, catalog }), accepted, catalog)).toBe(false);
  });

  it("names the default model when the catalog does not", () => {
    expect(modelName("openai/gpt-6-luna", [])).toBe("GPT-6 Luna");
    expect(modelName("openai/gpt-6-luna", [luna])).toBe("GPT-6 Luna");
    expect(modelName("openai/gpt-6-luna", [{ ...luna, name: "OpenAI: GPT-6 Luna" }])).toBe("OpenAI: GPT-6 Luna");
    expect(modelName("free/trainer", [trainer])).toBe("Trainer");
    expect(modelName("gone/model", [trainer])).toBe("gone/model");
  });

  it.each([
    [trainer, [], "Provider may train on your text. Acceptance is required."],
    [trainer, ["free/trainer"], "Training allowed for this model only. Account privacy settings still apply."],
    [luna, [], "Used only for proofreading dictations."],
    [undefined, [], "Used only for proofreading dictations."],
  ])("the model field's help for %j with %j", (model, allowed, help) =>
    expect(proofreadingModelHelp({ proofreaderTrainingModels: allowed }, model)).toBe(help),
  );

  it("searches text models by name or provider, 25 at a time", () => {
    const many = Array.from({ length: 60 }, (_, index) => ({ id: `p${index % 2}/m-${index}`, name: `Model ${index}`, inputModalities: ["text"] }));
    const list = textModels([...many, listener]);
    expect(list).toHaveLength(60);
    expect(searchModels(list, "  ")).toHaveLength(60);
    expect(searchModels(list, "P1/")).toHaveLength(30);
    expect(searchModels(list, "M-5").map((model) => model.id)).toEqual(["p1/m-5", "p0/m-50", "p1/m-51", "p0/m-52", "p1/m-53", "p0/m-54", "p1/m-55", "p0/m-56", "p1/m-57", "p0/m-58", "p1/m-59"]);
    expect(searchModels(list, "model p0/ m-5").map((model) => model.id)).toEqual(["p0/m-50", "p0/m-52", "p0/m-54", "p0/m-56", "p0/m-58"]);
    expect(searchModels(list, "listener")).toEqual([]);
    expect(resultPage(list, 1)).toEqual({ shown: list.slice(0, 25), more: "Show more (35)" });
    expect(resultPage(list, 2).more).toBe("Show more (10)");
    expect(resultPage(list, 3)).toEqual({ shown: list, more: null });
  });
});

describe("the other preferences", () => {
  const library = (...models) => models.map(([id, kind, state, roles = [kind], extra = {}]) => ({ id, name: id.toUpperCase(), kind, state, roles, ...extra }));
  it.each([
    ["As heard", { cleanupMode: "original", cleanupModel: "lfm", notesModel: "lfm" }, library(["lfm", "cleanup", "installed", ["cleanup", "notes"]]), "mode"],
    ["a ready notes model for cleanup", { cleanupMode: "clean", cleanupModel: "lfm", notesModel: "" }, library(["lfm", "cleanup", "installed", ["cleanup", "notes"]]), null],
    ["a ready notes model for notes", { cleanupMode: "format", cleanupModel: "local-rules", notesModel: "qwen" }, library(["qwen", "cleanup", "ready", ["notes"]]), null],
    ["the small cleanup model", { cleanupMode: "clean", cleanupModel: "duzuvuvira-mini-q4_k_m", notesModel: "" }, library(["duzuvuvira-mini-q4_k_m", "cleanup", "installed", ["cleanup", "notes"]]), "model"],
    ["a model not installed", { cleanupMode: "clean", cleanupModel: "lfm", notesModel: "lfm" }, library(["lfm", "cleanup", "not-installed", ["cleanup", "notes"]]), "model"],
    ["a model without the notes role", { cleanupMode: "clean", cleanupModel: "lfm", notesModel: "" }, library(["lfm", "cleanup", "installed", ["cleanup"]]), "model"],
    ["the library not read", { cleanupMode: "clean", cleanupModel: "lfm", notesModel: "lfm" }, null, "model"],
  ])("Shape by type with %s", (_, settings, models, block) => expect(shapeByTypeBlock(settings, models)).toBe(block));

  it.each([
    ["a Moonshine speech model", "moonshine-medium", [], " Your Moonshine speech model already shows live text.", false],
    ["no preview model", "parakeet", [], " Not available on this computer yet.", true],
    ["an unsupported preview model", "parakeet", library(["moonshine-tiny-streaming", "asr", "not-installed", ["preview"], { supported: false }]), " Not available on this computer yet.", true],
    ["an installable one", "parakeet", library(["moonshine-tiny-streaming", "asr", "not-installed", ["preview"], { supported: true, diskBytes: 45_000_000 }]), " Install MOONSHINE-TINY-STREAMING (45 MB) in Models to use it.", false],
    ["an installed one", "parakeet", library(["moonshine-tiny-streaming", "asr", "installed", ["preview"], { supported: true }]), "", false],
    ["the library not read", "parakeet", null, "", false],
  ])("live preview with %s", (_, asrModel, models, note, disabled) => expect(livePreviewNote({ asrModel }, models)).toEqual({ note, disabled }));

  const baseModels = [
    ["parakeet", "asr", "installed", ["asr"], { backend: "onnxruntime-cpu" }],
    ["local-rules", "cleanup", "installed", ["cleanup"], { backend: "local-rules" }],
    ["lfm", "cleanup", "installed", ["cleanup", "notes"], { backend: "llama.cpp cuda" }],
  ];
  const settings = { asrModel: "parakeet", cleanupModel: "local-rules", notesModel: "lfm" };
  const local = { state: "ready", view: { backend: "local", model: "", connected: false } };
  it.each([
    ["local models", settings, local, ["Speech · PARAKEET · CPU", "Cleanup · Local rules · CPU", "Notes · LFM · CPU or NVIDIA CUDA"], [false, false, false]],
    ["a text model for cleanup", { ...settings, cleanupModel: "lfm" }, local, ["Speech · PARAKEET · CPU", "Cleanup · LFM · CPU or NVIDIA CUDA", "Notes · LFM · CPU or NVIDIA CUDA"], [false, false, false]],
    ["notes on OpenRouter", settings, { state: "ready", view: { backend: "openrouter", model: "openai/gpt-6-luna", connected: true } }, ["Speech · PARAKEET · CPU", "Cleanup · Local rules · CPU", "Notes · openai/gpt-6-luna · OpenRouter"], [false, false, true]],
    ["notes on OpenRouter, disconnected", settings, { state: "ready", view: { backend: "openrouter", model: "m/x", connected: false } }, ["Speech · PARAKEET · CPU", "Cleanup · Local rules · CPU", "Notes · m/x · OpenRouter · disconnected"], [false, false, true]],
    ["the route being checked", settings, { state: "loading", view: null }, ["Speech · PARAKEET · CPU", "Cleanup · Local rules · CPU", "Notes · Checking model route…"], [false, false, false]],
    ["the route unreadable", settings, { state: "failed", view: null }, ["Speech · PARAKEET · CPU", "Cleanup · Local rules · CPU", "Notes · Model route unavailable"], [false, false, false]],
    ["no notes model", { ...settings, notesModel: "" }, local, ["Speech · PARAKEET · CPU", "Cleanup · Local rules · CPU", "Notes · No local model selected"], [false, false, false]],
    ["a speech model the library lacks", { ...settings, asrModel: "gone" }, local, ["Speech · gone · Device unknown", "Cleanup · Local rules · CPU", "Notes · LFM · CPU or NVIDIA CUDA"], [false, false, false]],
    ["a speech model not installed", { ...settings, asrModel: "moonshine-medium" }, local, ["Speech · MOONSHINE-MEDIUM · CPU · Not installed", "Cleanup · Local rules · CPU", "Notes · LFM · CPU or NVIDIA CUDA"], [false, false, false]],
    ["a speech model still downloading", { ...settings, asrModel: "whisper-small" }, local, ["Speech · WHISPER-SMALL · CPU · Not installed", "Cleanup · Local rules · CPU", "Notes · LFM · CPU or NVIDIA CUDA"], [false, false, false]],
    ["text models not installed", { ...settings, cleanupModel: "qwen", notesModel: "qwen" }, local, ["Speech · PARAKEET · CPU", "Cleanup · QWEN · CPU or NVIDIA CUDA · Not installed", "Notes · QWEN · CPU or NVIDIA CUDA · Not installed"], [false, false, false]],
  ])("models in use with %s", (_, given, ai, texts, cloud) => {
    const models = library(
      ...baseModels,
      ["moonshine-medium", "asr", "not-installed", ["asr"], { backend: "onnxruntime-cpu" }],
      ["whisper-small", "asr", "downloading", ["asr"], { backend: "onnxruntime-cpu" }],
      ["qwen", "cleanup", "not-installed", ["cleanup", "notes"], { backend: "llama.cpp cuda" }],
    );
    const lines = modelsInUse(given, models, ai);
    expect(lines.map((line) => line.role)).toEqual(["asr", "cleanup", "notes"]);
    expect(lines.map((line) => line.text)).toEqual(texts);
    expect(lines.map((line) => line.cloud)).toEqual(cloud);
  });
});
