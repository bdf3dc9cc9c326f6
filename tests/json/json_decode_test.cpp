/*
 * Checks how parsed JSON is decoded into plain structs, both the values that arrive in the fields
 * and the text of a failure. The sample decoders build an ObjectReader over a value, read each
 * member into a field that already holds its default, and then ask finish() for the first failure.
 * A decoded struct therefore counts only once finish() has returned nothing. The later tests also
 * call the integer and enum helpers directly.
 */
#include "json/json_decode.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace murmlet::json {
namespace {

enum class ShortcutMode { Push, Toggle };
// Serves both directions, from text to value and back. The order of the entries shows in failures
// too: expected one of "push", "toggle".
constexpr std::array<EnumName<ShortcutMode>, 2> kModeNames{
    {{"push", ShortcutMode::Push}, {"toggle", ShortcutMode::Toggle}}};

struct PlacedWindow {
  std::int64_t x = 0;
  std::uint32_t width = 640;
};

// Defaults such as "en", 1.0 and {"default"} differ from empty values, so a test can tell a field
// that was left alone from one that was cleared.
struct DecodedSample {
  std::string name;
  std::uint32_t rate = 16000;
  std::optional<std::string> language = "en";
  double gain = 1.0;
  float level = 0.5f;
  bool enabled = true;
  std::optional<ShortcutMode> mode;
  std::vector<std::string> words = {"default"};
  PlacedWindow window;
  std::vector<PlacedWindow> windows;
  std::uint64_t total = 0;
};

Decoded<PlacedWindow> decode_window(const Value& value) {
  PlacedWindow window;
  ObjectReader reader(value);
  reader.required("x", window.x);
  reader.optional("width", window.width);
  // The read calls return nothing to check, as the reader keeps a failure until finish(). Without
  // this line a window with missing or wrong members would pass as decoded.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return window;
}

// `unknown` governs the members of this object alone. decode_window has no such parameter and
// calls finish() without one.
Decoded<DecodedSample> decode_decoded_sample(const Value& value, UnknownMembers unknown = UnknownMembers::Skip) {
  DecodedSample sample;
  ObjectReader reader(value);
  reader.required("name", sample.name);
  reader.optional("rate", sample.rate);
  reader.optional("language", sample.language, Null::Allowed);
  reader.optional("gain", sample.gain, Null::Allowed);
  reader.optional("level", sample.level);
  reader.optional("enabled", sample.enabled);
  // An optional field type does not by itself make null acceptable. language takes null because of
  // Null::Allowed, while mode is also a std::optional and refuses it.
  reader.optional("mode", sample.mode, kModeNames);
  reader.optional("words", sample.words);
  reader.optional("window", sample.window, decode_window);
  // array_of makes a list decoder out of the decoder for one window. A failure inside an element
  // carries its index, as in /windows/1/width.
  reader.optional("windows", sample.windows, array_of(decode_window));
  reader.optional("total", sample.total);
  if (auto error = reader.finish(unknown)) return std::unexpected(*error);
  return sample;
}

// value() throws when the text is not valid JSON, so a mistake in a test's text does not pass for
// a decoding failure.
Value parsed(std::string_view text) { return parse_document(text, DuplicateKeys::Refuse).value(); }

// The failure of decoding `text` as a Sample, as logs show it.
std::string sample_failure(std::string_view text, UnknownMembers unknown = UnknownMembers::Skip) {
  auto sample = decode_decoded_sample(parsed(text), unknown);
  // "decoded" stands for success, so a single comparison of strings covers both outcomes.
  return sample ? "decoded" : describe(sample.error());
}

TEST(JsonDecode, ReadsEveryKindOfField) {
  auto sample = decode_decoded_sample(parsed(R"({
    "name": "n", "rate": 48000, "language": "de", "gain": -0.25, "level": 0.1, "enabled": false,
    "mode": "toggle", "words": ["a", "b"], "window": {"x": -5}, "windows": [{"x": 1, "width": 2}, {"x": 3}],
    "total": 18446744073709551615, "unknown": {"skipped": true}})"));
  ASSERT_TRUE(sample.has_value()) << describe(sample.error());
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->rate, 48000u);
  EXPECT_EQ(sample->language, "de");
  EXPECT_EQ(sample->gain, -0.25);
  // The field holds the number rounded to a float, so it is compared with 0.1f. The double 0.1 is
  // a different value and would not match.
  EXPECT_EQ(sample->level, 0.1f);
  EXPECT_FALSE(sample->enabled);
  EXPECT_EQ(sample->mode, ShortcutMode::Toggle);
  EXPECT_EQ(sample->words, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sample->window.x, -5);
  // The text gives this window only an x, so the width is the default that decode_window started
  // from.
  EXPECT_EQ(sample->window.width, 640u);
  ASSERT_EQ(sample->windows.size(), 2u);
  EXPECT_EQ(sample->windows[0].width, 2u);
  EXPECT_EQ(sample->windows[1].x, 3);
  // The highest uint64 has no exact double and would round up to 2^64, so this match shows that
  // the integer was not read by way of a double.
  EXPECT_EQ(sample->total, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonDecode, AbsentOptionalMembersAndAllowedNullsFollowTheirRules) {
  // An empty string is enough for a required member; what counts is that the member is there and
  // is a string.
  auto absent = decode_decoded_sample(parsed(R"({"name": ""})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->language, "en");
  EXPECT_EQ(absent->gain, 1.0);
  EXPECT_EQ(absent->words, std::vector<std::string>{"default"});
  EXPECT_EQ(absent->mode, std::nullopt);

  // An allowed null empties an optional field and leaves a plain field at its default.
  auto nulls = decode_decoded_sample(parsed(R"({"name": "", "language": null, "gain": null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->language, std::nullopt);
  EXPECT_EQ(nulls->gain, 1.0);
}

TEST(JsonDecode, NamesThePointerAndTheReasonOfTheFirstFailure) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // The first failure follows the order of the reads in the decoder: with both name and rate
  // wrong, /name is reported. 18446744073709551616 is one past the highest uint64 and is shown as
  // a floating-point number. 1e39 fits a double but exceeds the largest float, about 3.4e38.
  const std::vector<Case> cases = {
      {R"([])", "(root): expected an object, found an array"},
      {R"({})", "/name: required member is missing"},
      {R"({"name": null})", "/name: expected a string, found null"},
      {R"({"name": 5, "rate": "x"})", "/name: expected a string, found 5"},
      {R"({"name": "", "enabled": null})", "/enabled: expected true or false, found null"},
      {R"({"name": "", "enabled": "yes"})", "/enabled: expected true or false, found a string"},
      {R"({"name": "", "rate": "16000"})", "/rate: expected an integer from 0 to 4294967295, found a string"},
      {R"({"name": "", "rate": -1})", "/rate: expected an integer from 0 to 4294967295, found -1"},
      {R"({"name": "", "rate": 4294967296})", "/rate: expected an integer from 0 to 4294967295, found 4294967296"},
      {R"({"name": "", "rate": 2.5})", "/rate: expected an integer from 0 to 4294967295, found 2.5"},
      {R"({"name": "", "total": 18446744073709551616})",
       "/total: expected an integer from 0 to 18446744073709551615, found 1.8446744073709552e+19"},
      {R"({"name": "", "gain": [1]})", "/gain: expected a number, found an array"},
      {R"({"name": "", "level": 1e39})", "/level: expected a number within the range of a 32-bit float, found 1e+39"},
      {R"({"name": "", "mode": "hold"})", R"(/mode: expected one of "push", "toggle", found "hold")"},
      {R"({"name": "", "mode": null})", R"(/mode: expected one of "push", "toggle", found null)"},
      {R"({"name": "", "words": ["a", 2]})", "/words/1: expected a string, found 2"},
      {R"({"name": "", "words": "a"})", "/words: expected an array, found a string"},
      {R"({"name": "", "window": {"x": 1.5}})",
       "/window/x: expected an integer from -9223372036854775808 to 9223372036854775807, found 1.5"},
      {R"({"name": "", "window": {}})", "/window/x: required member is missing"},
      {R"({"name": "", "windows": [{"x": 0}, {"x": 0, "width": true}]})",
       "/windows/1/width: expected an integer from 0 to 4294967295, found true"},
      {R"({"name": "", "windows": {"x": 0}})", "/windows: expected an array, found an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_failure(c.text), c.failure) << c.text;
  }
}

TEST(JsonDecode, RefusesUnknownMembersOnlyWhenAsked) {
  const std::string text = R"({"name": "", "zzz": 1, "extra": 2, "window": {"x": 1}})";
  EXPECT_EQ(sample_failure(text), "decoded");
  // zzz stands first in the text, yet /extra is the member reported, so the choice does not follow
  // the order of the text.
  EXPECT_EQ(sample_failure(text, UnknownMembers::Refuse), "/extra: unknown member");
  EXPECT_EQ(sample_failure(R"({"name": "", "rate": 1, "window": {"x": 1}})", UnknownMembers::Refuse), "decoded");
  // A failure found while reading wins over unknown members.
  EXPECT_EQ(sample_failure(R"({"extra": 1})", UnknownMembers::Refuse), "/name: required member is missing");
}

TEST(JsonDecode, IntegersKeepToTheirTypesRange) {
  struct Case {
    std::string text;
    bool fits_int64;
    bool fits_uint64;
    bool fits_int32;
  };
  // The value decides and not its spelling: 3.0 and 1e3 count as integers, 0.5 does not, and -0.0
  // is zero even for an unsigned type. 9.3e18 lies between 2^63 and 2^64 and so fits only uint64.
  // At 2^64 a comparison in doubles needs care, because the highest uint64 rounds up to that very
  // number.
  const std::vector<Case> cases = {
      {"0", true, true, true},
      {"-0.0", true, true, true},
      {"3.0", true, true, true},
      {"1e3", true, true, true},
      {"-1", true, false, true},
      {"2147483647", true, true, true},
      {"2147483648", true, true, false},
      {"-2147483648", true, false, true},
      {"-2147483649", true, false, false},
      {"9223372036854775807", true, true, false},
      {"9223372036854775808", false, true, false},
      {"-9223372036854775808", true, false, false},
      {"-9.223372036854775808e18", true, false, false},  // -2^63, the lowest int64
      {"9.223372036854775808e18", false, true, false},   // 2^63, one past the highest int64
      {"9.3e18", false, true, false},
      {"18446744073709551615", false, true, false},
      {"1.8446744073709552e19", false, false, false},  // 2^64
      {"0.5", false, false, false},
      {"true", false, false, false},
  };
  for (const Case& c : cases) {
    Value value = parsed(c.text);
    EXPECT_EQ(decode_integer<std::int64_t>(value).has_value(), c.fits_int64) << c.text;
    EXPECT_EQ(decode_integer<std::uint64_t>(value).has_value(), c.fits_uint64) << c.text;
    EXPECT_EQ(decode_integer<std::int32_t>(value).has_value(), c.fits_int32) << c.text;
  }
  // The loop only asks whether a value fits. These two lines also check the number that comes out,
  // at the lowest int64 and for an exponent form.
  EXPECT_EQ(decode_integer<std::int64_t>(parsed("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode_integer<std::uint64_t>(parsed("1e3")), 1000u);
}

TEST(JsonDecode, EnumTablesReadAndWriteTheSameTexts) {
  for (const EnumName<ShortcutMode>& name : kModeNames) {
    EXPECT_EQ(decode_enum<ShortcutMode>(Value(enum_text(name.value, kModeNames)), kModeNames), name.value);
  }
  // Names are matched with their case, so "Push" is not "push".
  EXPECT_FALSE(decode_enum<ShortcutMode>(Value("Push"), kModeNames).has_value());
  // An enum class can hold 7 although no enumerator has that value. Such a value gives an empty
  // text, so a caller that writes it out gets no error.
  EXPECT_EQ(enum_text(static_cast<ShortcutMode>(7), kModeNames), "");
}

TEST(JsonDecode, RequiredMembersMayStillBeNullWhenNullIsAllowed) {
  std::optional<std::string> note = "kept";
  std::uint32_t count = 9;
  Value value = parsed(R"({"note": null, "count": null})");
  ObjectReader reader(value);
  // A required member only has to be present. An allowed null then acts as it does for optional
  // members: it empties note, while count has no empty state and keeps its 9.
  reader.required("note", note, Null::Allowed);
  reader.required("count", count, Null::Allowed);
  EXPECT_EQ(reader.finish(), std::nullopt);
  EXPECT_EQ(note, std::nullopt);
  EXPECT_EQ(count, 9u);
}

}  // namespace
}  // namespace murmlet::json
