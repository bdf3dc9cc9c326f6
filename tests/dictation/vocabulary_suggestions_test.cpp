// The vocabulary review: the excerpts it takes from the dictation history, the parts it sends,
// how it reads the model's answer, what the real cleanup rules let through, and the whole review
// against the fake OpenRouter on 127.0.0.1.
#include "dictation/vocabulary_suggestions.h"

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_settings.h"
#include "ai/openrouter_key.h"
#include "json/json.h"
#include "store/settings.h"
#include "support/fake_keychain.h"
#include "support/fresh_resource_state.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

// Used both to route the fake server's answers and to pick the chat calls out of its recorded
// requests, so the two cannot drift apart.
constexpr std::string_view kReviewChatPath = "/api/v1/chat/completions";

// The id and the creation time stay unset; the excerpt tests do not need them, and save_dictations
// fills them in before it writes a record.
DictationRecord review_dictation(std::string raw, std::string published) {
  DictationRecord record;
  record.raw = std::move(raw);
  record.published = std::move(published);
  return record;
}

// `count` words of `width` letters each, one space apart.
std::string spaced_words(std::size_t count, std::size_t width, char letter = 'a') {
  // The length is count * width + count - 1, with no space at either end: 1,857 words of 6 letters
  // give 11,142 + 1,856 = 12,998 bytes. The tests below depend on this arithmetic to place their
  // cuts.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back(' ');
    text.append(width, letter);
  }
  return text;
}

// Turns a finished part back into its excerpts, so tests compare lists of strings instead of
// escaped JSON. A part that is not an array is recorded as a failure and read as empty, which lets
// the remaining cases run.
std::vector<std::string> parse_part_strings(std::string_view text) {
  auto value = json::parse_document(text, json::DuplicateKeys::Refuse);
  if (!value || !value->is_array()) {
    ADD_FAILURE() << "not a JSON array: " << text;
    return {};
  }
  return value->get<std::vector<std::string>>();
}

// ---- Excerpts ----

TEST(ReviewExcerpts, TakesRawThenPublishedNewestFirstWithinTheBudget) {
  const std::string long_text = spaced_words(1'857, 6);  // 12,998 bytes: "aaaaaa aaaaaa ..."
  ASSERT_EQ(long_text.size(), 12'998u);
  // Byte 12,000 lies inside a word; the last white space before it is at byte 11,997.
  const std::string cut_long = long_text.substr(0, 11'997);
  // Longer than the whole budget and without any white space, so there is no place where it could
  // be cut.
  const std::string unbroken(12'500, 'x');
  // An em space (3 bytes) from byte 11,998 to 12,000: the budget's position lies inside it, so the
  // cut goes back to its start and then to the space before it.
  const std::string straddling = std::string(11'990, 'e') + " " + std::string(7, 'f') + "\xE2\x80\x83tail";

  struct Case {
    const char* what;
    std::vector<DictationRecord> dictations;
    std::vector<std::string> expected;
  };
  // The dictations are listed newest first and the excerpts keep that order. In the last case
  // 11,990 of the 12,000 bytes are used, which leaves ten for the next text: "one two th" is cut
  // back to its last space and gives "one two".
  const Case cases[] = {
      {"no dictations", {}, {}},
      {"only blank texts", {review_dictation("", " \n"), review_dictation("\t", "\xE2\x80\x83")}, {}},
      {"raw equal to published gives one excerpt", {review_dictation("use grock", "use grock")}, {"use grock"}},
      {"raw, then published, newest first",
       {review_dictation("new raw", "New published."), review_dictation("old raw", "Old published.")},
       {"new raw", "New published.", "old raw", "Old published."}},
      {"the same text saved twice is taken once",
       {review_dictation("same words", "Same words."), review_dictation("same words", "Same words.")},
       {"same words", "Same words."}},
      {"each excerpt is trimmed", {review_dictation("  padded text \n", "")}, {"padded text"}},
      {"a 13,000-byte dictation is cut before its last white space before byte 12,000",
       {review_dictation(long_text, "")},
       {cut_long}},
      {"a text without white space before the limit is passed over, the next one is taken",
       {review_dictation(unbroken, "short one")},
       {"short one"}},
      {"the cut goes back to a character boundary first",
       {review_dictation(straddling, "")},
       {std::string(11'990, 'e')}},
      {"once the budget is used up, collecting stops",
       {review_dictation(std::string(12'000, 'y'), "after"), review_dictation("older", "")},
       {std::string(12'000, 'y')}},
      {"a later text gets only what is left of the budget",
       {review_dictation(std::string(11'990, 'z'), "one two three four five")},
       {std::string(11'990, 'z'), "one two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(collect_review_excerpts(c.dictations), c.expected);
  }
}

// ---- Parts ----

TEST(ReviewParts, MeasuresTextAsTheJsonWriterWritesIt) {
  struct Case {
    std::string text;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"plain", 5},
      {"\"", 2},
      {"\\", 2},
      {"\b\t\n\f\r", 10},
      {std::string("\x01\x1f", 2), 12},
      {std::string(1, '\0'), 6},
      {"\x7f", 1},
      {"\xC3\xA9", 2},
      {"\xF0\x9F\x98\x80", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_string_content_bytes(c.text), c.bytes);
    // The writer agrees: two quotes around the measured bytes.
    EXPECT_EQ(json::write_compact(json::Record(c.text)).value().size(), c.bytes + 2);
  }
}

// Part sizes are counted as written JSON, including brackets, quotes, commas and escapes. The
// cases sit on both sides of the limit, so a miscount of one byte moves an excerpt into another
// part.
TEST(ReviewParts, FillEachPartUpToSixThousandBytesWithThePromptAndStopAtThree) {
  // The room of an empty part: 6,000 - 611 - 2 - 2.
  constexpr std::size_t kRoom = 5'385;
  // Two brackets and two quotes bring these 5,385 bytes to 5,389, which with the 611 taken off for
  // the prompt makes exactly 6,000.
  const std::string fits(kRoom, 'f');
  // 2,692 quotes are written as 5,384 bytes, which leaves one byte of room. Counted unescaped they
  // would take half of that, and the "x" after them would wrongly share the part.
  const std::string quotes(kRoom / 2, '"');  // each quote counts 2
  struct Case {
    const char* what;
    std::vector<std::string> excerpts;
    std::vector<std::vector<std::string>> expected;
  };
  // A second excerpt costs its bytes plus a comma and two quotes, so "hi" costs 5: it fits after
  // kRoom - 5 bytes but not after kRoom - 4. A split leaves the white space at the end of the
  // earlier piece, so joining the pieces gives the text back. In the "lead" case the long excerpt
  // is 5,381 + 4 = 5,385 bytes, which is just what an empty part holds.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"two small excerpts share a part", {"first one", "second one"}, {{"first one", "second one"}}},
      {"an excerpt that fills the room exactly", {fits}, {{fits}}},
      {"escaped characters count as written", {quotes, "x"}, {{quotes}, {"x"}}},
      {"a second excerpt that just fits with its separator and quotes",
       {std::string(kRoom - 5, 'g'), "hi"},
       {{std::string(kRoom - 5, 'g'), "hi"}}},
      {"one byte more and it moves to a new part",
       {std::string(kRoom - 4, 'g'), "hi"},
       {{std::string(kRoom - 4, 'g')}, {"hi"}}},
      {"a long excerpt is split after the last white space that fits",
       {std::string(kRoom - 2, 'h') + " tail words"},
       {{std::string(kRoom - 2, 'h') + " "}, {"tail words"}}},
      {"a word too long for any part is dropped, the rest goes on", {std::string(6'000, 'w') + " rest"}, {{" rest"}}},
      {"no white space fits after an earlier excerpt: it is tried again in a new part",
       {"lead", std::string(kRoom - 4, 'n') + " end"},
       {{"lead"}, {std::string(kRoom - 4, 'n') + " end"}}},
      {"a fourth part is never built",
       {std::string(5'000, 'p'), std::string(5'000, 'q'), std::string(5'000, 'r'), std::string(5'000, 's')},
       {{std::string(5'000, 'p')}, {std::string(5'000, 'q')}, {std::string(5'000, 'r')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parts = build_review_parts(c.excerpts);
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    std::vector<std::vector<std::string>> read;
    for (const std::string& part : *parts) {
      // The limit covers the prompt and the part together, so a longer prompt leaves less room for
      // excerpts and the sizes above would have to change with it.
      EXPECT_LE(kVocabularyReviewSystemPrompt.size() + part.size(), kReviewRequestMaxBytes);
      read.push_back(parse_part_strings(part));
    }
    EXPECT_EQ(read, c.expected);
  }
}

TEST(ReviewParts, CloseRefusesAnOversizedOrUnwritablePart) {
  std::vector<std::string> parts;
  // Closing writes the current excerpts as one JSON array, appends it to the parts and empties the
  // list, ready for the next part.
  std::vector<std::string> current = {std::string(5'385, 'a')};  // 5,389 bytes written
  ASSERT_TRUE(close_review_part(current, parts).has_value());
  EXPECT_TRUE(current.empty());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].size(), 5'389u);

  // One byte more than above, 5,390 written, is over the limit. The list is assigned afresh for
  // each refusal, so the check does not depend on what a refused close leaves in it.
  current = {std::string(5'386, 'a')};
  EXPECT_EQ(close_review_part(current, parts).error().message, kReviewPartTooLargeText);
  // FF is not valid UTF-8, so the JSON writer cannot write this text and the error differs from
  // the one for size.
  current = {"\xFF broken"};
  EXPECT_EQ(close_review_part(current, parts).error().message, kReviewCannotPrepareText);
  // Neither refusal added a part; the one closed first is still alone.
  EXPECT_EQ(parts.size(), 1u);
}

// ---- The answer ----

TEST(ReviewAnswer, ReadsOnlyAStrictSuggestionList) {
  // One valid element, reused below so that a refused answer fails for its wrapping or its count
  // and not for its content.
  const std::string object = R"({"heard":"api","written":"API","reason":"r"})";
  std::string elements_48 = "[";
  for (int i = 0; i < 48; ++i) elements_48 += (i ? "," : "") + object;
  elements_48 += "]";
  // Drops the closing bracket of the 48-element list, then adds one more element and a new
  // bracket.
  const std::string elements_49 = elements_48.substr(0, elements_48.size() - 1) + "," + object + "]";
  // The list takes object.size() + 2 bytes and spaces fill it up to 16,384. One further space is
  // refused, so the limit applies to the answer as received, before surrounding white space is
  // ignored.
  const std::string padded_answer = "[" + object + "]" + std::string(16'384 - object.size() - 2, ' ');
  const std::string too_long = padded_answer + " ";
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;  // the number of suggestions read, or the error
  };
  const std::string invalid = std::string(kReviewInvalidListText);
  const std::string too_many = std::string(kReviewTooManyText);
  // A single bad element makes the whole answer invalid; nothing is saved from the good ones. A
  // fence around the list is accepted, but other text next to it is not. Too many elements or
  // bytes give a different error from a malformed list, and the cases tell the two apart.
  const Case cases[] = {
      {"plain", "[" + object + "]", "1"},
      {"empty", "  []  ", "0"},
      {"fenced with json", "```json\n[" + object + "]\n```", "1"},
      {"fenced plainly", "\n```\n[" + object + "]\n```\n", "1"},
      {"an empty json fence", "```json```", invalid},
      {"three-string arrays", R"([["api","API","r"],["grock","Grok","s"]])", "2"},
      {"a mix of both forms", "[" + object + R"(,["nasa","NASA","r"]])", "2"},
      {"an extra member", R"([{"heard":"api","written":"API","reason":"r","confidence":0.9}])", invalid},
      {"a missing member", R"([{"heard":"api","written":"API"}])", invalid},
      {"a duplicated member", R"([{"heard":"api","written":"API","heard":"api"}])", invalid},
      {"a member of another type", R"([{"heard":"api","written":"API","reason":1}])", invalid},
      {"a two-string array", R"([["api","API"]])", invalid},
      {"an array with a number", R"([["api","API",3]])", invalid},
      {"an object instead of an array", object, invalid},
      {"trailing text", "[" + object + "] That is all.", invalid},
      {"prose", "Here are my suggestions.", invalid},
      {"48 elements", elements_48, "48"},
      {"49 elements", elements_49, too_many},
      {"16,384 bytes", padded_answer, "1"},
      {"16,385 bytes", too_long, too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_vocabulary_answer(c.answer);
    // The count and the error text share one string, so a case that fails the wrong way shows
    // which of the two came back.
    EXPECT_EQ(read ? std::to_string(read->size()) : read.error().message, c.expected);
  }
  // The array form gives heard, written and reason by position, in that order.
  EXPECT_EQ(read_vocabulary_answer(R"([["grock","Grok","why"]])").value(),
            (std::vector<VocabularySuggestion>{{"grock", "Grok", "why"}}));
}

// ---- Acceptance and merge, with the real cleanup rules ----

std::string suggestion_pairs(const std::vector<VocabularySuggestion>& suggestions) {
  std::string text;
  for (const VocabularySuggestion& s : suggestions) {
    if (!text.empty()) text += ", ";
    text += s.heard + ">" + s.written;
  }
  return text;
}

TEST(ReviewAcceptance, KeepsOnlyWellFormedNewSuggestionsThatTheRulesReproduce) {
  // The first excerpt has the misspelt name beside the word "model", the third has it without.
  // Passing the third alone shows that the spelling is accepted because of the word next to it.
  const std::vector<std::string> excerpts = {
      "we switched the moonshien model for dictation",
      "the api is ready and the nasa team agrees",
      "moonshien tastes sweet",
  };
  struct Case {
    const char* what;
    std::vector<VocabularySuggestion> proposed;
    std::vector<VocabularyEntry> vocabulary;
    std::vector<std::string> excerpts;
    std::string accepted;
  };
  const std::vector<VocabularyEntry> none;
  // The refused words of the digits and hyphens case do stand in its excerpt, so their absence
  // cannot be the reason for the refusal, and "nasa" passes to show that the excerpt works. The
  // existing entry blocks "api" although it is disabled and written "API": the comparison ignores
  // both its case and its enabled flag.
  const Case cases[] = {
      {"a model spelling beside a model word",
       {{"moonshien", "Moonshine", "x"}},
       none,
       excerpts,
       "moonshien>Moonshine"},
      {"the same spelling where no excerpt names a model", {{"moonshien", "Moonshine", "x"}}, none, {excerpts[2]}, ""},
      {"casing", {{"api", "API", "x"}}, none, excerpts, "api>API"},
      {"heard must match the observed word's case", {{"Api", "API", "x"}}, none, excerpts, ""},
      {"a spelling change the rules do not know", {{"ready", "Reddy", "x"}}, none, excerpts, ""},
      {"a word absent from the excerpts", {{"grock", "Grok", "x"}}, none, excerpts, ""},
      {"digits, hyphens, single letters and 41 letters are refused before any check",
       {{"api2", "API2", "x"},
        {"na-sa", "NA-SA", "x"},
        {"a", "A", "x"},
        {std::string(41, 'q'), std::string(41, 'Q'), "x"},
        {"nasa", "NASA", "x"}},
       none,
       {"the api2 and na-sa and a " + std::string(41, 'q') + " and nasa"},
       "nasa>NASA"},
      {"heard and written equal", {{"api", "api", "x"}}, none, excerpts, ""},
      {"an existing vocabulary entry in another case",
       {{"api", "API", "x"}, {"nasa", "NASA", "x"}},
       {VocabularyEntry{.id = "1", .heard = "API", .written = "API", .enabled = false}},
       excerpts,
       "nasa>NASA"},
      {"the same word twice in one part: the first stays",
       {{"api", "API", "x"}, {"api", "APi", "x"}},
       none,
       excerpts,
       "api>API"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of the proposals is kept, which is why the first of two entries for the same word
    // is the one that stays.
    EXPECT_EQ(suggestion_pairs(accept_part_suggestions(c.proposed, c.vocabulary, c.excerpts)), c.accepted);
  }

  // The model's reasons are replaced by the two fixed ones.
  EXPECT_EQ(
      accept_part_suggestions({{{"moonshien", "Moonshine", "trust me"}, {"api", "API", "trust me"}}}, none, excerpts),
      (std::vector<VocabularySuggestion>{{"moonshien", "Moonshine", std::string(kModelSpellingReason)},
                                         {"api", "API", std::string(kCasingReason)}}));
}

TEST(ReviewAcceptance, AcceptsAtMostTwelveFromOnePart) {
  std::vector<VocabularySuggestion> proposed;
  std::string excerpt;
  // Fourteen words, "zqa" to "zqn", each proposed in capitals and present in the excerpt, so
  // nothing but the limit can hold any back.
  for (char letter = 'a'; letter < 'a' + 14; ++letter) {
    const std::string word = std::string("zq") + letter;
    std::string upper = word;
    // Moves a lower-case ASCII letter to its capital by their fixed distance; the words hold
    // nothing else.
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    proposed.push_back({word, upper, "x"});
    excerpt += "the " + word + " ";
  }
  auto accepted = accept_part_suggestions(proposed, {}, std::vector<std::string>{excerpt});
  ASSERT_EQ(accepted.size(), 12u);
  // The first twelve stay, and the twelfth letter from "a" is "l", so the last accepted word is
  // "zql".
  EXPECT_EQ(accepted.back().heard, "zql");
}

TEST(ReviewMerge, TwoPartsThatDisagreeBarTheWordAndAgreeingPartsCountOnce) {
  ReviewTally tally;
  merge_part_suggestions(tally, std::vector<VocabularySuggestion>{{"nemotorn", "Nemotron", "a"}, {"api", "API", "b"}});
  // "Nemotron" against "NemoTron" is a disagreement, as the written forms are compared with their
  // case. The word is taken back out of the suggestions, while the matching "api" is not added
  // again.
  merge_part_suggestions(tally, std::vector<VocabularySuggestion>{{"nemotorn", "NemoTron", "a"}, {"api", "API", "b"}});
  EXPECT_EQ(suggestion_pairs(tally.suggestions), "api>API");
  // The barred word comes back with its first spelling and a capital letter and is still refused:
  // the bar is kept in lower case and lasts for the rest of the tally.
  merge_part_suggestions(tally,
                         std::vector<VocabularySuggestion>{{"Nemotorn", "Nemotron", "a"}, {"nasa", "NASA", "c"}});
  EXPECT_EQ(suggestion_pairs(tally.suggestions), "api>API, nasa>NASA");
  EXPECT_EQ(tally.barred, (std::set<std::string>{"nemotorn"}));
}

// ---- The whole review, against the fake OpenRouter ----

const std::string kReviewProofKey = "sk-or-v1-review0123456789";
// The key file and the keychain entry both carry this account; it is what links the data folder to
// its key.
const std::string kReviewProofAccount = "4b1e2c3d-5f60-4718-8a9b-0c1d2e3f4a5b";

// The content goes in as a string, so a suggestion list arrives as JSON text inside the JSON of
// the reply, as a chat completion carries it.
std::string review_chat_answer(std::string_view content) {
  json::Value answer = {
      {"choices",
       json::Value::array({{{"finish_reason", "stop"}, {"message", {{"content", content}, {"role", "assistant"}}}}})}};
  return json::write_compact(answer).value();
}

// A data folder connected to the fake OpenRouter, with the AI backend set to it.
struct ReviewCloud {
  testing::FreshResourceState fresh;
  testing::TempDir temp;
  // The order of these members matters, as they are initialized from top to bottom: the
  // certificates need the folder, the server needs the certificates, and the settings need the
  // server's port.
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"localhost"});
  testing::HttpsTestServer server{certificates};
  OpenRouterSettings settings = [this] {
    OpenRouterSettings s;
    s.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    s.maker_origin = "https://maker.example.invalid";
    // The server's certificate comes from the test's own authority, so the client has to be told
    // about that authority to accept the connection.
    s.certificate_authority_file = certificates.authority_file.string();
    return s;
  }();
  ScopedSlotValue<OpenRouterSettings> in_place{openrouter_settings_slot(), settings};
  testing::TempDir data;
  DataStore store = make_data_store(std::filesystem::canonical(data.path()));
  testing::FakeKeychain keychain;

  ReviewCloud() {
    std::filesystem::create_directories(data / "dictations");
    std::filesystem::create_directories(data / "logs");
    // The file names the account and holds no key; the key is put into the fake keychain under the
    // same account below.
    testing::write_file(data.path() / kOpenRouterKeyFileName,
                        "{\n  \"version\": 1,\n  \"account\": \"" + kReviewProofAccount + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), kReviewProofAccount, kReviewProofKey);
    server.route("GET", "/api/v1/models", testing::json_response(200, R"({"data":[]})"));
    EXPECT_TRUE(store_ai_settings(store, AiSettings{.backend = AiBackend::OpenRouter, .model = "vendor/review"}));
  }

  // Saved dictations, the first the newest.
  void save_dictations(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      DictationRecord record = review_dictation(texts[i], texts[i]);
      // The first text gets the highest number and the latest minute: of three texts, the first
      // becomes d03 at 10:03 and the last d01 at 10:01. The number is also the minute, so a
      // history must stay below 60 texts.
      record.id = fmt::format("d{:02}", texts.size() - i);
      record.created_at = fmt::format("2026-03-01T10:{:02}:00Z", texts.size() - i);
      // The store's lock is held while the record is written and released at the end of each
      // round.
      auto held = lock_data_store(store).value();
      ASSERT_TRUE(write_dictation_record(store, dictation_record_path(store, record.id), record));
    }
  }

  // Answers the n-th chat request (from 0) with answers[n].
  void answer_parts(std::vector<std::string> answers) {
    // The handler outlives this call, so it takes the answers by value and shares ownership of the
    // counter.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    server.route("POST", std::string(kReviewChatPath), [answers, count](const RecordedRequest&) {
      // Requests beyond the scripted answers get an empty list, a valid answer without
      // suggestions, so a test can script just the parts it cares about.
      const std::size_t n = count->fetch_add(1);
      return testing::json_response(200, review_chat_answer(n < answers.size() ? answers[n] : "[]"));
    });
  }

  // Filters by path, so a request for the list of models does not disturb the counts and the order
  // of the parts.
  std::vector<RecordedRequest> chat_requests() const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : server.requests()) {
      if (request.target == kReviewChatPath) found.push_back(std::move(request));
    }
    return found;
  }

  // Runs a review the way a caller must: claim the slot first, then hand the guard over to the
  // run. A slot that is already taken comes back as an error and nothing runs.
  Result<std::vector<VocabularySuggestion>> review(bool cancelled = false) {
    auto guard = begin_exclusive_ai_operation(vocabulary_review_cancel_slot());
    if (!guard) return std::unexpected(guard.error());
    // The cancel comes after the claim, so that there is an operation to cancel, and before the
    // run, so the outcome does not depend on timing.
    if (cancelled) cancel_running_ai_operation(vocabulary_review_cancel_slot());
    auto result = run_vocabulary_review(store, std::move(*guard));
    // Whatever the outcome, the slot is free for the next review.
    auto next = begin_exclusive_ai_operation(vocabulary_review_cancel_slot());
    EXPECT_TRUE(next.has_value()) << "the review kept its slot";
    // This claim was a probe; without the release it would itself block the next review.
    if (next) release_ai_operation(std::move(*next));
    return result;
  }
};

// Three dictations of about 4,000 bytes each: three parts, each ending with its own words.
std::vector<std::string> three_part_history() {
  // 800 words of 4 letters with 799 spaces are 3,999 bytes, and the closing words come on top. Two
  // parts hold at most 2 * 5,385 = 10,770 bytes, less than the three texts bring, so a third part
  // is needed.
  return {
      spaced_words(800, 4, 'b') + " the nemotorn model and the api",
      spaced_words(800, 4, 'c') + " use the nemotorn model",
      spaced_words(800, 4, 'd') + " the nemotorn model again",
  };
}

// The first two answers spell "nemotorn" differently, so the merge bars it, and the third answer
// cannot bring it back. The first answer is fenced and the second uses the array form, so the
// accepted forms are mixed within one review.
TEST(VocabularyReview, SendsEachPartAndMergesWhatTheRulesConfirm) {
  ReviewCloud cloud;
  cloud.save_dictations(three_part_history());
  cloud.answer_parts({
      R"(```json
[{"heard":"nemotorn","written":"Nemotron","reason":"model"},{"heard":"api","written":"API","reason":"caps"}]
```)",
      R"([["nemotorn","NemoTron","model"],["api","API","again"]])",
      R"([{"heard":"nemotorn","written":"Nemotron","reason":"model"}])",
  });

  auto suggestions = cloud.review();
  ASSERT_TRUE(suggestions.has_value()) << suggestions.error().message;
  // The reason is the fixed one for casing, not the "caps" or "again" that the model gave.
  EXPECT_EQ(*suggestions, (std::vector<VocabularySuggestion>{{"api", "API", std::string(kCasingReason)}}));

  const auto requests = cloud.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  // The saved records have equal raw and published texts, which give one excerpt; an empty
  // published text gives the same list here.
  const std::vector<std::string> excerpts = collect_review_excerpts(std::vector<DictationRecord>{
      review_dictation(three_part_history()[0], ""), review_dictation(three_part_history()[1], ""),
      review_dictation(three_part_history()[2], "")});
  const std::vector<std::string> parts = build_review_parts(excerpts).value();
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The requests are matched to the parts by position, so this also checks that the parts are
    // sent in order. The prompt travels as the first message and the part, itself a JSON array, as
    // the text of the second.
    auto body = json::parse_document(requests[i].body, json::DuplicateKeys::Refuse).value();
    EXPECT_EQ(body["max_tokens"], 768);
    EXPECT_EQ(body["model"], "vendor/review");
    EXPECT_EQ(body["messages"][0]["content"], kVocabularyReviewSystemPrompt);
    EXPECT_EQ(body["messages"][1]["content"], parts[i]);
  }
}

TEST(VocabularyReview, AFailingPartFailsTheWholeReview) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string error;
  };
  // In the first case part 1 is answered properly, yet its suggestion is lost with the review. The
  // error counts parts from 1 and gives their total, then carries the text of the failure.
  const Case cases[] = {
      {"an extra member in part 2",
       {R"([["api","API","r"]])", R"([{"heard":"api","written":"API","reason":"r","score":1}])"},
       "Vocabulary review part 2 of 3 failed: The model did not return a valid vocabulary list. Try again."},
      {"49 suggestions in part 1",
       {[] {
         std::string list;
         for (int i = 0; i < 49; ++i) list += std::string(i ? "," : "") + R"(["ab","AB","r"])";
         return "[" + list + "]";
       }()},
       "Vocabulary review part 1 of 3 failed: The model returned too many vocabulary suggestions."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReviewCloud cloud;
    cloud.save_dictations(three_part_history());
    cloud.answer_parts(c.answers);
    auto result = cloud.review();
    // If a review succeeds against expectation, its suggestions show up in place of the error
    // text.
    EXPECT_EQ(result ? suggestion_pairs(*result) : result.error().message, c.error);
  }

  // A failing call carries its own text.
  ReviewCloud cloud;
  cloud.save_dictations({"the api works"});
  // Replaces the chat route with a refusal for payment. The one short dictation makes a single
  // part, hence "1 of 1" in the message.
  cloud.server.route("POST", std::string(kReviewChatPath), testing::json_response(402, "{}"));
  EXPECT_EQ(cloud.review().error().message,
            "Vocabulary review part 1 of 1 failed: OpenRouter needs more account credit before this model can run.");
}

TEST(VocabularyReview, EndsEarlyWithoutExcerptsOrOnACancel) {
  {
    // No dictation to review: nothing else is read, so a damaged AI settings file does not matter.
    ReviewCloud cloud;
    cloud.save_dictations({"   ", "\n"});
    testing::write_file(cloud.data / "ai-settings.json", "{ damaged");
    auto result = cloud.review();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->empty());
    // Counts requests of any kind, so not even the list of models was fetched.
    EXPECT_EQ(cloud.server.requests().size(), 0u);
  }
  {
    ReviewCloud cloud;
    cloud.save_dictations({"the api works"});
    // This answer would give "api>API", so an empty outcome could not be mistaken for the cancel,
    // which has to show as an error before any part is sent.
    cloud.answer_parts({R"([["api","API","r"]])"});
    EXPECT_EQ(cloud.review(/*cancelled=*/true).error().message, kReviewCancelledText);
    EXPECT_TRUE(cloud.chat_requests().empty());
  }
  {
    // The local Notes model must be installed.
    ReviewCloud cloud;
    cloud.save_dictations({"the api works"});
    // Replaces the cloud backend set by the constructor. The fake server still runs, so a chat
    // call sent to it by mistake would be recorded and fail the last check.
    ASSERT_TRUE(store_ai_settings(cloud.store, AiSettings{.backend = AiBackend::Local, .model = "vendor/review"}));
    Settings settings = default_settings();
    // Selecting the model stores its name in the settings; its files are not in the data folder,
    // and that is what the review must report.
    settings.notes_model = "qwen3-4b-instruct-2507";
    auto stored = store_settings(cloud.store, settings);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(cloud.review().error().message, kReviewNotesModelMissingText);
    EXPECT_TRUE(cloud.chat_requests().empty());
  }
}

}  // namespace
}  // namespace murmlet
