/*
 * Checks read_file_up_to at the edge of its limit and on paths that are not regular files, telling
 * the refusals apart by their errno codes.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

TEST(ReadFileUpTo, ReadsAFileUpToItsLimitAndRefusesALargerOne) {
  testing::TempDir temp;
  // The limit is inclusive: 5000 bytes pass, and 5001 are refused with EFBIG instead of being cut
  // short.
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

  // No writer ever opens the FIFO: a read that waited for one would never return.
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file_up_to(temp / "pipe", 5000).error().code, EINVAL);
  EXPECT_EQ(read_file_up_to(temp.path(), 5000).error().code, EISDIR);
  // Reading /dev/zero never reaches an end. EINVAL, not EFBIG, shows that it is refused for its
  // kind and not for its size.
  EXPECT_EQ(read_file_up_to("/dev/zero", 5000).error().code, EINVAL);
}

}  // namespace
}  // namespace murmlet::platform
