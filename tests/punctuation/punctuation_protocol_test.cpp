#include "punctuation/punctuation_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace murmlet {
namespace {

TEST(PunctuationResponseJson, WritesEachReplyCompactlyWithKindFirst) {
  using enum PunctuationLabel;
  struct Case {
    PunctuationResponse response;
    std::string body;
  };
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
                                    .spans = std::vector<WrittenFormTag>{
                                        WrittenFormOutside{}, WrittenFormBegin{WrittenFormClass::Money},
                                        WrittenFormInside{WrittenFormClass::Money}, WrittenFormBegin{WrittenFormClass::Amp}}}},
       R"({"version":1,"request":4,"result":{"Ok":{"kind":"Labels","labels":["none","none","none","period"],"spans":["O","B-MONEY","I-MONEY","B-AMP"]}}})"},
      {{.request = 5, .result = PunctuationLabels{.labels = {}, .spans = std::vector<WrittenFormTag>{}}},
       R"({"version":1,"request":5,"result":{"Ok":{"kind":"Labels","labels":[],"spans":[]}}})"},
      {{.request = 18'446'744'073'709'551'615u, .result = std::unexpected(PunctuationErrorKind::Busy)},
       R"({"version":1,"request":18446744073709551615,"result":{"Err":"Busy"}})"},
  };
  for (const Case& c : cases) {
    std::string out = "frame:";
    ASSERT_TRUE(write_punctuation_response_json(c.response, out)) << c.body;
    EXPECT_EQ(out, "frame:" + c.body);
  }
}

TEST(PunctuationResponseJson, NamesErrorKindsLabelsAndClassesByCode) {
  const std::string kinds[] = {"Cancelled", "Missing", "Config",    "Tokenizer", "Runtime",    "Load",
                               "Inference", "Output",  "Invariant", "Busy",      "Unsupported"};
  for (std::uint8_t code = 0; code < std::size(kinds); ++code) {
    std::string out;
    ASSERT_TRUE(write_punctuation_response_json(
        {.request = 1, .result = std::unexpected(static_cast<PunctuationErrorKind>(code))}, out));
    EXPECT_EQ(out, R"({"version":1,"request":1,"result":{"Err":")" + kinds[code] + "\"}}");
  }
  const std::string labels[] = {"none", "period", "comma", "question", "semicolon"};
  for (std::uint8_t code = 0; code < std::size(labels); ++code) {
    EXPECT_EQ(punctuation_label_name(static_cast<PunctuationLabel>(code)), labels[code]);
  }
  const std::string classes[] = {"CARDINAL", "DECIMAL", "MONEY",   "PERCENT", "MAGNITUDE", "YEAR", "DATE",
                                 "TIME",     "ORDINAL", "MEASURE", "VERSION", "MODEL",     "AMP"};
  for (std::uint8_t code = 0; code < std::size(classes); ++code) {
    EXPECT_EQ(written_form_class_name(static_cast<WrittenFormClass>(code)), classes[code]);
  }
}

TEST(PunctuationResponseJson, RefusesALibraryPathThatIsNotUtf8) {
  std::string out = "frame:";
  EXPECT_FALSE(write_punctuation_response_json(
      {.request = 1, .result = PunctuationReady{.evidence = {.pid = 1, .libraries = {"/rt/lib\xff.so"}}}}, out));
  EXPECT_EQ(out, "frame:");
}

}  // namespace
}  // namespace murmlet
