// The targeted pass: its proposal checks and reply handling on their own, then the whole pass
// against the stand-in server, which answers each scope by the scope id it receives, so that
// what the pass sends, what it commits and which outcome it reports can be checked scope by
// scope.
#include "cleanup/targeted_pass.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/chunk_planning.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/targeted_rules.h"
#include "models/model_manager.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/text_model_ids.h"

namespace murmlet::cleanup {
namespace {

using testing::FakeTextServerInstall;
using testing::kQwen;

// A scripted tokenizer answer with status 500. The pass must then do without real token counts;
// the outcome test expects its estimates to let both scopes of kTwoScopes through.
const json::Value kTargetedTokenizerDown = {{"status", 500}, {"body", R"({"error":"down"})"}};

// About 300 bytes of plain words closing one sentence: two of them make two scopes.
std::string plain_sentence(std::string_view first) {
  // The caller's word comes first and occurs once, so it can serve as an anchor. Most of the other
  // words occur twice, but "romeo." with its full stop occurs once and so names the last word
  // without ambiguity.
  return std::string(first) +
         " alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec "
         "romeo sierra tango uniform victor whiskey xray yankee zulu alpha bravo charlie delta echo foxtrot golf "
         "hotel india juliet kilo lima mike november oscar papa quebec romeo.";
}
// A single space joins the sentences. Scope "s0" starts the source and "s1" ends it, so "romeo."
// in s0 and "second" in s1 lie at the inner boundary that edits may not touch.
const std::string kTwoScopes = plain_sentence("first") + " " + plain_sentence("second");

// Plans with the same two byte limits the tests expect of the pass, so a chunk's index here
// matches the number in its scope id. A failed plan is reported and comes back empty.
std::vector<CleanupChunk> targeted_plan(std::string_view text) {
  auto plan = plan_cleanup_chunks(text, {}, kTargetedScopeBytes, kTargetedContextBytes);
  EXPECT_TRUE(plan) << plan.error().message;
  return plan.value_or(std::vector<CleanupChunk>{});
}

// Everything a proposal check sees of one source, offered scope by scope.
struct Source {
  // The order of these members matters: the initializers below run in declaration order and read
  // the ones before them. `text` has to come first, and `words` has to precede `corrections` and
  // `atomic`, or they would read members not yet built.
  std::string text;
  std::string revision = compute_source_revision(text).value();
  std::vector<SourceWord> words = split_source_words(text).value();
  std::vector<NumericCorrection> corrections = find_explicit_numeric_corrections(text, words, {}).value();
  std::vector<ByteRange> atomic = find_atomic_correction_spans(text, words).value();
  std::vector<CleanupChunk> plan = targeted_plan(text);
  // Carries no stop flag unless a test sets one, so the checks run uninterrupted by default. Set
  // it before calling view().
  LocalJobControl job;

  explicit Source(std::string source) : text(std::move(source)) {}
  // at() throws on a scope index the plan does not have, instead of reading past its end. The
  // rules are left empty, so the results depend on the source and the proposal alone.
  TargetedScopeView view(std::size_t scope) const {
    return {.source = text,
            .revision = revision,
            .words = words,
            .scope = plan.at(scope),
            .corrections = corrections,
            .atomic_spans = atomic,
            .rules = {},
            .job = job};
  }
};

// A braced list of key and value pairs becomes a JSON object, while a plain list such as {"s0",
// "hello", "Hello"} becomes an array. The tables below use both forms, because a proposal may
// arrive as either.
json::Value proposal(std::string_view scope, std::string_view anchor, std::string_view replacement) {
  return {{"scope_id", scope}, {"source", anchor}, {"replacement", replacement}};
}

// Each case checks one proposal against an untouched source, with nothing committed before it.
// Conflicts between proposals and limits over a whole reply are the subject of the later tests on
// apply_targeted_reply.
TEST(TargetedPass, ProposalChecksAcceptOrRejectWithTheirMessage) {
  const std::string end_of_first = plain_sentence("first");
  struct Case {
    const char* name;
    std::string source;
    std::size_t scope;
    json::Value proposal;
    std::string outcome;  // the text the accepted edits give, or the rejection
  };
  // Some cases also fix the order of the checks. "aa" in "aaa" matches at bytes 0 and 1 and also
  // splits a word, and the ambiguity is what gets reported. For the spacing rule take "so um we
  // met": deleting "um" also takes the space after it, so the edit ends at byte 6. The anchor "so
  // um" covers bytes 0 to 5 and is refused; "so um " reaches byte 6 and passes.
  const Case cases[] = {
      {"a number is no proposal", "hello world", 0, 5, "Invalid anchored edit fields."},
      {"a two-element array is no proposal", "hello world", 0, {"s0", "hello"}, "Invalid anchored edit fields."},
      {"an object with a fourth key is refused",
       "hello world",
       0,
       {{"scope_id", "s0"}, {"source", "hello"}, {"replacement", "Hello"}, {"why", "case"}},
       "Invalid anchored edit fields."},
      {"a member of the wrong type is refused",
       "hello world",
       0,
       {{"scope_id", "s0"}, {"source", "hello"}, {"replacement", 7}},
       "Invalid anchored edit fields."},
      {"a three-element array in order is read", "hello world", 0, {"s0", "hello", "Hello"}, "Hello world"},
      {"'s0' named in the reply for 's1'", kTwoScopes, 1, proposal("s0", "second", "Second"),
       "Cleanup selected an unoffered scope."},
      {"an anchor of 513 bytes", "hello world", 0, proposal("s0", std::string(513, 'h'), ""),
       "Cleanup anchor or replacement exceeds its limit."},
      {"an empty anchor", "hello world", 0, proposal("s0", "", "x"),
       "Cleanup anchor or replacement exceeds its limit."},
      {"a replacement of 1,025 bytes", "hello world", 0, proposal("s0", "hello", std::string(1025, 'h')),
       "Cleanup anchor or replacement exceeds its limit."},
      {"an anchor the scope does not hold", "hello world", 0, proposal("s0", "goodbye", "Goodbye"),
       "Cleanup source anchor is absent."},
      {"an anchor found only in the next scope", kTwoScopes, 0, proposal("s0", "second", "Second"),
       "Cleanup source anchor is absent."},
      {"'the' twice", "the cat and the dog", 0, proposal("s0", "the", "The"), "Cleanup source anchor is ambiguous."},
      {"overlapping 'aa' in 'aaa'", "aaa", 0, proposal("s0", "aa", "AA"), "Cleanup source anchor is ambiguous."},
      {"'ello' in 'hello'", "hello world", 0, proposal("s0", "ello", "ELLO"), "Cleanup anchor splits a source token."},
      {"an anchor ending inside a word", "hello world", 0, proposal("s0", "hello wor", "Hello wor"),
       "Cleanup anchor splits a source token."},
      {"'um' deleted at the end takes the space before it", "hello um", 0, proposal("s0", "um", ""), "hello"},
      {"'um' deleted inside takes the space after it", "so um we met", 0, proposal("s0", "um", ""), "so we met"},
      {"a changed space between words", "hello world", 0, proposal("s0", "hello world", "hello  world"),
       "Cleanup replacement contains unsupported spacing changes."},
      {"a retirement that reaches past the anchor", "so um we met", 0, proposal("s0", "so um", "So"),
       "Cleanup edit escapes its source anchor or owned scope."},
      {"the same with the space in the anchor", "so um we met", 0, proposal("s0", "so um ", "So "), "So we met"},
      {"the first word of a scope that does not start the source", kTwoScopes, 1,
       proposal("s1", "second alpha", "Second alpha"), "Cleanup edit changes a read-only chunk boundary."},
      {"the last word of a scope that does not end the source", kTwoScopes, 0, proposal("s0", "romeo.", "romeo!"),
       "Cleanup edit changes a read-only chunk boundary."},
      {"a final '.' deleted in the last scope", "so we are done.", 0, proposal("s0", "done.", "done"),
       "Cleanup removed terminal punctuation."},
      {"a final '.' may become '?'", "so we are done.", 0, proposal("s0", "done.", "done?"), "so we are done?"},
      {"a full stop after 'Paris' before ', no,'", "Paris, no, Rome", 0, proposal("s0", "Paris,", "Paris."),
       "Cleanup detached an explicit spoken correction."},
      {"a full stop after 'no' is not this rule's", "Paris, no, Rome", 0, proposal("s0", "no,", "no."),
       "Paris, no. Rome"},
      {"a numeric correction deleted whole", "give me five, no, six apples", 0, proposal("s0", "five, no,", ""),
       "give me six apples"},
      {"a numeric correction deleted in part", "give me five, no, six apples", 0, proposal("s0", "no,", ""),
       "Cleanup partially retired a self-correction."},
      {"the daily validation's own refusal passes through", "hello world", 0, proposal("s0", "hello", "goodbye"),
       "Cleanup changed a source word."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Source source(c.source);
    // The plan must hold the scope the case names; otherwise view() would throw and hide which
    // case went wrong.
    ASSERT_GT(source.plan.size(), c.scope);
    const TargetedProposalResult result = check_targeted_proposal(source.view(c.scope), c.proposal);
    // A rejection is all or nothing: it carries its message and no edits, so a caller cannot
    // commit part of a refused proposal.
    if (!result.accepted) {
      EXPECT_EQ(result.rejection, c.outcome);
      EXPECT_TRUE(result.edits.empty());
      continue;
    }
    EXPECT_TRUE(result.rejection.empty());
    EXPECT_FALSE(result.edits.empty());
    // The edits are judged by the text they produce, not by how the change was cut into pieces. If
    // they do not fit the source, the fallback string shows up in the failure message.
    EXPECT_EQ(apply_cleanup_edits(source.text, result.edits).value_or("(edits do not apply)"), c.outcome);
    // The anchor in the result can be wider than the quoted text. In "hello um" the quoted "um" is
    // bytes 6 to 8, but the result "hello" needs the space at byte 5 gone too, so the reported
    // anchor must start at 5 or earlier for this check to hold.
    for (const CleanupEdit& edit : result.edits) {
      EXPECT_GE(edit.start_byte, result.anchor.start);
      EXPECT_LE(edit.end_byte, result.anchor.end);
      EXPECT_EQ(edit.source_revision, source.revision);
    }
  }
}

TEST(TargetedPass, AnInterruptedCheckRejectsWithTheJobsMessageAndTheReplyEndsThePass) {
  Source source("hello world");
  // The flag is already up before the check begins, so an otherwise acceptable proposal has to
  // fail with the job's message.
  source.job.stop = std::make_shared<std::atomic<bool>>(true);
  const TargetedProposalResult result = check_targeted_proposal(source.view(0), proposal("s0", "hello", "Hello"));
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.rejection, "Local cleanup stopped.");

  std::vector<CleanupEdit> committed;
  TargetedCounters counters;
  // The reply has the right revision, scope and anchor. Without the stop it would commit, so the
  // error below can come only from the interruption.
  const std::string reply = R"({"source_revision":")" + source.revision +
                            R"(","edits":[{"scope_id":"s0","source":"hello","replacement":"Hello"}]})";
  // An interruption is an error of the whole call, unlike a bad reply or proposal, which is
  // counted and lets the pass go on. Nothing is committed or counted, so a stop never looks like a
  // rejection by validation.
  auto applied = apply_targeted_reply(source.view(0), reply, committed, counters);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Local cleanup stopped.");
  EXPECT_TRUE(committed.empty());
  EXPECT_EQ(counters, TargetedCounters{});
}

// The text of `committed` applied to the source, and their origins.
std::string applied_text(const Source& source, const std::vector<CleanupEdit>& committed) {
  // The list may be in reply order instead of source order, since applying sorts it by position.
  // Applying also refuses a list as a whole, so edits that do not fit give the fallback string and
  // never a half-edited text.
  return apply_cleanup_edits(source.text, committed).value_or("(edits do not apply)");
}

// Proposals that clash are all dropped, with no preference for the first or the longer one. Those
// that do not clash are still committed.
TEST(TargetedPass, ConflictingProposalsAreRejectedTogetherAndTheRestCommitInReplyOrder) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<json::Value> earlier;  // a reply committed before
    std::vector<json::Value> proposals;
    std::string text_after;
    std::vector<std::string> origins;
    // The first number grows by one for each reply that was accepted as a reply, even if all its
    // proposals are then refused. The second grows by one for each refused proposal, or by one for
    // a reply refused as a whole. So {1, 2} is one readable reply with two refused proposals.
    TargetedCounters counters;
  };
  // In "so um uh we met" the anchors "um uh" (bytes 3 to 8) and "uh" (6 to 8) overlap, so both go.
  // In "give me five, no, six apples" the anchors do not overlap, yet both touch the same
  // correction from five to six, and that is enough to conflict. In the last case three commas are
  // already committed, and a fourth exceeds what the text allows: the limit counts earlier
  // commits, not just the current reply.
  const Case cases[] = {
      {"two deletions of overlapping words",
       "so um uh we met",
       {},
       {proposal("s0", "um uh", ""), proposal("s0", "uh", "")},
       "so um uh we met",
       {},
       {1, 2}},
      {"two edits of different words, in reply order",
       "so um we met. then uh we talked.",
       {},
       {proposal("s0", "uh", ""), proposal("s0", "so um ", "So ")},
       "So we met. then we talked.",
       {"targeted_daily_clean_retired", "targeted_daily_clean_case", "targeted_daily_clean_retired"},
       {1, 0}},
      {"two edits that meet one numeric correction",
       "give me five, no, six apples",
       {},
       {proposal("s0", "five, no,", ""), proposal("s0", "six", "Six")},
       "give me five, no, six apples",
       {},
       {1, 2}},
      {"a proposal without edits is neither committed nor rejected",
       "hello world",
       {},
       {proposal("s0", "hello", "hello")},
       "hello world",
       {},
       {1, 0}},
      {"valid alone, but one punctuation change too many after the earlier commits",
       "one two three four five six",
       {proposal("s0", "one", "one,"), proposal("s0", "two", "two,"), proposal("s0", "three", "three,")},
       {proposal("s0", "four", "four,")},
       "one, two, three, four five six",
       {"targeted_daily_clean_punctuation", "targeted_daily_clean_punctuation", "targeted_daily_clean_punctuation"},
       {2, 1}},
  };
  auto reply_of = [](const Source& source, const std::vector<json::Value>& proposals) {
    // Stamps the reply with the source's own revision, so it cannot be refused as stale and only
    // the proposals decide the result.
    return json::Value{{"source_revision", source.revision}, {"edits", proposals}}.dump();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Source source(c.source);
    std::vector<CleanupEdit> committed;
    TargetedCounters counters;
    // The earlier reply shares `committed` and `counters` with the one under test, so it is part
    // of the expected totals: {2, 1} means two replies, the second with one rejection.
    if (!c.earlier.empty()) {
      ASSERT_TRUE(apply_targeted_reply(source.view(0), reply_of(source, c.earlier), committed, counters));
      ASSERT_EQ(counters.rejections, 0U) << "the earlier reply should commit whole";
    }
    // Each proposal alone passes its checks: only the reply as a whole rejects it.
    for (const json::Value& value : c.proposals) {
      // This check is not given `committed`, which is why the fourth comma passes here and is
      // refused by the call below.
      const TargetedProposalResult alone = check_targeted_proposal(source.view(0), value);
      EXPECT_TRUE(alone.accepted) << value.dump() << ": " << alone.rejection;
    }
    ASSERT_TRUE(apply_targeted_reply(source.view(0), reply_of(source, c.proposals), committed, counters));
    EXPECT_EQ(applied_text(source, committed), c.text_after);
    std::vector<std::string> origins;
    for (const CleanupEdit& edit : committed) origins.push_back(edit.origin);
    EXPECT_EQ(origins, c.origins);
    EXPECT_EQ(counters, c.counters);
  }
}

TEST(TargetedPass, RepliesOfTheWrongShapeCostOnlyTheirScope) {
  const Source source("hello world");
  const std::string edit = R"({"scope_id":"s0","source":"hello","replacement":"Hello"})";
  std::string nine = "[";
  // Nine copies of a valid edit, one more than the eight the schema allows. The expected {0, 1}
  // shows that the reply is refused as a whole and its proposals are not counted one by one.
  for (int k = 0; k < 9; ++k) nine += (k > 0 ? "," : "") + edit;
  nine += "]";
  struct Case {
    const char* name;
    std::string reply;
    bool committed;
    TargetedCounters counters;
  };
  // Besides the object form, a two-element array in the order revision, edits is accepted. The
  // repeated member needs care: a plain parse would normally keep one of the two and the reply
  // would look valid, so duplicates have to be noticed during parsing. Likewise, a valid object
  // followed by prose does not count as valid.
  const Case cases[] = {
      {"an object", R"({"source_revision":")" + source.revision + R"(","edits":[)" + edit + "]}", true, {1, 0}},
      {"a two-element array", R"([")" + source.revision + R"(",[)" + edit + "]]", true, {1, 0}},
      {"empty edits", R"({"source_revision":")" + source.revision + R"(","edits":[]})", false, {1, 0}},
      {"another revision", R"({"source_revision":"r0000000000000000","edits":[)" + edit + "]}", false, {0, 1}},
      {"nine proposals", R"({"source_revision":")" + source.revision + R"(","edits":)" + nine + "}", false, {0, 1}},
      {"a third member", R"({"source_revision":")" + source.revision + R"(","edits":[],"note":1})", false, {0, 1}},
      {"a repeated member", R"({"source_revision":")" + source.revision + R"(","edits":[],"edits":[]})", false, {0, 1}},
      {"a three-element array", R"([")" + source.revision + R"(",[],1])", false, {0, 1}},
      {"not JSON", "Sure! Here are the edits:", false, {0, 1}},
      {"JSON followed by prose", R"({"source_revision":")" + source.revision + R"(","edits":[]} done)", false, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CleanupEdit> committed;
    TargetedCounters counters;
    // The call succeeds even for a reply that cannot be read. The cost is one rejection, and the
    // pass can go on to its next scope.
    ASSERT_TRUE(apply_targeted_reply(source.view(0), c.reply, committed, counters));
    EXPECT_EQ(applied_text(source, committed), c.committed ? "Hello world" : "hello world");
    EXPECT_EQ(counters, c.counters);
  }
}

struct TargetedPassFake : FakeTextServerInstall {
  // Sets up an installation with the model in place, so a test only has to script the server's
  // answers and read back the requests it recorded.
  TargetedPassFake() {
    install_runtime();
    install_model(kQwen);
    activate();
    set_cleanup_cpu_override(true);  // the settings ask for the CPU
  }
  void script(const json::Value& value) const { write_script(runtime_dir(), value); }
  // The server also records other traffic of the pass, such as slot listings, so the chat requests
  // are picked out by target. The bodies are returned unparsed to allow a byte-for-byte
  // comparison.
  std::vector<std::string> raw_chat_bodies() const {
    std::vector<std::string> bodies;
    for (const json::Value& request : requests(runtime_dir())) {
      if (request["target"] == "/v1/chat/completions") bodies.push_back(request["body"].get<std::string>());
    }
    return bodies;
  }
  // Two parses are needed: the user message, second after the system prompt, is itself JSON held
  // in a string. A scope is listed once its request has reached the server, even if the answer was
  // an error or was never sent.
  std::vector<std::string> scopes_asked() const {
    std::vector<std::string> scopes;
    for (const std::string& body : raw_chat_bodies()) {
      const json::Value request = json::Value::parse(body);
      const json::Value user = json::Value::parse(request["messages"][1]["content"].get<std::string>());
      scopes.push_back(user["scope"]["scope_id"].get<std::string>());
    }
    return scopes;
  }
  // Counts requests whose target is exactly "/slots"; a request for a single slot under a longer
  // target does not count.
  std::size_t slot_listings() const {
    std::size_t count = 0;
    for (const json::Value& request : requests(runtime_dir())) count += request["target"] == "/slots" ? 1 : 0;
    return count;
  }
  // Runs the pass directly on `text`, without the rules that clean_transcript applies first. Edit
  // offsets and revisions therefore refer to the text the test passed in.
  CleanupDocument pass(std::string_view text, const LocalJobControl& job = {}) const {
    return run_targeted_cleanup_pass(models.path(), kQwen, new_cleanup_document(text, "punctuation_rules"), {}, job);
  }
};

// A reply of the stand-in: the revision it received ("{revision}") and these proposals.
json::Value reply_with(const std::vector<json::Value>& proposals) {
  // dump() makes this a JSON string, and that matters in a script: a string is sent as the model's
  // answer, while an object such as {"status", 500} tells the server how to behave.
  return json::Value{{"source_revision", "{revision}"}, {"edits", proposals}}.dump();
}

TEST(TargetedPass, SendsEachScopeAsCompactJsonWithItsSchema) {
  TargetedPassFake fake;
  const std::vector<CleanupChunk> plan = targeted_plan(kTwoScopes);
  ASSERT_EQ(plan.size(), 2U);
  const std::string revision = compute_source_revision(kTwoScopes).value();
  auto part = [](std::string_view text, std::size_t start, std::size_t end) {
    return std::string(text.substr(start, end - start));
  };
  // The body as the server receives it: the user message is JSON inside a JSON string.
  auto body = [&](std::string_view left, std::string_view right, std::string_view id, std::string_view text,
                  std::string_view rev) {
    // The quotes are escaped once because this text sits inside a string of the outer body. The
    // parameters are inserted as they are, so the expected text is right only for sources without
    // quotes, backslashes or line breaks.
    const std::string user = R"({\"left_context_read_only\":\")" + std::string(left) +
                             R"(\",\"right_context_read_only\":\")" + std::string(right) +
                             R"(\",\"scope\":{\"scope_id\":\")" + std::string(id) + R"(\",\"text\":\")" +
                             std::string(text) + R"(\"},\"source_revision\":\")" + std::string(rev) + R"(\"})";
    // The comparison is by bytes, so member order and the lack of spaces are part of what is
    // tested. Each schema admits a single scope id and a single revision, and its limits of 512,
    // 1024 and 8 are the ones the proposal and reply checks exceed by one.
    return R"({"messages":[{"role":"system","content":")" + std::string(kEditSchemaSystemPrompt) +
           R"("},{"role":"user","content":")" + user +
           R"("}],"temperature":0,"max_tokens":1024,"stream":false,"cache_prompt":true,)"
           R"("response_format":{"type":"json_schema","json_schema":{"name":"anchored_cleanup","strict":true,)"
           R"("schema":{"additionalProperties":false,"properties":{"edits":{"items":{"additionalProperties":false,)"
           R"("properties":{"replacement":{"maxLength":1024,"type":"string"},"scope_id":{"enum":[")" +
           std::string(id) +
           R"("],"type":"string"},"source":{"maxLength":512,"minLength":1,"type":"string"}},)"
           R"("required":["scope_id","source","replacement"],"type":"object"},"maxItems":8,"type":"array"},)"
           R"("source_revision":{"enum":[")" +
           std::string(rev) + R"("],"type":"string"}},"required":["source_revision","edits"],"type":"object"}}}})";
  };

  // With no reply scripted for a scope, the server answers with empty edits. Both scopes are then
  // asked and nothing changes, which gives the no-op outcome.
  fake.script({{"targeted", json::Value::object()}});
  // Drops what was recorded earlier, so the bodies compared below come from this pass alone.
  fake.forget_requests(fake.runtime_dir());
  EXPECT_EQ(fake.pass(kTwoScopes).outcome, "local_model_noop");
  // The first scope has nothing to its left and the last nothing to its right, so those contexts
  // are empty strings; the members are still sent.
  const std::vector<std::string> expected = {body("", part(kTwoScopes, plan[0].right_start, plan[0].right_end), "s0",
                                                  part(kTwoScopes, plan[0].start, plan[0].end), revision),
                                             body(part(kTwoScopes, plan[1].left_start, plan[1].left_end), "", "s1",
                                                  part(kTwoScopes, plan[1].start, plan[1].end), revision)};
  EXPECT_EQ(fake.raw_chat_bodies(), expected);
  // Each sentence is longer than the context limit, so the context is cut to exactly that many
  // bytes and does not hold the whole neighbouring scope.
  EXPECT_EQ(plan[0].right_end - plan[0].right_start, kTargetedContextBytes);
  EXPECT_EQ(plan[1].left_end - plan[1].left_start, kTargetedContextBytes);

  // A text that is one scope goes without context.
  fake.forget_requests(fake.runtime_dir());
  EXPECT_EQ(fake.pass("we met.").outcome, "local_model_noop");
  EXPECT_EQ(fake.raw_chat_bodies(),
            std::vector<std::string>{body("", "", "s0", "we met.", compute_source_revision("we met.").value())});
}

// What happens during a run: nothing, or the job stopped once the second scope is asked.
enum class TargetedDuring { nothing, stop_at_second_request };

TEST(TargetedPass, OutcomesTellWhatTheModelsAnswersCameTo) {
  TargetedPassFake fake;
  const std::string long_word(600, 'w');
  // The exact user messages are the keys by which the scripted tokenizer looks up its counts. With
  // the system prompt at 1000 tokens, the first scope's 1496 make 2496 and fit, while the second's
  // 1497 make 2497 and do not. The budget is checked scope by scope: s0 is asked and committed
  // before s1 fails, and s1 is never sent.
  const std::string s0_user =
      build_targeted_user_message(kTwoScopes, targeted_plan(kTwoScopes)[0], compute_source_revision(kTwoScopes).value())
          .value();
  const std::string s1_user =
      build_targeted_user_message(kTwoScopes, targeted_plan(kTwoScopes)[1], compute_source_revision(kTwoScopes).value())
          .value();
  // Allowed because "first" starts the whole source. The same change to "second" in s1 touches an
  // inner scope boundary and is refused, which is how the partial case gets its rejection.
  const json::Value capital_first = reply_with({proposal("s0", "first", "First")});
  std::string first_capital = kTwoScopes;
  first_capital[0] = 'F';

  struct Case {
    const char* name;
    std::string text;
    json::Value script;
    TargetedDuring during;
    std::string outcome;
    std::string text_after;
    std::vector<std::string> scopes_asked;
  };
  // Without a failure, the outcome follows from commits and rejections: neither gives a no-op,
  // commits alone give validated, both give partial, and rejections alone give validation failed.
  // A failed request, an exceeded budget or a stop ends the pass with its own outcome, but edits
  // committed by then stay in the text.
  const Case cases[] = {
      {"empty edits for every scope",
       kTwoScopes,
       {{"targeted", json::Value::object()}},
       TargetedDuring::nothing,
       "local_model_noop",
       kTwoScopes,
       {"s0", "s1"}},
      {"every reply committed",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}}}}}},
       TargetedDuring::nothing,
       "local_model_validated",
       first_capital,
       {"s0", "s1"}},
      {"a scope over 512 bytes sends nothing",
       long_word,
       {{"targeted", json::Value::object()}},
       TargetedDuring::nothing,
       "safe_formatting_validation_failed",
       long_word,
       {}},
      {"an unoffered scope as the only proposal",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s1", reply_with({proposal("s0", "second", "Second")})}}}}}},
       TargetedDuring::nothing,
       "safe_formatting_validation_failed",
       kTwoScopes,
       {"s0", "s1"}},
      {"one proposal committed and another rejected",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}, {"s1", reply_with({proposal("s1", "second", "Second")})}}}}}},
       TargetedDuring::nothing,
       "local_model_partial",
       first_capital,
       {"s0", "s1"}},
      {"a stale revision rejects that reply only; the next scope is still asked",
       kTwoScopes,
       {{"targeted",
         {{"replies",
           {{"s0", json::Value{{"source_revision", "r0000000000000000"}, {"edits", json::Value::array()}}.dump()},
            {"s1", reply_with({})}}}}}},
       TargetedDuring::nothing,
       "safe_formatting_validation_failed",
       kTwoScopes,
       {"s0", "s1"}},
      {"invalid JSON beside a committed reply",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}, {"s1", "not json"}}}}}},
       TargetedDuring::nothing,
       "local_model_partial",
       first_capital,
       {"s0", "s1"}},
      {"the budget met exactly by the first scope and exceeded by the second keeps the first's edits",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}}}}},
        {"tokenize", {{"counts", {{s0_user, 1496}, {s1_user, 1497}, {std::string(kEditSchemaSystemPrompt), 1000}}}}}},
       TargetedDuring::nothing,
       "safe_formatting_model_error",
       first_capital,
       {"s0"}},
      {"the fallback estimates fit the budget",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}}}}}, {"tokenize", kTargetedTokenizerDown}},
       TargetedDuring::nothing,
       "local_model_validated",
       first_capital,
       {"s0", "s1"}},
      {"a failed request after a committed scope",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}, {"s1", {{"status", 500}}}}}}}},
       TargetedDuring::nothing,
       "safe_formatting_model_error",
       first_capital,
       {"s0", "s1"}},
      {"a stop while the second scope is asked",
       kTwoScopes,
       {{"targeted", {{"replies", {{"s0", capital_first}, {"s1", {{"hold_until", "never-released"}}}}}}}},
       TargetedDuring::stop_at_second_request,
       "cleanup_stopped",
       first_capital,
       {"s0", "s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.script);
    fake.forget_requests(fake.runtime_dir());
    // A new flag for each case; one left raised by an earlier case would stop the next pass at
    // once.
    LocalJobControl job{.stop = std::make_shared<std::atomic<bool>>(false)};
    CleanupDocument document;
    // The pass gets its own thread so that this one can raise the stop flag while the server holds
    // the second reply. `document` is written on that thread and must not be read before join().
    std::thread pass([&] { document = fake.pass(c.text, job); });
    if (c.during == TargetedDuring::stop_at_second_request) {
      // Two recorded chat requests mean that the first scope's reply has been handled and the
      // second is waiting. A stop raised earlier could end the pass before the first edit was
      // committed, and the expected text would not hold.
      const bool asked =
          testing::eventually([&] { return fake.raw_chat_bodies().size() == 2; }, testing::kProcessWaitBound);
      // This must not be an ASSERT: returning here would destroy a thread that is still joinable
      // and terminate the program. Going on also raises the flag, so the held request can end and
      // join() return.
      EXPECT_TRUE(asked) << "the second scope's request never reached the server";
      job.stop->store(true);
    }
    pass.join();
    EXPECT_EQ(document.outcome, c.outcome);
    EXPECT_EQ(document.text, c.text_after);
    EXPECT_EQ(fake.scopes_asked(), c.scopes_asked);
    EXPECT_EQ(document.accelerator, "cpu");
    // This holds even for the oversized word, where no chat request is sent.
    EXPECT_EQ(fake.slot_listings(), 1U) << "the slots are erased once, whatever ended the pass";
    const bool edited = c.text_after != c.text;
    // With nothing committed the field stays empty; it does not hold an empty JSON list.
    EXPECT_EQ(document.model_edits_json.has_value(), edited);
    if (edited) {
      EXPECT_EQ(document.model_edits_json, write_cleanup_edits_json(document.edits));
      for (const CleanupEdit& edit : document.edits) {
        EXPECT_EQ(edit.origin, "targeted_daily_clean_case");
        // The revision is that of the text before the pass, because the edits' byte ranges refer
        // to it and not to the edited result.
        EXPECT_EQ(edit.source_revision, compute_source_revision(c.text).value());
      }
    } else {
      EXPECT_TRUE(document.edits.empty());
    }
  }
}

TEST(TargetedPass, CleanTranscriptReachesThePassForTheTargetedProfileInModeClean) {
  TargetedPassFake fake;
  const std::filesystem::path models = fake.models.path();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CleanupProfile targeted;
  targeted.version = std::string(kTargetedProfileVersion);
  // "the the" goes only with the targeted flag of the rules: what the pass is sent shows it ran.
  const std::string said = "so the the cat sat";
  // A first run with the rules alone yields the text the model run should start from, so the test
  // does not have to spell out what the rules produce.
  const CleanupDocument ruled =
      clean_transcript(models, said, CleanupMode::Clean, {}, {}, "local-rules", targeted, cancel, stop, 2);
  ASSERT_EQ(ruled.text.find("the the"), std::string::npos) << ruled.text;
  // The scripted proposal below uses "sat." as its anchor, so the rules must have left the
  // sentence ending that way.
  ASSERT_TRUE(ruled.text.ends_with("sat.")) << ruled.text;

  // Exchanges one final mark for another, which is allowed in a scope that ends the source;
  // deleting the mark would be refused.
  fake.script({{"targeted", {{"replies", {{"s0", reply_with({proposal("s0", "sat.", "sat!")})}}}}}});
  fake.forget_requests(fake.runtime_dir());
  const CleanupDocument document =
      clean_transcript(models, said, CleanupMode::Clean, {}, {}, std::string(kQwen), targeted, cancel, stop, 2);
  EXPECT_EQ(document.outcome, "local_model_validated");
  std::string expected = ruled.text;
  // Both marks are one byte, so replacing the last byte gives the full expected text.
  expected.back() = '!';
  EXPECT_EQ(document.text, expected);
  EXPECT_EQ(document.pre_model_text, ruled.text);
  ASSERT_FALSE(document.edits.empty());
  // The model's edit is expected at the end of the list. Entries before it are not checked.
  EXPECT_EQ(document.edits.back().origin, "targeted_daily_clean_punctuation");

  const std::vector<std::string> bodies = fake.raw_chat_bodies();
  ASSERT_EQ(bodies.size(), 1U);
  const json::Value body = json::Value::parse(bodies[0]);
  EXPECT_EQ(body["messages"][0]["content"], kEditSchemaSystemPrompt);
  const json::Value user = json::Value::parse(body["messages"][1]["content"].get<std::string>());
  // The model was sent the text as the rules left it, not the words as spoken, so the rules ran
  // before the pass.
  EXPECT_EQ(user["scope"]["text"], ruled.text);
}

}  // namespace
}  // namespace murmlet::cleanup
