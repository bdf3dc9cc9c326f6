/*
 * Checks reading JSON, finding a value by pointer and writing JSON, through small tables of input
 * and expected result. Refusals are compared as "line:column" text: failure_place turns a parse
 * outcome into such a string, or into "accepted", and place_text does the same for the expected
 * Place. Lines and columns count from 1 and columns count bytes, so a place can be worked out by
 * hand from the literal. The writer tests compare whole output strings instead, with std::nullopt
 * as the result when nothing is written. The tests share no state and need no order.
 */
#include "json/json.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace murmlet::json {
namespace {

struct Place {
  std::size_t line;
  std::size_t column;
};

// The place a refused text fails at, or a note when it is accepted.
std::string failure_place(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast) {
  auto parsed = parse_document(text, duplicates);
  // The word has no colon, so it cannot be mistaken for a place.
  if (parsed) return "accepted";
  return std::to_string(parsed.error().line) + ":" + std::to_string(parsed.error().column);
}

std::string place_text(Place place) { return std::to_string(place.line) + ":" + std::to_string(place.column); }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(JsonParse, BuildsTheSameValuesAsNlohmann) {
  const std::vector<std::string> texts = {
      R"({"b":[1,-2,3.5,1e2,0.0,18446744073709551615,-9223372036854775808],"a":{"x":"\u00e9\n\"","y":[]},)"
      R"("t":true,"f":false,"n":null,"":{}})",
      R"("\ud83d\ude00")",
      " \t\r\n 42 \n",
      "[]",
      "\xEF\xBB\xBF[1]",
  };
  for (const std::string& text : texts) {
    // None of these texts repeats a key, so the stricter policy must not change the result. The
    // last text starts with a UTF-8 byte order mark, which has to be skipped as Value::parse skips
    // it.
    auto parsed = parse_document(text, DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().reason;
    // The dumps also tell 1 from 1.0 and unsigned from signed numbers.
    EXPECT_EQ(parsed->dump(), Value::parse(text).dump()) << text;
  }
}

TEST(JsonParse, RefusesTrailingDataAtTheFirstByteAfterTheDocument) {
  struct Case {
    std::string text;
    Place at;
  };
  // White space before the trailing data is passed over: {"a":1} fills columns 1 to 7, column 8 is
  // blank and the x stands at 9. In the "\r\n\t{" case the carriage return starts no line of its
  // own and the tab takes one column, which gives 2:2.
  const std::vector<Case> cases = {
      {R"({"a":1} x)", {1, 9}},
      {"{}\n\n  ]", {3, 3}},
      {"{} true", {1, 4}},  // a whole token: the place is its start, not where it was read to
      {"1x", {1, 2}},       // the number's look-ahead byte is the trailing one
      {"12 34", {1, 4}},
      {R"("s"  "t")", {1, 6}},
      {"[1]]", {1, 4}},
      {"null\r\n\t{", {2, 2}},
      {"{}\"unterminated", {1, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_place(c.text), place_text(c.at)) << c.text;
  }
  EXPECT_EQ(failure_place("{} \n\t\r "), "accepted");
}

TEST(JsonParse, PlacesSyntaxErrorsWhereParsingStopped) {
  struct Case {
    std::string text;
    Place at;
  };
  // A broken literal is placed at the byte that breaks it: in {"a":tru} the t is at column 6, but
  // the place is the brace at 9. A number that is well formed but out of range is placed at its
  // start instead, so 1e400 gives 5.
  const std::vector<Case> cases = {
      {"", {1, 1}},
      {"\n\n", {3, 1}},  // end of input: one past the last byte
      {R"({"a":1)", {1, 7}},
      {R"("abc)", {1, 5}},
      {"-", {1, 2}},
      {"[1,]", {1, 4}},
      {R"({"a":1,})", {1, 8}},
      {R"({"a" 1})", {1, 6}},
      {R"({"a":tru})", {1, 9}},
      {"{'a':1}", {1, 2}},
      {"[1,\n  2,\n  x]", {3, 3}},
      {"[\"a\x01\"]", {1, 4}},         // a raw control character in a string
      {"[\"\xC3\xA9\xFF\"]", {1, 5}},  // the byte that breaks UTF-8
      {"[0, 1e400]", {1, 5}},          // too large for a double: the number's start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_place(c.text), place_text(c.at)) << c.text;
  }
  // The reason goes to logs: it does not quote the user's bytes.
  auto broken = parse_document("[\"secret\xFF\"]", DuplicateKeys::KeepLast);
  // error() may be read only from a refused result, so the test has to stop here if the text was
  // accepted.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().reason.find("secret"), std::string::npos) << broken.error().reason;
}

TEST(JsonParse, LimitsNestingTo128Levels) {
  EXPECT_EQ(failure_place(repeated("[", 128) + repeated("]", 128)), "accepted");
  // Depth comes back down when a container closes.
  std::string deep_twice = repeated("[", 128) + repeated("]", 127) + "," + repeated("[", 127) + repeated("]", 128);
  // After 128 opening and 127 closing brackets one level is still open, and 127 more reach 128
  // again. A count that never came down would refuse the first bracket after the comma.
  EXPECT_EQ(failure_place(deep_twice), "accepted");

  EXPECT_EQ(failure_place(repeated("[", 129) + repeated("]", 129)), "1:129");
  // Each {"a": takes five bytes, so the 129th brace comes after 128 × 5 = 640 bytes, at column
  // 641.
  EXPECT_EQ(failure_place(repeated("{\"a\":", 129) + "1" + repeated("}", 129)), "1:641");
  EXPECT_EQ(failure_place("[\n" + repeated(" [", 128)), "2:256");
  // Far deeper input must not exhaust the stack.
  EXPECT_EQ(failure_place(repeated("[", 1'000'000)), "1:129");
}

TEST(JsonParse, AppliesTheDuplicateKeyPolicy) {
  struct Case {
    std::string text;
    std::string kept;     // the document kept when repeated keys replace earlier members
    std::string refused;  // where refusing them stops
  };
  // A refusal points at the opening quote of the repeated key, not at its value. In the third case
  // {"a":[1,{"b":2}], takes 17 bytes, hence 1:18. The last case shows that keys are compared
  // within one object: "a" may recur in nested and sibling objects.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", R"({"a":2})", "1:8"},
      {"{\"a\":1 ,\n  \"\\u0061\":2}", R"({"a":2})", "2:3"},  // keys compare decoded
      {R"({"a":[1,{"b":2}],"a":3})", R"({"a":3})", "1:18"},
      {R"({"x":{"a":1,"a":[]}})", R"({"x":{"a":[]}})", "1:13"},
      {R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})", "accepted"},
  };
  for (const Case& c : cases) {
    auto kept = parse_document(c.text, DuplicateKeys::KeepLast);
    ASSERT_TRUE(kept.has_value()) << c.text;
    EXPECT_EQ(kept->dump(), c.kept) << c.text;
    EXPECT_EQ(failure_place(c.text, DuplicateKeys::Refuse), c.refused) << c.text;
  }
}

TEST(JsonLocate, FindsTheFirstByteOfTheValueAtAPointer) {
  const std::string text =
      "{\n"
      "  \"settings\": {\"hotkey\": \"F5\", \"rate\": 16000},\n"
      "  \"items\": [1, [2, 3], {\"k\": null}, true],\n"
      "  \"a/b\": 1, \"t~\": -2.5\n"
      "}";
  struct Case {
    std::string pointer;
    std::optional<Place> at;
  };
  // In a JSON pointer ~1 stands for a slash and ~0 for a tilde. The index "-" means the place
  // after the last element and "01" has a leading zero, so neither names a value here; stepping
  // into the string at /settings/hotkey finds nothing either.
  const std::vector<Case> cases = {
      {"", Place{1, 1}},
      {"/settings", Place{2, 15}},
      {"/settings/hotkey", Place{2, 26}},
      {"/settings/rate", Place{2, 40}},
      {"/items", Place{3, 12}},
      {"/items/0", Place{3, 13}},
      {"/items/1/1", Place{3, 20}},
      {"/items/2/k", Place{3, 30}},
      {"/items/3", Place{3, 37}},
      {"/a~1b", Place{4, 10}},
      {"/t~0", Place{4, 19}},
      {"/items/4", std::nullopt},
      {"/items/-", std::nullopt},
      {"/items/01", std::nullopt},
      {"/settings/missing", std::nullopt},
      {"/settings/hotkey/0", std::nullopt},
      {"/hotkey", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = locate_value(text, Pointer(c.pointer));
    EXPECT_EQ(found ? place_text({found->line, found->column}) : "absent", c.at ? place_text(*c.at) : "absent")
        << c.pointer;
  }
}

TEST(JsonLocate, FollowsTheLastOfRepeatedKeys) {
  const std::string text = R"({"a": {"b": 1}, "a": {"c": 2}})";
  EXPECT_EQ(locate_value(text, Pointer("/a"))->column, 22u);
  EXPECT_EQ(locate_value(text, Pointer("/a/c"))->column, 28u);
  // "b" exists only in the first "a" object, which the second one replaces as a whole; the two are
  // not merged.
  EXPECT_FALSE(locate_value(text, Pointer("/a/b")).has_value());
  // The value at /a is readable, but the object is never closed, and a text that does not parse
  // has no places.
  EXPECT_FALSE(locate_value("{\"a\": 1", Pointer("/a")).has_value());
}

TEST(JsonWrite, SortsGenericValuesAndWritesNonFiniteNumbersAsNull) {
  Value value = Value::parse(R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x"})");
  // "nan" is added before "inf", yet the expected text has them the other way round, because a
  // Value sorts its keys.
  value["nan"] = std::numeric_limits<double>::quiet_NaN();
  value["inf"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": [],\n"
            "  \"inf\": null,\n"
            "  \"nan\": null\n"
            "}");
  EXPECT_EQ(write_compact(value), R"({"a":{},"b":[1,{"c":null}],"d":"x","e":[],"inf":null,"nan":null})");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
}

TEST(JsonWrite, RecordsKeepTheOrderMembersWereAdded) {
  Record record;
  record["zeta"] = 1;
  record["alpha"] = Record::array({true});
  // Plain widening of 0.1f to double would be written as 0.10000000149011612; float32_number picks
  // the double that is written as 0.1.
  record["level"] = float32_number(0.1f);
  EXPECT_EQ(write_pretty(record), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true\n  ],\n  \"level\": 0.1\n}");
  EXPECT_EQ(write_compact(record), R"({"zeta":1,"alpha":[true],"level":0.1})");
}

TEST(JsonWrite, WritesNothingWhenAStringIsNotUtf8) {
  // The invalid bytes sit in a top-level string, in a nested array element and in a key, so the
  // whole tree has to be checked. "\xC3" and "\xE2\x82" are characters cut off before their last
  // byte.
  const std::vector<Value> values = {Value("\xFF"), Value{{"k", {"ok", "\xC3"}}}, Value{{"\xE2\x82", 1}}};
  for (const Value& value : values) {
    EXPECT_EQ(write_pretty(value), std::nullopt);
    EXPECT_EQ(write_compact(value), std::nullopt);
  }
  Record record;
  record["k"] = "\xFF";
  EXPECT_EQ(write_pretty(record), std::nullopt);
  EXPECT_EQ(write_compact(record), std::nullopt);
}

TEST(JsonFloat32Number, WritesTheFloatsShortestDecimalForm) {
  struct Case {
    float value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {0.1f, "0.1"},     {16000.0f, "16000.0"},
      {-2.5f, "-2.5"},   {1.0f / 3.0f, "0.33333334"},
      {0.95f, "0.95"},   {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
  };
  for (const Case& c : cases) {
    double number = float32_number(c.value);
    EXPECT_EQ(write_compact(Value(number)), c.written);
    // The short form must still lead back to the same float: 0.33333334 is not the double nearest
    // to 1/3, but narrowing it gives 1.0f / 3.0f exactly.
    EXPECT_EQ(static_cast<float>(number), c.value) << c.written;
  }
  // NaN compares unequal even to itself, so it needs isnan instead of a row in the table.
  EXPECT_TRUE(std::isnan(float32_number(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(float32_number(-std::numeric_limits<float>::infinity()), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace murmlet::json
