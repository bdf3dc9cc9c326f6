#include "features/setup/setup_readiness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "app/runtime.h"
#include "audio/microphone_discovery.h"
#include "base/path_components.h"
#include "install/model_library.h"
#include "models/installed_models.h"
#include "models/model_verification.h"
#include "models/text_models.h"
#include "support/model_fixtures.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/setup_check_row_printer.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

struct SetupReadinessOfTheRuntime : testing::RuntimeFixture {};

// The real sources: the runtime's snapshot, the program's discovery, fixture model folders in
// the data folder and an empty executable named ffmpeg on the PATH.
TEST_F(SetupReadinessOfTheRuntime, ReadsTheSnapshotTheModelsFolderAndThePath) {
  const fs::path models = models_folder(runtime->store);
  testing::place_moonshine_model(models, "moonshine-small");
  const TextModelDescriptor qwen = find_text_model_descriptor("qwen3-4b-instruct-2507").value();
  ModelPins pins = built_in_model_pins();
  pins.files[qwen.repository_key + "/" + qwen.file_name] =
      testing::write_model_file(models / "optional" / qwen.id / qwen.file_name, testing::model_bytes(4096, 7));
  testing::ScopedModelPins scoped_pins(pins);

  testing::TempDir tools;
  testing::write_file(tools / "ffmpeg", "");
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", tools.path().c_str());
  testing::ScopedEnv no_override("MURMLET_FFMPEG", nullptr);
  testing::ScopedEnv no_legacy_override("LANTERNWICK_FFMPEG", nullptr);

  {
    auto state = lock_app_state(runtime->app_state);
    ASSERT_TRUE(state.has_value());
    (*state)->settings.asr_model = "moonshine-medium";
    (*state)->capabilities.global_shortcut = true;
  }

  Result<SetupReadiness> first = build_setup_checklist(*runtime);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The text model's digest is computed in the background; the checklist does not wait for it.
  EXPECT_EQ(first->cleanup, setup_check_row(SetupCheckState::Checking, "Checking local text model files."));
  wait_for_model_verification_idle();

  Result<SetupReadiness> readiness = build_setup_checklist(*runtime);
  ASSERT_TRUE(readiness.has_value()) << readiness.error().message;
  EXPECT_EQ(readiness->speech, setup_check_row(SetupCheckState::Installed,
                                               "Speech files are present. A phrase test checks that they can run."));
  EXPECT_EQ(readiness->models_path, path_text(moonshine_model_dir(models, "moonshine-small")));
  EXPECT_EQ(readiness->cleanup,
            setup_check_row(SetupCheckState::Installed,
                            "Optional local text models are installed. Local formatting works without them."));
  EXPECT_EQ(readiness->media_import,
            setup_check_row(SetupCheckState::Installed, "The optional media converter is available."));
  EXPECT_EQ(readiness->shortcut, setup_check_row(SetupCheckState::Ready, "Your shortcut is registered."));

  // Whatever the machine's sound server answers, the row says it: its failure word for word, or
  // no default device among none.
  MicrophoneListResult devices = discover_microphones();
  if (!devices) {
    EXPECT_EQ(readiness->microphone, setup_check_row(SetupCheckState::Failed, devices.error().message));
  } else {
    EXPECT_NE(readiness->microphone.state, SetupCheckState::Failed);
  }
}

}  // namespace
}  // namespace murmlet
