/*
 * Pins the JSON messages exchanged with the punctuation worker, in both directions: Load and
 * Predict requests, and Ready, Labels and error responses. The writers are held to exact bytes,
 * the readers to tables of accepted and refused texts, and round trips tie the two together. The
 * last test covers the tags that Labels carries as spans. The tests do not depend on one another;
 * most are a table of cases and a loop, so a new case is usually one more row.
 */
#include "punctuation/punctuation_protocol.h"

#include <gtest/gtest.h>
#include <span>
#include <string>

namespace murmlet {
namespace {

// Whole strings are compared, so key order and the absence of white space are part of the
// contract, not just the values.
TEST(PunctuationResponseJson, WritesEachReplyCompactlyWithKindFirst) {
  using enum PunctuationLabel;
  struct Case {
    PunctuationResponse response;
    std::string body;
  };
  // The empty spans list in request 5 is written as [], while a reply without spans drops the key,
  // so the two stay distinguishable. The last id is the largest 64-bit number; passed through a
  // double it would come out as 18446744073709551616.
  const Case cases[] = {
      {{.request = 1,
        .result = PunctuationReady{.evidence = {.pid = 4242, .libraries = {"/rt/libonnxruntime.so", "/rt/lib a.so"}}}},
       R"({"version":1,"request":1,"result":{"Ok":{"kind":"Ready","evidence":{"pid":4242,"libraries":["/rt/libonnxruntime.so","/rt/lib a.so"]}}}})"},
      {{.request = 2, .result = PunctuationReady{.evidence = {.pid = 7, .libraries = {}}}},
       R"({"version":1,"request":2,"result":{"Ok":{"kind":"Ready","evidence":{"pid":7,"libraries":[]}}}})"},
      // Without spans there is no "spans" key at all.
      {{.request = 3, .result = PunctuationLabels{.labels = {None, Period, Comma, Question, Semicolon}}},
       R"({"version":1,"request":3,"result":{"Ok":{"kind":"Labels","labels":["none","period","comma","question","semicolon"]}}})"},
      {{.request = 4,
        .result = PunctuationLabels{.labels = {None, None, None, Period},
                                    .spans = std::vector<WrittenFormTag>{WrittenFormOutside{},
                                                                         WrittenFormBegin{WrittenFormClass::Money},
                                                                         WrittenFormInside{WrittenFormClass::Money},
                                                                         WrittenFormBegin{WrittenFormClass::Amp}}}},
       R"({"version":1,"request":4,"result":{"Ok":{"kind":"Labels","labels":["none","none","none","period"],"spans":["O","B-MONEY","I-MONEY","B-AMP"]}}})"},
      {{.request = 5, .result = PunctuationLabels{.labels = {}, .spans = std::vector<WrittenFormTag>{}}},
       R"({"version":1,"request":5,"result":{"Ok":{"kind":"Labels","labels":[],"spans":[]}}})"},
      {{.request = 18'446'744'073'709'551'615u, .result = std::unexpected(PunctuationErrorKind::Busy)},
       R"({"version":1,"request":18446744073709551615,"result":{"Err":"Busy"}})"},
  };
  for (const Case& c : cases) {
    // The writer appends to what is already in the string; the prefix shows that it neither clears
    // nor overwrites it.
    std::string out = "frame:";
    ASSERT_TRUE(write_punctuation_response_json(c.response, out)) << c.body;
    EXPECT_EQ(out, "frame:" + c.body);
  }
}

// Ties each enumerator's number to its name on the wire. Reordering an enum, or inserting a value
// in the middle, shifts the names and fails here.
TEST(PunctuationResponseJson, NamesErrorKindsLabelsAndClassesByCode) {
  // The position is the code: Cancelled is 0, Inference 6, Invariant 8 and Unsupported 10. The
  // loop runs over this array, so a kind added to the enum is tested once its name is added here.
  const std::string kinds[] = {"Cancelled", "Missing", "Config",    "Tokenizer", "Runtime",    "Load",
                               "Inference", "Output",  "Invariant", "Busy",      "Unsupported"};
  for (std::uint8_t code = 0; code < std::size(kinds); ++code) {
    std::string out;
    ASSERT_TRUE(write_punctuation_response_json(
        {.request = 1, .result = std::unexpected(static_cast<PunctuationErrorKind>(code))}, out));
    EXPECT_EQ(out, R"({"version":1,"request":1,"result":{"Err":")" + kinds[code] + "\"}}");
  }
  // Labels are checked through their name function alone; the codes run from 0 for "none" to 4 for
  // "semicolon".
  const std::string labels[] = {"none", "period", "comma", "question", "semicolon"};
  for (std::uint8_t code = 0; code < std::size(labels); ++code) {
    EXPECT_EQ(punctuation_label_name(static_cast<PunctuationLabel>(code)), labels[code]);
  }
  // Thirteen names, codes 0 to 12. They are upper case here, and the tag readers match them
  // exactly.
  const std::string classes[] = {"CARDINAL", "DECIMAL", "MONEY",   "PERCENT", "MAGNITUDE", "YEAR", "DATE",
                                 "TIME",     "ORDINAL", "MEASURE", "VERSION", "MODEL",     "AMP"};
  for (std::uint8_t code = 0; code < std::size(classes); ++code) {
    EXPECT_EQ(written_form_class_name(static_cast<WrittenFormClass>(code)), classes[code]);
  }
}

// The byte FF occurs nowhere in valid UTF-8, so the path cannot be put into a JSON string.
TEST(PunctuationResponseJson, RefusesALibraryPathThatIsNotUtf8) {
  std::string out = "frame:";
  EXPECT_FALSE(write_punctuation_response_json(
      {.request = 1, .result = PunctuationReady{.evidence = {.pid = 1, .libraries = {"/rt/lib\xff.so"}}}}, out));
  // A refused reply leaves the buffer as it was, so a caller that ignores the half-built message
  // has nothing to cut off.
  EXPECT_EQ(out, "frame:");
}

// The five stamps cover the shapes a stamp can take: none, one with just a modified time, and one
// with just a birth time. The second time uses 999999999, the largest nanosecond count below a
// whole second, and the empty file shows that 0 bytes differs from no stamp.
const PunctuationSelection kSelection{
    .root = "/models",
    .directory = "/models/punctuation/murmlet-punct-v1",
    .stamps = {std::nullopt, PunctuationFileStamp{.bytes = 5, .modified = PunctuationFileTime{1, 2}},
               PunctuationFileStamp{.bytes = 0, .created = PunctuationFileTime{1'700'000'000, 999'999'999}},
               std::nullopt, std::nullopt},
};

// The same selection as kSelection, so the two must change together. The overridden key is written
// although kSelection leaves it at its default, and a missing stamp or time becomes null and is
// not left out.
const std::string kSelectionJson =
    R"({"root":"/models","directory":"/models/punctuation/murmlet-punct-v1","overridden":false,"stamps":[null,)"
    R"({"bytes":5,"modified":{"secs_since_epoch":1,"nanos_since_epoch":2},"created":null},)"
    R"({"bytes":0,"modified":null,"created":{"secs_since_epoch":1700000000,"nanos_since_epoch":999999999}},)"
    R"(null,null]})";

TEST(PunctuationRequestJson, WritesCompactlyInDeclaredOrderAndReadsBack) {
  struct Case {
    PunctuationRequest request;
    std::string body;
  };
  // The second Load has no stamps and is overridden, to show both away from the first one's
  // values. In the Predict row the request holds real quotes and a real line break, while the raw
  // string holds their backslash escapes.
  const Case cases[] = {
      {{.request = 1, .operation = PunctuationLoad{kSelection}},
       R"({"version":1,"request":1,"operation":{"op":"Load","selection":)" + kSelectionJson + "}}"},
      {{.request = 2, .operation = PunctuationLoad{{.root = "/m", .directory = "/o", .overridden = true}}},
       R"({"version":1,"request":2,"operation":{"op":"Load","selection":{"root":"/m","directory":"/o","overridden":true,"stamps":[]}}})"},
      {{.request = 18'446'744'073'709'551'615u, .operation = PunctuationPredict{"one \"two\"\n"}},
       R"({"version":1,"request":18446744073709551615,"operation":{"op":"Predict","text":"one \"two\"\n"}})"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(write_punctuation_request_json(test.request), test.body);
    // The written text is read back and compared as a whole, so a field that the writer dropped or
    // the reader ignored would show up.
    auto read = parse_punctuation_request(test.body);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, test.request);
  }
  // A path that is not UTF-8, and a time before 1970, cannot be written.
  PunctuationSelection bad_path = kSelection;
  bad_path.root = "/models\xff";
  // The request writer answers a failure with no value, where the response writer returns false
  // and leaves its buffer alone.
  EXPECT_EQ(write_punctuation_request_json({.request = 1, .operation = PunctuationLoad{bad_path}}), std::nullopt);
  PunctuationSelection early = kSelection;
  // The second stamp is one that kSelection fills, so it can be reached without a check. One
  // second before the epoch is enough to be refused.
  early.stamps[1]->modified = PunctuationFileTime{-1, 0};
  EXPECT_EQ(write_punctuation_request_json({.request = 1, .operation = PunctuationLoad{early}}), std::nullopt);
  // The byte C3 opens a two-byte sequence that the end of the text cuts off.
  EXPECT_EQ(write_punctuation_request_json({.request = 1, .operation = PunctuationPredict{"bad \xc3"}}), std::nullopt);
}

// Covers one reply of each kind, with Labels once without and once with spans, and compares the
// parsed value with the original.
TEST(PunctuationResponseJson, ReadsWhatTheWorkerWrites) {
  using enum PunctuationLabel;
  const PunctuationResponse responses[] = {
      {.request = 1, .result = PunctuationReady{.evidence = {.pid = 42, .libraries = {"/rt/libonnxruntime.so"}}}},
      {.request = 2, .result = PunctuationLabels{.labels = {None, Comma, Period}}},
      {.request = 3,
       .result = PunctuationLabels{.labels = {None, Question},
                                   .spans = std::vector<WrittenFormTag>{WrittenFormBegin{WrittenFormClass::Model},
                                                                        WrittenFormInside{WrittenFormClass::Model}}}},
      {.request = 4, .result = std::unexpected(PunctuationErrorKind::Unsupported)},
  };
  for (const PunctuationResponse& response : responses) {
    std::string body;
    // The body starts empty here because the writer appends; a leftover from another reply would
    // make the text unreadable.
    ASSERT_TRUE(write_punctuation_response_json(response, body));
    auto read = parse_punctuation_response(body);
    ASSERT_TRUE(read) << body << ": " << read.error();
    EXPECT_EQ(*read, response) << body;
  }
  // A null "spans" is the same as none.
  auto read = parse_punctuation_response(
      R"({"version":1,"request":2,"result":{"Ok":{"kind":"Labels","labels":["semicolon"],"spans":null}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (PunctuationResponse{.request = 2, .result = PunctuationLabels{.labels = {Semicolon}}}));
}

// Each line is a message of one kind with one thing changed from a message that reads.
TEST(PunctuationMessages, ReadersRefuseUnknownKeysWhereThePartsAreStrict) {
  // Left without its closing brace on purpose, so that a case can add a key before closing it.
  const std::string stamp = R"({"bytes":1,"modified":null,"created":null)";
  // Builds a Load request with a place for an extra key at four levels: stamp, selection, Load and
  // envelope. An extra begins with its own comma, and an empty one leaves the message in its
  // normal form.
  auto load = [&](std::string_view stamp_json, std::string_view selection_extra = "", std::string_view load_extra = "",
                  std::string_view envelope_extra = "") {
    return std::string(R"({"version":1,"request":1)") + std::string(envelope_extra) + R"(,"operation":{"op":"Load")" +
           std::string(load_extra) + R"(,"selection":{"root":"/m","directory":"/d","overridden":false)" +
           std::string(selection_extra) + R"(,"stamps":[)" + std::string(stamp_json) + "]}}}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Unknown keys pass in a stamp and in a selection but are refused in Load, in the envelope and
  // in a time. A repeated key is refused even in a stamp. Nanoseconds must stay below 1000000000,
  // and the birth time must be present even if it is null.
  const Case requests[] = {
      {"a Load", load(stamp + "}"), true},
      {"an unknown key in a stamp", load(stamp + R"(,"inode":7})"), true},
      {"an unknown key in a selection", load(stamp + "}", R"(,"note":"x")"), true},
      {"an unknown key in Load", load(stamp + "}", "", R"(,"note":1)"), false},
      {"an unknown key in the envelope", load(stamp + "}", "", "", R"(,"session":1)"), false},
      {"a repeated key in a stamp", load(R"({"bytes":1,"bytes":2,"modified":null,"created":null})"), false},
      {"an unknown key in a time",
       load(R"({"bytes":1,"modified":{"secs_since_epoch":1,"nanos_since_epoch":0,"x":0},"created":null})"), false},
      {"a nanosecond count of a whole second",
       load(R"({"bytes":1,"modified":{"secs_since_epoch":1,"nanos_since_epoch":1000000000},"created":null})"), false},
      {"a stamp without its birth time", load(R"({"bytes":1,"modified":null})"), false},
      {"an unknown op", R"({"version":1,"request":1,"operation":{"op":"Unload"}})", false},
      {"a Predict", R"({"version":1,"request":1,"operation":{"op":"Predict","text":"a b"}})", true},
      {"a Predict without text", R"({"version":1,"request":1,"operation":{"op":"Predict"}})", false},
      {"a request id below zero", R"({"version":1,"request":-1,"operation":{"op":"Predict","text":""}})", false},
      {"trailing data", R"({"version":1,"request":1,"operation":{"op":"Predict","text":""}} x)", false},
  };
  for (const Case& test : requests) {
    // Both outcomes go through one check, so a row that should read is tested as strictly as one
    // that should not. The error text is not pinned here.
    EXPECT_EQ(parse_punctuation_request(test.text).has_value(), test.readable) << test.what;
  }

  // Shared by the rows that need valid evidence, so their one change is the only reason they can
  // be refused.
  const std::string evidence = R"({"pid":9,"libraries":["/rt/lib.so"]})";
  // Replies are strict at each level tried: the envelope, Ready, its evidence and Labels. The
  // result must hold exactly one of Ok and Err. The version has to fit in 32 bits; 4294967296 is
  // one more than the largest such number.
  const Case responses[] = {
      {"a Ready reply", R"({"version":1,"request":1,"result":{"Ok":{"kind":"Ready","evidence":)" + evidence + "}}}",
       true},
      {"an unknown key in the envelope",
       R"({"version":1,"request":1,"session":0,"result":{"Ok":{"kind":"Ready","evidence":)" + evidence + "}}}", false},
      {"an unknown key in Ready",
       R"({"version":1,"request":1,"result":{"Ok":{"kind":"Ready","extra":1,"evidence":)" + evidence + "}}}", false},
      {"an unknown key in the evidence",
       R"({"version":1,"request":1,"result":{"Ok":{"kind":"Ready","evidence":{"pid":9,"libraries":[],"host":"x"}}}})",
       false},
      {"an unknown key in Labels",
       R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":[],"scores":[]}}})", false},
      {"an unknown kind", R"({"version":1,"request":1,"result":{"Ok":{"kind":"Tokens","labels":[]}}})", false},
      {"an unknown label", R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["colon"]}}})", false},
      {"a tag that does not parse",
       R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none"],"spans":["B-cardinal"]}}})",
       false},
      {"an error", R"({"version":1,"request":1,"result":{"Err":"Busy"}})", true},
      {"an unknown error kind", R"({"version":1,"request":1,"result":{"Err":"Timeout"}})", false},
      {"both Ok and Err", R"({"version":1,"request":1,"result":{"Err":"Busy","Ok":{"kind":"Labels","labels":[]}}})",
       false},
      {"neither Ok nor Err", R"({"version":1,"request":1,"result":{"Fail":"Busy"}})", false},
      {"a repeated key", R"({"version":1,"version":1,"request":1,"result":{"Err":"Busy"}})", false},
      {"a version beyond 32 bits", R"({"version":4294967296,"request":1,"result":{"Err":"Busy"}})", false},
  };
  for (const Case& test : responses) {
    EXPECT_EQ(parse_punctuation_response(test.text).has_value(), test.readable) << test.what;
  }
}

// The messages sent for every text are read the same in the writers' own compact form and in
// any other spelling: white space, escapes, another key order.
TEST(PunctuationMessages, ReadTheCompactFormAsAnyOtherSpellingOfTheSameMessage) {
  using enum PunctuationLabel;
  struct Case {
    std::string compact;
    std::string spelled;
  };
  const Case responses[] = {
      {R"({"version":1,"request":7,"result":{"Ok":{"kind":"Labels","labels":["none","period","comma","question","semicolon"]}}})",
       R"({ "version" : 1, "request" : 7, "result" : { "Ok" : { "kind" : "Labels", "labels" : [ "none", "period", "comma", "question", "semicolon" ] } } } )"},
      {R"({"version":1,"request":18446744073709551615,"result":{"Ok":{"kind":"Labels","labels":["none","period"],"spans":["O","B-YEAR"]}}})",
       R"({"request":18446744073709551615,"result":{"Ok":{"labels":["n\u006fne","period"],"spans":["O","B-\u0059EAR"],"kind":"Labels"}},"version":1})"},
      {R"({"version":0,"request":0,"result":{"Ok":{"kind":"Labels","labels":[],"spans":[]}}})",
       "{\"version\":0,\"request\":0,\"result\":{\"Ok\":{\"kind\":\"Labels\",\"labels\":[],\"spans\":[]}}}\n"},
  };
  // Both spellings of each case are read, and read as the same message.
  auto expect_same_readings = [](const auto& parse, std::span<const Case> cases) {
    for (const Case& test : cases) {
      auto compact = parse(test.compact);
      auto spelled = parse(test.spelled);
      ASSERT_TRUE(compact) << test.compact << ": " << compact.error();
      ASSERT_TRUE(spelled) << test.spelled << ": " << spelled.error();
      EXPECT_EQ(*compact, *spelled) << test.compact;
    }
  };
  expect_same_readings(parse_punctuation_response, responses);
  // Two equal readings could be wrong in the same way, so one of them is also compared with a
  // value built by hand.
  auto labels = parse_punctuation_response(responses[1].compact);
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (PunctuationResponse{.request = 18'446'744'073'709'551'615u,
                                          .result = PunctuationLabels{
                                              .labels = {None, Period},
                                              .spans = std::vector<WrittenFormTag>{
                                                  WrittenFormOutside{}, WrittenFormBegin{WrittenFormClass::Year}}}}));

  const Case requests[] = {
      {"{\"version\":1,\"request\":3,\"operation\":{\"op\":\"Predict\",\"text\":\"say \\\"hi\\\" \\\\ then\\n\\ttab / "
       "caf\xc3\xa9 \xf0\x9f\x98\x80\"}}",
       R"({"operation":{"text":"say \u0022hi\u0022 \u005c then\u000a\u0009tab \/ caf\u00e9 \ud83d\ude00","op":"Predict"},"request":3,"version":1})"},
      {R"({"version":1,"request":1,"operation":{"op":"Predict","text":""}})",
       R"({"version":1,"request":1,"operation":{"op":"Predict","text":"","note":1}})"},
  };
  expect_same_readings(parse_punctuation_request, requests);
  auto predict = parse_punctuation_request(requests[0].compact);
  ASSERT_TRUE(predict);
  // Checks the decoded bytes themselves, for the reason given for the labels above.
  EXPECT_EQ(std::get<PunctuationPredict>(predict->operation).text,
            "say \"hi\" \\ then\n\ttab / caf\xc3\xa9 \xf0\x9f\x98\x80");
  // A long text and many labels go both ways unchanged.
  std::string text;
  PunctuationLabels many;
  // Every seventh word carries quotes and a line break, which need escapes, and the others a
  // two-byte letter, which does not. The labels go round the five codes, so each one appears 1000
  // times.
  for (int i = 0; i < 5'000; ++i) {
    text += i % 7 == 0 ? "word, \"quoted\"\n" : "w\xc3\xb6rd ";
    many.labels.push_back(static_cast<PunctuationLabel>(i % 5));
  }
  const PunctuationRequest long_request{.request = 9, .operation = PunctuationPredict{text}};
  auto request_body = write_punctuation_request_json(long_request);
  ASSERT_TRUE(request_body);
  // A parse that fails holds an error and so compares unequal, which lets one check cover both
  // failure and difference.
  EXPECT_EQ(parse_punctuation_request(*request_body), long_request);
  const PunctuationResponse long_response{.request = 9, .result = many};
  std::string response_body;
  ASSERT_TRUE(write_punctuation_response_json(long_response, response_body));
  EXPECT_EQ(parse_punctuation_response(response_body), long_response);

  // What the general reader refuses stays refused in the compact form.
  const std::string refused_responses[] = {
      R"({"version":4294967296,"request":1,"result":{"Ok":{"kind":"Labels","labels":[]}}})",
      R"({"version":1,"request":18446744073709551616,"result":{"Ok":{"kind":"Labels","labels":[]}}})",
      R"({"version":01,"request":1,"result":{"Ok":{"kind":"Labels","labels":[]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none",]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["None"]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["nonee"]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none""none"]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none"],"spans":["Ox"]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none","none"],"spans":["O""O"]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none"],"spans":["I-"]}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none"]}}}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none"]}})",
      R"({"version":1,"request":1,"result":{"Ok":{"kind":"Labels","labels":["none"],"labels":[]}}})",
  };
  for (const std::string& body : refused_responses) EXPECT_FALSE(parse_punctuation_response(body)) << body;
  // The first row holds a raw tab, which JSON allows in a string only as an escape. ED A0 80 would
  // be the surrogate U+D800, which UTF-8 does not permit. The rest have an unknown escape, an
  // unclosed string, one brace too many, and an id below zero.
  const std::string refused_requests[] = {
      "{\"version\":1,\"request\":1,\"operation\":{\"op\":\"Predict\",\"text\":\"a\tb\"}}",
      "{\"version\":1,\"request\":1,\"operation\":{\"op\":\"Predict\",\"text\":\"bad \xff\"}}",
      "{\"version\":1,\"request\":1,\"operation\":{\"op\":\"Predict\",\"text\":\"\xed\xa0\x80\"}}",
      R"({"version":1,"request":1,"operation":{"op":"Predict","text":"a\x"}})",
      R"({"version":1,"request":1,"operation":{"op":"Predict","text":"open}})",
      R"({"version":1,"request":1,"operation":{"op":"Predict","text":"a"}}} )",
      R"({"version":1,"request":-1,"operation":{"op":"Predict","text":"a"}})",
  };
  for (const std::string& body : refused_requests) EXPECT_FALSE(parse_punctuation_request(body)) << body;
}

TEST(WrittenFormTags, ReadEveryClassWithBothPrefixesAndNameWhatIsWrong) {
  // Runs to the declared class count, so a new class is covered without a change here, provided
  // that its name reads back.
  for (std::uint8_t code = 0; code < kWrittenFormClassCount; ++code) {
    const auto span_class = static_cast<WrittenFormClass>(code);
    const std::string name(written_form_class_name(span_class));
    EXPECT_EQ(parse_written_form_class(name), span_class);
    EXPECT_EQ(parse_written_form_bio_label("B-" + name), WrittenFormTag(WrittenFormBegin{span_class})) << name;
    EXPECT_EQ(parse_written_form_bio_label("I-" + name), WrittenFormTag(WrittenFormInside{span_class})) << name;
  }
  EXPECT_EQ(parse_written_form_bio_label("O"), WrittenFormTag(WrittenFormOutside{}));
  struct Case {
    std::string tag;
    std::string error;
  };
  // The prefix decides which error is given. After "B-" or "I-" the rest is taken as a class name
  // and quoted alone, even when it is empty; otherwise the whole tag is quoted. So "B-" has an
  // unknown class, while "B" without its hyphen is an invalid label. Letter case counts, and the
  // trailing blank is kept and refused, not trimmed.
  const Case cases[] = {
      {"B-cardinal", "unknown written-form class: cardinal"},
      {"I-Amp", "unknown written-form class: Amp"},
      {"B-", "unknown written-form class: "},
      {"B-CARDINAL ", "unknown written-form class: CARDINAL "},
      {"b-CARDINAL", "invalid written-form BIO label: b-CARDINAL"},
      {"Ox", "invalid written-form BIO label: Ox"},
      {"o", "invalid written-form BIO label: o"},
      {"", "invalid written-form BIO label: "},
      {"E-CARDINAL", "invalid written-form BIO label: E-CARDINAL"},
      {"B", "invalid written-form BIO label: B"},
  };
  for (const Case& test : cases) {
    auto tag = parse_written_form_bio_label(test.tag);
    // Has to stop the test on failure, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(tag) << test.tag;
    EXPECT_EQ(tag.error(), test.error);
  }
  // The class reader gives the same message when it is called without a prefix, and it does not
  // trim either.
  EXPECT_EQ(parse_written_form_class("MONEY "), std::unexpected(std::string("unknown written-form class: MONEY ")));
}

}  // namespace
}  // namespace murmlet
