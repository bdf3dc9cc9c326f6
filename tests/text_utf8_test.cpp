/*
 * Checks that trimming and lowercasing change ASCII characters only and pass the bytes of
 * multi-byte UTF-8 characters through untouched.
 */
#include "text_utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace murmlet {
namespace {

TEST(AsciiText, TrimsOnlyAsciiWhiteSpaceAtTheChosenEnds) {
  struct Case {
    std::string text;
    std::string start, end, both;
  };
  // In the first row all six ASCII white-space characters go from the chosen end, while the space
  // inside "x y" stays.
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
  // The characters @, [, ` and { sit directly beside the letter ranges, so a bound off by one
  // would show here.
  EXPECT_EQ(ascii_lowercase("Murmlet-CLI.EXE @[`{"), "murmlet-cli.exe @[`{");
  EXPECT_EQ(ascii_lowercase("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // "Été" keeps its É
}

}  // namespace
}  // namespace murmlet
