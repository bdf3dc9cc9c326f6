/*
 * Checks how the data folder is chosen: a base folder comes from the environment, a legacy folder
 * found in it is renamed to the new name, and absolute paths stored in some of its JSON files are
 * changed to match. choose_data_folder() takes the base as an argument and decides afresh on each
 * call, so the LegacyMove tests can use a temporary folder. resolve_default_data_folder() reads
 * the environment and keeps its first answer for the process.
 */
#include "store/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each block unsets one more variable, which shows the order LOCALAPPDATA, HOME, XDG_DATA_HOME.
// Only HOME gets a subfolder added; the other two are used as they are.
TEST(DataFolderBase, EnvironmentOrderPicksTheFirstSetVariable) {
  {
    ScopedEnv local("LOCALAPPDATA", "/local"), home("HOME", "/home/u"), xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(default_data_folder_base().value(), fs::path("/local"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", nullptr), home("HOME", "/home/u"), xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(default_data_folder_base().value(), fs::path("/home/u/Library/Application Support"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", nullptr), home("HOME", nullptr), xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(default_data_folder_base().value(), fs::path("/xdg"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", nullptr), home("HOME", nullptr), xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(default_data_folder_base().error().message, "Set MURMLET_DATA_DIR to a writable data directory.");
  }
}

// This has to make the first call of resolve_default_data_folder() in the process; an earlier call
// would have fixed a folder outside the temporary HOME.
TEST(DataFolderBase, FirstResolutionIsKeptForTheWholeProcess) {
  TempDir home;
  ScopedEnv local("LOCALAPPDATA", nullptr), home_env("HOME", home.path().c_str());
  fs::create_directories(home / "Library/Application Support/LanternwickNext");
  auto first = resolve_default_data_folder();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->folder, home / "Library/Application Support/Murmlet");
  EXPECT_EQ(first->move.kind, DataFolderMoveKind::Moved);

  // A later legacy folder is not moved again in this process, nor is a changed HOME read.
  fs::create_directories(home / "Library/Application Support/LanternwickNext");
  ScopedEnv other_home("HOME", "/elsewhere");
  auto second = resolve_default_data_folder();
  EXPECT_EQ(second->folder, first->folder);
  // Moved is the remembered result of the first call, not a second move: the recreated legacy
  // folder is still there.
  EXPECT_EQ(second->move.kind, DataFolderMoveKind::Moved);
  EXPECT_TRUE(fs::exists(home / "Library/Application Support/LanternwickNext"));
}

struct LegacyMove : ::testing::Test {
  TempDir temp;
  fs::path base = temp.path();
  fs::path legacy = base / "LanternwickNext";
  fs::path target = base / "Murmlet";
};

TEST_F(LegacyMove, NoLegacyFolderMeansNothingToDo) {
  auto choice = choose_data_folder(base);
  EXPECT_EQ(choice.folder, target);
  EXPECT_EQ(choice.move.kind, DataFolderMoveKind::NotNeeded);
  // Choosing a folder only names it; the folder is not created on the way.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(LegacyMove, EmptyNewFolderGivesWayToTheLegacyFolder) {
  write_file(legacy / "settings.json", "{}");
  fs::create_directory(target);
  auto choice = choose_data_folder(base);
  EXPECT_EQ(choice.move.kind, DataFolderMoveKind::Moved);
  EXPECT_EQ(choice.folder, target);
  EXPECT_TRUE(fs::exists(target / "settings.json"));
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(LegacyMove, NewFolderWithAnyEntryKeepsBothFoldersAsTheyAre) {
  write_file(legacy / "settings.json", "{\"legacy\": true}");
  // Even an empty hidden file counts as content, so the new folder is not replaced and the legacy
  // files stay where they are.
  write_file(target / ".hidden", "");
  auto choice = choose_data_folder(base);
  EXPECT_EQ(choice.move.kind, DataFolderMoveKind::NotNeeded);
  EXPECT_EQ(choice.folder, target);
  EXPECT_EQ(read_file(legacy / "settings.json"), "{\"legacy\": true}");
}

TEST_F(LegacyMove, FailedRenameUsesTheLegacyFolderAndTriesAgainNextTime) {
  write_file(legacy / "models" / "paths.json", "{\"p\": \"" + legacy.string() + "/x\"}");
  // Takes the place of the real rename and fails with EXDEV, the error for a rename across file
  // systems, without needing two of them.
  auto refuse = [](const fs::path&, const fs::path&) -> platform::SystemResult<void> {
    return std::unexpected(platform::SystemError{EXDEV});
  };
  auto failed = choose_data_folder(base, refuse);
  EXPECT_EQ(failed.folder, legacy);
  EXPECT_EQ(failed.move.kind, DataFolderMoveKind::Failed);
  EXPECT_EQ(failed.move.os_error, EXDEV);
  // After a failed rename the stored paths must stay as they were, since they still point into the
  // folder that is in use.
  EXPECT_EQ(read_file(legacy / "models" / "paths.json"), "{\"p\": \"" + legacy.string() + "/x\"}");

  auto retried = choose_data_folder(base);
  EXPECT_EQ(retried.move.kind, DataFolderMoveKind::Moved);
}

TEST_F(LegacyMove, MoveRewritesStoredPathsOnlyWhereTheyBelong) {
  const std::string old_root = legacy.string();
  const std::string unchanged_bytes = "{\n\"other\":   \"/somewhere/else\"\n}";
  // "Extra" runs on from the legacy folder's name, so that path lies in a different folder and
  // must stay. The string inside the list has to change, the number beside it not.
  write_file(legacy / "models" / "runtime" / "paths.json",
             "{\"model\": \"" + old_root + "/models/a.onnx\", \"root\": \"" + old_root + "\", \"alike\": \"" +
                 old_root + "Extra/x\", \"list\": [\"" + old_root + "/y\", 3]}");
  write_file(legacy / "meetings" / "paths.json", "{\"p\": \"" + old_root + "/m\"}");
  write_file(legacy / "converter.json", unchanged_bytes);
  // This file and the next mark the depth limit: a converter.json four folders down is rewritten,
  // one five folders down is not.
  write_file(legacy / "a" / "b" / "c" / "d" / "converter.json", "{\"p\": \"" + old_root + "/deep4\"}");
  write_file(legacy / "a" / "b" / "c" / "d" / "e" / "converter.json", "{\"p\": \"" + old_root + "/deep5\"}");
  write_file(legacy / "models" / "notes.json", "{\"p\": \"" + old_root + "/n\"}");

  auto choice = choose_data_folder(base);
  ASSERT_EQ(choice.move.kind, DataFolderMoveKind::Moved);

  const std::string new_root = target.string();
  // A changed file is written out anew, with sorted keys and two-space indents. The top
  // converter.json has nothing to change and keeps its odd spacing, which shows that it was not
  // written out again.
  EXPECT_EQ(read_file(target / "models" / "runtime" / "paths.json"),
            "{\n  \"alike\": \"" + old_root + "Extra/x\",\n  \"list\": [\n    \"" + new_root +
                "/y\",\n    3\n  ],\n  \"model\": \"" + new_root + "/models/a.onnx\",\n  \"root\": \"" + new_root +
                "\"\n}");
  EXPECT_EQ(read_file(target / "meetings" / "paths.json"), "{\"p\": \"" + old_root + "/m\"}");
  EXPECT_EQ(read_file(target / "converter.json"), unchanged_bytes);
  EXPECT_EQ(read_file(target / "a" / "b" / "c" / "d" / "converter.json"), "{\n  \"p\": \"" + new_root + "/deep4\"\n}");
  EXPECT_EQ(read_file(target / "a" / "b" / "c" / "d" / "e" / "converter.json"), "{\"p\": \"" + old_root + "/deep5\"}");
  EXPECT_EQ(read_file(target / "models" / "notes.json"), "{\"p\": \"" + old_root + "/n\"}");
}

TEST(JsonPathRewrite, FirstMatchingPrefixWinsAndOnlyWholeComponentsMatch) {
  PathReplacements replacements = {{"/real/Lanternwick", "/real/Murmlet"}, {"/base/LanternwickNext", "/base/Murmlet"}};
  struct Case {
    std::string before, after;
  };
  // Matching goes by whole components after tidying: "/base//LanternwickNext/./logs" counts as
  // lying under "/base/LanternwickNext" and becomes "/base/Murmlet/logs", while
  // "LanternwickNextOther" is another name. The path without a leading slash does not match.
  const std::vector<Case> cases = {
      {"/real/Lanternwick/models", "/real/Murmlet/models"},
      {"/base/LanternwickNext", "/base/Murmlet"},
      {"/base/LanternwickNext/", "/base/Murmlet"},
      {"/base//LanternwickNext/./logs", "/base/Murmlet/logs"},
      {"/base/LanternwickNextOther/logs", "/base/LanternwickNextOther/logs"},
      {"base/LanternwickNext/logs", "base/LanternwickNext/logs"},
      {"hello", "hello"},
  };
  for (const Case& c : cases) {
    json::Value value = c.before;
    // The return value must be true exactly when the string was changed.
    EXPECT_EQ(rewrite_json_paths(value, replacements), c.before != c.after) << c.before;
    EXPECT_EQ(value, c.after) << c.before;
  }
  // The search goes down through objects and arrays to reach the path, and has to pass over the
  // number, the flag and the null on the way.
  json::Value mixed = {{"n", 1}, {"flag", true}, {"deep", {{"list", {"/base/LanternwickNext/a", nullptr}}}}};
  EXPECT_TRUE(rewrite_json_paths(mixed, replacements));
  EXPECT_EQ(mixed["deep"]["list"][0], "/base/Murmlet/a");
}

}  // namespace
}  // namespace murmlet
