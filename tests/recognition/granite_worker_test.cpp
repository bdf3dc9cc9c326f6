#include "recognition/granite_worker.h"

#include <gtest/gtest.h>

#include <string>

namespace murmlet {
namespace {

TEST(GraniteResponseJson, WritesEachReplyCompactlyWithKindFirst) {
  struct Case {
    GraniteResponse response;
    std::string body;
  };
  const Case cases[] = {
      {{.sequence = 1, .result = GraniteReady{.backend = "cpu"}},
       R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"cpu"}}})"},
      {{.sequence = 2, .result = GraniteText{.text = "Hello, \"world\"\n"}},
       R"({"version":1,"sequence":2,"result":{"Ok":{"kind":"Text","text":"Hello, \"world\"\n"}}})"},
      {{.sequence = 3, .result = GraniteText{.text = ""}},
       R"({"version":1,"sequence":3,"result":{"Ok":{"kind":"Text","text":""}}})"},
      {{.sequence = 18'446'744'073'709'551'615u, .result = GraniteInputTooLong{}},
       R"({"version":1,"sequence":18446744073709551615,"result":{"Ok":{"kind":"InputTooLong"}}})"},
      {{.sequence = 4, .result = std::unexpected(std::string("Invalid Granite worker operation."))},
       R"({"version":1,"sequence":4,"result":{"Err":"Invalid Granite worker operation."}})"},
  };
  for (const Case& c : cases) {
    std::string out = "frame:";
    ASSERT_TRUE(write_granite_response_json(c.response, out)) << c.body;
    EXPECT_EQ(out, "frame:" + c.body);
  }
}

TEST(GraniteResponseJson, RefusesTextThatIsNotUtf8AndLeavesTheOutputAlone) {
  std::string out = "frame:";
  EXPECT_FALSE(write_granite_response_json({.sequence = 1, .result = GraniteText{.text = "caf\xe9"}}, out));
  EXPECT_FALSE(write_granite_response_json({.sequence = 1, .result = std::unexpected(std::string("\xff"))}, out));
  EXPECT_EQ(out, "frame:");
}

}  // namespace
}  // namespace murmlet
