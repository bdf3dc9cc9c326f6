/*
 * Fixes the verdict for many kinds of model answer and for the error texts of a failed request. An
 * answer is built as a JSON record, mostly changed in one place, and handed to
 * check_proofreading_answer with the input it should correct. The outcome carries a status, a
 * reason and the model id, and a text only when the answer is accepted or unchanged. Generated
 * word runs put the limit cases right at the edge, and rows that break several rules show which
 * check speaks first. The error mapper is tested separately, on whole texts.
 */
#include "proofreader/proofread_outcome.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "proofreader/proofreader.h"

namespace murmlet::proofreader {
namespace {

constexpr std::string_view kCheckedModel = "v/proof";

// This record passes the checks on its own form: one choice, finished with "stop", from the
// assistant. What a case then changes, or the content itself, is therefore what decides the
// verdict.
json::Value answer_of(std::string_view content) {
  return json::Value{{"choices", json::Value::array({json::Value{
                                     {"finish_reason", "stop"},
                                     {"message", json::Value{{"role", "assistant"}, {"content", std::string(content)}}},
                                 }})}};
}

// The answer with one change made to its only choice's record.
json::Value answer_changed(std::string_view content, const std::function<void(json::Value&)>& change) {
  // The callback gets a reference into this copy, so it can set fields or erase them before the
  // copy is returned.
  json::Value answer = answer_of(content);
  change(answer["choices"][0]);
  return answer;
}

// A distinct word of letters only, so that the number guard sees none.
std::string word_named(std::string_view stem, std::size_t i) {
  // Writes i in base 26 with the lowest digit first: for the stem "w", 0 gives "wa", 25 gives "wz"
  // and 26 gives "wab". The loop runs at least once, so 0 gets a letter too, and no two numbers
  // share a word under one stem.
  std::string word(stem);
  do {
    word += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return word;
}

// Single spaces and none at the end, so the text has exactly count words. Texts with the stems "w"
// and "v" have no word in common, which turns a comparison of the two into one long replacement.
std::string numbered_words(std::size_t count, std::string_view stem = "w") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += word_named(stem, i);
  }
  return text;
}

// `numbered_words(count)` without words [from, from + dropped).
std::string without_words(std::size_t count, std::size_t from, std::size_t dropped) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // The range is half open: for (60, 10, 9) words 10 to 18 go and 51 remain.
    if (i >= from && i < from + dropped) continue;
    // Looks at the text and not at i, so dropping the first words would not leave a space at the
    // front.
    if (!text.empty()) text += ' ';
    text += word_named("w", i);
  }
  return text;
}

// Several rows would fail more than one check, and the expected reason fixes the order. An answer
// of 32,769 letters x also replaces all words of the input, yet the size decides; 2,048 entirely
// different words on each side pass the word limit and fail only as an edit run.
TEST(ProofreadingAnswerChecks, DecideInOrder) {
  struct Case {
    const char* what;
    std::string input;
    // The whole response body and not just its text, since the first checks look at the top level
    // and at the choices.
    json::Value answer;
    std::string status;
    // Repeats the status for accepted and unchanged answers; for a rejected one it names the check
    // that refused.
    std::string reason;
  };
  // The correction changes one word of five, well within the edit limits, so an answer with this
  // text passes unless the row breaks something else.
  const std::string input = "we ship teh build today";
  const std::string fixed = "we ship the build today";
  // One word exactly at the size limit. Answered with itself it must be unchanged, which shows
  // that the limit itself is still allowed.
  const std::string big_input(kMaxAnswerBytes, 'x');
  // A run of hyphenated letters long enough that the address pattern gives up on its limit.
  std::string hyphen_run;
  while (hyphen_run.size() < 4'000) hyphen_run += "a-";
  // The loop stops at exactly 4,000 bytes; this letter makes 4,001 and lets the run end on a
  // letter. The same run stands in the input and the answer, so the refusal comes from the pattern
  // giving up and not from a difference.
  hyphen_run += "a";

  // The edit rows sit on both sides of their limits. Dropping 8 words of 40 is one fifth and
  // passes, 8 of 39 is just above a fifth and fails, and 9 in a row fail even out of 60, where
  // they are only 15 percent. Replacing three words by three passes, but four words on either side
  // of a replacement, or four inserted, are too many. Plain deletions have their own, longer run
  // limit.
  const Case cases[] = {
      {"no choices", input, json::Value{{"choices", json::Value::array()}}, "rejected", "invalid_response"},
      {"two choices", input,
       json::Value{{"choices", json::Value::array({answer_of(fixed)["choices"][0], answer_of(fixed)["choices"][0]})}},
       "rejected", "invalid_response"},
      {"choices not an array", input, json::Value{{"choices", json::Value::object()}}, "rejected", "invalid_response"},
      {"not an object", input, json::Value::array({1}), "rejected", "invalid_response"},
      {"a top-level error", input,
       [&] {
         // Built by a lambda called on the spot, because the error belongs beside "choices" and
         // answer_changed reaches only into the first choice. That choice is in order, so the
         // top-level error alone causes the rejection.
         json::Value answer = answer_of(fixed);
         answer["error"] = json::Value{{"code", 500}};
         return answer;
       }(),
       "rejected", "invalid_response"},
      {"a choice that is no object", input, json::Value{{"choices", json::Value::array({"text"})}}, "rejected",
       "incomplete_response"},
      {"a choice error", input, answer_changed(fixed, [](json::Value& c) { c["error"] = "boom"; }), "rejected",
       "invalid_response"},
      {"no finish_reason", input, answer_changed(fixed, [](json::Value& c) { c.erase("finish_reason"); }), "rejected",
       "incomplete_response"},
      {"finish_reason length", input, answer_changed(fixed, [](json::Value& c) { c["finish_reason"] = "length"; }),
       "rejected", "incomplete_response"},
      {"finish_reason not a string", input, answer_changed(fixed, [](json::Value& c) { c["finish_reason"] = 1; }),
       "rejected", "incomplete_response"},
      {"no message", input, answer_changed(fixed, [](json::Value& c) { c.erase("message"); }), "rejected",
       "invalid_response"},
      {"role user", input, answer_changed(fixed, [](json::Value& c) { c["message"]["role"] = "user"; }), "rejected",
       "invalid_response"},
      {"a role that is no string passes", input,
       answer_changed(fixed, [](json::Value& c) { c["message"]["role"] = 7; }), "accepted", "accepted"},
      {"tool_calls", input,
       answer_changed(fixed, [](json::Value& c) { c["message"]["tool_calls"] = json::Value::array({{{"id", "t"}}}); }),
       "rejected", "response_markers"},
      {"empty tool_calls", input,
       answer_changed(fixed, [](json::Value& c) { c["message"]["tool_calls"] = json::Value::array(); }), "accepted",
       "accepted"},
      {"null tool_calls", input, answer_changed(fixed, [](json::Value& c) { c["message"]["tool_calls"] = nullptr; }),
       "accepted", "accepted"},
      {"function_call", input,
       answer_changed(fixed, [](json::Value& c) { c["message"]["function_call"] = {{"name", "f"}}; }), "rejected",
       "response_markers"},
      {"refusal", input, answer_changed(fixed, [](json::Value& c) { c["message"]["refusal"] = "I will not."; }),
       "rejected", "response_markers"},
      {"an empty refusal string", input, answer_changed(fixed, [](json::Value& c) { c["message"]["refusal"] = ""; }),
       "rejected", "response_markers"},
      {"a message that is no object", input, answer_changed(fixed, [](json::Value& c) { c["message"] = "text"; }),
       "rejected", "empty_response"},
      {"content not a string", input,
       answer_changed(fixed, [](json::Value& c) { c["message"]["content"] = json::Value::array({"a"}); }), "rejected",
       "empty_response"},
      {"blank content", input, answer_of(" \n\t\u00a0\u3000 "), "rejected", "empty_response"},
      {"32,769 bytes", input, answer_of(std::string(kMaxAnswerBytes + 1, 'x')), "rejected", "output_limit"},
      {"32,768 bytes identical", big_input, answer_of(big_input), "unchanged", "unchanged"},
      {"identical", input, answer_of(input), "unchanged", "unchanged"},
      {"identical but for white space is no copy", input, answer_of(input + " "), "accepted", "accepted"},
      {"added quotes", input, answer_of("\"" + fixed + "\""), "rejected", "response_markers"},
      {"added curly quotes", input, answer_of("\u201C" + fixed + "\u201D"), "rejected", "response_markers"},
      {"added single curly quotes around padding", input, answer_of(" \u2018" + fixed + "\u2019\n"), "rejected",
       "response_markers"},
      {"quotes the input had", "\"" + input + "\"", answer_of("\"" + fixed + "\""), "accepted", "accepted"},
      {"an opening think tag", input, answer_of("<THINK>" + fixed), "rejected", "response_markers"},
      {"a think tag the input had", "<think> " + input, answer_of("<think> " + fixed), "accepted", "accepted"},
      {"three backticks", input, answer_of("```" + fixed + "```"), "rejected", "response_markers"},
      {"a preamble word", input, answer_of(fixed + " Note: fixed"), "rejected", "response_markers"},
      {"here's", input, answer_of("Here's " + fixed), "rejected", "response_markers"},
      {"an opening the input had", "sure, " + input, answer_of("Sure, " + fixed), "accepted", "accepted"},
      {"a new heading line", "intro\n" + input, answer_of("intro\n  # " + fixed), "rejected", "response_markers"},
      {"an added em dash", input, answer_of("we ship \u2014 the build today"), "rejected", "em_dash_added"},
      {"a changed line feed", "we ship\nteh build today", answer_of(fixed), "rejected", "line_breaks_changed"},
      {"a changed carriage return", "we ship\r\nteh build today", answer_of("we ship\nthe build today"), "rejected",
       "line_breaks_changed"},
      {"a decimal point turned comma", "the ratio is 3.5 for teh build", answer_of("the ratio is 3,5 for the build"),
       "rejected", "digits_changed"},
      {"a dropped number", "version 2 of teh build", answer_of("version of the build"), "rejected",
       "digits_changed"},
      {"a changed e-mail letter", "mail ann@example.com about teh build",
       answer_of("mail anne@example.com about the build"), "rejected", "address_changed"},
      {"a changed domain", "see murmlet.app for teh build", answer_of("see murmlet.org for the build"), "rejected",
       "address_changed"},
      {"a changed address scheme", "open https://example.com/a for teh build",
       answer_of("open http://example.com/a for the build"), "rejected", "address_changed"},
      {"an address kept", "mail ann@example.com about teh build", answer_of("mail ann@example.com about the build"),
       "accepted", "accepted"},
      {"a run that reaches the pattern's limit is refused", hyphen_run + " teh build",
       answer_of(hyphen_run + " the build"), "rejected", "address_changed"},
      {"2,049 input words", numbered_words(2'049), answer_of(numbered_words(2'048)), "rejected", "word_limit"},
      {"2,049 answer words", numbered_words(2'048), answer_of(numbered_words(2'049)), "rejected", "word_limit"},
      {"2,048 words on each side", numbered_words(2'048), answer_of(numbered_words(2'048, "v")), "rejected",
       "edit_run_too_long"},
      {"nine words dropped in a row", numbered_words(60), answer_of(without_words(60, 10, 9)), "rejected",
       "deletion_run_too_long"},
      {"eight words dropped in a row of 40", numbered_words(40), answer_of(without_words(40, 10, 8)), "accepted",
       "accepted"},
      {"eight words dropped in a row of 39", numbered_words(39), answer_of(without_words(39, 10, 8)), "rejected",
       "too_many_deletions"},
      {"eight dropped at the end of 40", numbered_words(40), answer_of(without_words(40, 32, 8)), "accepted",
       "accepted"},
      {"two words replaced by four", "we ship teh bild today", answer_of("we ship one two three four today"),
       "rejected", "edit_run_too_long"},
      {"four words replaced by one", "we ship teh bild now then today", answer_of("we ship it today"), "rejected",
       "edit_run_too_long"},
      {"three words replaced by three", "we ship teh bild now today", answer_of("we ship the build then today"),
       "accepted", "accepted"},
      {"four words inserted", "we ship today", answer_of("we ship it all right now today"), "rejected",
       "edit_run_too_long"},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so a failure needs the name of its row.
    SCOPED_TRACE(c.what);
    const ProofreadOutcome outcome = check_proofreading_answer(kCheckedModel, c.input, c.answer);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.reason, c.reason);
    // The model id comes back for rejected answers too.
    EXPECT_EQ(outcome.model, kCheckedModel);
    if (c.status == "accepted" || c.status == "unchanged") {
      ASSERT_TRUE(outcome.text.has_value());
      // Compared with the content as it was sent: the row that adds a single space to the input
      // expects that space to be kept.
      EXPECT_EQ(*outcome.text, c.answer["choices"][0]["message"]["content"].get<std::string>());
    } else {
      // A refused text must not travel on in the outcome, so a caller has nothing to publish by
      // mistake.
      EXPECT_EQ(outcome.text, std::nullopt);
    }
  }
}

// White space around the answer neither causes a rejection nor gets removed: the two leading
// spaces and the final tab come back as they were.
TEST(ProofreadingAnswerChecks, KeepsAnAcceptedAnswerUntrimmed) {
  const ProofreadOutcome outcome = check_proofreading_answer(kCheckedModel, "teh text", answer_of("  the text\t"));
  EXPECT_EQ(outcome, (ProofreadOutcome{"accepted", "accepted", std::string(kCheckedModel), "  the text\t"}));
}

// Texts must match as a whole. "stopped" maps to its own status, but "stopped." and "the request
// was stopped" end as model_error, as do the empty text and other unknown ones. Rewording a
// message at its source without changing the mapper would therefore turn a skip or a timeout into
// a plain error.
TEST(ProofreadingErrorMapper, MapsWholeTexts) {
  struct Case {
    std::string text;
    const char* status;
    const char* reason;
  };
  // The text for blocked training depends on the OpenRouter settings in force, so its row asks the
  // function that builds it instead of spelling it out.
  const Case cases[] = {
      {"stopped", "stopped", "stopped"},
      {"AI operation cancelled.", "cancelled", "cancelled"},
      {"deadline_exceeded", "timeout", "timeout"},
      {"OpenRouter timed out. Try again.", "timeout", "timeout"},
      {"invalid_model", "error", "invalid_model"},
      {"settings_unavailable", "error", "settings_unavailable"},
      {"connection_required", "skipped", "connection_required"},
      {"cloud_consent_required", "skipped", "cloud_consent_required"},
      {"training_consent_required", "skipped", "training_consent_required"},
      {openrouter_training_blocked_text(openrouter_settings_slot().get()), "error", "account_training_blocked"},
      {"connection_unavailable", "error", "model_error"},
      {"Cannot reach OpenRouter. Check your connection.", "error", "model_error"},
      {"stopped.", "error", "model_error"},
      {"the request was stopped", "error", "model_error"},
      {"", "error", "model_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the whole outcome also shows that a mapped error keeps the model id and never has
    // a text.
    EXPECT_EQ(map_proofreading_error(kCheckedModel, c.text),
              (ProofreadOutcome{c.status, c.reason, std::string(kCheckedModel), std::nullopt}));
  }
}

}  // namespace
}  // namespace murmlet::proofreader
