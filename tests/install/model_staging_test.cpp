/*
 * Checks how a finished download is moved into the models folder. Each activation test lays out a
 * final folder, a staged folder beside it, or both, calls activate_staged_folder, then reads the
 * disk as well as the result, because a refusal must also leave the files where they were. Listing
 * the parent folder afterwards is what shows that neither the staged folder nor a backup is left
 * behind.
 */
#include "install/model_staging.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> name_set_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Each path is built from the member above it, so the declaration order matters. The constructor
// makes only the parent: a test decides whether the final or staged folder exists by writing files
// into it.
struct ModelsFolder {
  TempDir temp;
  fs::path root = temp / "models";
  fs::path parent = root / "optional";
  fs::path final_folder = parent / "punct";
  fs::path staged = parent / ".install-punctuation-0123";

  ModelsFolder() { fs::create_directories(parent); }
};

TEST(ModelStaging, NamesStagingFoldersBesideTheFinalFolder) {
  const fs::path final_folder = "/data/models/optional/whisper-small-metal";
  const fs::path first = staging_folder_beside(final_folder, "whisper-small-metal");
  EXPECT_EQ(first.parent_path(), final_folder.parent_path());
  // The name is a leading dot, the id and 32 lowercase hex digits. The digits must differ between
  // two calls with the same arguments, so that two installs of one model don't share a folder.
  EXPECT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(\.install-whisper-small-metal-[0-9a-f]{32})")))
      << first;
  EXPECT_NE(first, staging_folder_beside(final_folder, "whisper-small-metal"));
}

TEST(ModelStaging, ActivatesByOneRenameWhenNothingIsInTheWay) {
  ModelsFolder models;
  write_file(models.staged / "model.onnx", "new");
  auto done = activate_staged_folder(models.root, models.staged, models.final_folder, "punctuation model");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(models.final_folder / "model.onnx"), "new");
  EXPECT_EQ(name_set_in(models.parent), std::set<std::string>{"punct"});
}

TEST(ModelStaging, ReplacesAnExistingFolderAndDropsItsBackup) {
  ModelsFolder models;
  write_file(models.final_folder / "model.onnx", "old");
  // This name exists only in the old folder, so its absence later shows that the folder was
  // replaced as a whole and not merged.
  write_file(models.final_folder / "extra.txt", "old only");
  write_file(models.staged / "model.onnx", "new");
  auto done = activate_staged_folder(models.root, models.staged, models.final_folder, "punctuation model");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(models.final_folder / "model.onnx"), "new");
  EXPECT_FALSE(fs::exists(models.final_folder / "extra.txt"));
  EXPECT_EQ(name_set_in(models.parent), std::set<std::string>{"punct"});
}

TEST(ModelStaging, RestoresThePreviousFolderWhenTheSwapFails) {
  ModelsFolder models;
  write_file(models.final_folder / "model.onnx", "old");
  // The staged folder is gone, so the swap's rename fails after the backup was made.
  auto done = activate_staged_folder(models.root, models.staged, models.final_folder, "punctuation model");
  ASSERT_FALSE(done);
  // The tail is the system's own text for a missing path, here the staged folder.
  EXPECT_EQ(done.error().message, "Cannot activate the downloaded punctuation model: No such file or directory");
  EXPECT_EQ(read_file(models.final_folder / "model.onnx"), "old");
  EXPECT_EQ(name_set_in(models.parent), std::set<std::string>{"punct"});
}

TEST(ModelStaging, RefusesFoldersOutsideTheModelsFolderAndBadNames) {
  ModelsFolder models;
  TempDir elsewhere;
  write_file(models.staged / "model.onnx", "new");
  write_file(elsewhere / "outside" / "model.onnx", "new");
  // By its text a path through this link lies inside the models folder, but it resolves to another
  // place, so comparing path strings alone would let it pass.
  fs::create_symlink(elsewhere.path(), models.parent / "link");
  // The byte 0xff never occurs in UTF-8. The folder is created so that the last check can show
  // that it was left in place.
  const fs::path invalid_name = models.parent / std::string("bad\xff");
  fs::create_directories(invalid_name);

  struct Case {
    const char* name;
    fs::path staged;
    fs::path final_folder;
    std::string error;
  };
  const Case cases[] = {
      {"staged folder outside", elsewhere / "outside", models.final_folder,
       "Optional model files must stay inside the models folder."},
      {"final folder outside", models.staged, elsewhere / "outside-final",
       "Optional model files must stay inside the models folder."},
      {"final folder behind a link that leaves", models.staged, models.parent / "link" / "punct",
       "Optional model files must stay inside the models folder."},
      {"final name that is not UTF-8", models.staged, invalid_name, "The model path is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = activate_staged_folder(models.root, c.staged, c.final_folder, "punctuation model");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    // Nothing moved.
    EXPECT_TRUE(fs::exists(models.staged / "model.onnx"));
    EXPECT_TRUE(fs::exists(elsewhere / "outside" / "model.onnx"));
  }
  EXPECT_TRUE(fs::exists(invalid_name));
}

}  // namespace
}  // namespace murmlet
