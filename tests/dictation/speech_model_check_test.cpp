/*
 * Tests the check that refuses a dictation while the selected speech model is not installed. One
 * test calls the check directly on models folders in different states; the other starts a
 * dictation through the runtime and looks at its answer, the stored state and the children of this
 * process. The children are read from /proc before and after the start, so a worker left running
 * would show as a difference.
 */
#include "dictation/speech_model_check.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/dictation/dictation_start.h"
#include "models/installed_models.h"
#include "support/model_fixtures.h"
#include "support/moonshine_dictation.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kCheckedSpeechModel = "moonshine-medium";

// The processes whose parent is this test process, read from /proc.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ignored;
  // With the error code, a /proc that cannot be opened gives an empty loop instead of an
  // exception.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // An entry without a readable stat line, such as /proc/meminfo or a process that has just
    // ended, is skipped.
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may hold spaces; the state and the parent follow its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    // For "1234 (my prog) S 77" the state is S and the parent 77. The self entry is readable too,
    // but it describes this process, whose parent is another one, so the number conversion below
    // never sees that name.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self) {
      children.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
  }
  return children;
}

TEST(SpeechModelCheck, PassesOnlyAModelWhoseFilesAndRuntimeAreThere) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& models);
    bool passes;
  };
  const Case cases[] = {
      {"a fresh models folder", [](const fs::path&) {}, false},
      {"the model and its runtime",
       [](const fs::path& models) { testing::place_moonshine_model(models, kCheckedSpeechModel); }, true},
      {"the runtime without the model",
       [](const fs::path& models) {
         testing::place_moonshine_model(models, kCheckedSpeechModel);
         // Placing the model also placed its runtime, so removing the model's folder leaves the
         // runtime alone.
         fs::remove_all(moonshine_model_dir(models, kCheckedSpeechModel));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    c.arrange(temp / "models");
    Result<void> checked = require_installed_speech_model(temp / "models", kCheckedSpeechModel);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!c.passes && !checked) {
      EXPECT_EQ(checked.error().message, "Install a speech model in Models before dictating.");
    }
  }
}

// Setup is done but the selected speech model was never installed, as after a fresh start: the
// start says so and no recognition worker is started for it.
TEST(SpeechModelCheck, ADictationWithoutTheSelectedModelSaysSoAndStartsNoWorker) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::MoonshineDictationRun run("");
  ASSERT_TRUE(run.runtime);
  fs::remove_all(moonshine_model_dir(run.models.root, testing::kWorkerMoonshineModel));
  // Taken after the fixture is set up, so a child it may have started is in both sets.
  const std::set<pid_t> before = children_of_this_process();

  Result<AppState> begun = begin_dictation(run.runtime, run.app(), false, 0,
                                           run.runtime->dictation.session_counter.load(), DictationPurpose::Dictation);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().message, "Install a speech model in Models before dictating.");
  AppState after = run.state();
  EXPECT_EQ(after.state, DictationState::Idle);
  EXPECT_EQ(after.error, std::optional<std::string>("Install a speech model in Models before dictating."));
  EXPECT_EQ(children_of_this_process(), before);
  EXPECT_TRUE(run.models.calls().empty());  // no process loaded the speech library
}

}  // namespace
}  // namespace murmlet
