#include "platform/url_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "support/eventually.h"
#include "support/fake_url_opener.h"
#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

using testing::FakeUrlOpener;
using testing::TempDir;

bool wait_for_file(const std::filesystem::path& path) {
  return testing::eventually([&] { return std::filesystem::exists(path); }, testing::kProcessWaitBound,
                             std::chrono::milliseconds(10));
}

TEST(UrlOpener, UsesTheSystemOpenerByAbsolutePathUnlessReplaced) {
  EXPECT_EQ(url_opener_program_slot().get(), std::filesystem::path("/usr/bin/xdg-open"));
  {
    FakeUrlOpener fake;
    EXPECT_EQ(url_opener_program_slot().get(), fake.program);
  }
  // The fake has gone out of scope, so the slot must hold the default again; a replacement that
  // stayed would leak into later tests.
  EXPECT_EQ(url_opener_program_slot().get(), std::filesystem::path("/usr/bin/xdg-open"));
}

TEST(UrlOpener, PassesTheAddressAsItsOnlyArgumentWithoutAShell) {
  FakeUrlOpener fake;
  // A shell would change each of the first four: the space splits the address, $(...) and the
  // backticks run touch, and the semicolon and pipe start further commands. The leading hyphen,
  // the line feed and the empty string must also arrive as they stand.
  const std::string addresses[] = {
      "https://example.com/a b",
      "https://example.com/$(touch injected)`touch injected`",
      "https://example.com/?a=1&b=2;touch injected|cat",
      "https://example.com/'quoted' \"twice\" \\",
      "-https://example.com/\n",
      "",
  };
  for (const std::string& address : addresses) {
    ASSERT_TRUE(start_url_opener(address).has_value()) << address;
  }
  std::vector<std::vector<std::string>> expected;
  for (const std::string& address : addresses) expected.push_back({address});
  // The openers are separate processes and may record their calls in any order, so both sides are
  // compared sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fake.wait_for_calls(std::size(addresses)), expected);
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(std::filesystem::exists(fake.folder / "injected"));
}

TEST(UrlOpener, ReturnsOnceTheOpenerRunsWithoutWaitingForItsEnd) {
  TempDir folder;
  const std::filesystem::path release = folder / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The opener says it runs, then waits for the test before it ends. Its own bound outlasts every
  // wait of the test: were it shorter, a slow test would find no reader and block on the open.
  testing::write_file(folder / "opener",
                      "#!/bin/sh\n"
                      "dir=$(dirname \"$0\")\n"
                      "touch \"$dir/running\"\n"
                      "timeout 900 cat \"$dir/release\" > /dev/null\n"
                      "touch \"$dir/ended\"\n");
  ::chmod((folder / "opener").c_str(), 0755);
  testing::ScopedUrlOpener opener(folder / "opener");

  ASSERT_TRUE(start_url_opener("https://example.com/").has_value());
  // The script touches "ended" only after its cat on the FIFO is over, and nobody has opened the
  // write end yet.
  EXPECT_FALSE(std::filesystem::exists(folder / "ended"));
  ASSERT_TRUE(wait_for_file(folder / "running"));

  // This open blocks until the script's cat holds the read end. Closing at once then gives cat its
  // end of file, and the script goes on to touch "ended".
  int writer = ::open(release.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_TRUE(wait_for_file(folder / "ended"));
}

TEST(UrlOpener, ReportsWhyTheOpenerCouldNotStart) {
  TempDir folder;
  testing::write_file(folder / "not-executable", "#!/bin/sh\n");
  ::chmod((folder / "not-executable").c_str(), 0644);
  const std::pair<std::filesystem::path, int> programs[] = {
      {folder / "missing", ENOENT},
      {folder / "not-executable", EACCES},
      {folder.path(), EACCES},
  };
  for (const auto& [program, code] : programs) {
    SCOPED_TRACE(program.string());
    testing::ScopedUrlOpener opener(program);
    auto started = start_url_opener("https://example.com/");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, code);
  }

  FakeUrlOpener fake;
  using namespace std::string_view_literals;
  auto truncated = start_url_opener("https://example.com/\0.evil.example"sv);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().code, EINVAL);
}

}  // namespace
}  // namespace murmlet::platform
