/*
 * Speaker turns go through write_speaker_turns_json into a temporary folder, and the file is
 * compared byte for byte; a failed outcome must come back unchanged and leave no file.
 */
#include "diarization/worker.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

TEST(SpeakerTurnsFile, HoldsCompactJsonInDeclaredOrder) {
  testing::TempDir work;
  // The whole number 4 has to appear as 4.0, since times are written as floating-point numbers
  // while the speaker stays an integer.
  std::vector<SpeakerTurn> turns = {{0.5, 1.25, 3}, {1.25, 4, 0}};
  ASSERT_TRUE(write_speaker_turns_json(turns, work / "out.json").has_value());
  EXPECT_EQ(testing::read_file(work / "out.json"),
            R"({"version":1,"turns":[{"start":0.5,"end":1.25,"speaker":3},{"start":1.25,"end":4.0,"speaker":0}]})");

  ASSERT_TRUE(write_speaker_turns_json(std::vector<SpeakerTurn>{}, work / "empty.json").has_value());
  EXPECT_EQ(testing::read_file(work / "empty.json"), R"({"version":1,"turns":[]})");
}

TEST(SpeakerTurnsFile, GivesBackAFailedOutcomeAndWritesNothing) {
  testing::TempDir work;
  Result<std::vector<SpeakerTurn>> failed = fail("The audio file is empty.");
  auto written = write_speaker_turns_json(failed, work / "out.json");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "The audio file is empty.");
  EXPECT_FALSE(std::filesystem::exists(work / "out.json"));

  // The missing parent folder is not created on demand, so the write fails.
  EXPECT_FALSE(write_speaker_turns_json(std::vector<SpeakerTurn>{}, work / "missing" / "out.json").has_value());
}

}  // namespace
}  // namespace murmlet
