#include "json/json_append.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

#include "json/json.h"

namespace murmlet::json {
namespace {

// The appender must agree with the JSON layer's writer byte for byte.
std::optional<std::string> layer_form(std::string_view text) { return write_compact(Value(std::string(text))); }

TEST(JsonAppend, StringsMatchTheJsonLayer) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain ascii text",
      "exactly8",
      "sixteen bytes!!!",
      "quote \" backslash \\ slash / delete \x7F",
      all_controls,
      "tab\tnew line\ncarriage\r",
      "Grüße, naïve café — 日本語 😀",
      std::string(1000, 'x') + "\"" + std::string(13, 'y') + "é" + std::string(7, 'z'),
      "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
  };
  for (const std::string& text : cases) {
    std::string out = "prefix:";
    ASSERT_TRUE(append_string(out, text)) << text;
    EXPECT_EQ(out, "prefix:" + layer_form(text).value()) << text;
  }
}

TEST(JsonAppend, RefusesWhatTheJsonLayerRefuses) {
  const std::string cases[] = {
      "\x80",                  // lone continuation byte
      "ok \xC3",               // cut short
      "\xC0\x80",              // overlong NUL
      "\xE0\x80\x80",          // overlong
      "\xED\xA0\x80",          // surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF5\x80\x80\x80",      // no such lead byte
      "abcdefgh\xFFijklmnop",  // inside a fast-path run
  };
  for (const std::string& text : cases) {
    std::string out;
    EXPECT_FALSE(append_string(out, text));
    EXPECT_FALSE(layer_form(text).has_value());
  }
}

std::string written(auto write) {
  std::string out;
  EXPECT_TRUE(append_with(out, 0, [&](SpanWriter& w) { write(w); }));
  return out;
}

TEST(JsonAppend, NumbersMatchTheJsonLayer) {
  for (float value : {0.0F, 0.1F, 1.0F, 0.25F, 1e-7F, 0.0001F, 123456.78F, 3.4e38F, -0.5F}) {
    EXPECT_EQ(written([&](SpanWriter& w) { write_float32(w, value); }),
              write_compact(Value(float32_number(value))).value())
        << value;
  }
  for (float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(written([&](SpanWriter& w) { write_float32(w, value); }), "null");
  }
  EXPECT_EQ(written([](SpanWriter& w) {
              write_unsigned(w, std::numeric_limits<std::uint64_t>::max());
              write_bool(w, false);
              write_null(w);
            }),
            "18446744073709551615falsenull");
}

TEST(JsonAppend, FloatsInTheirShortestFormInTheLayersNotation) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {1.0F, "1.0"},
      {0.1F, "0.1"},
      {-0.5F, "-0.5"},
      {100.0F, "100.0"},
      {16777216.0F, "16777216.0"},
      {123456.78F, "123456.78"},
      {0.0001F, "0.0001"},
      {1.5e-5F, "1.5e-05"},
      {1e16F, "1e+16"},
      {3.4028235e38F, "3.4028235e+38"},
      {-1.17549435e-38F, "-1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      // nlohmann writes the double nearest these with more digits (1.1817371999999999e-06).
      {1.1817372e-06F, "1.1817372e-06"},
      {0.0001115094F, "0.0001115094"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written([&](SpanWriter& w) { write_float32(w, c.value); }), c.text) << c.text;
  }
  // Across the whole range: the text reads back as the same float, in the JSON layer's notation
  // for float32_number, and never longer than that form (which may pick other digits of the same
  // length: 34156552.0 where the float's shortest digits give 34156550.0).
  for (std::uint64_t bits = 0; bits < (1ULL << 32); bits += 65'537) {
    float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(value)) continue;
    std::string text = written([&](SpanWriter& w) { write_float32(w, value); });
    std::string layer = write_compact(Value(float32_number(value))).value();
    auto parsed = parse_document(text, DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(parsed->get<double>())), bits) << text;
    EXPECT_LE(text.size(), layer.size()) << text;
    EXPECT_EQ(text.find('e') == std::string::npos, layer.find('e') == std::string::npos) << text << " " << layer;
  }
}

TEST(JsonAppend, StartsOverWithMoreRoomUntilEverythingFits) {
  // Escapes grow the text up to six times: far beyond a guess of its plain length.
  std::string controls(5000, '\x01');
  std::string text = std::string(100, 'a') + controls + "\"end\"";
  std::string out = "[";
  ASSERT_TRUE(append_with(out, 16, [&](SpanWriter& w) {
    write_string(w, text);
    write_raw(w, ",");
    write_string(w, "second");
  }));
  EXPECT_EQ(out, "[" + layer_form(text).value() + ",\"second\"");
}

}  // namespace
}  // namespace murmlet::json
