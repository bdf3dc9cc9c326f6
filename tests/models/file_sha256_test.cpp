/*
 * Checks the function that hashes an open file in reads of a chosen size and reports the hex
 * digest with the number of bytes counted. The tests cover sizes around the read size, the hooks
 * that run before and after a read, and a descriptor that can't be read. A hook's error and a
 * failed read both end the pass, and come back as different alternatives of one error variant.
 */
#include "models/file_sha256.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <vector>

#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::TempDir;

// A failed open throws at value(), so no test goes on with a bad descriptor.
platform::UniqueFd open_for_reading(const std::filesystem::path& path) {
  return platform::open_path(path, O_RDONLY).value();
}

TEST(FileSha256, DigestsFilesOfEverySizeAroundTheReadSize) {
  TempDir temp;
  // An empty file, a single byte, one byte either side of a full read, and three full reads
  // followed by a short one of 5 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kSha256ReadBytes - 1, kSha256ReadBytes, kSha256ReadBytes + 1,
                           3 * kSha256ReadBytes + 5}) {
    const std::string bytes = testing::model_bytes(size, static_cast<unsigned>(size));
    testing::write_file(temp / "file", bytes);
    auto digest = sha256_file_pass(open_for_reading(temp / "file"), kSha256ReadBytes);
    ASSERT_TRUE(digest.has_value()) << size;
    EXPECT_EQ(digest->hex, testing::sha256_hex(bytes)) << size;
    EXPECT_EQ(digest->counted_bytes, size);
  }
}

TEST(FileSha256, HooksRunAroundEveryReadAndMayEndThePass) {
  TempDir temp;
  testing::write_file(temp / "file", testing::model_bytes(10 * 1024 + 3, 1));

  // Reads of 4 KiB: three that give bytes and the one that finds the end.
  std::vector<std::string> calls;
  Sha256PassHooks hooks{
      .before_read = [&]() -> Result<void> {
        calls.push_back("before");
        return ok();
      },
      .after_read = [&](std::uint64_t counted) -> Result<void> {
        calls.push_back(std::to_string(counted));
        return ok();
      },
  };
  ASSERT_TRUE(sha256_file_pass(open_for_reading(temp / "file"), 4096, hooks).has_value());
  // after_read gets the running total, not the size of one read: 10243 follows a last short read
  // of 2051 bytes. The closing "before" has no count after it, because the read that finds the end
  // does not call after_read.
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "4096", "before", "8192", "before", "10243", "before"}));

  int reads = 0;
  auto stopped_before = sha256_file_pass(open_for_reading(temp / "file"), 4096, {.before_read = [&]() -> Result<void> {
                                           if (++reads == 2) return fail("Install cancelled.");
                                           return ok();
                                         }});
  ASSERT_FALSE(stopped_before.has_value());
  EXPECT_EQ(std::get<Error>(stopped_before.error()).message, "Install cancelled.");
  // The count stays at 2, so no further read was tried once the hook had failed.
  EXPECT_EQ(reads, 2);

  auto stopped_after =
      sha256_file_pass(open_for_reading(temp / "file"), 4096, {.after_read = [](std::uint64_t counted) -> Result<void> {
                         // The first total, 4096, passes; the second, 8192, is over 5000 and ends
                         // the pass with data still unread.
                         if (counted > 5000) return fail("The download grew while it was being checked.");
                         return ok();
                       }});
  ASSERT_FALSE(stopped_after.has_value());
  EXPECT_EQ(std::get<Error>(stopped_after.error()).message, "The download grew while it was being checked.");
}

TEST(FileSha256, AReadThatFailsEndsThePassWithItsError) {
  TempDir temp;
  // A folder can be opened for reading but not read, so the error arises inside the pass and not
  // at the open.
  auto folder = platform::open_path(temp.path(), O_RDONLY | O_DIRECTORY).value();
  auto digest = sha256_file_pass(folder, kSha256ReadBytes);
  ASSERT_FALSE(digest.has_value());
  ASSERT_TRUE(std::holds_alternative<Sha256ReadFailed>(digest.error()));
  EXPECT_EQ(std::get<Sha256ReadFailed>(digest.error()).error.code, EISDIR);
}

}  // namespace
}  // namespace murmlet
