/*
 * Checks where the models folder says a model lives and whether it counts as installed. Each test
 * lays out a temporary folder with small files, then asks the path or state functions about it. A
 * model needs its own files and also a runtime, so the tests take away one or the other. The file
 * paths.json can redirect the Moonshine folders and library; files that are compared with digests
 * are first pinned through ScopedModelPins.
 */
#include "models/installed_models.h"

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
using testing::write_file;
using testing::write_model_file;

constexpr std::string_view kSmallDefault = "moonshine/models/small-streaming-123m-en";

TEST(InstalledModels, PathsJsonOverridesOnlyWithAnExistingPath) {
  TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models);
  // One folder lies outside the models folder and one inside it, for absolute and relative
  // overrides. Both must exist, because an override to a path that does not exist is ignored.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(models / "custom");
  const std::string elsewhere = (dir / "elsewhere").string();

  struct Case {
    const char* what;
    // No value means that no file is written, which is a different case from an empty file.
    std::optional<std::string> paths_json;
    std::string_view key;
    fs::path expected;
  };
  const fs::path fallback = models / kSmallDefault;
  // The top level is read before `paths`, and a key found there decides even when its value is of
  // no use: the number 5 gives the default although `paths` names the existing folder custom. The
  // alias counts at the top level only. Doubled braces in the fmt strings come out as single ones,
  // so the file holds ordinary JSON.
  const Case cases[] = {
      {"no file", std::nullopt, kMoonshineSmallDirKey, fallback},
      {"an empty file", "", kMoonshineSmallDirKey, fallback},
      {"not an object", "[]", kMoonshineSmallDirKey, fallback},
      {"absolute path inside paths", fmt::format(R"({{"paths":{{"moonshine_small_dir":"{}"}}}})", elsewhere),
       kMoonshineSmallDirKey, dir / "elsewhere"},
      {"absolute path that does not exist", R"({"paths":{"moonshine_small_dir":"/no/such/folder"}})",
       kMoonshineSmallDirKey, fallback},
      {"top-level alias", fmt::format(R"({{"moonshine_small_model_dir":"{}"}})", elsewhere), kMoonshineSmallDirKey,
       dir / "elsewhere"},
      {"alias inside paths", fmt::format(R"({{"paths":{{"moonshine_small_model_dir":"{}"}}}})", elsewhere),
       kMoonshineSmallDirKey, fallback},
      {"top level before paths",
       fmt::format(R"({{"moonshine_small_dir":"custom","paths":{{"moonshine_small_dir":"{}"}}}})", elsewhere),
       kMoonshineSmallDirKey, models / "custom"},
      {"a number", R"({"moonshine_small_dir":5,"paths":{"moonshine_small_dir":"custom"}})", kMoonshineSmallDirKey,
       fallback},
      {"an empty text is the models folder", R"({"moonshine_small_dir":""})", kMoonshineSmallDirKey, models},
      {"the alias belongs to its own key", fmt::format(R"({{"moonshine_small_model_dir":"{}"}})", elsewhere),
       kMoonshineMediumDirKey, models / "moonshine/models/medium-streaming-245m-en"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Clears the file of the case before, so that a case without one really has none. Removing a
    // file that isn't there is no error.
    fs::remove(models / "paths.json");
    if (test.paths_json) write_file(models / "paths.json", *test.paths_json);
    // The default is passed in by the caller and has to belong to the same key. The last case asks
    // for the medium key, to show that the small model's alias does not reach it.
    std::string_view default_relative =
        test.key == kMoonshineSmallDirKey ? kSmallDefault : "moonshine/models/medium-streaming-245m-en";
    EXPECT_EQ(read_paths_json_override(models, test.key, default_relative), test.expected);
  }
}

// A complete Moonshine model folder, less what `leave_out` names; `empty` is written empty.
void write_moonshine_model(const fs::path& folder, std::string_view leave_out = "", std::string_view empty = "") {
  for (std::string_view name : {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json",
                                "tokenizer.bin", "frontend.model.ort", "frontend.weights.ort"}) {
    if (name == leave_out) continue;
    // An empty file is still created, so a test can tell a file that is absent from one that is
    // there without content.
    write_file(folder / name, name == empty ? "" : "data");
  }
}

TEST(InstalledModels, MoonshineModelsNeedTheirFilesAndTheRuntime) {
  struct Case {
    const char* what;
    std::string_view leave_out;
    std::string_view empty;
    bool runtime;
    InstallCheck expected;
  };
  // Each case after the first differs from the complete one in a single point, so a Missing result
  // can be put down to that point.
  const Case cases[] = {
      {"complete", "", "", true, InstallCheck::Installed},
      {"no runtime", "", "", false, InstallCheck::Missing},
      {"front end model without its weights", "frontend.weights.ort", "", true, InstallCheck::Missing},
      {"an empty tokenizer", "", "tokenizer.bin", true, InstallCheck::Missing},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new folder for each case, or the runtime library written for the first would still be
    // there in the case that needs none.
    TempDir models;
    write_moonshine_model(models / kSmallDefault, test.leave_out, test.empty);
    if (test.runtime) write_file(models / "moonshine/runtime/mac-arm64/lib/libmoonshine_voice.so", "lib");
    EXPECT_EQ(speech_model_install_state(models.path(), "moonshine-small", WaitForDigest::No), test.expected);
  }

  TempDir models;
  write_moonshine_model(models / "moonshine/models/medium-streaming-245m-en");
  // Here the library lies directly in the runtime folder and has the other name; both places and
  // both names are accepted.
  write_file(models / "moonshine/runtime/mac-arm64/libmoonshine.so", "lib");
  EXPECT_EQ(speech_model_install_state(models.path(), "moonshine-medium", WaitForDigest::No), InstallCheck::Installed);
  // The live preview has no runtime of its own on this build.
  write_moonshine_model(models / "optional" / "moonshine-tiny-streaming");
  EXPECT_EQ(speech_model_install_state(models.path(), "moonshine-tiny-streaming", WaitForDigest::No),
            InstallCheck::Missing);
  // A folder override that points at optional/<id> does not count as a Moonshine folder.
  write_moonshine_model(models / "optional" / "moonshine-medium");
  write_file(models / "paths.json", R"({"moonshine_medium_dir":"optional/moonshine-medium"})");
  // The complete model written earlier to the default folder does not help: the override names an
  // existing folder, so it is not passed over in favour of the default.
  EXPECT_EQ(speech_model_install_state(models.path(), "moonshine-medium", WaitForDigest::No), InstallCheck::Missing);
}

// The files are added from the lowest rank to the highest, and each new one takes over from the
// one before: lib/libmoonshine_voice.so, then lib/libmoonshine.so, then libmoonshine.so directly
// in the runtime folder. The override in paths.json comes before all of them.
TEST(InstalledModels, FindsTheMoonshineRuntimeLibraryInOrder) {
  TempDir models;
  const fs::path runtime = models / "moonshine/runtime/mac-arm64";
  // A path comes back even when no library exists, so having a path does not show that the runtime
  // is there; the install state does.
  EXPECT_EQ(moonshine_runtime_paths(models.path()).library, runtime / "lib" / "libmoonshine.so");
  EXPECT_EQ(moonshine_runtime_install_state(models.path()), InstallCheck::Missing);

  write_file(runtime / "lib" / "libmoonshine_voice.so", "x");
  EXPECT_EQ(moonshine_runtime_paths(models.path()).library, runtime / "lib" / "libmoonshine_voice.so");
  write_file(runtime / "lib" / "libmoonshine.so", "x");
  EXPECT_EQ(moonshine_runtime_paths(models.path()).library, runtime / "lib" / "libmoonshine.so");
  write_file(runtime / "libmoonshine.so", "x");
  EXPECT_EQ(moonshine_runtime_paths(models.path()).library, runtime / "libmoonshine.so");

  write_file(models / "mine" / "moonshine.dylib", "x");
  write_file(models / "paths.json", R"({"moonshine_dll":"mine/moonshine.dylib"})");
  MoonshineRuntimePaths chosen = moonshine_runtime_paths(models.path());
  EXPECT_EQ(chosen.library, models / "mine" / "moonshine.dylib");
  // The override replaces the library only. The folder stays the default one, even though the
  // chosen library lies outside it.
  EXPECT_EQ(chosen.folder, runtime);
  EXPECT_EQ(moonshine_runtime_install_state(models.path()), InstallCheck::Installed);
}

TEST(InstalledModels, TablesAndFolderChoices) {
  // The sizes are fixed on purpose of the check: a row added to or dropped from a table fails here
  // until the number is changed too.
  ASSERT_EQ(qwen3_gguf_models().size(), 5u);
  ASSERT_EQ(whisper_metal_models().size(), 2u);
  auto q4 = find_qwen3_gguf_model("qwen3-asr-1.7b-q4-metal");
  ASSERT_TRUE(q4.has_value());
  EXPECT_EQ(q4->platform, SpeechPlatform::AppleMetal);
  EXPECT_EQ(q4->decoder.file_name, "Qwen3-ASR-1.7B.Q4_K_M.gguf");
  EXPECT_EQ(q4->projector.repository, "ggml-org/Qwen3-ASR-1.7B-GGUF");
  // The CPU and Metal rows share the decoder's repository key, so both refer to the same source.
  EXPECT_EQ(find_qwen3_gguf_model("qwen3-asr-1.7b-q4-cpu")->decoder.repository_key, q4->decoder.repository_key);
  // The lookup minds letter case: a capital Q finds nothing.
  EXPECT_FALSE(find_qwen3_gguf_model("Qwen3-asr-1.7b-q4-metal").has_value());
  auto turbo = find_whisper_metal_model("whisper-turbo-metal");
  ASSERT_TRUE(turbo.has_value());
  EXPECT_EQ(turbo->file_name, "ggml-large-v3-turbo.bin");
  EXPECT_EQ(turbo->memory_high_bytes, 4'000'000'000u);

  TempDir models;
  EXPECT_EQ(moonshine_model_dir(models.path(), "whisper-small-metal"), models / "optional" / "whisper-small-metal");
  EXPECT_EQ(moonshine_model_dir(models.path(), "moonshine-tiny-streaming"),
            models / "optional" / "moonshine-tiny-streaming");
  EXPECT_EQ(moonshine_model_dir(models.path(), "moonshine-small"), models / kSmallDefault);
  // An unknown id falls through to the medium model's folder, so getting a folder back does not
  // show that the id is known.
  EXPECT_EQ(moonshine_model_dir(models.path(), "anything"), models / "moonshine/models/medium-streaming-245m-en");
}

TEST(InstalledModels, SpeechModelStateByFamily) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir models;
  ModelPins pins;
  // Writes a file and pins it under its key in one step, so each file added here matches its pin.
  auto add = [&](const std::string& key, const fs::path& path, unsigned seed) {
    pins.files[key] = write_model_file(path, model_bytes(1500, seed));
  };
  const fs::path vad = models / "optional" / "speech-vad";
  add("onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib", vad / "libonnxruntime.1.28.2.dylib", 1);
  add("onnxruntime-osx-arm64-1.28.2/LICENSE", vad / "ONNXRUNTIME-LICENSE", 2);
  add("silero_vad.onnx", vad / "silero_vad.onnx", 3);
  // Both ids use the same two pin keys, so the second round overwrites the pins of the first. The
  // seeds must therefore stay 4 and 5 for both, or the first folder's files would no longer match.
  for (const char* id : {"qwen3-asr-1.7b-q8-metal", "qwen3-asr-1.7b-q8-cuda"}) {
    add("ggml-org/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B-Q8_0.gguf", models / "optional" / id / "Qwen3-ASR-1.7B-Q8_0.gguf",
        4);
    add("ggml-org/Qwen3-ASR-1.7B-GGUF/mmproj-Qwen3-ASR-1.7B-Q8_0.gguf",
        models / "optional" / id / "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", 5);
  }
  add("whisper.cpp/ggml-small.bin", models / "optional" / "whisper-small-metal" / "ggml-small.bin", 6);
  const fs::path runtime = models / "llama.cpp/runtime/mac-arm64";
  for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                           "libllama.dylib", "libllama-server-impl.dylib"}) {
    write_file(runtime / name, "x");
  }
  // The marker is needed beside the binaries, as the last step of this test shows by removing it.
  write_file(runtime / "murmlet-runtime-release", "b10964");
  // Windows-only files put in place anyway: an optional Whisper model still needs its runtime.
  add("sherpa-onnx-whisper-tiny/tiny-encoder.int8.onnx", models / "optional/whisper-tiny/encoder.int8.onnx", 7);
  add("sherpa-onnx-whisper-tiny/tiny-decoder.int8.onnx", models / "optional/whisper-tiny/decoder.int8.onnx", 8);
  add("sherpa-onnx-whisper-tiny/tiny-tokens.txt", models / "optional/whisper-tiny/tokens.txt", 9);
  // The pins are moved away here, so every call of `add` has to come before this line.
  ScopedModelPins scoped(std::move(pins));

  struct Case {
    const char* id;
    InstallCheck expected;
  };
  // An unknown id gives Missing like a model without files, not an error of its own, so callers
  // can't tell the two apart by this result.
  const Case cases[] = {
      {"qwen3-asr-1.7b-q8-metal", InstallCheck::Installed},
      {"qwen3-asr-1.7b-q8-cuda", InstallCheck::Missing},  // not for this Mac, files or not
      {"whisper-small-metal", InstallCheck::Installed},
      {"whisper-turbo-metal", InstallCheck::Missing},
      {"whisper-tiny", InstallCheck::Missing},
      {"parakeet-tdt-0.6b-v2", InstallCheck::Missing},
      {"whisper-tiny-fp32-cuda", InstallCheck::Missing},
      {"no-such-model", InstallCheck::Missing},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.id);
    EXPECT_EQ(speech_model_install_state(models.path(), test.id, WaitForDigest::Yes), test.expected);
  }

  // Without the release marker the llama.cpp model is not installed.
  fs::remove(runtime / "murmlet-runtime-release");
  // The same model was Installed in the loop above and only the marker has gone since, so digests
  // that match do not make up for it.
  EXPECT_EQ(qwen3_gguf_install_state(models.path(), "qwen3-asr-1.7b-q8-metal", WaitForDigest::Yes),
            InstallCheck::Missing);
}

}  // namespace
}  // namespace murmlet
