#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

TEST(ReadFileUpTo, ReadsAFileUpToItsLimitAndRefusesALargerOne) {
  testing::TempDir temp;
  testing::write_file(temp / "fits", std::string(5000, 'a'));
  testing::write_file(temp / "over", std::string(5001, 'a'));

  auto fits = read_file_up_to(temp / "fits", 5000);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 5000u);

  auto over = read_file_up_to(temp / "over", 5000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, EFBIG);

  auto missing = read_file_up_to(temp / "missing", 5000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace murmlet::platform
