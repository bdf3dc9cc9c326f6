// The archive reader against archives written at test time, good ones and hostile ones.
#include "install/tar_archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

#include "support/tar_fixture.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::tar_file;
using testing::tar_folder;
using testing::tar_hard_link;
using testing::tar_symbolic_link;
using testing::TempDir;

TEST(TarArchive, ListsEntriesAndReadsTheCurrentOne) {
  TempDir temp;
  const fs::path archive_path = temp / "a.tar.gz";
  testing::write_tar_gz(archive_path,
                        {tar_folder("pkg"), tar_file("pkg/one.txt", "first"), tar_symbolic_link("pkg/link", "one.txt"),
                         tar_file("pkg/two.bin", std::string(300'000, 'x'), 0755)});

  auto entries = list_archive_entries(archive_path);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].kind, ArchiveEntryKind::Directory);
  EXPECT_EQ((*entries)[1].path, "pkg/one.txt");
  EXPECT_EQ((*entries)[1].size_bytes, 5u);
  EXPECT_EQ((*entries)[2].kind, ArchiveEntryKind::SymbolicLink);
  EXPECT_EQ((*entries)[2].link_target, "one.txt");
  EXPECT_EQ((*entries)[3].size_bytes, 300'000u);
  EXPECT_EQ((*entries)[3].permissions, 0755u);

  // The data of one entry, read in pieces, while the others are passed over.
  auto archive = open_tar_gz_archive(archive_path);
  ASSERT_TRUE(archive);
  std::string data;
  // An empty entry marks the end of the archive. A read error makes value() throw, which fails the
  // test instead of ending the loop quietly.
  while (auto entry = read_next_archive_entry(**archive).value()) {
    if (entry->path != "pkg/two.bin") continue;
    // At 4096 bytes a call, the 300000 bytes take at least 74 reads, so this also covers data that
    // runs on across calls. A read of 0 bytes ends the entry.
    char buffer[4096];
    while (std::size_t got = read_archive_entry_data(**archive, buffer).value()) data.append(buffer, got);
  }
  EXPECT_EQ(data, std::string(300'000, 'x'));
}

TEST(TarArchive, RefusesWhatIsNotAnArchive) {
  TempDir temp;
  // 0x1f is the first byte of the gzip signature, but the second would have to be 0x8b, so this
  // content only begins like a gzip file.
  testing::write_file(temp / "not.tar.gz", std::string(2048, '\x1f'));
  auto entries = list_archive_entries(temp / "not.tar.gz");
  ASSERT_FALSE(entries);
  EXPECT_FALSE(entries.error().message.empty());
  EXPECT_FALSE(open_tar_gz_archive(temp / "missing.tar.gz"));
}

TEST(TarArchive, MemberPathsLoseRootDriveAndCurrentFolderPartsAndNeverClimb) {
  // An empty path stands for the target folder itself, while nullopt means the name is refused.
  // "a/.." is refused although it would lead back to the folder, so a parent part is rejected and
  // not resolved. The backslash is an ordinary character here, and "a\b" stays a single part.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"llama/llama-server", fs::path("llama/llama-server")},
      {"/llama/llama-server", fs::path("llama/llama-server")},
      {"./llama/./x", fs::path("llama/x")},
      {"C:/llama/x", fs::path("llama/x")},
      {"//a//b/", fs::path("a/b")},
      {"a\\b", fs::path("a\\b")},
      {".", fs::path()},
      {"/", fs::path()},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(archive_member_relative_path(path), expected);
  }
}

// Unpacks every entry of `members` into `folder`; the first failure ends it.
std::expected<void, UnpackError> unpack_all(const fs::path& archive_path,
                                            const std::vector<testing::TarMember>& members, const fs::path& folder) {
  testing::write_tar_gz(archive_path, members);
  auto archive = open_tar_gz_archive(archive_path);
  // A failed open is turned into an UnpackError as well, so the tests deal with one error type.
  if (!archive) return std::unexpected(UnpackError{UnpackFailure::Other, archive.error().message});
  while (auto entry = read_next_archive_entry(**archive).value()) {
    auto unpacked = unpack_archive_entry_inside(**archive, *entry, folder);
    // Entries are unpacked in archive order, and nothing is rolled back here: members before the
    // refused one stay in the folder.
    if (!unpacked) return std::unexpected(unpacked.error());
  }
  return {};
}

TEST(TarArchive, UnpacksInsideTheFolderWithLinksThatStayThere) {
  TempDir temp;
  const fs::path folder = temp / "staging";
  fs::create_directories(folder);
  // The order of the members matters. The hard link needs rel/lib.so.1 to be unpacked already, and
  // the second rel/lib.so.1 has to come after both links to show what a replacement does to them.
  auto done = unpack_all(temp / "good.tar.gz",
                         {tar_folder("./"), tar_file("/rel/bin/tool", "#!", 0755), tar_file("rel/lib.so.1", "lib"),
                          tar_symbolic_link("rel/lib.so", "lib.so.1"), tar_hard_link("rel/lib.copy", "rel/lib.so.1"),
                          tar_file("rel/lib.so.1", "newer")},
                         folder);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_file(folder / "rel/bin/tool"), "#!");
  // The two checks work as a pair: the tool packed with 0755 keeps its execute bit, and the
  // library does not gain one.
  EXPECT_TRUE((fs::status(folder / "rel/bin/tool").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE((fs::status(folder / "rel/lib.so.1").permissions() & fs::perms::owner_exec) == fs::perms::none);
  EXPECT_EQ(fs::read_symlink(folder / "rel/lib.so"), "lib.so.1");
  // A later entry of the same name replaces the earlier file.
  EXPECT_EQ(testing::read_file(folder / "rel/lib.so"), "newer");
  // The hard link shares the first file's data. It still reads "lib" only because the later entry
  // became a new file; writing into the existing one would have changed this copy to "newer" as
  // well.
  EXPECT_EQ(testing::read_file(folder / "rel/lib.copy"), "lib");
}

TEST(TarArchive, HostileEntriesAreRefusedAndNothingLandsOutside) {
  TempDir temp;
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::vector<testing::TarMember> members;
    // Compared exactly only when it is ParentFolderPart. For Other the test asks just for a
    // refusal with a message.
    UnpackFailure failure;
    bool plant_link = false;  // a link to `outside` already in the folder, as if left by an earlier step
  };
  // Read as plain text, "d/l/../.." ends at the staging folder itself, yet it must be refused:
  // what ".." means after d/l depends on where that link points.
  const Case cases[] = {
      {"a parent-folder part", {tar_file("../outside/x", "evil")}, UnpackFailure::ParentFolderPart},
      {"a deeper parent-folder part", {tar_file("a/../../outside/x", "evil")}, UnpackFailure::ParentFolderPart},
      {"an absolute link", {tar_symbolic_link("abs", outside.string())}, UnpackFailure::Other},
      {"a climbing link", {tar_symbolic_link("up", "../outside")}, UnpackFailure::Other},
      {"a link climbing through a link",
       {tar_folder("d"), tar_symbolic_link("d/l", "x"), tar_symbolic_link("e", "d/l/../..")},
       UnpackFailure::Other},
      {"a file through a link", {tar_file("planted/x", "evil")}, UnpackFailure::Other, true},
      {"a folder through a link", {tar_folder("planted/sub")}, UnpackFailure::Other, true},
      {"a hard link to a file outside", {tar_hard_link("h", "../outside/secret")}, UnpackFailure::Other},
      {"a hard link to an absolute path", {tar_hard_link("h", (outside / "secret").string())}, UnpackFailure::Other},
  };
  // The hard link cases need a target that exists, or they could fail merely because the file is
  // missing.
  testing::write_file(outside / "secret", "secret");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps planted links and leftovers out of the next one. It lies
    // beside `outside`, so "../outside/x" would really reach that folder if it were followed.
    const fs::path folder = temp / ("staging-" + std::to_string(index++));
    fs::create_directories(folder);
    if (c.plant_link) fs::create_directory_symlink(outside, folder / "planted");
    auto done = unpack_all(temp / "hostile.tar.gz", c.members, folder);
    ASSERT_FALSE(done);
    if (c.failure == UnpackFailure::ParentFolderPart) {
      EXPECT_EQ(done.error().failure, UnpackFailure::ParentFolderPart) << done.error().message;
    }
    EXPECT_FALSE(done.error().message.empty());
    // Outside holds only what the test put there.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(outside)) found.push_back(entry.path().filename());
    // Comparing the whole list catches a new file such as x and a new folder such as sub alike.
    // The content is read as well, since a write through a hard link would add no name.
    EXPECT_EQ(found, std::vector<fs::path>{"secret"});
    EXPECT_EQ(testing::read_file(outside / "secret"), "secret");
  }
}

}  // namespace
}  // namespace murmlet
