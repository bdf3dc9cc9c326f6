/*
 * Tests the text models' descriptors, their install state, and the choice of the llama and ONNX
 * runtimes they run on. An install state joins two questions: whether the runtime the model needs
 * is there, and whether the model's file matches its pin or is an accepted legacy file.
 * TextModelsFolder builds those pieces one by one and gathers the pins, which count only once a
 * ScopedModelPins holds them. Most runtime tests set the carried runtimes first, because a carried
 * runtime takes the place of the copies in the models folder. The last test covers the choice of
 * the rewrite models folder.
 */
#include "models/text_models.h"

#include <gtest/gtest.h>

#include "models/model_folders.h"
#include "models/model_manager.h"
#include "models/punctuation_package.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
#include "support/carried_runtimes.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(TextModels, FiveDescriptorsWithTheBuildsPins) {
  std::vector<std::string> ids;
  for (const TextModelDescriptor& model : text_model_descriptors()) ids.push_back(model.id);
  // Compared as a list, so the order of the descriptors is checked as well as their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"lfm2.5-1.2b", "lfm2.5-2.6b", "qwen3-4b-instruct-2507",
                                           "ternary-bonsai-2-27b", "duzuvuvira-mini-q4_k_m"}));
  EXPECT_FALSE(find_text_model_descriptor("LFM2.5-1.2b"));
  // The start of an id is not enough, even though two models begin with it.
  EXPECT_FALSE(find_text_model_descriptor("lfm2.5"));

  auto bonsai = find_text_model_descriptor("ternary-bonsai-2-27b").value();
  EXPECT_EQ(bonsai.title, "Ternary Bonsai 2 27B");
  EXPECT_EQ(bonsai.repository, "prism-ml/Ternary-Bonsai-2-27B-gguf");
  EXPECT_EQ(bonsai.file_name, "Ternary-Bonsai-2-27B-PQ2_0.gguf");

  // Starts from the built-in set and replaces the two entries of one model, so the other models
  // keep their pins.
  ModelPins pins = built_in_model_pins();
  pins.repositories["LFM2.5-2.6B-GGUF"] = {"LiquidAI/LFM2.5-2.6B-GGUF", std::string(40, 'a')};
  pins.files["LFM2.5-2.6B-GGUF/LFM2.5-2.6B-Q4_K_M.gguf"] = {1234, std::string(64, 'b')};
  testing::ScopedModelPins scoped(std::move(pins));
  // Looked up after the pins came into force: a descriptor takes its revision, size and digest
  // from the pins current at the lookup.
  auto pinned = find_text_model_descriptor("lfm2.5-2.6b").value();
  EXPECT_EQ(pinned.revision, std::string(40, 'a'));
  EXPECT_EQ(pinned.size_bytes, 1234U);
  EXPECT_EQ(pinned.sha256, std::string(64, 'b'));
}

// A models folder with the pieces of a text model's install the test asks for.
struct TextModelsFolder {
  testing::TempDir models;
  // A copy of the built-in pins that the helpers change; it has no effect until a test passes it
  // to a ScopedModelPins.
  ModelPins pins = built_in_model_pins();

  void add_metal_runtime() {
    const fs::path runtime = llama_metal_runtime_dir(models.path());
    for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                             "libllama.dylib", "libllama-server-impl.dylib"}) {
      testing::write_file(runtime / name, "x");
    }
    // The marker belongs to the runtime: without it the six files above do not count as the
    // expected release.
    testing::write_file(runtime / "murmlet-runtime-release", "b10964\n");
  }
  // Writes the file and pins exactly these bytes. The folder is named after the model's id, but
  // the pin key uses its repository_key, so the two must not be mixed up.
  void add_model_file(const TextModelDescriptor& model, std::string_view bytes) {
    FilePin pin = testing::write_model_file(models / "optional" / model.id / model.file_name, bytes);
    pins.files[model.repository_key + "/" + model.file_name] = pin;
  }
  // Pins a file without writing it, so that a test can have a known file that is simply not there.
  void pin_model_file(const TextModelDescriptor& model, std::string_view bytes) {
    pins.files[model.repository_key + "/" + model.file_name] = {bytes.size(), testing::sha256_hex(bytes)};
  }
};

TEST(TextModels, InstallStateNeedsTheRuntimeAndTheVerifiedFile) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  // These descriptors are looked up before the fixture's pins apply, so their sizes and digests
  // are not those of the small test files. The cases use only their ids, file names and repository
  // keys.
  const TextModelDescriptor lfm = find_text_model_descriptor("lfm2.5-1.2b").value();
  const TextModelDescriptor qwen = find_text_model_descriptor("qwen3-4b-instruct-2507").value();
  const TextModelDescriptor bonsai = find_text_model_descriptor("ternary-bonsai-2-27b").value();
  const std::string bytes = testing::model_bytes(4096, 3);
  struct Case {
    const char* name;
    // Fills a fresh folder and its pins before the state is asked for.
    std::function<void(TextModelsFolder&)> set_up;
    std::string id;
    InstallCheck state;
  };
  const Case cases[] = {
      {"runtime and verified file",
       [&](TextModelsFolder& f) {
         f.add_metal_runtime();
         f.add_model_file(qwen, bytes);
       },
       qwen.id, InstallCheck::Installed},
      {"no runtime", [&](TextModelsFolder& f) { f.add_model_file(qwen, bytes); }, qwen.id, InstallCheck::Missing},
      {"no file",
       [&](TextModelsFolder& f) {
         f.add_metal_runtime();
         f.pin_model_file(qwen, bytes);
       },
       qwen.id, InstallCheck::Missing},
      {"file without a pin",
       [&](TextModelsFolder& f) {
         f.add_metal_runtime();
         // Written directly instead of through add_model_file, so no pin in force describes these
         // bytes and the file does not count.
         testing::write_file(f.models / "optional" / qwen.id / qwen.file_name, bytes);
       },
       qwen.id, InstallCheck::Missing},
      {"legacy file without the runtime",
       [&](TextModelsFolder& f) {
         testing::write_file(f.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "gguf");
       },
       lfm.id, InstallCheck::Missing},
      {"legacy file with the runtime and no pinned file",
       [&](TextModelsFolder& f) {
         // The legacy file gets no pin and holds just four bytes, yet it counts: for this path the
         // check asks for a file that is not empty, as the next case shows, and not for a digest.
         f.add_metal_runtime();
         testing::write_file(f.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "gguf");
       },
       lfm.id, InstallCheck::Installed},
      {"empty legacy file",
       [&](TextModelsFolder& f) {
         f.add_metal_runtime();
         testing::write_file(f.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "");
       },
       lfm.id, InstallCheck::Missing},
      {"legacy file named in paths.json",
       [&](TextModelsFolder& f) {
         f.add_metal_runtime();
         testing::write_file(f.models / "mine" / "cleanup.gguf", "gguf");
         // The path is relative to the models folder, and it lets a file with a name of the user's
         // choosing serve as the legacy model.
         testing::write_file(f.models / "paths.json", R"({"cleanup_gguf":"mine/cleanup.gguf"})");
       },
       lfm.id, InstallCheck::Installed},
      {"Bonsai needs the PrismML server, not the Metal runtime",
       [&](TextModelsFolder& f) {
         f.add_metal_runtime();
         f.add_model_file(bonsai, bytes);
       },
       bonsai.id, InstallCheck::Missing},
      {"Bonsai with its server",
       [&](TextModelsFolder& f) {
         // No Metal runtime is added here, so Bonsai's own server and the verified file are
         // enough.
         testing::write_file(bonsai_runtime_server_path(f.models.path()), "x");
         f.add_model_file(bonsai, bytes);
       },
       bonsai.id, InstallCheck::Installed},
      {"unknown id", [&](TextModelsFolder& f) { f.add_metal_runtime(); }, "lfm2.5", InstallCheck::Missing},
  };
  for (const Case& c : cases) {
    TextModelsFolder folder;
    // Has to come before the pins are put in force, because it is what adds the fixture's entries
    // to folder.pins.
    c.set_up(folder);
    testing::ScopedModelPins scoped(folder.pins);
    EXPECT_EQ(text_model_install_state(folder.models.path(), c.id, WaitForDigest::Yes), c.state) << c.name;
  }

  TextModelsFolder queued;
  queued.add_metal_runtime();
  queued.add_model_file(qwen, bytes);
  testing::ScopedModelPins scoped(queued.pins);
  testing::CountingHasher hasher;
  // Runtime and file are both in place, but the digest is not known yet and the call may not wait
  // for it, so the answer is neither Installed nor Missing.
  EXPECT_EQ(text_model_install_state(queued.models.path(), qwen.id, WaitForDigest::No), InstallCheck::Pending);
  wait_for_model_verification_idle();
  // The same call now finds the finished result.
  EXPECT_EQ(text_model_install_state(queued.models.path(), qwen.id, WaitForDigest::No), InstallCheck::Installed);
  EXPECT_EQ(local_text_model_path(queued.models.path(), qwen.id),
            queued.models / "optional" / qwen.id / qwen.file_name);
}

TEST(TextModels, OnnxRuntimeComesFromTheSharedRuntimeUnlessItsFilesAreMissing) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  testing::TempDir models;
  ModelPins pins = built_in_model_pins();
  const fs::path shared = sherpa_runtime_dir(models.path());
  pins.files["onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"] =
      testing::write_model_file(shared / "libonnxruntime.1.28.2.dylib", "library");
  // The licence is pinned but not yet written, which leaves the shared runtime one file short. Its
  // size is 7 because "licence" has seven bytes.
  pins.files["onnxruntime-osx-arm64-1.28.2/LICENSE"] = {7, testing::sha256_hex("licence")};
  testing::ScopedModelPins scoped(pins);

  const fs::path diarization = models / "optional" / "nemotron-3-diarization" / "libonnxruntime.1.28.2.dylib";
  // The library itself is there and matches, but one missing file rules out the whole shared
  // runtime. The path given instead is returned although nothing was written there, so a caller
  // cannot take it as proof that the library exists.
  EXPECT_EQ(onnx_runtime_library_path(models.path(), WaitForDigest::Yes), diarization);
  // Completing the set is all it takes to switch the answer to the shared runtime.
  testing::write_file(shared / "ONNXRUNTIME-LICENSE", "licence");
  EXPECT_EQ(onnx_runtime_library_path(models.path(), WaitForDigest::Yes), shared / "libonnxruntime.1.28.2.dylib");
}

// Where the installation carries the runtimes (this platform), the models folder's copies are not
// needed and not used: the runtime steps find the installation's own.
TEST(TextModels, TheInstallationsOwnRuntimesServeWithoutAnythingInTheModelsFolder) {
  const TextModelDescriptor qwen = find_text_model_descriptor("qwen3-4b-instruct-2507").value();
  TextModelsFolder folder;
  // Only the model's file is added. The folder holds no runtime, so every runtime found below
  // comes from the installation.
  folder.add_model_file(qwen, testing::model_bytes(4096, 3));
  testing::ScopedModelPins scoped(folder.pins);
  const auto carried = platform::installed_native_runtimes();
  // Stops the test when no llama runtime is carried, as the checks below depend on one.
  ASSERT_FALSE(carried->llama_dir.empty());
  EXPECT_TRUE(llama_runtime_release_ok(folder.models.path()));
  // The release is accepted although the models folder has no Metal runtime, so callers must not
  // treat these two checks as the same question.
  EXPECT_FALSE(metal_runtime_folder_ok(folder.models.path()));
  EXPECT_EQ(text_model_install_state(folder.models.path(), qwen.id, WaitForDigest::Yes), InstallCheck::Installed);
  EXPECT_EQ(llama_server_exe_path(folder.models.path()), carried->llama_dir / "llama-server");

  EXPECT_EQ(onnx_runtime_library_path(folder.models.path(), WaitForDigest::Yes), carried->onnx_runtime_library);
  EXPECT_EQ(check_onnx_runtime_files(folder.models.path(), WaitForDigest::Yes), InstallCheck::Installed);
  // A carried library leaves nothing to download, even though the models folder has no copy.
  EXPECT_EQ(shared_onnx_runtime_download_bytes(folder.models.path(), WaitForDigest::Yes), 0U);

  // A carried runtime with a file gone is missing, whatever the models folder holds.
  testing::TempDir partial;
  for (std::string_view name : platform::kLlamaRuntimeFileNames) {
    if (name != "libllama.so") testing::write_file(partial / name, "x");
  }
  // Copies the real description and points only the llama folder and the ONNX Runtime library at
  // the incomplete folder.
  platform::NativeRuntimes broken = *carried;
  broken.llama_dir = partial.path();
  broken.onnx_runtime_library = partial / "libonnxruntime.so";
  testing::ScopedCarriedRuntimes scoped_broken(broken);
  // A complete Metal runtime now lies in the models folder, so the failures below show that it
  // does not stand in for a broken carried one.
  folder.add_metal_runtime();
  EXPECT_EQ(first_missing_carried_llama_runtime_file(partial.path()), "libllama.so");
  EXPECT_FALSE(llama_runtime_release_ok(folder.models.path()));
  // The model's file was accepted above and has not changed, so the runtime alone turns this to
  // Missing.
  EXPECT_EQ(text_model_install_state(folder.models.path(), qwen.id, WaitForDigest::Yes), InstallCheck::Missing);
  EXPECT_EQ(check_onnx_runtime_files(folder.models.path(), WaitForDigest::Yes), InstallCheck::Missing);
}

// The folder a program happens to be started in must not decide which local models it uses.
TEST(RewriteModelFolder, AFolderPlantedInTheWorkingFolderIsNotUsed) {
  testing::TempDir data;
  testing::TempDir elsewhere;
  // The planted folder has the same relative path, models/rewrite, as the one expected under the
  // data folder.
  fs::create_directories(elsewhere / "models" / "rewrite");
  fs::create_directories(elsewhere / "deeper");
  // Both variables are cleared so that a setting in the environment the tests run in cannot decide
  // the result.
  testing::ScopedEnv models("MURMLET_MODELS", nullptr);
  testing::ScopedEnv legacy("LANTERNWICK_MODELS", nullptr);
  const fs::path started_in = fs::current_path();
  // Started in "deeper", the planted folder is in the parent, so a search that walks upwards would
  // be caught too.
  for (const fs::path& folder : {elsewhere.path(), elsewhere / "deeper"}) {
    fs::current_path(folder);
    const fs::path chosen = list_rewrite_model_dirs(make_data_store(data.path()));
    // The working folder belongs to the whole process, so it is put back before the result is
    // judged; otherwise later tests would run inside a temporary folder.
    fs::current_path(started_in);
    EXPECT_EQ(chosen, data / "models" / "rewrite") << folder;
  }
}

}  // namespace
}  // namespace murmlet
