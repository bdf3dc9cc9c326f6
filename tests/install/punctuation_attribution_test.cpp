/*
 * Runs the writer of a punctuation package's licence and notice files against a real temporary
 * folder tree. The first test writes both files over an existing notice and then passes a model
 * name that is refused. The second puts a link or a folder where the notice belongs and expects a
 * refusal that leaves the link's target as it was.
 */
#include "install/punctuation_attribution.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PunctuationAttribution, WritesTheLegalCodeAndTheNoticeIntoThePackageFolder) {
  TempDir temp;
  const fs::path folder = temp / "models" / "punctuation" / "murmlet-punct-v2";
  fs::create_directories(folder);
  testing::write_file(folder / "NOTICE", std::string(100000, 'x'));  // an older, longer notice is truncated
  ASSERT_TRUE(write_punctuation_attribution(temp / "models", "murmlet-punct-v2").has_value());
  const std::string legal = testing::read_file(folder / "LICENSE-CC-BY-SA-4.0.txt");
  EXPECT_TRUE(legal.starts_with("Attribution-ShareAlike 4.0 International")) << legal.substr(0, 60);
  EXPECT_NE(legal.find("Section 8 -- Interpretation."), std::string::npos);
  const std::string notice = testing::read_file(folder / "NOTICE");
  EXPECT_TRUE(notice.starts_with("Murmlet Punctuation v2\n\nModel revision: ")) << notice.substr(0, 80);
  EXPECT_NE(notice.find("Publisher and fine-tuning: Murmlet"), std::string::npos);
  EXPECT_NE(notice.find("Earnings-22"), std::string::npos);
  EXPECT_NE(notice.find("Murmlet Punctuation (CC BY-SA 4.0)"), std::string::npos);
  // The old notice had 100000 bytes, so a smaller size proves that its tail is gone and that the
  // new text did not merely overwrite its start.
  EXPECT_LT(notice.size(), 100000u);

  auto unknown = write_punctuation_attribution(temp / "models", "murmlet-punct-v3");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown punctuation model.");
}

TEST(PunctuationAttribution, NeverWritesThroughALinkOrOverAFolder) {
  TempDir temp;
  const fs::path folder = temp / "models" / "punctuation" / "murmlet-punct-v1";
  fs::create_directories(folder);
  testing::write_file(folder / "manifest.json", "keep");
  // This link stays inside the models folder, so the refusal has to come from the check on the
  // kind of path. Following the link would overwrite manifest.json.
  fs::create_symlink(folder / "manifest.json", folder / "NOTICE");
  auto linked = write_punctuation_attribution(temp / "models", "murmlet-punct-v1");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message, "Cannot write model attribution over a linked or non-file path.");
  EXPECT_EQ(testing::read_file(folder / "manifest.json"), "keep");

  // A link that leads out of the models folder is refused by the confinement check first.
  testing::write_file(temp / "outside.txt", "keep");
  // remove() takes away the link itself and not its target, which frees the name for the next
  // case.
  fs::remove(folder / "NOTICE");
  fs::create_symlink(temp / "outside.txt", folder / "NOTICE");
  EXPECT_FALSE(write_punctuation_attribution(temp / "models", "murmlet-punct-v1").has_value());
  EXPECT_EQ(testing::read_file(temp / "outside.txt"), "keep");

  fs::remove(folder / "NOTICE");
  fs::create_directory(folder / "NOTICE");
  auto directory = write_punctuation_attribution(temp / "models", "murmlet-punct-v1");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "Cannot write model attribution over a linked or non-file path.");
}

}  // namespace
}  // namespace murmlet
