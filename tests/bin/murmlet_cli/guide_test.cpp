// The guide's text when the tool cannot learn where its own executable lies.
#include "bin/murmlet_cli/guide.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

platform::SystemResult<std::filesystem::path> unknown_executable_path() { return platform::system_failure(ENOENT); }

TEST(CliGuideText, NamesTheToolByItsNameWhenItsPathCannotBeHad) {
  std::string expected = testing::read_file(MURMLET_CLI_GUIDE_FIXTURE);
  const std::string placeholder = "@CLI_PATH@";
  expected.replace(expected.find(placeholder), placeholder.size(), "murmlet-cli");
  EXPECT_EQ(cli::guide_text(unknown_executable_path), expected);
}

}  // namespace
}  // namespace murmlet
