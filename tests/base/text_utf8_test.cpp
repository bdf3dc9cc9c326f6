#include "base/text_utf8.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmlet {
namespace {

TEST(AsciiText, TrimsOnlyAsciiWhiteSpaceAtTheChosenEnds) {
  struct Case {
    std::string text;
    std::string start, end, both;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y\r\n", " \t\n\v\f\rx y", "x y"},
      {"", "", "", ""},
      {" \t ", "", "", ""},
      // No-break spaces and other bytes outside ASCII stay.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {"\x01x\x1f", "\x01x\x1f", "\x01x\x1f", "\x01x\x1f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_ascii_white_space_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_ascii_white_space_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim_ascii_white_space(c.text), c.both) << c.text;
  }
}

TEST(AsciiText, LowercasesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("Murmlet-CLI.EXE @[`{"), "murmlet-cli.exe @[`{");
  EXPECT_EQ(ascii_lowercase("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // "Été" keeps its É
}

TEST(AsciiText, OneByteAboveSevenBitsAnywhereMakesATextNotAscii) {
  EXPECT_TRUE(is_ascii_text(""));
  EXPECT_TRUE(is_ascii_text(std::string(200, '\x7f')));
  // Texts are read in blocks: the byte at each edge of the first blocks and in the short tail.
  for (std::size_t size : {1U, 63U, 64U, 65U, 130U}) {
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string text(size, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(is_ascii_text(text)) << size << " " << at;
      text[at] = '\xff';
      EXPECT_FALSE(is_ascii_text(text)) << size << " " << at;
    }
    EXPECT_TRUE(is_ascii_text(std::string(size, 'z'))) << size;
  }
}

TEST(UnicodeText, DecodesOneCharacterAtAnOffset) {
  const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\xFF\xC3";
  struct Case {
    std::size_t offset;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {0, U'a', 1},          {1, U'\u00E9', 2},  {3, U'\u2014', 3},
      {6, U'\U0001F600', 4}, {10, U'\uFFFD', 1},  // an invalid byte
      {11, U'\uFFFD', 1},                         // a sequence cut off by the end
      {2, U'\uFFFD', 1},                          // a continuation byte on its own
  };
  for (const Case& c : cases) {
    Utf8Char decoded = decode_utf8_char(text, c.offset);
    EXPECT_EQ(decoded.value, c.value) << c.offset;
    EXPECT_EQ(decoded.length, c.length) << c.offset;
  }
}

TEST(UnicodeText, BlankMeansOnlyUnicodeWhiteSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xc2\xa0\xe2\x80\x83\xe3\x80\x80", true},  // no-break, em and ideographic spaces
      {"\xe2\x80\x8b", false},                     // a zero-width space is not white space
      {" x ", false},
      {" \xff ", false},  // an invalid byte
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_unicode_blank(text), blank) << text;
}

TEST(AsciiText, SplitsLinesAtLfAndCrLfKeepingALastUnbrokenOne) {
  using Lines = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, Lines>> cases = {
      {"", {}},           {"one", {"one"}},       {"one\n", {"one"}}, {"one\r\ntwo\nthree", {"one", "two", "three"}},
      {"\n\n", {"", ""}}, {"a\rb\r\n", {"a\rb"}},  // a lone CR is no line break
      {"\r\n", {""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_line_views(text), lines) << text;
}

}  // namespace
}  // namespace murmlet
