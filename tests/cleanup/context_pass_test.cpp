// The context pass against the stand-in server, which answers each chunk by its owned span, so
// that what the pass sends, what it keeps of each answer and which outcome it reports can be
// checked chunk by chunk. The real server's acceptance is context_pass_native_test.cpp.
#include "cleanup/context_pass.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/chunk_planning.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/model_pass.h"
#include "models/model_manager.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet::cleanup {
namespace {

using namespace std::chrono_literals;
using testing::FakeTextServerInstall;
using testing::kQwen;

// With the tokenizer refusing, a prompt this long leaves room for chunks of 256 bytes with 26
// bytes of context on each side.
const std::string kLongPrompt(2700, 'x');
// The tests plan their expected chunks with this pair while the pass works out its own budget, so
// both must come to the same sizes. The 2,700-byte row of the budget table below pins them as
// {256, 26}; a change to kLongPrompt's length or to the budget rule has to be carried over here.
constexpr std::size_t kSmallChunk = 256;
constexpr std::size_t kSmallContext = 26;
// As a script's "tokenize" entry this makes the token count fail, which sends the budget to bytes.
// With a working tokenizer kLongPrompt would count as a single word, the three sentences would fit
// one chunk, and the chunk-by-chunk checks would have nothing to look at.
const json::Value kTokenizerDown = {{"status", 500}, {"body", R"({"error":"down"})"}};

// The first word makes the sentences differ, which matters because replies are looked up by chunk
// text, and "charlie" is the word the tests edit. With "first" the sentence has 5 + 148 = 153
// bytes, so two of them with a space between pass 300 bytes and cannot share a 256-byte chunk.
std::string nato_sentence(std::string_view first) {
  return std::string(first) +
         " alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec "
         "romeo sierra tango uniform victor whiskey.";
}
// Three sentences of about 150 bytes: with 256-byte chunks, one chunk each.
const std::string kThreeSentences =
    nato_sentence("first") + " " + nato_sentence("second") + " " + nato_sentence("third");

// Changes the case of one letter and leaves the byte length alone, so that the answer passes as a
// plain case edit and offsets after it do not move. A text without the word comes back unchanged,
// and in a text of several sentences just the first "charlie" is touched.
std::string with_capital_charlie(std::string text) {
  const auto at = text.find("charlie");
  if (at != std::string::npos) text[at] = 'C';
  return text;
}

// Sets up an activated runtime with one model and drives the pass against it. The server's script
// and its request log live in the runtime directory and outlast a single pass, so a test that runs
// several passes on one fake must rescript and forget requests at the right moments.
struct PassFake : FakeTextServerInstall {
  PassFake() {
    install_runtime();
    install_model(kQwen);
    activate();
    set_cleanup_cpu_override(true);  // the settings ask for the CPU
  }
  // The script stays in force for later passes until the next call, and the new one stands in its
  // place as a whole: an entry left out, such as "tokenize", goes back to the server's normal
  // behaviour.
  void script(const json::Value& value) const { write_script(runtime_dir(), value); }
  // Picks the chat requests out of the log by target, because tokenizer and slot requests are
  // recorded there too. The order is the log's, so index k is the k-th chunk asked.
  std::vector<json::Value> chat_bodies() const {
    std::vector<json::Value> bodies;
    for (const json::Value& request : requests(runtime_dir())) {
      if (request["target"] == "/v1/chat/completions") {
        // The log keeps the body as a string, so it has to be parsed a second time to reach its
        // fields.
        bodies.push_back(json::Value::parse(request["body"].get<std::string>()));
      }
    }
    return bodies;
  }
  // Gives the bodies as they were sent. Comparing parsed values would hide a difference in spacing
  // or escaping, which the exact-body test is meant to notice.
  std::vector<std::string> raw_chat_bodies() const {
    std::vector<std::string> bodies;
    for (const json::Value& request : requests(runtime_dir())) {
      if (request["target"] == "/v1/chat/completions") bodies.push_back(request["body"].get<std::string>());
    }
    return bodies;
  }
  // Relies on the system prompt being message 0 and the chunk's message being message 1; a body
  // with fewer messages makes the lookup fail.
  std::vector<std::string> user_messages() const {
    std::vector<std::string> users;
    for (const json::Value& body : chat_bodies()) users.push_back(body["messages"][1]["content"].get<std::string>());
    return users;
  }
  // Compares the whole target, so a request to a longer path below "/slots" does not add to the
  // count. The outcome test expects one listing per pass.
  std::size_t slot_listings() const {
    std::size_t count = 0;
    for (const json::Value& request : requests(runtime_dir())) count += request["target"] == "/slots" ? 1 : 0;
    return count;
  }
  // Runs a pass to its end with the log emptied first, so that the counts and bodies read
  // afterwards belong to this pass alone. The defaults give the small chunks just when the script
  // also has the tokenizer down.
  CleanupDocument run(std::string_view text, CleanupMode mode = CleanupMode::Format,
                      std::string_view prompt = kLongPrompt, CleanupPassFlags flags = {},
                      const LocalJobControl& job = {}, std::span<const VocabularyRule> rules = {}) {
    // Must come before the pass, otherwise the requests of an earlier run on the same fake would
    // be counted with the new ones.
    forget_requests(runtime_dir());
    return pass(text, mode, prompt, flags, job, rules);
  }
  // The same without forgetting the requests seen so far.
  CleanupDocument pass(std::string_view text, CleanupMode mode, std::string_view prompt, CleanupPassFlags flags,
                       const LocalJobControl& job, std::span<const VocabularyRule> rules = {}) {
    // A new document is built from the text for each pass, so edits and outcome of one run cannot
    // leak into the next.
    return run_context_cleanup_pass(models.path(), kQwen, prompt, mode, new_cleanup_document(text, "punctuation_rules"),
                                    rules, flags, job);
  }
};

// The chunks the pass plans for `text` with the small budget.
std::vector<std::string> small_chunks(std::string_view text) {
  // Takes the owned part of each planned chunk and leaves its context out, because the owned text
  // is what the scripted replies are keyed by. The arguments must match the budget the pass
  // chooses; with other sizes the keys would miss and the server would hand chunks back unedited.
  auto plan = plan_cleanup_chunks(text, {}, kSmallChunk, kSmallContext);
  // A failed plan is reported here and then turned into an empty list, so the caller goes on to
  // its own check of the chunk count instead of reading a value that is not there.
  EXPECT_TRUE(plan) << plan.error().message;
  std::vector<std::string> chunks;
  for (const CleanupChunk& chunk : plan.value_or(std::vector<CleanupChunk>{})) {
    chunks.emplace_back(text.substr(chunk.start, chunk.end - chunk.start));
  }
  return chunks;
}

TEST(ContextPass, BudgetComesFromTokensWhenTheyFitElseFromBytes) {
  // One rule with 300 bytes of text. Against the row with the same 600-byte prompt and no rules,
  // it brings the expected budget down from {1200, 132} to {1136, 46}.
  const std::vector<VocabularyRule> rules = {{std::string(100, 'h'), std::string(200, 'w'), true}};
  // A budget is written as {chunk bytes, context bytes per side}. Inputs that a row leaves out
  // keep their defaults, and a missing token count is what selects counting by bytes.
  struct Case {
    const char* name;
    ContextBudgetInputs inputs;
    ContextBudget budget;
  };
  // Two rows show how the token density is treated. 5,000 tokens in 20,000 bytes is a quarter
  // token per byte and is used with a margin. 1,600 in 40,000 is 0.04, below the floor of 1/16 =
  // 0.0625, so the text is budgeted as if it were denser than it is. The clean prompt's row reads
  // the real prompt's size, so a change of that prompt's length can move its expected {1008, 56}.
  const Case cases[] = {
      {"a short text within the token budget is one chunk of its length",
       {.text_bytes = 100, .prompt_bytes = 600, .text_tokens = 20, .prompt_tokens = 300},
       {100, 0}},
      {"an empty text is still a chunk of one byte",
       {.text_bytes = 0, .prompt_bytes = 600, .text_tokens = 0, .prompt_tokens = 300},
       {1, 0}},
      {"the tokenizer unreachable, a 600-byte prompt and no rules",
       {.text_bytes = 5000, .prompt_bytes = 600},
       {1200, 132}},
      {"the tokenizer unreachable and the 1,136-byte clean prompt",
       {.text_bytes = 5000, .prompt_bytes = kCleanSystemPrompt.size()},
       {1008, 56}},
      {"vocabulary rules raise the prompt's share",
       {.text_bytes = 5000, .prompt_bytes = 600, .vocabulary_rules = rules},
       {1136, 46}},
      {"a prompt that leaves room for no stepped size falls back to 256 bytes",
       {.text_bytes = 5000, .prompt_bytes = 2700},
       {256, 26}},
      {"a prompt larger than the context saturates to the smallest chunk",
       {.text_bytes = 5000, .prompt_bytes = std::numeric_limits<std::size_t>::max()},
       {256, 0}},
      {"only one count known counts by bytes",
       {.text_bytes = 5000, .prompt_bytes = 600, .text_tokens = 20},
       {1200, 132}},
      {"a long text by tokens: a quarter token per byte with its margin",
       {.text_bytes = 20000, .prompt_bytes = 4000, .text_tokens = 5000, .prompt_tokens = 1000},
       {3222, 400}},
      {"few tokens per byte count as one in sixteen, and the context stays within 400 bytes",
       {.text_bytes = 40000, .prompt_bytes = 800, .text_tokens = 1600, .prompt_tokens = 200},
       {19200, 400}},
      {"a dense text gets a chunk of about its share of the room",
       {.text_bytes = 1000, .prompt_bytes = 400, .text_tokens = 3000, .prompt_tokens = 100},
       {316, 105}},
      {"a prompt whose tokens leave a rest under 128 falls back to bytes",
       {.text_bytes = 5000, .prompt_bytes = 600, .text_tokens = 1000, .prompt_tokens = 3200},
       {1200, 132}},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row it was.
  for (const Case& c : cases) EXPECT_EQ(choose_context_budget(c.inputs), c.budget) << c.name;
}

// Follows the budget through the pass itself: the message sizes that reach the server show whether
// tokens or bytes decided.
TEST(ContextPass, AsksTheServerForTheBudgetAndFallsBackToBytes) {
  PassFake fake;
  // A chat entry without replies makes the server return the owned span as it is, so the outcome
  // is a validated text without edits.
  fake.script({{"chat", json::Value::object()}});
  // A short text counted by the server (one token per word) fits one chunk: the bare text.
  const std::string short_text = "first we met. then we talked.";
  CleanupDocument document = fake.run(short_text, CleanupMode::Format, "Clean it.");
  EXPECT_EQ(document.outcome, "local_model_validated");
  EXPECT_EQ(fake.user_messages(), std::vector<std::string>{short_text});

  // Without the tokenizer, a 600-byte prompt gives 1,200-byte chunks with 132 bytes of context.
  fake.script({{"tokenize", kTokenizerDown}, {"chat", json::Value::object()}});
  // Each round adds 153 + 1 = 154 bytes, so the loop stops at 20 rounds with 3,080 bytes, or 3,079
  // once the last space is gone. At no more than 1,200 bytes per chunk that needs three chunks or
  // more.
  std::string long_text;
  while (long_text.size() < 3000) long_text += nato_sentence("again") + " ";
  long_text.pop_back();
  document = fake.run(long_text, CleanupMode::Format, std::string(600, 'p'));
  EXPECT_EQ(document.outcome, "local_model_validated");
  const std::vector<std::string> users = fake.user_messages();
  // Has to end the test on failure, since the second message is read by index further down.
  ASSERT_GE(users.size(), 3U);
  const std::string left_open = "<left>\n";
  const std::string owned_open = "<owned>\n";
  for (const std::string& user : users) {
    // Measures the bytes between the tags. The line feeds next to the tags belong to the template
    // and are left out on both sides, so the limit is checked against the span alone.
    const auto owned = user.find(owned_open) + owned_open.size();
    EXPECT_LE(user.find("\n</owned>") - owned, 1200U);
  }
  // The second message is used because the first chunk has nothing to its left. Here the text
  // before the chunk is longer than 132 bytes, so the context fills its budget exactly.
  const std::string& second = users[1];
  const auto left = second.find(left_open) + left_open.size();
  EXPECT_EQ(second.find("\n</left>") - left, 132U);
}

// Rebuilds each body from a separate plan and compares it as text, so that wording, key order,
// escaping and numbers are all fixed. A deliberate change of the template or the request has to be
// repeated here.
TEST(ContextPass, SendsEachChunkWithItsContextInOneRequestBody) {
  PassFake fake;
  fake.script({{"tokenize", kTokenizerDown}, {"chat", json::Value::object()}});
  // Planned directly and not through small_chunks, because the context ranges are needed as well
  // as the owned ones.
  auto plan = plan_cleanup_chunks(kThreeSentences, {}, kSmallChunk, kSmallContext);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3U);
  auto part = [](std::size_t start, std::size_t end) { return kThreeSentences.substr(start, end - start); };

  // The user message with its line feeds as they stand in the JSON text.
  auto templated = [&](std::string_view instruction, std::string_view mode, const CleanupChunk& chunk) {
    // The chunk text is pasted in without JSON escaping, which is right as long as kThreeSentences
    // holds no quotes, backslashes or control characters. The double backslashes leave a literal
    // backslash and "n" in the string, as a serialised line feed has.
    return std::string(instruction) + "\\nMode: " + std::string(mode) +
           "\\nOwned span to edit (return only this span revised):\\n<owned>\\n" + part(chunk.start, chunk.end) +
           "\\n</owned>\\nLeft context (read-only, do not repeat):\\n<left>\\n" +
           part(chunk.left_start, chunk.left_end) +
           "\\n</left>\\nRight context (read-only, do not repeat):\\n<right>\\n" +
           part(chunk.right_start, chunk.right_end) + "\\n</right>";
  };
  // The answer's token limit is the owned span's bytes plus 256; context, tags and instruction do
  // not add to it. For the 7-byte "we met." at the end of this test that is 263.
  auto body = [](std::string_view system, const std::string& user, std::size_t chunk_bytes) {
    return R"({"messages":[{"role":"system","content":")" + std::string(system) + R"("},{"role":"user","content":")" +
           user + R"("}],"temperature":0,"max_tokens":)" + std::to_string(chunk_bytes + 256) +
           R"(,"stream":false,"cache_prompt":true})";
  };

  struct Case {
    CleanupMode mode;
    std::string_view name;
    std::string_view instruction;
  };
  const Case cases[] = {
      {CleanupMode::Clean, "clean",
       "Use left/right context only to choose punctuation grouping. Return only the owned span."},
      {CleanupMode::Format, "format",
       "Use left/right context only to choose punctuation grouping. Keep every word. Return only the owned span."},
      {CleanupMode::Original, "original", "Return the owned span unchanged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupDocument document = fake.run(kThreeSentences, c.mode);
    EXPECT_EQ(document.outcome, "local_model_validated");
    std::vector<std::string> expected;
    // The expected bodies are in plan order, so the comparison also fails when chunks are asked in
    // another order, twice or not at all.
    for (const CleanupChunk& chunk : *plan) {
      expected.push_back(body(kLongPrompt, templated(c.instruction, c.name, chunk), chunk.end - chunk.start));
    }
    EXPECT_EQ(fake.raw_chat_bodies(), expected);
  }
  // The first chunk has no left context and the last no right one; both still show the tags.
  EXPECT_EQ((*plan)[0].left_end - (*plan)[0].left_start, 0U);
  EXPECT_EQ((*plan)[2].right_end - (*plan)[2].right_start, 0U);

  // A text that fits one chunk is sent bare, with the prompt as given.
  fake.script({{"chat", json::Value::object()}});
  fake.run("we met.", CleanupMode::Clean, "Clean it.");
  EXPECT_EQ(fake.raw_chat_bodies(), std::vector<std::string>{body("Clean it.", "we met.", 7)});
}

// The rows set two reactions apart. A change that breaks a rule for the whole chunk refuses its
// answer, as with the spoken "no", and the outcome says so. A change at a protected edge is
// dropped by itself, while the rest of the answer is kept and the outcome stays validated.
TEST(ContextPass, GuardsKeepChunkEdgesAndTheSpokenNo) {
  PassFake fake;
  const std::vector<std::string> three = small_chunks(kThreeSentences);
  ASSERT_EQ(three.size(), 3U);
  auto capitalised = [](std::string text) {
    // toupper takes an int that must be representable as unsigned char, hence the cast before the
    // call. The text must not be empty.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  };
  // The first chunk's last word closes its sentence with "!" instead of ".".
  auto exclaimed = [](std::string text) {
    // Searches from the back because the mark at the chunk's end is the one wanted. The text must
    // hold a full stop.
    const auto stop = text.rfind('.');
    text[stop] = '!';
    return text;
  };
  // Both edits of the first chunk survive: "first alpha bravo charlie" becomes "First alpha bravo
  // Charlie". The second chunk gets the same kind of answer but keeps its lower-case "second",
  // with "Charlie" still accepted, which shows that one edit is dropped and not the answer.
  const std::string edited_first = with_capital_charlie(capitalised(three[0]));
  struct Case {
    const char* name;
    std::string text;
    json::Value replies;
    CleanupPassFlags flags;
    std::string outcome;
    std::string text_after;
  };
  // The one-sentence texts fit a single chunk, so their replies are keyed by the whole text.
  // Several rows repeat an answer with one flag switched off, so the flag alone accounts for the
  // different result. Chunks without a reply come back unchanged.
  const Case cases[] = {
      {"'Yes, no, maybe' may not become 'Yes. No, maybe' while the input's punctuation is kept",
       "Yes, no, maybe",
       {{"Yes, no, maybe", "Yes. No, maybe"}},
       {},
       "safe_formatting_validation_failed",
       "Yes, no, maybe"},
      {"the same change is an ordinary edit when the input's punctuation is not kept",
       "Yes, no, maybe",
       {{"Yes, no, maybe", "Yes. No, maybe"}},
       {.preserve_input_punctuation = false},
       "local_model_validated",
       "Yes. No, maybe"},
      {"the text's final '.' may become '?'",
       "So we are done.",
       {{"So we are done.", "So we are done?"}},
       {},
       "local_model_validated",
       "So we are done?"},
      {"the text's final '.' may not be deleted",
       "So we are done.",
       {{"So we are done.", "So we are done"}},
       {},
       "local_model_validated",
       "So we are done."},
      {"the text's final '.' may not become ','",
       "So we are done.",
       {{"So we are done.", "So we are done,"}},
       {},
       "local_model_validated",
       "So we are done."},
      {"without the terminal flag the final mark is an ordinary edit",
       "So we are done.",
       {{"So we are done.", "So we are done,"}},
       {.preserve_terminal_punctuation = false},
       "local_model_validated",
       "So we are done,"},
      {"a capital on the text's first word stays, on the second chunk's first word it is dropped",
       kThreeSentences,
       {{three[0], with_capital_charlie(capitalised(three[0]))},
        {three[1], with_capital_charlie(capitalised(three[1]))}},
       {},
       "local_model_validated",
       edited_first + with_capital_charlie(three[1]) + three[2]},
      {"an edit at a non-final chunk's last core end is dropped",
       kThreeSentences,
       {{three[0], exclaimed(with_capital_charlie(three[0]))}},
       {},
       "local_model_validated",
       with_capital_charlie(three[0]) + three[1] + three[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script({{"tokenize", kTokenizerDown}, {"chat", {{"replies", c.replies}}}});
    CleanupDocument document = fake.run(c.text, CleanupMode::Format, kLongPrompt, c.flags);
    EXPECT_EQ(document.outcome, c.outcome);
    EXPECT_EQ(document.text, c.text_after);
  }
}

// What happens during a run: nothing, or the job interrupted once the third chunk's request is
// in the server.
enum class During { nothing, cancel_at_third_request, stop_at_third_request };

// The outcome, the text, the number of chat requests and the recorded edits are checked together,
// because each tells something the others do not: a refused chunk was asked, a chunk that is too
// long was not, and edits accepted before an interruption stay in the text.
TEST(ContextPass, OutcomesTellHowFarThePassGot) {
  PassFake fake;
  const std::vector<std::string> three = small_chunks(kThreeSentences);
  ASSERT_EQ(three.size(), 3U);
  // 600 bytes without a break cannot be divided into 256-byte chunks, so the planner has to leave
  // the word whole and the pass has to do without it.
  const std::string long_word(600, 'w');
  const std::string with_long_word = nato_sentence("first") + " " + long_word + " " + nato_sentence("third");
  const std::vector<std::string> around = small_chunks(with_long_word);
  ASSERT_EQ(around.size(), 3U);
  // Confirms that the long word and its following space form a chunk of their own. Otherwise the
  // two requests expected for this text would count something else.
  ASSERT_EQ(around[1], long_word + " ");

  // Builds the expected text with the chunks marked true edited and the others as in the source.
  // `which` needs an entry for every chunk.
  auto edited = [](const std::vector<std::string>& chunks, std::vector<bool> which) {
    std::string text;
    for (std::size_t k = 0; k < chunks.size(); ++k) text += which[k] ? with_capital_charlie(chunks[k]) : chunks[k];
    return text;
  };
  const json::Value all_edited = {{three[0], with_capital_charlie(three[0])},
                                  {three[1], with_capital_charlie(three[1])},
                                  {three[2], with_capital_charlie(three[2])}};
  // Two extra words break the rule that a rewrite keeps every word, so the answer is refused as a
  // whole. A case edit in the same answer would be lost with it.
  const std::string added_word = " and more";
  json::Value second_refused = all_edited;
  second_refused[three[1]] = three[1] + added_word;
  json::Value all_refused = json::Value::object();
  for (const std::string& chunk : three) all_refused[chunk] = chunk + added_word;
  json::Value second_fails = all_edited;
  second_fails[three[1]] = {{"status", 500}};
  json::Value third_held = all_edited;
  // The server holds this answer until a name is released that the test does not release, so the
  // request ends by the interruption and not by an answer that happens to arrive first.
  third_held[three[2]] = {{"hold_until", "never-released"}};

  struct Case {
    const char* name;
    std::string text;
    json::Value replies;
    CleanupPassFlags flags;
    During during;
    std::string outcome;
    std::string text_after;
    std::size_t requests;
  };
  // The request count shows where the pass ended. After the failed second request the third chunk
  // is not asked, so the count is 2 and just the first chunk's edit is in the text. A cancel or
  // stop during the third request leaves 3 requests and two edited chunks.
  const Case cases[] = {
      {"every chunk accepted",
       kThreeSentences,
       all_edited,
       {},
       During::nothing,
       "local_model_validated",
       edited(three, {true, true, true}),
       3},
      {"every chunk unchanged",
       kThreeSentences,
       json::Value::object(),
       {},
       During::nothing,
       "local_model_validated",
       kThreeSentences,
       3},
      {"one of three refused",
       kThreeSentences,
       second_refused,
       {},
       During::nothing,
       "local_model_partial",
       edited(three, {true, false, true}),
       3},
      {"every chunk refused",
       kThreeSentences,
       all_refused,
       {},
       During::nothing,
       "safe_formatting_validation_failed",
       kThreeSentences,
       3},
      {"a chunk too long beside accepted ones",
       with_long_word,
       {{around[0], with_capital_charlie(around[0])}, {around[2], with_capital_charlie(around[2])}},
       {},
       During::nothing,
       "local_model_partial",
       edited(around, {true, false, true}),
       2},
      {"a text that is one chunk too long",
       long_word,
       json::Value::object(),
       {},
       During::nothing,
       "safe_formatting_chunk_limit",
       long_word,
       0},
      {"forced rejection sends nothing",
       kThreeSentences,
       all_edited,
       {.force_rejection = true},
       During::nothing,
       "safe_formatting_validation_failed",
       kThreeSentences,
       0},
      {"a failed request after an accepted chunk",
       kThreeSentences,
       second_fails,
       {},
       During::nothing,
       "safe_formatting_model_error",
       edited(three, {true, false, false}),
       2},
      {"a cancel while the third chunk is asked",
       kThreeSentences,
       third_held,
       {},
       During::cancel_at_third_request,
       "cancelled",
       edited(three, {true, true, false}),
       3},
      {"a stop while the third chunk is asked",
       kThreeSentences,
       third_held,
       {},
       During::stop_at_third_request,
       "cleanup_stopped",
       edited(three, {true, true, false}),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script({{"tokenize", kTokenizerDown}, {"chat", {{"replies", c.replies}}}});
    // The stop flag is made here because the test stores into it later; the cancel flag comes with
    // a default-built job. New flags for each row keep an earlier interruption from ending the
    // next pass.
    LocalJobControl job{.stop = std::make_shared<std::atomic<bool>>(false)};
    CleanupDocument document;
    // Forgotten before the pass starts, so that the wait below sees only this pass's requests.
    fake.forget_requests(fake.runtime_dir());
    // The thread refers to the row, the job and the document of this loop round, so it must be
    // joined before the round ends. The document needs no lock, as it is read after the join.
    std::thread pass([&] { document = fake.pass(c.text, CleanupMode::Format, kLongPrompt, c.flags, job); });
    if (c.during != During::nothing) {
      // The server logs the request before it holds the answer, so three logged bodies mean that
      // the first two chunks are done and the third is waiting. Interrupting earlier would make
      // the expected text depend on timing.
      const bool asked =
          testing::eventually([&] { return fake.chat_bodies().size() == 3; }, testing::kProcessWaitBound);
      // An ASSERT would return with the thread still joinable, and its destructor would then
      // terminate the process. With EXPECT the flag below is still set and the join can finish.
      EXPECT_TRUE(asked) << "the third chunk's request never reached the server";
      (c.during == During::cancel_at_third_request ? job.cancel : job.stop)->store(true);
    }
    pass.join();
    EXPECT_EQ(document.outcome, c.outcome);
    EXPECT_EQ(document.text, c.text_after);
    EXPECT_EQ(fake.chat_bodies().size(), c.requests);
    // Also holds for the rows with no chat request: the pass has the server running before it
    // finds that there is nothing to ask.
    EXPECT_EQ(document.accelerator, "cpu");
    // The slots are erased once, whatever ended the pass.
    EXPECT_EQ(fake.slot_listings(), 1U);
    const bool edited_text = c.text_after != c.text;
    // The JSON is present just when an edit was accepted. A validated pass that changed nothing
    // leaves it unset, not set to an empty list.
    EXPECT_EQ(document.model_edits_json.has_value(), edited_text);
    if (edited_text) {
      EXPECT_EQ(document.model_edits_json, write_cleanup_edits_json(document.edits));
      for (const CleanupEdit& edit : document.edits) {
        EXPECT_EQ(edit.origin, "local_model_case");
        // The revision is that of the text the pass started from, also for edits in later chunks,
        // so offsets and revision refer to the same source.
        EXPECT_EQ(edit.source_revision, compute_source_revision(c.text).value());
      }
    } else {
      EXPECT_TRUE(document.edits.empty());
    }
  }
}

// Sends one answer through both validations. It drops "John, no," and capitalises the first word,
// which clean mode accepts as a spoken correction and a case edit, while format mode requires the
// words to stay.
TEST(ContextPass, InModeCleanRetiresWhatTheDailyValidationAllows) {
  PassFake fake;
  fake.script({{"chat", {{"replies", {{"send it to John, no, Mary.", "Send it to Mary."}}}}}});
  CleanupDocument document = fake.run("send it to John, no, Mary.", CleanupMode::Clean, "Clean it.");
  EXPECT_EQ(document.outcome, "local_model_validated");
  EXPECT_EQ(document.text, "Send it to Mary.");
  std::vector<std::string> origins;
  for (const CleanupEdit& edit : document.edits) origins.push_back(edit.origin);
  // The comparison includes the order: case edits are listed ahead of retired words.
  EXPECT_EQ(origins, (std::vector<std::string>{"daily_clean_case", "daily_clean_retired"}));

  // The same answer is refused by the rewrite validation of mode format.
  document = fake.run("send it to John, no, Mary.", CleanupMode::Format, "Clean it.");
  EXPECT_EQ(document.outcome, "safe_formatting_validation_failed");
  EXPECT_EQ(document.text, "send it to John, no, Mary.");
}

// Holds the slot in the test thread while a pass runs in another, to show that the pass blocks on
// it and still reacts to a cancel during the wait.
TEST(ContextPass, WaitsForTheSlotWithoutLosingSightOfTheJob) {
  PassFake fake;
  fake.script({{"chat", json::Value::object()}});
  // A pass with the same text and prompt succeeds first, so the waiting seen below comes from the
  // held slot and not from the set-up.
  ASSERT_EQ(fake.run("we met.", CleanupMode::Format, "Clean it.").outcome, "local_model_validated");
  auto held = lock_text_runtime();
  ASSERT_TRUE(held);
  LocalJobControl job;
  // Atomic because the test thread polls it while the pass is running; the document is left alone
  // until the join.
  std::atomic<bool> finished = false;
  CleanupDocument document;
  std::thread pass([&] {
    document = fake.run("we met.", CleanupMode::Format, "Clean it.", {}, job);
    finished = true;
  });
  EXPECT_TRUE(testing::stays_false([&] { return finished.load(); }, 200ms)) << "the pass did not wait for the slot";
  job.cancel->store(true);
  pass.join();  // while the slot is still held elsewhere
  EXPECT_EQ(document.outcome, "cancelled");
  EXPECT_EQ(document.text, "we met.");
  EXPECT_FALSE(document.accelerator.has_value());
  // The earlier pass did send a request, but run() empties the log at its start, so an empty list
  // means that the cancelled pass sent none.
  EXPECT_TRUE(fake.chat_bodies().empty());
}

TEST(ContextPass, AServerThatCannotStartLeavesTheTextAsItWas) {
  PassFake fake;
  // The server process exits with code 3 as it starts, so the failure comes before the first chunk
  // and no accelerator is recorded.
  fake.script({{"exit_code", 3}});
  CleanupDocument document = fake.run("we met.", CleanupMode::Format, "Clean it.");
  EXPECT_EQ(document.outcome, "safe_formatting_model_error");
  EXPECT_EQ(document.text, "we met.");
  EXPECT_FALSE(document.accelerator.has_value());
  EXPECT_TRUE(fake.chat_bodies().empty());
  // Uses the lock that does not wait, so a slot still held shows as a failure here instead of
  // hanging the test.
  auto slot = try_lock_text_runtime();
  ASSERT_TRUE(slot) << "the slot was not released";
  // The slot is free and also empty: the server that failed to start was not left in it for the
  // next pass.
  EXPECT_FALSE((**slot).has_value());
}

// A poisoned slot stays poisoned for the process, so this runs in a child of its own.
MURMLET_CHILD_TEST(ContextPass, APoisonedSlotIsTheLockFailure) {
  try {
    // The guard must be a local of the try block. The throw then destroys it during unwinding, and
    // that is what poisons the slot; a normal release would not.
    auto slot = lock_text_runtime().value();
    throw 1;
  } catch (int) {}
  ASSERT_EQ(try_lock_text_runtime().error(), TryLockFailure::Poisoned);
  // The pass below reports the same outcome as for a server that cannot start, so the lock failure
  // is told apart by this message.
  EXPECT_EQ(acquire_cleanup_worker_lock({}).error().message, "Cleanup worker lock failed.");
  // The model directory does not exist, which does no harm here because the pass ends at the lock.
  CleanupDocument document = run_context_cleanup_pass("/nowhere", kQwen, "Clean it.", CleanupMode::Format,
                                                      new_cleanup_document("we met.", "punctuation_rules"), {}, {}, {});
  EXPECT_EQ(document.outcome, "safe_formatting_model_error");
  EXPECT_EQ(document.text, "we met.");
  EXPECT_FALSE(document.accelerator.has_value());
}

}  // namespace
}  // namespace murmlet::cleanup
