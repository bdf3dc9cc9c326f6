/*
 * Tests the tables of speech models and the install checks that weigh their files against pinned
 * sizes and digests. The install tests write small files into a temporary models folder, collect
 * the pins of those files in a ModelPins, and put them in force with ScopedModelPins before asking
 * for a state. A check with WaitForDigest::Yes gives its final answer at once, while one with
 * WaitForDigest::No can say Pending until wait_for_model_verification_idle() has returned. Tests
 * of runtimes that an installation may carry also hold a ScopedCarriedRuntimes, which decides
 * where those runtimes are looked for.
 */
#include "models/speech_model_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

#include "models/installed_models.h"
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

// The sizes are part of the test, so a record added to or dropped from a table has to be matched
// here.
TEST(SpeechModelTables, FindsRecordsByTheirExactId) {
  EXPECT_EQ(cuda_speech_models().size(), 5u);
  EXPECT_EQ(optional_whisper_models().size(), 12u);
  EXPECT_EQ(optional_sherpa_models().size(), 2u);

  // Lookup is case-sensitive: this spelling finds nothing, while the lower-case id on the next
  // line does.
  EXPECT_FALSE(find_optional_whisper_model("Whisper-Tiny").has_value());
  auto tiny = find_optional_whisper_model("whisper-tiny");
  auto tiny_en = find_optional_whisper_model("whisper-tiny.en");
  ASSERT_TRUE(tiny && tiny_en);
  EXPECT_FALSE(tiny->english_only);
  EXPECT_TRUE(tiny_en->english_only);
  // A file is stored under a shorter name than it is fetched by: tiny-encoder.int8.onnx becomes
  // encoder.int8.onnx. The indexes also fix the order of the list, with the encoder at 0, the
  // decoder at 1 and the tokens at 2.
  EXPECT_EQ(tiny->files[0].remote_name, "tiny-encoder.int8.onnx");
  EXPECT_EQ(tiny->files[0].local_name, "encoder.int8.onnx");
  EXPECT_EQ(tiny_en->files[2].remote_name, "tiny.en-tokens.txt");
  EXPECT_EQ(tiny->revision, "65176e2deb88badc814a94058666cadccc29b61c");

  auto turbo = find_optional_whisper_model("whisper-large-v3-turbo");
  ASSERT_TRUE(turbo.has_value());
  // The remote prefix is turbo, not large-v3-turbo, so remote names cannot be built by cutting
  // "whisper-" off the id.
  EXPECT_EQ(turbo->files[1].remote_name, "turbo-decoder.int8.onnx");
  EXPECT_TRUE(find_optional_whisper_model("whisper-large-v2")->older);

  auto gpu_turbo = find_cuda_speech_model("whisper-large-v3-turbo-fp32-cuda");
  ASSERT_TRUE(gpu_turbo.has_value());
  // Asserted rather than expected, because files[1] below would be out of range on a shorter list.
  ASSERT_EQ(gpu_turbo->files.size(), 4u);
  EXPECT_EQ(gpu_turbo->files[1].local_name, "turbo-encoder.weights");
  // A record can be found and still not be installable, so a successful lookup alone does not mean
  // the model can be offered for install.
  EXPECT_FALSE(gpu_turbo->installable);
  EXPECT_EQ(find_cuda_speech_model("qwen3-asr-1.7b-fp16-cuda")->files.size(), 8u);
  // A local name may contain a subfolder, so code that writes these files cannot assume a flat
  // model folder.
  EXPECT_EQ(find_optional_sherpa_model("qwen3-asr-1.7b")->files[3].local_name, "tokenizer/merges.txt");
  // The CUDA lookup searches its own table only: whisper-tiny exists, but among the optional
  // Whisper models.
  EXPECT_FALSE(find_cuda_speech_model("whisper-tiny").has_value());
  EXPECT_EQ(gpu_runtime_files().size(), 17u);
}

// The CUDA runtime and the Whisper Tiny CUDA model, installed with pins of these files.
struct CudaInstall {
  TempDir models;
  // Filled by the constructor but without effect until the test hands them to a ScopedModelPins.
  ModelPins pins;
  CudaInstall() {
    const fs::path runtime = gpu_runtime_dir(models.path());
    // Each file gets its own seed, so one file's contents do not match another's pin. The 17
    // runtime files take seeds 1 to 17 and the three model files 18 to 20, which leaves 99 free
    // for the altered file in the test below.
    unsigned seed = 1;
    for (const ExpectedFile& file : gpu_runtime_files()) {
      // Pin keys follow where a file comes from, not where it lies: silero_vad.onnx sits in the
      // runtime folder like the others, but its key has no folder prefix.
      std::string key = file.name == "silero_vad.onnx" ? file.name : fmt::format("gpu-runtime-cuda13/{}", file.name);
      pins.files[key] = write_model_file(runtime / file.name, model_bytes(700, seed++));
    }
    const fs::path model = optional_model_dir(models.path(), "whisper-tiny-fp32-cuda");
    for (auto [remote, local] : {std::pair{"tiny-encoder.onnx", "encoder.onnx"},
                                 {"tiny-decoder.onnx", "decoder.onnx"},
                                 {"tiny-tokens.txt", "tokens.txt"}}) {
      // The key holds the remote name while the file is written under the local one; swapping them
      // would leave the installed file without a matching pin.
      pins.files[fmt::format("sherpa-onnx-whisper-tiny/{}", remote)] =
          write_model_file(model / local, model_bytes(900, seed++));
    }
  }
};

TEST(SpeechModelTables, CudaModelNeedsEveryRuntimeFile) {
  CudaInstall install;
  ScopedModelPins scoped(install.pins);
  const fs::path root = install.models.path();
  EXPECT_EQ(check_cuda_model_install(root, "whisper-tiny-fp32-cuda", WaitForDigest::Yes), InstallCheck::Installed);
  // The runtime is complete here, but this id is not in the CUDA table, so the answer is Missing.
  EXPECT_EQ(check_cuda_model_install(root, "whisper-tiny", WaitForDigest::Yes), InstallCheck::Missing);

  // One runtime file with other contents of the same size: a mismatch is missing.
  write_file(gpu_runtime_dir(root) / "cudnn64_9.dll", model_bytes(700, 99));
  // The first check already accepted this file, so the answer also shows that an earlier result is
  // not reused once the contents change.
  EXPECT_EQ(check_cuda_model_install(root, "whisper-tiny-fp32-cuda", WaitForDigest::Yes), InstallCheck::Missing);
  fs::remove(gpu_runtime_dir(root) / "cudnn64_9.dll");
  // The runtime check reports the gap by itself, without a model id.
  EXPECT_EQ(check_gpu_runtime_files(root, WaitForDigest::Yes), InstallCheck::Missing);
}

TEST(SpeechModelTables, UnverifiedFilesArePendingWithoutWaiting) {
  CudaInstall install;
  ScopedModelPins scoped(install.pins);
  const fs::path root = install.models.path();
  fs::remove(gpu_runtime_dir(root) / "onnxruntime.dll");
  // The missing runtime file is outweighed by the model files still waiting for their digest.
  EXPECT_EQ(check_cuda_model_install(root, "whisper-tiny-fp32-cuda", WaitForDigest::No), InstallCheck::Pending);
  // Once the queued digests are done, the same non-waiting call can judge the model files, and the
  // missing runtime file decides the result.
  wait_for_model_verification_idle();
  EXPECT_EQ(check_cuda_model_install(root, "whisper-tiny-fp32-cuda", WaitForDigest::No), InstallCheck::Missing);
}

TEST(SpeechModelTables, LlamaRuntimeNeedsItsExactReleaseAndFiles) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir models;
  const fs::path runtime = llama_metal_runtime_dir(models.path());
  // One byte per file is enough and no pins are set: this check looks at which files exist and at
  // the release marker, not at digests.
  for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                           "libllama.dylib", "libllama-server-impl.dylib"}) {
    write_file(runtime / name, "x");
  }
  struct Case {
    // No value means that the marker file is absent.
    std::optional<std::string> marker;
    bool ok;
  };
  // Space around the release is ignored, but the rest must match exactly: another letter case,
  // another number or the release written twice is refused.
  const Case cases[] = {
      {"b10964\n", true}, {"  b10964  ", true},     {"B10964", false},
      {"b10965", false},  {"b10964 b10964", false}, {std::nullopt, false},
  };
  const fs::path default_server = models / "llama.cpp/runtime/mac-arm64/llama-server";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.marker.value_or("(none)"));
    // Removed before each case, or the case without a marker would find the one left by the case
    // before it.
    fs::remove(runtime / "murmlet-runtime-release");
    if (test.marker) write_file(runtime / "murmlet-runtime-release", *test.marker);
    EXPECT_EQ(llama_runtime_release_ok(models.path()), test.ok);
  }

  // Without the release, the server comes from paths.json when that names an existing file.
  write_file(models / "tools" / "llama-server", "x");
  // The path in paths.json is relative to the models folder. The last case above left no marker,
  // so the runtime does not count at this point.
  write_file(models / "paths.json", R"({"llama_server_exe":"tools/llama-server"})");
  EXPECT_EQ(llama_server_exe_path(models.path()), models / "tools" / "llama-server");
  // With the marker back, the runtime's own server wins although paths.json still names the other
  // one.
  write_file(runtime / "murmlet-runtime-release", "b10964");
  EXPECT_EQ(llama_server_exe_path(models.path()), default_server);
  // The marker is still right, so the missing library alone makes the check fail.
  fs::remove(runtime / "libllama.dylib");
  EXPECT_FALSE(llama_runtime_release_ok(models.path()));
}

// The macOS values sit in an optional so that they can be ended halfway, before the second half
// sets a carried library in their place.
TEST(SpeechModelTables, SpeechDetectorCheckDependsOnThePlatform) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  std::optional<testing::ScopedCarriedRuntimes> macos_values(std::in_place);
  TempDir models;
  ModelPins pins;
  const fs::path vad = speech_vad_dir(models.path());
  // The pin key keeps the path inside the release, while the detector's folder is flat and the
  // licence gets a longer name there.
  pins.files["onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"] =
      write_model_file(vad / "libonnxruntime.1.28.2.dylib", model_bytes(800, 1));
  pins.files["onnxruntime-osx-arm64-1.28.2/LICENSE"] =
      write_model_file(vad / "ONNXRUNTIME-LICENSE", model_bytes(80, 2));
  pins.files["silero_vad.onnx"] = write_model_file(vad / "silero_vad.onnx", model_bytes(300, 3));
  ScopedModelPins scoped(std::move(pins));

  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::AppleMetal, models.path(), WaitForDigest::Yes),
            InstallCheck::Installed);
  // The same verified files do not serve the other platforms: for Cpu and Cuda this folder counts
  // as missing.
  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::Cpu, models.path(), WaitForDigest::Yes), InstallCheck::Missing);
  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::Cuda, models.path(), WaitForDigest::Yes), InstallCheck::Missing);
  fs::remove(vad / "libonnxruntime.1.28.2.dylib");
  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::AppleMetal, models.path(), WaitForDigest::Yes),
            InstallCheck::Missing);

  // Where the installation carries ONNX Runtime the detector's folder needs only its model, and
  // the carried library must be there.
  macos_values.reset();
  // The library lies outside the detector's folder and has no pin, so being there is enough for it
  // to count.
  const fs::path library = models / "vendor" / "libonnxruntime.so";
  write_file(library, "runtime");
  testing::ScopedCarriedRuntimes carried(platform::NativeRuntimes{.onnx_runtime_library = library});
  // The macOS library was removed above and the licence goes now, which leaves silero_vad.onnx as
  // the folder's only file, the one the list still asks for.
  fs::remove(vad / "ONNXRUNTIME-LICENSE");
  EXPECT_EQ(speech_vad_runtime_files().size(), 1u);
  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::AppleMetal, models.path(), WaitForDigest::Yes),
            InstallCheck::Installed);
  fs::remove(library);
  EXPECT_EQ(carried_onnx_runtime_state(), InstallCheck::Missing);
  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::AppleMetal, models.path(), WaitForDigest::Yes),
            InstallCheck::Missing);
  // The library is put back so that the missing model is the only possible cause of the last
  // result.
  write_file(library, "runtime");
  fs::remove(vad / "silero_vad.onnx");
  EXPECT_EQ(check_vad_runtime_files(SpeechPlatform::AppleMetal, models.path(), WaitForDigest::Yes),
            InstallCheck::Missing);
}

}  // namespace
}  // namespace murmlet
