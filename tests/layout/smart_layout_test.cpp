// Smart layout: the reading of the classification answer, the document's update, the fixed
// prompts, and whole runs against the stand-in server (tests/fakes/fake_llama_server.cpp), which
// can be made to give every answer and fault a run must survive.
#include "layout/smart_layout.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

#include "base/sha256_hex.h"
#include "base/text_unicode.h"
#include "dictation/speech_cleanup.h"
#include "layout/layout_prompts.h"
#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet::layout {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murmlet::testing::kQwen;

// This value goes to the parser in memory. JSON text has no way to write NaN, so a served body
// could not carry this case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both fields are JSON values rather than a string and a double, so a case can also give a token
// that is a number or a logprob that is a string.
struct Alternative {
  json::Value token;
  json::Value logprob;
};

// A one-token classification answer: the content, the chosen token and its alternatives.
json::Value classification(const json::Value& content, const json::Value& token, std::vector<Alternative> top,
                           const json::Value& finish = "stop") {
  // Starting from an explicit array keeps an empty `top` as `[]` instead of null, which is what
  // the case without alternatives needs.
  json::Value alternatives = json::Value::array();
  for (const Alternative& alternative : top) {
    alternatives.push_back({{"token", alternative.token}, {"logprob", alternative.logprob}});
  }
  // The chosen token's own logprob is fixed at -0.1, about 0.905 as a probability, whatever the
  // alternatives say. A test that expects other sums therefore shows that they come from
  // `top_logprobs`. The outer arrays are spelled out because a lone braced list could be read as
  // an object or a plain value.
  return {{"choices",
           json::Value::array(
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"finish_reason", finish},
                 {"logprobs",
                  {{"content",
                    json::Value::array({{{"token", token}, {"logprob", -0.1}, {"top_logprobs", alternatives}}})}}}}})}};
}

json::Value sure_of(char letter, double probability = 0.9) {
  const std::string text(1, letter);
  const char other = letter == 'A' ? 'B' : 'A';
  return classification(text, text, {{text, std::log(probability)}, {std::string(1, other), std::log(0.05)}});
}

// The index is the distance from 'A', so 'C' lands at 2, and letters that are not given stay 0.
// Letters must lie between 'A' and 'F', as the write has no bounds check.
std::array<double, 6> sums_of(std::initializer_list<std::pair<char, double>> entries) {
  std::array<double, 6> sums{};
  for (auto [letter, value] : entries) sums[static_cast<std::size_t>(letter - 'A')] = value;
  return sums;
}

// Each faulty answer must be refused with its own reason, because that reason later ends up in the
// document's trace. The second part checks how the probabilities are added up.
TEST(LayoutClassification, TrustsOnlyAClearOneLetterAnswer) {
  // A logprob whose probability brings the total to exactly 1.00001.
  const double rest = std::log(1e-5);
  // The boundary case below relies on exact doubles. If the math library rounded log and exp to a
  // neighbouring value, the test would stop here rather than blame the parser.
  ASSERT_EQ(1.0 + std::exp(rest), 1.00001);

  struct Case {
    const char* name;
    json::Value answer;
    std::optional<char> letter;  // none: refused with `reason`
    std::string reason;
  };
  // The structural faults are made by damaging a good answer in one place, so nothing else can be
  // the cause of the refusal.
  json::Value without_logprobs = sure_of('C');
  without_logprobs["choices"][0].erase("logprobs");
  json::Value two_logprob_tokens = sure_of('C');
  // The same entry is appended a second time. The request asks for one token, so logprobs for two
  // cannot belong to a valid answer.
  two_logprob_tokens["choices"][0]["logprobs"]["content"].push_back(
      two_logprob_tokens["choices"][0]["logprobs"]["content"][0]);
  json::Value no_choices = sure_of('C');
  no_choices["choices"] = json::Value::array();

  // The reasons show the order of the checks: content, token and finish first, then the presence
  // of logprobs, then their values, then the comparison of classes. For example, exp(-1000)
  // underflows to 0, and although A holds 0.5 there, the reason is `invalid_logprobs` and not
  // `ambiguous_classification`. Likewise " C" alone gives class C a sum of 0.9, yet the exact
  // chosen token "C" must be listed too. A finish by length is accepted, since a one-token limit
  // ends a good answer that way.
  const std::vector<Case> cases = {
      {"a letter with white space", classification(" C ", " C", {{" C", std::log(0.9)}}), 'C', ""},
      {"a lower-case letter", classification("c", "c", {{"c", std::log(0.9)}}), std::nullopt, "invalid_classification"},
      {"two letters", classification("CD", "CD", {{"CD", std::log(0.9)}}), std::nullopt, "invalid_classification"},
      {"an empty content", classification("", "", {{"", std::log(0.9)}}), std::nullopt, "invalid_classification"},
      {"a letter after F", classification("G", "G", {{"G", std::log(0.9)}}), std::nullopt, "invalid_classification"},
      {"a token other than the content", classification("C", "B", {{"B", std::log(0.9)}}), std::nullopt,
       "invalid_classification"},
      {"a finish by length", classification("C", "C", {{"C", std::log(0.9)}}, "length"), 'C', ""},
      {"another finish", classification("C", "C", {{"C", std::log(0.9)}}, "abort"), std::nullopt,
       "invalid_classification"},
      {"no choices", no_choices, std::nullopt, "invalid_classification"},
      {"no logprobs", without_logprobs, std::nullopt, "missing_logprobs"},
      {"two logprob tokens", two_logprob_tokens, std::nullopt, "missing_logprobs"},
      {"a chosen token that is no string", classification("C", 7, {{"C", std::log(0.9)}}), std::nullopt,
       "missing_logprobs"},
      {"no alternatives", classification("C", "C", {}), std::nullopt, "missing_logprobs"},
      {"a duplicate alternative", classification("C", "C", {{"C", std::log(0.4)}, {"C", std::log(0.4)}}), std::nullopt,
       "invalid_logprobs"},
      {"a positive logprob", classification("C", "C", {{"C", 0.01}}), std::nullopt, "invalid_logprobs"},
      {"a logprob of minus zero", classification("C", "C", {{"C", -0.0}}), 'C', ""},
      {"a logprob that is not a number", classification("C", "C", {{"C", kNaN}}), std::nullopt, "invalid_logprobs"},
      {"a logprob that is a string", classification("C", "C", {{"C", "-0.1"}}), std::nullopt, "invalid_logprobs"},
      {"an alternative token that is no string", classification("C", "C", {{"C", -0.1}, {3, -5.0}}), std::nullopt,
       "invalid_logprobs"},
      {"a total of exactly 1.00001", classification("C", "C", {{"C", 0.0}, {"x", rest}}), 'C', ""},
      {"a total above 1.00001", classification("C", "C", {{"C", 0.0}, {"x", std::log(2e-5)}}), std::nullopt,
       "invalid_logprobs"},
      {"the chosen token missing", classification("C", "C", {{" C", std::log(0.9)}}), std::nullopt, "invalid_logprobs"},
      {"a chosen class of sum 0", classification("C", "C", {{"C", -1000.0}, {"A", std::log(0.5)}}), std::nullopt,
       "invalid_logprobs"},
      {"a tie with an earlier letter", classification("C", "C", {{"C", std::log(0.4)}, {"B", std::log(0.4)}}),
       std::nullopt, "ambiguous_classification"},
      {"a tie with a later letter", classification("C", "C", {{"C", std::log(0.4)}, {"D", std::log(0.4)}}),
       std::nullopt, "ambiguous_classification"},
      {"a larger sum elsewhere", classification("C", "C", {{"C", std::log(0.3)}, {"D", std::log(0.6)}}), std::nullopt,
       "ambiguous_classification"},
  };
  // A failed ASSERT leaves the whole test, so the cases after it do not run; the name in the
  // message tells which row stopped it.
  for (const Case& c : cases) {
    auto parsed = parse_layout_classification(c.answer);
    if (c.letter) {
      // This must be an ASSERT, as the next line dereferences the result and would have no value
      // to read after a refusal.
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(parsed->layout_class, *c.letter) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), c.reason) << c.name;
    }
  }

  // The sums gather every spelling of a letter; other tokens count only toward the total.
  auto gathered = parse_layout_classification(classification(
      "C", "C", {{"C", std::log(0.5)}, {" C", std::log(0.25)}, {"A", std::log(0.125)}, {"so", std::log(0.125)}}));
  // C gathers 0.5 + 0.25 = 0.75 from "C" and " C", and A has 0.125. The token "so" brings the
  // total to 1.0 but belongs to none of the six classes.
  ASSERT_TRUE(gathered);
  const std::array<double, 6> expected = sums_of({{'A', 0.125}, {'C', 0.75}});
  // The inputs went through log and come back through exp, so the comparison allows a few units in
  // the last place instead of asking for equal bits.
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_DOUBLE_EQ(gathered->class_probabilities[k], expected[k]);
}

// Pins the prompts byte by byte. Any edit to them, even of white space, has to be repeated in the
// sizes and the digest here.
TEST(LayoutPrompts, AreTheFixedBytes) {
  const std::string classification_prompt = layout_classification_prompt();
  // The size is checked beside the digest because it tells whether text was added or lost, while
  // the digest also catches a change that keeps the length.
  EXPECT_EQ(classification_prompt.size(), 3638U);
  EXPECT_EQ(sha256_hex(classification_prompt), "b557321b1e809a1e879ad9170cc5273fe1bd886031753c5b55ea6d728ae2ee95");
  EXPECT_EQ(base_layout_prompt().size(), 1345U);
  // Each entry is the letter, then the size of its instructions, then the size of its constraints.
  const std::pair<char, std::pair<std::size_t, std::size_t>> sizes[] = {
      {'B', {354, 347}}, {'C', {491, 405}}, {'D', {510, 338}}, {'E', {429, 363}}, {'F', {450, 402}}};
  for (const auto& [letter, expected] : sizes) {
    // The lookups return optionals that are dereferenced unchecked here, so every letter in the
    // table must have both texts.
    EXPECT_EQ(layout_class_instructions(letter)->size(), expected.first) << letter;
    EXPECT_EQ(layout_class_constraints(letter)->size(), expected.second) << letter;
    // A carriage return would mean that the text was stored with other line ends, which changes
    // the bytes that the model is given.
    EXPECT_EQ(layout_class_instructions(letter)->find('\r'), std::string::npos) << letter;
  }
  // Class 'A' has no instructions, and so no complete layout prompt either. A run that gets this
  // class ends with the reason `message` and sends no layout request.
  EXPECT_FALSE(layout_class_instructions('A'));
  EXPECT_FALSE(layout_instructions('A', std::nullopt));
  EXPECT_EQ(layout_hint_sentence("a notes app"),
            "\nThe text will be pasted into a notes app; prefer its natural layout when the spoken words support it, "
            "without inventing any content.");
}

// Shows how an outcome is merged into a document that earlier steps have already written to: the
// trace is appended to what is there, and the first model input and the first guard reason are
// kept.
TEST(LayoutOutcomeApplication, WritesTheTraceAndKeepsEarlierRecords) {
  struct Case {
    const char* name;
    cleanup::CleanupDocument before;
    LayoutOutcome outcome;
    cleanup::CleanupDocument after;
  };
  // The helper sets the text and the reason; the class, the hint and the changed flag are filled
  // in by hand below to give the states that a run can end in.
  LayoutOutcome as_heard = new_layout_outcome("we met", "as_heard");
  LayoutOutcome applied = new_layout_outcome("Hi Maya,\n\nThanks.", "applied");
  applied.changed = true;
  applied.layout_class = 'B';
  // The kind of target and the name in the trace differ: "email" is looked up here, and the trace
  // then says "mail".
  applied.app_hint = app_hint_for_kind("email");
  LayoutOutcome refused = new_layout_outcome("we met", "words_changed");
  refused.layout_class = 'C';
  LayoutOutcome message = new_layout_outcome("we met", "message");
  message.layout_class = 'A';

  // With no earlier outcome the trace stands alone, without a leading semicolon. A missing class
  // and a missing hint are both written as "none".
  const std::string as_heard_trace =
      "layout_class=none;layout_applied=false;layout_reason=as_heard;layout_app_hint=none";
  // The rows fix which fields may be overwritten. An applied layout replaces the text and the
  // stage, even a stage of "cleaned", and saves the old text as `pre_model_text` unless an earlier
  // step has already done so. Without an applied layout the text stays, an existing stage or guard
  // reason stays, and empty ones are filled: "layout_skipped" with "layout:message", for example.
  const std::vector<Case> cases = {
      {"as heard on an empty outcome",
       {.text = "we met"},
       as_heard,
       {.text = "we met",
        .outcome = as_heard_trace,
        .publication_stage = "as_heard",
        .guard_reason = "layout:as_heard"}},
      {"applied after an earlier step",
       {.text = "hi maya thanks", .outcome = "local_model_validated", .pre_model_text = "hi maya thanks um"},
       applied,
       {.text = "Hi Maya,\n\nThanks.",
        .outcome =
            "local_model_validated;layout_class=B;layout_applied=true;layout_reason=applied;layout_app_hint=mail",
        .pre_model_text = "hi maya thanks um",
        .publication_stage = "smart_layout"}},
      {"applied without an earlier model text",
       {.text = "hi maya thanks", .outcome = "punctuation_rules", .publication_stage = "cleaned"},
       applied,
       {.text = "Hi Maya,\n\nThanks.",
        .outcome = "punctuation_rules;layout_class=B;layout_applied=true;layout_reason=applied;layout_app_hint=mail",
        .pre_model_text = "hi maya thanks",
        .publication_stage = "smart_layout"}},
      {"refused with an earlier guard reason",
       {.text = "we met", .outcome = "rules", .publication_stage = "cleaned", .guard_reason = "rules"},
       refused,
       {.text = "we met",
        .outcome = "rules;layout_class=C;layout_applied=false;layout_reason=words_changed;layout_app_hint=none",
        .publication_stage = "cleaned",
        .guard_reason = "rules"}},
      {"a message",
       {.text = "we met", .outcome = "rules"},
       message,
       {.text = "we met",
        .outcome = "rules;layout_class=A;layout_applied=false;layout_reason=message;layout_app_hint=none",
        .publication_stage = "layout_skipped",
        .guard_reason = "layout:message"}},
  };
  for (const Case& c : cases) {
    // The outcome is applied in place, so each case works on a copy of its constant starting
    // document.
    cleanup::CleanupDocument document = c.before;
    apply_layout_outcome(document, c.outcome);
    // Comparing whole documents also catches a field that was changed although the case does not
    // mention it.
    EXPECT_EQ(document, c.after) << c.name;
  }
}

// Compares the serialized text and not the parsed value, so the order of the keys is pinned along
// with their values. The limit of 77 is arbitrary and must come through unchanged as `max_tokens`.
TEST(LayoutRequest, IsOneUncachedChatCompletion) {
  const json::Record body = build_layout_request("System.", "we met", 77);
  EXPECT_EQ(json::write_compact(body).value(),
            R"({"messages":[{"role":"system","content":"System."},{"role":"user","content":"we met"}],)"
            R"("temperature":0,"max_tokens":77,"stream":false,"cache_prompt":false,)"
            R"("chat_template_kwargs":{"enable_thinking":false}})");
}

// Dictations long enough for the model (25 words and more), each with an answer that passes the
// validator and one that does not.
struct ClassExample {
  char letter;
  std::string source;
  std::string good;
  // Departs from `good` in one respect, so that `bad_reason` can be traced to a single rule of the
  // validator.
  std::string bad;
  std::string bad_reason;
};

// Other tests take examples by position: 0 is the e-mail of class B, 1 the list of class C and 3
// the steps of class E. New examples belong at the end, or those indexes have to change with them.
const std::vector<ClassExample>& class_examples() {
  // Built once, on first use, so references to its elements stay valid for the whole test program.
  // The bad answers add a closing that was not spoken (B), use "*" for the bullets (C), leave four
  // line feeds in a row (D), end a step with three dots (E) and end a paragraph with a colon (F).
  // The good ones may drop spoken commands such as "next bullet" and change case and punctuation.
  static const std::vector<ClassExample> examples = {
      {'B',
       "hi maya, the drawings for the new kitchen are ready and the figures match the quote from last week. please "
       "check them before friday. thanks, alex.",
       "Hi Maya,\n\nThe drawings for the new kitchen are ready and the figures match the quote from last week. Please "
       "check them before Friday.\n\nThanks,\nAlex.",
       "Hi Maya,\n\nThe drawings for the new kitchen are ready and the figures match the quote from last week. Please "
       "check them before Friday.\n\nBest regards,\nAlex.",
       "words_changed"},
      {'C',
       "things to bring on saturday bullet point the folding table for the stall next bullet the donated books from "
       "the library next bullet the cash tin with change",
       "Things to bring on Saturday:\n- The folding table for the stall\n- The donated books from the library\n- The "
       "cash tin with change",
       "Things to bring on Saturday:\n* The folding table for the stall\n* The donated books from the library\n* The "
       "cash tin with change",
       "markdown"},
      {'D',
       "budget new line keep the current limit for the spring season and review it in march timeline new line review "
       "the draft on friday and send it to the whole team",
       "Budget:\n- Keep the current limit for the spring season and review it in March\n\nTimeline:\n- Review the "
       "draft on Friday and send it to the whole team",
       "Budget:\n- Keep the current limit for the spring season and review it in March\n\n\n\nTimeline:\n- Review the "
       "draft on Friday and send it to the whole team",
       "newlines"},
      {'E',
       "first open the lid of the printer carefully then remove the empty paper tray from the bottom finally close "
       "the lid and wait for the green light",
       "1. First open the lid of the printer carefully.\n2. Then remove the empty paper tray from the bottom.\n3. "
       "Finally close the lid and wait for the green light.",
       "1. First open the lid of the printer carefully...\n2. Then remove the empty paper tray from the bottom.\n3. "
       "Finally close the lid and wait for the green light.",
       "ellipsis"},
      {'F',
       "we spent the morning walking around the harbour and looked at the boats new paragraph the following week we "
       "returned to the city and began looking for an apartment",
       "We spent the morning walking around the harbour and looked at the boats.\n\nThe following week we returned to "
       "the city and began looking for an apartment.",
       "We spent the morning walking around the harbour and looked at the boats:\n\nThe following week we returned to "
       "the city and began looking for an apartment.",
       "paragraphs_only"},
  };
  return examples;
}

// The content is a JSON value, so a test can pass null for an answer without text. The finish
// reason is free as well, as "length" stands for an answer that was cut off.
std::string layout_completion_with(const json::Value& content, const json::Value& finish_reason) {
  return json::Value{{"choices", json::Value::array({{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                                      {"finish_reason", finish_reason}}})}}
      .dump();
}

// The full stop is attached to the last word and adds none to the count: 3 gives "word word
// word.". This matters at the limit between 24 and 25 words.
std::string words_of_length(std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) text += k == 0 ? "word" : " word";
  return text + ".";
}

// The stand-in installed as the runtime with one local text model, and the admission measuring
// plenty of memory.
struct LayoutFake : murmlet::testing::FakeTextServerInstall {
  // Shared flags that the inputs hand on to the run. Both stay false here; tests of cancelling and
  // stopping put a new flag into their own inputs, so the next case starts with these unset.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Read through a callback when the run asks for it, so a test can set it after the fake was
  // built. Empty means that the target is not yet known.
  std::string target_kind;
  // Raised on each progress call, which lets a test tell a run that got as far as the model step
  // from one that ended at the gate.
  std::size_t progress_notices = 0;

  LayoutFake() {
    install_runtime();
    install_model(kQwen);
    activate();
    // Fixed measurements of 64 GiB in total, 60 GiB free and no CUDA device keep the admission
    // from depending on the machine that runs the tests.
    admission_probes_slot().replace(AdmissionProbes{
        .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
        .query_gpu = [] { return std::optional<CudaDevice>(); }});
  }

  // Classification `letter` (or the raw answer), then `layout` as the layout answer.
  void answer_with(const json::Value& classified, const std::string& layout,
                   json::Value extra = json::Value::object()) {
    // Both bodies are stored as serialized text, which the server sends as it stands. These two
    // keys replace any that `extra` already has; its other keys, such as other faults, are kept.
    extra["classification"] = {{"body", classified.dump()}};
    extra["completion"] = {{"body", layout_completion_with(layout, "stop")}};
    write_script(runtime_dir(), extra);
  }

  // Gives a fresh set on each call, so a test can change its copy without touching the next one.
  // The callbacks capture `this`, so the inputs must not outlive the fake.
  cleanup::DictationStepInputs inputs() {
    return cleanup::DictationStepInputs{
        .smart_layout = true,
        .smart_layout_app_hint = true,
        .cleanup_mode = CleanupMode::Clean,
        .cleanup_model = std::string(kQwen),
        .notes_model = "",
        .target_kind = [this] { return target_kind; },
        .cancel = cancel,
        .stop = stop,
        .progress = [this](std::string_view) { ++progress_notices; },
        .begin_inference = begin_cleanup_inference,
    };
  }

  // The document starts with the outcome "rules", as if a cleanup step had run before. That is why
  // the expected traces begin with "rules;".
  cleanup::CleanupDocument lay_out(const std::string& text, const cleanup::DictationStepInputs& with) {
    cleanup::CleanupDocument document{.text = text, .outcome = "rules"};
    run_dictation_layout(models.path(), with, document);
    return document;
  }
  cleanup::CleanupDocument lay_out(const std::string& text) { return lay_out(text, inputs()); }

  // Requests to /health are left out because they are probes of the server and not steps of a job,
  // and the expected lists would otherwise depend on how often it was probed. An empty target
  // selects all the others.
  std::vector<json::Value> seen(std::string_view target = "") const {
    std::vector<json::Value> out;
    for (const auto& request : requests(runtime_dir())) {
      if (request["target"] != "/health" && (target.empty() || request["target"] == target)) out.push_back(request);
    }
    return out;
  }
  // The order is that of the request log, so comparing this list checks both which calls were made
  // and in which sequence.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : seen()) out.push_back(request["target"].get<std::string>());
    return out;
  }
  // The bodies of the chat completions, in order.
  std::vector<json::Value> completions() const {
    // The log holds each body as a string, which is parsed here with duplicate keys refused. A
    // request that names a field twice therefore fails the test instead of hiding one of the
    // values.
    std::vector<json::Value> out;
    for (const auto& request : seen("/v1/chat/completions")) {
      out.push_back(json::parse_document(request["body"].get<std::string>(), json::DuplicateKeys::Refuse).value());
    }
    return out;
  }
  // Two things can be absent: the lock itself, and a server in the locked slot. Both give an empty
  // result. The lock is held only for the length of the call.
  std::optional<pid_t> server_pid() const {
    auto slot = lock_text_runtime();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->process.pid;
  }
  // Changes the label of the running server, from which a run takes its deadline. The ASSERT
  // returns from this helper and not from the calling test, which goes on after a failure.
  void label_server(std::string_view label) const {
    auto slot = lock_text_runtime();
    ASSERT_TRUE(slot && **slot) << "a server runs in the slot";
    (**slot)->accelerator_label = std::string(label);
  }
};

// Cuts the reason out of the trace: from
// "rules;layout_class=C;layout_applied=false;layout_reason=busy;layout_app_hint=none" it returns
// "busy". If no semicolon follows, npos as the length takes the rest of the string.
std::string reason_in(const cleanup::CleanupDocument& document) {
  const std::string marker = "layout_reason=";
  const std::size_t at = document.outcome.find(marker);
  if (at == std::string::npos) return "(no trace)";
  const std::size_t end = document.outcome.find(';', at);
  return document.outcome.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
}

// Ten runs on one fake, two for each class. A refused answer must cost the same requests as an
// accepted one and leave the text as it was.
TEST(SmartLayoutRun, LaysOutEachClassOrKeepsTheText) {
  LayoutFake fake;
  for (const ClassExample& example : class_examples()) {
    for (bool good : {true, false}) {
      SCOPED_TRACE(std::string(1, example.letter) + (good ? " accepted" : " refused"));
      // The log grows over all runs of the fake. Without clearing it first, the lists and the
      // indexes below would mix in the requests of the run before.
      fake.forget_requests(fake.runtime_dir());
      fake.answer_with(sure_of(example.letter), good ? example.good : example.bad);
      const cleanup::CleanupDocument document = fake.lay_out(example.source);
      const std::string letter(1, example.letter);
      if (good) {
        EXPECT_EQ(document.text, example.good);
        EXPECT_EQ(document.outcome,
                  "rules;layout_class=" + letter + ";layout_applied=true;layout_reason=applied;layout_app_hint=none");
        EXPECT_EQ(document.pre_model_text, example.source);
        EXPECT_EQ(document.publication_stage, "smart_layout");
      } else {
        EXPECT_EQ(document.text, example.source);
        EXPECT_EQ(document.outcome, "rules;layout_class=" + letter + ";layout_applied=false;layout_reason=" +
                                        example.bad_reason + ";layout_app_hint=none");
        EXPECT_EQ(document.guard_reason, "layout:" + example.bad_reason);
      }
      // The source is counted first, then the classification prompt, then the classification is
      // asked for. The layout prompt depends on the class, so it is counted only after that
      // answer. The slot is listed and erased at the end, also when the validator refuses the
      // layout.
      EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/tokenize", "/tokenize", "/v1/chat/completions", "/tokenize",
                                                          "/v1/chat/completions", "/slots", "/slots/0?action=erase"}));

      // The two requests as the server receives them.
      const std::vector<json::Value> bodies = fake.completions();
      // An ASSERT, as both bodies are indexed right after it.
      ASSERT_EQ(bodies.size(), 2U);
      const json::Value& classify = bodies[0];
      EXPECT_EQ(classify["messages"][0]["content"], layout_classification_prompt());
      EXPECT_EQ(classify["messages"][1]["content"], example.source);
      // One token is enough for a class letter. Its 20 alternatives supply the probabilities that
      // the parser adds up.
      EXPECT_EQ(classify["max_tokens"], 1);
      EXPECT_EQ(classify["logprobs"], true);
      EXPECT_EQ(classify["top_logprobs"], 20);
      EXPECT_EQ(classify["post_sampling_probs"], false);
      EXPECT_EQ(classify["cache_prompt"], false);
      EXPECT_EQ(classify["chat_template_kwargs"], (json::Value{{"enable_thinking", false}}));
      const json::Value& lay = bodies[1];
      EXPECT_FALSE(lay.contains("logprobs"));
      const std::string system = lay["messages"][0]["content"].get<std::string>();
      // No hint sentence is expected although the hint setting is on, because `target_kind` is
      // still empty in this test.
      EXPECT_EQ(system, std::string(base_layout_prompt()) + "\n\n" + *layout_class_instructions(example.letter) +
                            "\n\nAdditional constraints:\n" + *layout_class_constraints(example.letter));
      // One token per word in the stand-in: ceil(8 n / 5) + 64.
      const std::size_t words = split_at_unicode_white_space(example.source).size();
      // Adding 4 before the integer division by 5 rounds up. For 28 words, 8 * 28 = 224, and (224
      // + 4) / 5 = 45, so the limit is 45 + 64 = 109 tokens.
      EXPECT_EQ(lay["max_tokens"], (8 * words + 4) / 5 + 64);
      const json::Value tokenized =
          json::parse_document(fake.seen("/tokenize")[0]["body"].get<std::string>(), json::DuplicateKeys::Refuse)
              .value();
      // With `parse_special` false, dictated text that happens to look like a control token is
      // counted as ordinary text.
      EXPECT_EQ(tokenized, (json::Value{{"content", example.source}, {"parse_special", false}}));
      EXPECT_EQ(json::parse_document(fake.seen("/slots/0?action=erase")[0]["body"].get<std::string>(),
                                     json::DuplicateKeys::Refuse)
                    .value(),
                json::Value::object());
    }
  }
}

// Every row fixes the reason, the text and the exact requests, so a run that ends early must also
// be seen to stop asking the server. The rows at the limits come in pairs, one on each side.
TEST(SmartLayoutRun, EndsWithAReasonForEveryShortcutAndFault) {
  LayoutFake fake;
  const ClassExample& list = class_examples()[1];
  const ClassExample& steps = class_examples()[3];
  // Five bytes and then 1,999 groups of six make 11,999 bytes, and one "f" fills the text up to
  // 12,000. It has 2,000 words, far more than the short-text limit. Adding "g" later makes the
  // last word longer and not the word count, so only the byte limit can refuse that case.
  const std::string twelve_thousand = [] {
    std::string text = "abcde";
    while (text.size() + 6 <= 12'000) text += " abcde";
    text += std::string(12'000 - text.size(), 'f');
    return text;
  }();
  ASSERT_EQ(twelve_thousand.size(), 12'000U);
  // Only the case of the first letter differs. The words still match for the validator, but the
  // answer is not equal to the source, which would end as "unchanged".
  const std::string twelve_thousand_laid_out = "A" + twelve_thousand.substr(1);
  const std::string classification_prompt = layout_classification_prompt();
  const std::string list_prompt = layout_instructions('C', std::nullopt).value();

  struct Case {
    const char* name;
    std::string source;
    json::Value script;
    std::string reason;
    std::vector<std::string> targets;  // the requests other than /health, in order
    // Only "applied" rows give a text here, since every other ending has to leave the source in
    // place.
    std::string text;                  // the document's text afterwards; empty: the source
  };
  // The requests of a job that ends with the classification: no layout prompt is counted, but the
  // slot is still erased.
  const std::vector<std::string> classified = {"/tokenize", "/tokenize", "/v1/chat/completions", "/slots",
                                               "/slots/0?action=erase"};
  const std::vector<std::string> laid_out = {"/tokenize",
                                             "/tokenize",
                                             "/v1/chat/completions",
                                             "/tokenize",
                                             "/v1/chat/completions",
                                             "/slots",
                                             "/slots/0?action=erase"};
  // Builds the script of one row. Unlike `answer_with`, it fills in an answer only where the row
  // has not given its own.
  auto script = [&](const json::Value& classification_answer, const std::string& layout_answer,
                    json::Value extra = json::Value::object()) {
    // The case's own answers stand.
    if (!extra.contains("classification")) extra["classification"] = {{"body", classification_answer.dump()}};
    if (!extra.contains("completion")) extra["completion"] = {{"body", layout_completion_with(layout_answer, "stop")}};
    return extra;
  };
  // Prompt, source and longest answer may fill 3,584 tokens together. Classification: 3,555 + 28 +
  // 1 = 3,584 passes, one more does not. Layout: 3,447 + 28 + 109 = 3,584 passes, one more does
  // not. The 12,000-byte text is given a count of 100, because its 2,000 words would otherwise
  // need 2,000 + 3,264 tokens and end as `context_limit`. The confidence limit is inclusive: 0.6
  // is applied and 0.5999 is `low_confidence`.
  const std::vector<Case> cases = {
      {"24 words", words_of_length(24), script(sure_of('C'), ""), "short_text", {}, ""},
      {"25 words", words_of_length(25), script(sure_of('A'), ""), "message", classified, ""},
      {"12,000 bytes", twelve_thousand,
       script(sure_of('F'), twelve_thousand_laid_out, {{"tokenize", {{"counts", {{twelve_thousand, 100}}}}}}),
       "applied", laid_out, twelve_thousand_laid_out},
      {"12,001 bytes", twelve_thousand + "g", script(sure_of('F'), ""), "input_limit", {}, ""},
      {"classification at its token limit", list.source,
       script(sure_of('C'), list.good, {{"tokenize", {{"counts", {{classification_prompt, 3583 - 28}}}}}}), "applied",
       laid_out, list.good},
      {"classification over its token limit",
       list.source,
       script(sure_of('C'), list.good, {{"tokenize", {{"counts", {{classification_prompt, 3584 - 28}}}}}}),
       "context_limit",
       {"/tokenize", "/tokenize", "/slots", "/slots/0?action=erase"},
       ""},
      // 28 source tokens: at most ceil(28 * 8 / 5) + 64 = 109 tokens of answer.
      {"layout at its token limit", list.source,
       script(sure_of('C'), list.good, {{"tokenize", {{"counts", {{list_prompt, 3584 - 28 - 109}}}}}}), "applied",
       laid_out, list.good},
      {"layout over its token limit",
       list.source,
       script(sure_of('C'), list.good, {{"tokenize", {{"counts", {{list_prompt, 3585 - 28 - 109}}}}}}),
       "context_limit",
       {"/tokenize", "/tokenize", "/v1/chat/completions", "/tokenize", "/slots", "/slots/0?action=erase"},
       ""},
      {"an empty token list",
       list.source,
       script(sure_of('C'), list.good, {{"tokenize", {{"body", R"({"tokens":[]})"}}}}),
       "tokenization_failed",
       {"/tokenize", "/slots", "/slots/0?action=erase"},
       ""},
      {"a refused classification", list.source,
       script(sure_of('C'), list.good, {{"classification", {{"status", 500}, {"body", "{}"}}}}), "model_error",
       classified, ""},
      {"a malformed classification", list.source, script(classification("c", "c", {}), list.good),
       "invalid_classification", classified, ""},
      {"a chosen class of exactly 0.6", list.source,
       script(classification("C", "C", {{"C", std::log(0.6)}, {"A", std::log(0.3)}}), list.good), "applied", laid_out,
       list.good},
      {"a chosen class of 0.5999", list.source,
       script(classification("C", "C", {{"C", std::log(0.5999)}, {"A", std::log(0.3)}}), list.good), "low_confidence",
       classified, ""},
      {"an answer the model cut off", list.source,
       script(sure_of('C'), list.good, {{"completion", {{"body", layout_completion_with(list.good, "length")}}}}),
       "length_stop", laid_out, ""},
      {"an answer without text", list.source,
       script(sure_of('C'), list.good, {{"completion", {{"body", layout_completion_with(nullptr, "stop")}}}}),
       "incomplete_output", laid_out, ""},
      {"an answer the source itself", list.source, script(sure_of('C'), list.source), "unchanged", laid_out, ""},
      {"a one-item list", steps.source,
       script(sure_of('E'),
              "1. First open the lid of the printer carefully then remove the empty paper tray from "
              "the bottom finally close the lid and wait for the green light."),
       "single_item_list", laid_out, ""},
      {"two slots listed",
       list.source,
       script(sure_of('C'), list.good, {{"slots", {{"body", R"([{"id":0},{"id":1}])"}}}}),
       "applied",
       {"/tokenize", "/tokenize", "/v1/chat/completions", "/tokenize", "/v1/chat/completions", "/slots"},
       list.good},
      {"an erasure the server does not confirm", list.source,
       script(sure_of('C'), list.good, {{"erase", {{"body", R"({"id_slot":3,"n_erased":1})"}}}}), "applied", laid_out,
       list.good},
  };
  // All rows share one fake, so a server that survives a row serves the next, and one that was
  // stopped is started again when needed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.forget_requests(fake.runtime_dir());
    fake.write_script(fake.runtime_dir(), c.script);
    const cleanup::CleanupDocument document = fake.lay_out(c.source);
    EXPECT_EQ(reason_in(document), c.reason);
    // An empty `text` in the row stands for the source, which saves repeating it in each refusal.
    EXPECT_EQ(document.text, c.text.empty() ? c.source : c.text);
    EXPECT_EQ(fake.targets(), c.targets);
    // A list that ends with "/slots" means that the erasure was not even requested. This is the
    // row with two slots listed, where the job's slot cannot be told from the answer.
    const bool erasure_failed = c.targets.size() >= 2 && c.targets.back() == "/slots";
    // Here the request was sent, but the scripted reply names slot 3 instead of slot 0 and so
    // confirms nothing.
    const bool unconfirmed = c.script.contains("erase");
    if (erasure_failed || unconfirmed) {
      // The layout itself still counts as applied in these rows. Stopping the server is what
      // removes the dictation left in its cache.
      EXPECT_FALSE(fake.server_pid()) << "a server whose slot could not be erased is stopped";
    } else if (!c.targets.empty()) {
      EXPECT_TRUE(fake.server_pid()) << "the server stays for the next job";
    }
  }
}

// The hint needs the setting to be on, a mode other than as heard, a target that is already known
// and a kind that has a hint. Each refusing row breaks one of these.
TEST(SmartLayoutRun, TheAppHintOnlyUnderItsFourConditions) {
  LayoutFake fake;
  const ClassExample& mail = class_examples()[0];
  struct Case {
    const char* name;
    bool app_hint_setting;
    CleanupMode mode;
    std::string target_kind;
    // The name as written in the trace, which can differ from the kind: "email" gives "mail".
    std::optional<std::string> hint;  // the trace name, none: no hint
  };
  const Case cases[] = {
      {"e-mail", true, CleanupMode::Clean, "email", "mail"},
      {"tasks in format mode", true, CleanupMode::Format, "tasks", "tasks"},
      {"chat", true, CleanupMode::Clean, "chat", "chat"},
      {"notes", true, CleanupMode::Clean, "notes", "notes"},
      {"the setting off", false, CleanupMode::Clean, "email", std::nullopt},
      {"the target not yet known", true, CleanupMode::Clean, "", std::nullopt},
      {"another kind of target", true, CleanupMode::Clean, "browser", std::nullopt},
      {"as heard", true, CleanupMode::Original, "email", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.forget_requests(fake.runtime_dir());
    fake.answer_with(sure_of('B'), mail.good);
    // Set after the fake was built; the callback in the inputs reads it during the run.
    fake.target_kind = c.target_kind;
    cleanup::DictationStepInputs inputs = fake.inputs();
    inputs.smart_layout_app_hint = c.app_hint_setting;
    inputs.cleanup_mode = c.mode;
    const cleanup::CleanupDocument document = fake.lay_out(mail.source, inputs);
    // The hint is the last entry of the trace, so comparing the end also proves that nothing is
    // written after it.
    EXPECT_TRUE(document.outcome.ends_with(";layout_app_hint=" + c.hint.value_or("none"))) << document.outcome;
    const std::vector<json::Value> bodies = fake.completions();
    // As heard ends before any request, so there are no prompts to look into.
    if (c.mode == CleanupMode::Original) {
      EXPECT_TRUE(bodies.empty());
      continue;
    }
    ASSERT_EQ(bodies.size(), 2U);
    std::optional<std::string> hint_text;
    // The prompts carry the hint's text and the trace carries its short name, so the text is
    // looked up separately.
    if (c.hint) hint_text = app_hint_for_kind(c.target_kind)->text;
    // The hint must reach both prompts. The class and the layout would otherwise be chosen from
    // different knowledge of the target.
    EXPECT_EQ(bodies[0]["messages"][0]["content"], classification_system_prompt(hint_text));
    EXPECT_EQ(bodies[1]["messages"][0]["content"], layout_instructions('B', hint_text).value());
    if (hint_text) {
      EXPECT_TRUE(bodies[1]["messages"][0]["content"].get<std::string>().ends_with(
          "\nThe text will be pasted into " + *hint_text +
          "; prefer its natural layout when the spoken words support it, without inventing any content."));
    }
  }
}

// Goes through the checks made before the server is asked, and the choice between the cleanup
// model and the notes model.
TEST(SmartLayoutRun, TheEntryGateAndModelChoice) {
  LayoutFake fake;
  const ClassExample& list = class_examples()[1];
  fake.answer_with(sure_of('C'), list.good);

  // Off: the document is not touched at all.
  cleanup::DictationStepInputs off = fake.inputs();
  off.smart_layout = false;
  // The outcome is still plain "rules": a switched-off layout leaves no trace, unlike the other
  // shortcuts, which each record a reason.
  EXPECT_EQ(fake.lay_out(list.source, off), (cleanup::CleanupDocument{.text = list.source, .outcome = "rules"}));

  struct Case {
    const char* name;
    // Changes a fresh copy of the inputs, so each row states only what differs from a run that
    // would succeed.
    std::function<void(cleanup::DictationStepInputs&)> change;
    std::string reason;
    bool model_step = false;  // the notifier was told and the model admitted
  };
  // Two rows set more than one input to show precedence. As heard wins over incomplete
  // recognition, and the notes model is used when the cleanup model cannot lay out. A refused
  // admission still counts as a model step, because the notifier is told before the admission is
  // asked.
  const Case cases[] = {
      {"incomplete recognition", [](auto& in) { in.incomplete = true; }, "incomplete_recognition"},
      {"incomplete recognition as heard",
       [](auto& in) {
         in.incomplete = true;
         in.cleanup_mode = CleanupMode::Original;
       },
       "as_heard"},
      {"as heard", [](auto& in) { in.cleanup_mode = CleanupMode::Original; }, "as_heard"},
      {"cancelled", [](auto& in) { in.cancel = std::make_shared<std::atomic<bool>>(true); }, "cancelled"},
      {"stopped", [](auto& in) { in.stop = std::make_shared<std::atomic<bool>>(true); }, "cleanup_stopped"},
      {"the small model as both candidates",
       [](auto& in) {
         in.cleanup_model = std::string(kDuzuvuViraModelId);
         in.notes_model = std::string(kDuzuvuViraModelId);
       },
       "model_unavailable"},
      {"a model that is not installed", [](auto& in) { in.cleanup_model = "lfm2.5-1.2b"; }, "model_unavailable"},
      {"the notes model when the cleanup model cannot lay out",
       [](auto& in) {
         in.cleanup_model = "local-rules";
         in.notes_model = std::string(kQwen);
       },
       "applied", true},
      {"admission refused", [](auto& in) { in.begin_inference = [](auto, auto) { return false; }; }, "model_busy",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the loaded model and the idle time of the case before, as the checks below would
    // otherwise see the traces of an earlier run.
    murmlet::testing::FreshResourceState::reset();
    // Installed again after the reset, so that every case is admitted with the same measurements.
    admission_probes_slot().replace(AdmissionProbes{
        .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 60ULL << 30}; },
        .query_gpu = [] { return std::optional<CudaDevice>(); }});
    fake.forget_requests(fake.runtime_dir());
    fake.progress_notices = 0;
    cleanup::DictationStepInputs inputs = fake.inputs();
    c.change(inputs);
    const cleanup::CleanupDocument document = fake.lay_out(list.source, inputs);
    EXPECT_EQ(reason_in(document), c.reason);
    // One notice at most: it is sent once when the model step begins, and not at all when the gate
    // ends the run.
    EXPECT_EQ(fake.progress_notices, c.model_step ? 1U : 0U);
    const ResourceState state = murmlet::testing::resource_state_snapshot();
    // In this table "applied" is the only ending that reaches the server; the other rows must
    // leave neither requests nor an idle time behind.
    if (c.reason == "applied") {
      EXPECT_EQ(state.loaded_text_model, std::string(kQwen)) << "the served model is resident";
      EXPECT_TRUE(state.text_idle_since) << "the job's end is recorded";
    } else {
      EXPECT_TRUE(fake.targets().empty());
      EXPECT_FALSE(state.text_idle_since) << "no job ended that never began";
    }
  }
}

// A run must not queue behind another job that holds the runtime. It returns the source at once.
TEST(SmartLayoutRun, AHeldSlotIsBusyAtOnce) {
  LayoutFake fake;
  const ClassExample& list = class_examples()[1];
  fake.answer_with(sure_of('C'), list.good);
  // Held until the end of the test. A run that waited for the slot would therefore hang in the
  // join below instead of passing late.
  auto held = try_lock_text_runtime();
  ASSERT_TRUE(held);
  LayoutOutcome outcome;
  // The run needs its own thread, because the lock is held by this one and a second attempt from
  // the same thread would not show how two jobs meet.
  std::thread run([&] {
    outcome = run_smart_layout(fake.models.path(), list.source, CleanupMode::Clean, kQwen, fake.cancel, fake.stop,
                               std::nullopt);
  });
  // The outcome is written by the other thread, so it may be read only after the join.
  run.join();
  EXPECT_EQ(outcome.reason, "busy");
  EXPECT_EQ(outcome.text, list.source);
  EXPECT_TRUE(fake.targets().empty());
}

// The time allowed is 12 s for a server labelled "cpu" and 6 s for an accelerated one. Time passes
// on a manual clock, so the test does not wait.
TEST(SmartLayoutRun, TheDeadlineFollowsTheServersAcceleration) {
  LayoutFake fake;
  const ClassExample& list = class_examples()[1];
  fake.answer_with(sure_of('C'), list.good);
  // A first run starts the server.
  ASSERT_EQ(
      run_smart_layout(fake.models.path(), list.source, CleanupMode::Clean, kQwen, fake.cancel, fake.stop, std::nullopt)
          .reason,
      "applied");
  struct Case {
    const char* name;
    std::string label;
    // The limit itself is already too late: 11 s is applied and 12 s is a timeout, as are 5 s and
    // 6 s for the accelerated server.
    std::chrono::seconds passed;  // before the slot is erased
    std::string reason;
  };
  const Case cases[] = {
      {"the CPU within 12 s", "cpu", 11s, "applied"},
      {"the CPU past 12 s", "cpu", 12s, "timeout"},
      {"an accelerated server within 6 s", "metal", 5s, "applied"},
      {"an accelerated server past 6 s", "metal", 6s, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A timeout stops the server, so the case after one needs an untimed run to start it again
    // before its label can be set.
    if (!fake.server_pid()) {
      ASSERT_EQ(run_smart_layout(fake.models.path(), list.source, CleanupMode::Clean, kQwen, fake.cancel, fake.stop,
                                 std::nullopt)
                    .reason,
                "applied");
    }
    fake.label_server(c.label);
    // Kept from before the run, to tell afterwards whether the same process was reused or is gone.
    const auto pid = fake.server_pid();
    fake.forget_requests(fake.runtime_dir());
    ManualClock manual = make_manual_clock();
    // The clock is moved after the layout answer has arrived and before the slot is erased. The
    // deadline thus covers the whole job, and even a finished layout is dropped when it comes too
    // late.
    const LayoutOutcome outcome =
        run_smart_layout(fake.models.path(), list.source, CleanupMode::Clean, kQwen, fake.cancel, fake.stop,
                         std::nullopt, {.clock = manual, .before_erasure = [&] { advance(manual, c.passed); }});
    EXPECT_EQ(outcome.reason, c.reason);
    if (c.reason == "timeout") {
      // The layout was valid, but the text stays the source and the server goes with its cache.
      EXPECT_EQ(outcome.text, list.source);
      EXPECT_FALSE(outcome.changed);
      EXPECT_FALSE(fake.server_pid());
      EXPECT_TRUE(murmlet::testing::process_gone(*pid));
      // The list stops at the second completion. No erasure is tried after the deadline, as
      // stopping the server clears its cache anyway.
      EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/tokenize", "/tokenize", "/v1/chat/completions", "/tokenize",
                                                          "/v1/chat/completions"}));
    } else {
      EXPECT_EQ(outcome.text, list.good);
      EXPECT_EQ(fake.server_pid(), pid) << "the server was reused";
    }
  }
}

// A job that ended by an exception while it held the slot leaves the runtime in an unknown state,
// so a later run must refuse to use it.
TEST(SmartLayoutRun, APoisonedSlotIsAModelError) {
  LayoutFake fake;
  const ClassExample& list = class_examples()[1];
  // Leaving the block by an exception while `slot` is alive is what poisons it; a normal release
  // would not. The catch keeps the exception from ending the test.
  try {
    auto slot = lock_text_runtime();
    throw 1;
  } catch (int) {}
  const LayoutOutcome outcome = run_smart_layout(fake.models.path(), list.source, CleanupMode::Clean, kQwen,
                                                 fake.cancel, fake.stop, std::nullopt);
  // The reason differs from the "busy" of a held slot: the lock is free again here, but what it
  // guards can no longer be relied on.
  EXPECT_EQ(outcome.reason, "model_error");
  EXPECT_EQ(outcome.text, list.source);
}

}  // namespace
}  // namespace murmlet::layout
