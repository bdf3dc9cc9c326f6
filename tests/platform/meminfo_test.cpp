/*
 * Feeds short meminfo texts to the parser and compares both figures in bytes, then checks that the
 * running machine's own figures are present and plausible.
 */
#include "platform/meminfo.h"

#include <gtest/gtest.h>

namespace murmlet::platform {
namespace {

TEST(Meminfo, ReadsTotalAndAvailableInBytes) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
  };
  // The figures are judged apart: a bad line empties its own figure and leaves the other. A value
  // counts only in kB and is multiplied by 1024. 18014398509481984 is 2^54, so its product is
  // 2^64, one more than 64 bits hold, while 99999999999999999999 is too large even before the
  // multiplication.
  const Case cases[] = {
      {"kernel layout", "MemTotal:       16314420 kB\nMemFree:         1102344 kB\nMemAvailable:    9876543 kB\n",
       16314420ULL * 1024, 9876543ULL * 1024},
      {"no MemAvailable", "MemTotal: 2048 kB\nMemFree: 1024 kB\n", 2048ULL * 1024, std::nullopt},
      {"not kilobytes", "MemTotal: 2048 MB\nMemAvailable: 1024 kB", std::nullopt, 1024ULL * 1024},
      {"not a number", "MemTotal: lots kB\nMemAvailable: -5 kB\n", std::nullopt, std::nullopt},
      {"overflow", "MemTotal: 99999999999999999999 kB\nMemAvailable: 18014398509481984 kB\n", std::nullopt,
       std::nullopt},
      {"similar names", "MemTotalX: 1 kB\nSwapTotal: 5 kB\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryFigures figures = parse_meminfo(c.text);
    EXPECT_EQ(figures.total_bytes, c.total) << c.name;
    EXPECT_EQ(figures.available_bytes, c.available) << c.name;
  }
}

TEST(Meminfo, ThisMachineHasMemory) {
  MemoryFigures figures = read_meminfo();
  // Both must be present before they are dereferenced below.
  ASSERT_TRUE(figures.total_bytes && figures.available_bytes);
  EXPECT_GT(*figures.total_bytes, 0U);
  EXPECT_LE(*figures.available_bytes, *figures.total_bytes);
}

}  // namespace
}  // namespace murmlet::platform
