/*
 * Exercises the small JSON record of setup progress, setup-seen.json, through real files in
 * temporary folders. Reading has three outcomes: an error, success with no record because the file
 * is missing, or a record; hence the double dereference after a good read. Queue edits read the
 * file, change the download list and write it back, so callers that may overlap have to hold
 * lock_setup_state() around each edit. The tests also compare the bytes on disk, which shows when
 * a file was rewritten and when it was left alone.
 */
#include "setup/setup_progress.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SetupProgress, ReadsRecordsAndRefusesMalformedFiles) {
  struct Case {
    const char* text;
    std::optional<SetupProgress> expected;  // none: a parse error
    const char* error_part = "";
  };
  // A profile may be a plain name or an object with the name as its key and null as its value; any
  // other value under that key is an error. Unknown keys are skipped, but a repeated "seen", text
  // after the object or a top-level array is refused. "seen" is required, while profile and
  // downloads may be left out.
  const std::vector<Case> cases = {
      {R"({"seen":true})", SetupProgress{true, std::nullopt, {}}},
      {" \n{\"seen\":false,\"profile\":\"balanced\",\"downloads\":[\"a\",\"b\"]}\n",
       SetupProgress{false, SetupProfile::Balanced, {"a", "b"}}},
      {R"({"seen":true,"profile":{"light":null}})", SetupProgress{true, SetupProfile::Light, {}}},
      {R"({"seen":true,"profile":null,"other":{"x":[1,2]},"more":5})", SetupProgress{true, std::nullopt, {}}},
      {R"({"profile":"light","downloads":[]})", std::nullopt, "seen"},
      {R"({"seen":true,"profile":"fast"})", std::nullopt, "profile"},
      {R"({"seen":true,"profile":{"light":1}})", std::nullopt, "profile"},
      {R"({"seen":"yes"})", std::nullopt, "seen"},
      {R"({"seen":true,"downloads":[1]})", std::nullopt, "downloads"},
      {R"({"seen":true,"seen":false})", std::nullopt, ""},
      {R"({"seen":true} x)", std::nullopt, ""},
      {R"([true])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh folder for each row, so no file from an earlier row can be read by mistake.
    TempDir data;
    write_file(data / "setup-seen.json", c.text);
    auto read = read_setup_progress(data.path());
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // The outer result says the read worked; this inner check says a record was found. Both must
      // hold before the double dereference.
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().message.find("setup-seen.json is not valid at line"), std::string::npos)
          << read.error().message;
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
      EXPECT_TRUE(read.error().message.ends_with('.'));
      // A malformed file must survive the failed read byte for byte.
      EXPECT_EQ(read_file(data / "setup-seen.json"), c.text);
    }
  }
}

TEST(SetupProgress, MissingFileIsNoRecordAndQueueEditsCreateNothing) {
  TempDir data;
  auto read = read_setup_progress(data.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());

  auto added = add_setup_download(data.path(), "murmlet-punct-v2");
  ASSERT_TRUE(added.has_value());
  // False means the id was not queued: with no record there is no queue to add to, and the edit
  // must not start one.
  EXPECT_FALSE(*added);
  ASSERT_TRUE(remove_setup_download(data.path(), "murmlet-punct-v2").has_value());
  EXPECT_FALSE(fs::exists(data / "setup-seen.json"));
}

TEST(SetupProgress, WritesCompactlyInKeyOrderAndReadsBackEqual) {
  TempDir data;
  // The full record is written last and replaces the empty one, so the text compared after the
  // loop belongs to it.
  for (const SetupProgress& progress : {SetupProgress{}, SetupProgress{true, SetupProfile::Custom, {"x", "y"}}}) {
    ASSERT_TRUE(write_setup_progress(data.path(), progress).has_value());
    auto read = read_setup_progress(data.path());
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, progress);
  }
  EXPECT_EQ(read_file(data / "setup-seen.json"), R"({"seen":true,"profile":"custom","downloads":["x","y"]})");
  ASSERT_TRUE(write_setup_progress(data.path(), SetupProgress{}).has_value());
  EXPECT_EQ(read_file(data / "setup-seen.json"), R"({"seen":false,"profile":null,"downloads":[]})");
  // The mask keeps the nine read, write and execute bits, so the file must have mode 0600 exactly:
  // no access for group or others.
  EXPECT_EQ(fs::status(data / "setup-seen.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SetupProgress, QueueAddsOnceAndRemovesEveryCopy) {
  TempDir data;
  // Written by hand because add_setup_download() does not queue an id twice, and the test needs
  // "a" in the list two times.
  write_file(data / "setup-seen.json", R"({"seen":false,"profile":null,"downloads":["a","b","a","c"]})");

  // Already queued: true, and the file is left exactly as it was.
  auto again = add_setup_download(data.path(), "b");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(read_file(data / "setup-seen.json"), R"({"seen":false,"profile":null,"downloads":["a","b","a","c"]})");

  ASSERT_TRUE(remove_setup_download(data.path(), "a").has_value());
  auto added = add_setup_download(data.path(), "d");
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added);
  // Both copies of "a" are gone, the rest kept their order, and "d" went to the end.
  EXPECT_EQ(read_file(data / "setup-seen.json"), R"({"seen":false,"profile":null,"downloads":["b","c","d"]})");

  // An id that is not queued still rewrites the file in its compact form.
  write_file(data / "setup-seen.json", "{ \"seen\": true }\n");
  ASSERT_TRUE(remove_setup_download(data.path(), "zzz").has_value());
  EXPECT_EQ(read_file(data / "setup-seen.json"), R"({"seen":true,"profile":null,"downloads":[]})");
}

TEST(SetupProgress, QueueEditsOfABrokenFileReportTheErrorAndKeepIt) {
  TempDir data;
  write_file(data / "setup-seen.json", "{\"seen\":");
  EXPECT_FALSE(add_setup_download(data.path(), "a").has_value());
  EXPECT_FALSE(remove_setup_download(data.path(), "a").has_value());
  // Neither edit may replace the broken text with a new record.
  EXPECT_EQ(read_file(data / "setup-seen.json"), "{\"seen\":");

  // A folder in the file's place is a read error with the system's text.
  TempDir other;
  fs::create_directory(other / "setup-seen.json");
  auto read = read_setup_progress(other.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().message.empty());
}

// Whatever else stands at the file's place is refused at once, as every data file's reader does:
// a FIFO nobody writes to is not waited on, and a link, even to /dev/zero, is not followed.
TEST(SetupProgress, RefusesAnythingButARegularFileWithoutWaitingOrFollowingLinks) {
  TempDir elsewhere;
  // A valid record, so a reader that followed the link would succeed; only a refusal proves that
  // it was not followed.
  write_file(elsewhere / "setup-seen.json", R"({"seen":true})");
  struct Case {
    const char* what;
    // Puts the row's object at the given path. The ASSERT in the FIFO row leaves only that lambda,
    // not the test.
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"link out of the folder",
       [&](const fs::path& path) { fs::create_symlink(elsewhere / "setup-seen.json", path); }},
      {"link inside the folder",
       [](const fs::path& path) {
         write_file(path.parent_path() / "other.json", R"({"seen":true})");
         fs::create_symlink(path.parent_path() / "other.json", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    c.make(data / "setup-seen.json");
    auto read = read_setup_progress(data.path());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message,
              "Cannot read " + (data / "setup-seen.json").string() + ": it is not a regular file.");
    EXPECT_FALSE(add_setup_download(data.path(), "a").has_value());
    // The failed edit must leave the object in place. A write that swapped in a new file would
    // leave a regular one here. is_symlink looks at the link itself, so the target does not
    // matter.
    EXPECT_TRUE(fs::is_symlink(data / "setup-seen.json") || fs::is_fifo(data / "setup-seen.json"));
  }
}

TEST(SetupProgress, ConcurrentQueueEditsUnderTheLockLoseNothing) {
  TempDir data;
  // The record has to exist first, because adding to a missing file stores nothing.
  ASSERT_TRUE(write_setup_progress(data.path(), SetupProgress{}).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Held until the end of each pass, over the whole read, change and write. Without it two
        // threads could read the same list, and the later write would drop the other's id.
        auto guard = lock_setup_state();
        // Inside a thread an ASSERT ends only this lambda, so the joins below still run.
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(add_setup_download(data.path(), "m" + std::to_string(t * 10 + i)).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto read = read_setup_progress(data.path());
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Ids are t * 10 + i, from m0 to m39. All 40 differ, so a smaller count means a lost edit.
  EXPECT_EQ((**read).downloads.size(), 40U);
}

}  // namespace
}  // namespace murmlet
