#include "base/text_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

TEST(UnicodeText, BlankMeansOnlyUnicodeWhiteSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xc2\xa0\xe2\x80\x83\xe3\x80\x80", true},  // no-break, em and ideographic spaces
      {"\xe2\x80\x8b", false},                      // a zero-width space is not white space
      {" x ", false},
      {" \xff ", false},                              // an invalid byte
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_unicode_blank(text), blank) << text;
}

}  // namespace
}  // namespace murmlet
