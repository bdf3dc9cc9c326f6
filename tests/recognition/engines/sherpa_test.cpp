// Reading Qwen3-ASR output: the header forms, the word rule, loops and the token rate, the guard
// table and its actions, the outcomes with their warnings, and the reports as golden JSON.
#include "recognition/engines/sherpa.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// Shapes a completion as the server path gives it, with an optional count in completion_tokens and
// a finish reason. The native fields stay at their defaults, and the reports then name
// completion_tokens as the source of the count.
SpeechCompletion server_completion(std::string text, std::optional<std::uint64_t> tokens = std::nullopt,
                                   std::string finish = "stop") {
  SpeechCompletion completion;
  completion.text = std::move(text);
  completion.completion_tokens = tokens;
  completion.finish_reason = std::move(finish);
  return completion;
}

// Shapes a completion as the native path gives it: a native count and perhaps token pieces,
// without completion_tokens or a finish reason. A count of 0 stands for no count and is reported
// as null.
SpeechCompletion native_completion(std::string text, std::int32_t tokens = 0,
                                   std::optional<std::vector<std::string>> pieces = std::nullopt) {
  SpeechCompletion completion;
  completion.text = std::move(text);
  completion.native_token_count = tokens;
  completion.token_pieces = std::move(pieces);
  return completion;
}

std::string compact_record(const json::Record& record) { return json::write_compact(record).value(); }

// Leaves a space after the last repetition too, so more text can be appended directly without
// joining two words.
std::string repeated_phrase(std::string_view phrase, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::string(phrase) + " ";
  return out;
}

// A header is an optional language word, a known language name and the marker, or the marker
// alone. What does not fit, such as a colon, an unknown name or a third word, leaves the text
// untouched with its marker, so that spoken words are not cut away.
TEST(Qwen3Output, StripsTheHeaderFormsAndKeepsWhatIsNotAHeader) {
  struct Case {
    const char* name;
    SpeechCompletion completion;
    double seconds;
    std::string text;
    std::string protocol;
    std::string provenance;
    // Set when the parsed text needs a person's look even though parsing succeeded; it stays empty
    // for a normal header and for text that is plainly not one.
    std::optional<std::string> review;
  };
  // Expected when a header or marker is followed by nothing on more than 1.0 s of audio. Exactly
  // 1.0 s does not raise it, and neither does the language None, with which the model itself
  // reports that there was no speech.
  const std::string empty_speech = "protocol header contained no speech on substantial audio";
  // Expected for text that opens with an angle bracket and never closes it, even behind leading
  // spaces. "<b> bold" closes the bracket and passes without review.
  const std::string unterminated = "unterminated angle-prefixed output is indistinguishable from literal speech";
  // When token pieces are given, they decide over the text: the marker must be one whole token,
  // white space around it aside. Spelled across two tokens it counts as literal speech, although
  // the joined text looks like a header. An empty list of pieces is treated like no pieces, and
  // the text decides.
  const std::vector<Case> cases = {
      {"a language header", server_completion("language English<asr_text>Hello world."), 2.0, "Hello world.",
       "header_stripped", "text_only", std::nullopt},
      {"a bare marker", server_completion("<asr_text> Hello"), 2.0, "Hello", "bare_marker_stripped", "text_only",
       std::nullopt},
      {"leading white space and a name alone", server_completion("\n  ENGLISH<asr_text>\u00a0hi"), 2.0, "hi",
       "header_stripped", "text_only", std::nullopt},
      {"the language word lower-cased in full", server_completion("LÍNGUA Portuguese<asr_text>Olá"), 2.0, "Olá",
       "header_stripped", "text_only", std::nullopt},
      {"a colon after the language word", server_completion("Language: English<asr_text>Hi"), 2.0,
       "Language: English<asr_text>Hi", "none", "text_only", std::nullopt},
      {"a name not in the table", server_completion("language Klingon<asr_text>Hi"), 2.0,
       "language Klingon<asr_text>Hi", "none", "text_only", std::nullopt},
      {"three words before the marker", server_completion("the language English<asr_text>Hi"), 2.0,
       "the language English<asr_text>Hi", "none", "text_only", std::nullopt},
      {"no speech reported", server_completion("language None<asr_text>"), 5.0, "", "header_stripped", "text_only",
       std::nullopt},
      {"an empty header on 5 s", server_completion("language English<asr_text>  "), 5.0, "", "header_stripped",
       "text_only", empty_speech},
      {"an empty header on exactly 1.0 s", server_completion("language English<asr_text>"), 1.0, "", "header_stripped",
       "text_only", std::nullopt},
      {"an empty bare marker on 5 s", server_completion("<asr_text>"), 5.0, "", "bare_marker_stripped", "text_only",
       empty_speech},
      {"an unterminated angle", server_completion("  <unk"), 2.0, "  <unk", "none", "text_only", unterminated},
      {"a closed angle", server_completion("<b> bold"), 2.0, "<b> bold", "none", "text_only", std::nullopt},
      {"the marker as one token",
       native_completion("language English<asr_text>Hello", 4, {{"language", " English", "<asr_text>", "Hello"}}), 2.0,
       "Hello", "header_stripped", "whole_marker_token", std::nullopt},
      {"the marker token with white space", native_completion("<asr_text>Hello", 2, {{" <asr_text> ", "Hello"}}), 2.0,
       "Hello", "bare_marker_stripped", "whole_marker_token", std::nullopt},
      {"the marker spelled across tokens",
       native_completion("language English<asr_text>Hi", 4, {{"language English<asr", "_text>", "Hi"}}), 2.0,
       "language English<asr_text>Hi", "none", "native_token_pieces", std::nullopt},
      {"three words in the pieces before the marker",
       native_completion("English<asr_text>Hi", 4, {{"Eng lish now", "<asr_text>", "Hi"}}), 2.0, "English<asr_text>Hi",
       "none", "native_token_pieces", std::nullopt},
      {"empty pieces count as none", native_completion("<asr_text>Hi", 2, std::vector<std::string>{}), 2.0, "Hi",
       "bare_marker_stripped", "text_only", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Qwen3ParsedOutput parsed = parse_qwen3_asr_output(c.completion, c.seconds);
    EXPECT_EQ(parsed.parsed_text, c.text);
    EXPECT_EQ(parsed.protocol, c.protocol);
    EXPECT_EQ(parsed.token_provenance, c.provenance);
    EXPECT_EQ(parsed.review_reason, c.review);
    // original_text is for text that the guard has changed. Stripping a header does not count as
    // such a change, so it stays unset in all these cases.
    EXPECT_EQ(parsed.original_text, std::nullopt);
  }
}

// The split happens at the first marker. The language is trimmed but keeps its spelling, while the
// remainder keeps its leading space and even a second marker; trimming the speech is left to
// parse_qwen3_asr_output.
TEST(Qwen3Output, SplitsTheHeaderIntoKindLanguageAndRemainder) {
  AsrHeaderSplit header = split_asr_header(" lingua Italian <asr_text> Ciao <asr_text>");
  EXPECT_EQ(header.kind, AsrHeaderKind::language_header);
  EXPECT_EQ(header.language, "Italian");
  EXPECT_EQ(header.remainder, " Ciao <asr_text>");
  EXPECT_EQ(split_asr_header("<asr_text>x").kind, AsrHeaderKind::bare_marker);
  // The language word may be in another language and the name in lower case, but the word must be
  // one the splitter knows: "idioma" before a valid name is not a header.
  EXPECT_EQ(split_asr_header("langue french<asr_text>x").kind, AsrHeaderKind::language_header);
  EXPECT_EQ(split_asr_header("no marker here").kind, AsrHeaderKind::not_a_header);
  EXPECT_EQ(split_asr_header("idioma Spanish<asr_text>x").kind, AsrHeaderKind::not_a_header);
}

// Looser than the parser: a well-formed name is returned even if it is unknown, so "Klingon" is
// named here while parse_qwen3_asr_output leaves that text unstripped. The result must therefore
// not be taken as proof that a header was removed. None in either case, a name with a digit and a
// missing marker give no language.
TEST(Qwen3Output, NamesTheHeaderLanguageForDiagnostics) {
  struct Case {
    const char* text;
    std::optional<std::string> language;
  };
  const std::vector<Case> cases = {
      {"language English<asr_text>Hi", "English"},
      {"Klingon<asr_text>Hi", "Klingon"},  // the name table is not consulted
      {"língua Español<asr_text>", "Español"},
      {"language Serbo-Croatian<asr_text>", "Serbo-Croatian"},
      {"language None<asr_text>", std::nullopt},
      {"NONE<asr_text>", std::nullopt},
      {"language en1<asr_text>", std::nullopt},
      {"<asr_text>Hi", std::nullopt},
      {"Language: English<asr_text>Hi", std::nullopt},
      {"English only", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect_header_language(c.text), c.language);
  }
}

// Separators such as a point, comma, colon, hyphen or slash join digits but not letters: "3.14" is
// one word and "a.b" is two. Apostrophes hold a word together only from the inside, so the outer
// ones in "'tis" and "roll'" fall away.
TEST(Qwen3Output, SplitsWordsOfLettersAndNumbersWithInnerApostrophesAndSeparators) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    // Offsets are bytes in the original UTF-8 text, not characters and not positions in the folded
    // word. In "don’t stop" the curly apostrophe takes three bytes, so "stop" starts at 8. Folding
    // can change the length, as with the dotted capital I, so an offset cannot be worked out from
    // the folded words.
    std::vector<std::size_t> offsets;
  };
  const std::vector<Case> cases = {
      {"don’t stop", {"don't", "stop"}, {0, 8}},
      {"3.14", {"3.14"}, {0}},
      {"12:30", {"12:30"}, {0}},
      {"a.b", {"a", "b"}, {0, 2}},
      {"1,000-2/3 3.", {"1,000-2/3", "3"}, {0, 10}},
      {"'tis rock'n'roll' x", {"tis", "rock'n'roll", "x"}, {1, 5, 18}},
      {"ÉCOLE ² ª", {"école", "²", "ª"}, {0, 7, 10}},
      {"İstanbul", {"i̇stanbul"}, {0}},
      {"¹ º ×", {"¹", "º"}, {0, 3}},  // a superscript digit, an ordinal indicator, a sign
      {"٣.٤ x", {"٣.٤", "x"}, {0, 6}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Qwen3Word> words = split_qwen3_words(c.text);
    std::vector<std::string> folded;
    std::vector<std::size_t> offsets;
    for (const Qwen3Word& word : words) {
      folded.push_back(word.folded);
      offsets.push_back(word.offset);
    }
    EXPECT_EQ(folded, c.words);
    EXPECT_EQ(offsets, c.offsets);
  }
}

// A loop is written as start word, words per phrase and repetitions. In the last case "go" gives
// {0, 1, 4}; "and" and "then" are words 4 and 5, so "stop it" starts at word 6 and gives {6, 2,
// 4}.
TEST(Qwen3Output, FindsLoopsOfAtMostSixWordsRepeatedAtLeastFourTimes) {
  struct Case {
    const char* name;
    std::string text;
    // For eight times "a", one word repeated 8 times and two words repeated 4 times both end at
    // word 8; the smaller phrase is reported, so a run yields one loop and its words are not
    // counted twice.
    std::vector<QwenRepetitionLoop> loops;
  };
  const std::vector<Case> cases = {
      {"four times is a loop", "the the the the cat", {{0, 1, 4}}},
      {"three times is not", "the the the cat", {}},
      {"case does not matter", "Yes yes YES yes.", {{0, 1, 4}}},
      {"the run that ends furthest wins", "a b a b a b a b a b", {{0, 2, 5}}},
      {"the smaller size on an equal end", "a a a a a a a a", {{0, 1, 8}}},
      {"seven words are too many", repeated_phrase("one two three four five six seven", 4), {}},
      {"two loops", "go go go go and then stop it stop it stop it stop it", {{0, 1, 4}, {6, 2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare marker is stripped before the words are counted, so the indexes refer to the case's
    // own text. The loops are in the guard report whatever action the guard takes on them.
    EXPECT_EQ(parse_qwen3_asr_output(server_completion("<asr_text>" + c.text), 10.0).guard.loops, c.loops);
  }
}

// The rows are tried in order, so repetition is settled before the token rate. The sentence with
// 512 tokens on 20 s is also above its rate allowance, yet it is dropped for repetition at the
// token limit and not merely marked for review.
TEST(Qwen3Output, DecidesTheGuardActionByTheFirstMatchingRow) {
  // 8 words, then "thank you" nine times, then 8 more: 18 of 34 words repeat, a coverage of about
  // 0.53. That is collapsed, whereas "the the the the cat" with 4 of 5, or 0.8, is dropped as
  // mostly repetition.
  const std::string sentence = "when we arrived at the station i said " + repeated_phrase("thank you", 9) +
                               "and then we left for the hotel together";
  // A collapse keeps the first occurrence of the phrase and joins the words around it with single
  // spaces.
  const std::string collapsed =
      "when we arrived at the station i said thank you and then we left for the hotel together";
  struct Case {
    const char* name;
    SpeechCompletion completion;
    // The length of the audio can change the action for the same text. Fourteen words with a loop
    // of four pass on 20 s, at 0.7 words a second, but are collapsed on 2 s, at 7 words a second.
    double seconds;
    std::string action;
    std::optional<std::string> reason;
    std::string text;
    // Holds the text from before a drop or a collapse, so nothing the model wrote is lost. It is
    // empty for none and for review, which leave the text as it was.
    std::optional<std::string> original;
  };
  // The token allowance is itself still allowed: 232 tokens on 10 s pass and 1,000 do not.
  // Japanese text and very short answers are exempt from this rule, so 400 tokens for "yes please"
  // on 1 s lead to no action.
  const std::vector<Case> cases = {
      {"mostly repetition", server_completion("<asr_text>the the the the cat"), 2.0, "drop", "mostly_repetition", "",
       "the the the the cat"},
      {"a phrase nine times inside a sentence", server_completion("<asr_text>" + sentence), 20.0, "collapse",
       "consecutive_repetition", collapsed, sentence},
      {"the same at the token limit", server_completion("<asr_text>" + sentence, 512, "length"), 20.0, "drop",
       "repetition_at_token_limit", "", sentence},
      {"a loop of four among many words",
       server_completion("<asr_text>" + std::string("so so so so ") +
                         "we agreed to meet again next week at the office"),
       20.0, "none", std::nullopt, "so so so so we agreed to meet again next week at the office", std::nullopt},
      {"a loop of four spoken fast",
       server_completion("<asr_text>so so so so we agreed to meet again next week at the office"), 2.0, "collapse",
       "consecutive_repetition", "so we agreed to meet again next week at the office",
       "so so so so we agreed to meet again next week at the office"},
      {"1,000 tokens for 10 s of English",
       server_completion("<asr_text>we should move the meeting to thursday afternoon", 1000), 10.0, "review",
       "extreme_token_rate", "we should move the meeting to thursday afternoon", std::nullopt},
      {"232 tokens is the allowance", server_completion("<asr_text>we should move the meeting to thursday", 232), 10.0,
       "none", std::nullopt, "we should move the meeting to thursday", std::nullopt},
      {"1,000 tokens of Japanese",
       native_completion("language Japanese<asr_text>会議を木曜日の午後に移しましょう", 1000), 10.0, "none",
       std::nullopt, "会議を木曜日の午後に移しましょう", std::nullopt},
      {"a short response", server_completion("<asr_text>yes please", 400), 1.0, "none", std::nullopt, "yes please",
       std::nullopt},
      {"an empty completion", native_completion(""), 2.0, "none", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Qwen3ParsedOutput parsed = parse_qwen3_asr_output(c.completion, c.seconds);
    EXPECT_EQ(parsed.guard.action, c.action);
    EXPECT_EQ(parsed.guard.reason, c.reason);
    EXPECT_EQ(parsed.parsed_text, c.text);
    EXPECT_EQ(parsed.original_text, c.original);
  }
}

// The whole string is compared, so the order of the keys, the nulls and the spelling of numbers
// such as 3.0 are part of what is fixed here. Renaming or moving a field in the report breaks
// these cases.
TEST(Qwen3Output, WritesGuardReportsAsGoldenJson) {
  struct Case {
    const char* name;
    SpeechCompletion completion;
    double seconds;
    // The allowances in these reports grow by 20 tokens a second from a base of 32: 32 on 0 s, 72
    // on 2 s and 232 on 10 s. Without audio or without a count, tokens_per_audio_second is null,
    // so there is no division by zero.
    std::string report;
  };
  const std::vector<Case> cases = {
      {"mostly repetition", server_completion("<asr_text>the the the the cat", 6), 2.0,
       R"({"enabled":true,"action":"drop","reason":"mostly_repetition","word_count":5,"repeated_words":4,)"
       R"("non_loop_words":1,"repeated_coverage":0.8,"loops":[{"start_word":0,"ngram_words":1,"repetitions":4}],)"
       R"("token_count":6,"token_count_source":"completion_tokens","tokens_per_audio_second":3.0,)"
       R"("rate_token_allowance":72.0,"rate_exceeded":false,"rate_exemption":null})"},
      {"extreme token rate", server_completion("<asr_text>we should move the meeting to thursday afternoon", 1000),
       10.0,
       R"({"enabled":true,"action":"review","reason":"extreme_token_rate","word_count":8,"repeated_words":0,)"
       R"("non_loop_words":8,"repeated_coverage":0.0,"loops":[],"token_count":1000,)"
       R"("token_count_source":"completion_tokens","tokens_per_audio_second":100.0,"rate_token_allowance":232.0,)"
       R"("rate_exceeded":true,"rate_exemption":null})"},
      {"Japanese exempt", native_completion("<asr_text>会議を木曜日の午後に移しましょう", 1000), 10.0,
       R"({"enabled":true,"action":"none","reason":null,"word_count":1,"repeated_words":0,"non_loop_words":1,)"
       R"("repeated_coverage":0.0,"loops":[],"token_count":1000,"token_count_source":"native_token_count",)"
       R"("tokens_per_audio_second":100.0,"rate_token_allowance":232.0,"rate_exceeded":true,)"
       R"("rate_exemption":"cjk_text"})"},
      {"an empty completion", native_completion(""), 2.0,
       R"({"enabled":true,"action":"none","reason":null,"word_count":0,"repeated_words":0,"non_loop_words":0,)"
       R"("repeated_coverage":0.0,"loops":[],"token_count":null,"token_count_source":"native_token_count",)"
       R"("tokens_per_audio_second":null,"rate_token_allowance":72.0,"rate_exceeded":false,)"
       R"("rate_exemption":"short_response"})"},
      {"no audio and no reported count", server_completion("<asr_text>hello there"), 0.0,
       R"({"enabled":true,"action":"none","reason":null,"word_count":2,"repeated_words":0,"non_loop_words":2,)"
       R"("repeated_coverage":0.0,"loops":[],"token_count":null,"token_count_source":"completion_tokens",)"
       R"("tokens_per_audio_second":null,"rate_token_allowance":32.0,"rate_exceeded":false,)"
       R"("rate_exemption":"short_response"})"},
  };
  // rate_exceeded and rate_exemption are independent. The Japanese case exceeds its allowance and
  // still gets no action, because the exemption cjk_text stands beside it; short answers carry
  // short_response even when their rate is not exceeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_record(write_qwen3_guard_report_json(parse_qwen3_asr_output(c.completion, c.seconds).guard)),
              c.report);
  }
}

// native_text keeps the model's raw output with its header, next to the parsed text, so an attempt
// can be studied later. On the server path the finish reason "length" is what sets
// truncation_detected, and the native token fields are null.
TEST(Qwen3Output, WritesAttemptDiagnosticsForBothPaths) {
  SpeechCompletion server = server_completion("language English<asr_text>Hi", 3, "length");
  EXPECT_EQ(compact_record(qwen3_attempt_diagnostics(server, parse_qwen3_asr_output(server, 1.0))),
            R"({"native_text":"language English<asr_text>Hi","native_tokens":null,"native_token_count":null,)"
            R"("completion_tokens":3,"finish_reason":"length","truncation_detected":true,"parsed_text":"Hi",)"
            R"("protocol":"header_stripped","token_provenance":"text_only","review_reason":null,)"
            R"("qwen_output_guard":{"enabled":true,"action":"none","reason":null,"word_count":1,"repeated_words":0,)"
            R"("non_loop_words":1,"repeated_coverage":0.0,"loops":[],"token_count":3,)"
            R"("token_count_source":"completion_tokens","tokens_per_audio_second":3.0,"rate_token_allowance":52.0,)"
            R"("rate_exceeded":false,"rate_exemption":"short_response"}})");
  // On the native path the roles are reversed: pieces and count are filled, and the server's
  // count, finish reason and truncation flag are null, meaning unknown and not false. The
  // provenance says that the pieces were consulted, although no marker was found in them.
  SpeechCompletion native = native_completion("<unk", 2, {{"<", "unk"}});
  json::Record diagnostics = qwen3_attempt_diagnostics(native, parse_qwen3_asr_output(native, 1.0));
  EXPECT_EQ(compact_record(diagnostics["native_tokens"]), R"(["<","unk"])");
  EXPECT_EQ(diagnostics["native_token_count"], 2);
  EXPECT_TRUE(diagnostics["completion_tokens"].is_null());
  EXPECT_TRUE(diagnostics["finish_reason"].is_null());
  EXPECT_TRUE(diagnostics["truncation_detected"].is_null());
  EXPECT_EQ(diagnostics["token_provenance"], "native_token_pieces");
  EXPECT_EQ(diagnostics["review_reason"],
            "unterminated angle-prefixed output is indistinguishable from literal speech");
}

// The guard's action chooses the first warning and the token limit adds its own after it. Reaching
// the limit also turns the label from output_guard into review_required and a collapse into a
// drop, since a loop that ran into the limit may have pushed out real speech.
TEST(Qwen3Output, GivesEachGuardActionItsWarningAndMarksTheTokenLimit) {
  const std::string sentence = "when we arrived at the station i said " + repeated_phrase("thank you", 9) +
                               "and then we left for the hotel together";
  const std::string collapse_warning =
      "Qwen3-ASR returned a repeating loop. Repeated text was reduced to its first occurrence; review the recording.";
  const std::string drop_warning =
      "Qwen3-ASR returned a repeating loop. This section was omitted; review the recording for missing speech.";
  const std::string rate_warning =
      "Qwen3-ASR returned unusually many tokens for this audio. Available text was retained for review.";
  // The limit warning has two wordings, chosen by the text that remains after the guard. A dropped
  // section has none left, so it must get limit_empty, which does not promise retained text.
  const std::string limit_with_text =
      "Qwen3-ASR reached its output token limit. Available text was retained; review the recording for missing "
      "speech.";
  const std::string limit_empty = "Qwen3-ASR reached its output token limit. Review the recording for missing speech.";
  struct Case {
    const char* name;
    SpeechCompletion completion;
    double seconds;
    // The limit is passed apart from the completion: these cases keep the finish reason "stop", so
    // the parser alone chooses collapse and apply_qwen3_output_guard makes it a drop.
    TokenLimitReached limit;
    std::vector<std::string> warnings;
    std::string label;
    std::string action;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"collapse",
       server_completion("<asr_text>" + sentence),
       20.0,
       TokenLimitReached::no,
       {collapse_warning},
       "output_guard",
       "collapse",
       "when we arrived at the station i said thank you and then we left for the hotel together"},
      {"drop",
       server_completion("<asr_text>the the the the cat"),
       2.0,
       TokenLimitReached::no,
       {drop_warning},
       "output_guard",
       "drop",
       ""},
      {"review",
       server_completion("<asr_text>we should move the meeting to thursday afternoon", 1000),
       10.0,
       TokenLimitReached::no,
       {rate_warning},
       "output_guard",
       "review",
       "we should move the meeting to thursday afternoon"},
      {"a collapse at the token limit is dropped",
       server_completion("<asr_text>" + sentence),
       20.0,
       TokenLimitReached::yes,
       {drop_warning, limit_empty},
       "review_required",
       "drop",
       ""},
      {"text without loops at the token limit",
       server_completion("<asr_text>we should move the meeting to thursday afternoon", 1000),
       10.0,
       TokenLimitReached::yes,
       {rate_warning, limit_with_text},
       "review_required",
       "review",
       "we should move the meeting to thursday afternoon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recognisable attempt record, to show that the guard hands the list on unchanged. The raw
    // completion text must come through unchanged too, even where the parsed text is emptied.
    std::vector<json::Record> attempts = {json::Record{{"attempt", 1}}};
    QwenDecodeOutcome outcome =
        apply_qwen3_output_guard(c.completion, parse_qwen3_asr_output(c.completion, c.seconds), attempts, c.limit);
    EXPECT_EQ(outcome.warnings, c.warnings);
    EXPECT_EQ(outcome.protocol_label, c.label);
    // Holds in all these cases, also where the label is output_guard, so a caller should go by
    // this flag and not by the label to find sections that need review.
    EXPECT_TRUE(outcome.review_required);
    EXPECT_EQ(outcome.parsed_output.guard.action, c.action);
    EXPECT_EQ(outcome.parsed_output.parsed_text, c.text);
    EXPECT_EQ(outcome.attempts, attempts);
    EXPECT_EQ(outcome.completion.text, c.completion.text);
  }
  // The dropped collapse keeps the text the model wrote, not the collapsed one.
  SpeechCompletion looped = server_completion("<asr_text>" + sentence);
  EXPECT_EQ(apply_qwen3_output_guard(looped, parse_qwen3_asr_output(looped, 20.0), {}, TokenLimitReached::yes)
                .parsed_output.original_text,
            sentence);
  // The same reason as when the finish reason itself says "length", so both ways of learning about
  // the limit end in the same report.
  EXPECT_EQ(apply_qwen3_output_guard(looped, parse_qwen3_asr_output(looped, 20.0), {}, TokenLimitReached::yes)
                .parsed_output.guard.reason,
            "repetition_at_token_limit");

  // An outcome with nothing to report: no loop, no warning, and a label that comes from the
  // parser's protocol. It shows what qwen3_token_limit_warning does without the guard.
  QwenDecodeOutcome plain{server_completion("<asr_text>hi"),
                          parse_qwen3_asr_output(server_completion("<asr_text>hi"), 1.0),
                          {},
                          {},
                          "bare_marker_stripped",
                          false};
  // Without the limit the outcome comes back as it went in, so the call can be made without a
  // condition around it.
  QwenDecodeOutcome unchanged = qwen3_token_limit_warning(plain, TokenLimitReached::no);
  EXPECT_TRUE(unchanged.warnings.empty());
  EXPECT_EQ(unchanged.protocol_label, "bare_marker_stripped");
  EXPECT_FALSE(unchanged.review_required);
  // The same input is used again and gets exactly one warning, so the first call left it
  // unchanged. The text "hi" is still there, which selects the wording with retained text.
  QwenDecodeOutcome limited = qwen3_token_limit_warning(plain, TokenLimitReached::yes);
  EXPECT_EQ(limited.warnings, std::vector<std::string>{limit_with_text});
  EXPECT_EQ(limited.protocol_label, "review_required");
  EXPECT_TRUE(limited.review_required);
}

}  // namespace
}  // namespace murmlet
