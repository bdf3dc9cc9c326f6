/*
 * Checks that the diarization model counts as installed when the ONNX runtime lies in the model's
 * own folder. The test writes small files, pins them in place of the built-in entries, and then
 * removes files one at a time to see which of them the install state depends on.
 */
#include "models/diarization_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/model_pins.h"
#include "support/carried_runtimes.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::model_bytes;
using testing::ScopedModelPins;
using testing::TempDir;
using testing::write_model_file;

TEST(DiarizationModel, UsesItsOwnRuntimeCopyWhenTheSharedOneIsMissing) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir dir;
  const fs::path models = dir / "models";
  const fs::path folder = diarization_model_dir(models);
  EXPECT_EQ(folder, models / "optional/nemotron-3-diarization");

  // Starting from the built-in pins keeps all other entries; insert_or_assign is needed because a
  // plain insert would leave an existing entry as it was.
  ModelPins pins = built_in_model_pins();
  unsigned seed = 50;
  for (std::string_view name : {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"}) {
    // The seed rises before each use, so the four files get 51 to 54 and the library 55.
    pins.files.insert_or_assign(fmt::format("Nemotron-3-Diarization-ONNX/{}", name),
                                write_model_file(folder / name, model_bytes(80, ++seed)));
  }
  pins.files.insert_or_assign("onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib",
                              write_model_file(folder / "libonnxruntime.1.28.2.dylib", model_bytes(90, ++seed)));
  pins.files.insert_or_assign("onnxruntime-osx-arm64-1.28.2/LICENSE",
                              write_model_file(folder / "ONNXRUNTIME-LICENSE", "MIT"));
  // The pins must be in force before the first state check, as the small files match no others.
  ScopedModelPins scoped(std::move(pins));

  EXPECT_EQ(diarization_model_state(models, WaitForDigest::Yes), InstallCheck::Installed);
  EXPECT_EQ(diarization_package().files.size(), 4u);
  // The licence is kept beside the model but is not one of the files the worker needs.
  fs::remove(folder / "LICENSE");
  EXPECT_EQ(diarization_model_state(models, WaitForDigest::Yes), InstallCheck::Installed);
  // LICENSE is still gone here, so the change to Missing comes from this file alone.
  fs::remove(folder / "constants.npz");
  EXPECT_EQ(diarization_model_state(models, WaitForDigest::Yes), InstallCheck::Missing);
}

}  // namespace
}  // namespace murmlet
