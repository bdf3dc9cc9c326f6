/*
 * Exercises the code that keeps model paths inside the models folder, removes and measures folders
 * there, lists what the Granite package consists of, and predicts download and memory sizes. The
 * tests build real files, folders and symbolic links in a TempDir and compare results or exact
 * error texts. Where names, sizes or addresses depend on pins, a ScopedModelPins puts the test's
 * own ModelPins in force, so the expected sums come from small invented numbers. The folder size
 * cache runs on a manual clock and is cleared by hand, because it outlives a single call.
 */
#include "models/model_folders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

TEST(ModelFolders, ConfinesPathsToTheModelsFolder) {
  TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models / "optional");
  fs::create_directories(models / "optional2");
  fs::create_directories(dir / "outside");
  fs::create_directories(models / "llama.cpp");
  fs::create_symlink(dir / "outside", models / "llama.cpp" / "runtime");

  // An empty error means that the path must be accepted; otherwise the message must match word for
  // word.
  struct Case {
    fs::path base;
    fs::path path;
    std::optional<std::string> error;
  };
  const std::string outside = "Optional model files must stay inside the models folder.";
  // Three steps up from optional/new climb past new, optional and models, so that case lands in
  // the sibling folder outside. The optional2 case shares its leading characters with the base
  // optional, which a comparison of plain strings would let through; the comparison has to go by
  // path component. The llama.cpp case looks harmless as text and leaves only through the link
  // made above. Missing tails are accepted, but an absent base fails with the system's reason.
  const Case cases[] = {
      {models, models / "optional" / "new-model", std::nullopt},
      {models, models / "optional" / "new" / "deeper" / "file.bin", std::nullopt},
      {models, models, std::nullopt},
      {models, models / "llama.cpp" / "runtime" / "mac-arm64", outside},
      {models, models / "optional" / "new" / ".." / ".." / ".." / "outside" / "x", outside},
      {models, dir / "outside", outside},
      {models / "optional", models / "optional2" / "model", outside},
      {dir / "absent", models / "optional", "The models folder could not be opened: No such file or directory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path.string());
    auto resolved = resolve_model_path(test.base, test.path);
    if (test.error) {
      // ASSERT ends the test here because error() may only be read from a result that failed; the
      // remaining cases are then not run.
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().message, *test.error);
    } else {
      EXPECT_TRUE(resolved.has_value()) << resolved.error().message;
    }
  }
}

TEST(ModelFolders, RemovesAFolderWithoutFollowingItsLinks) {
  TempDir dir;
  const fs::path models = dir / "models";
  const fs::path model = models / "optional" / "model";
  write_file(model / "weights.bin", "weights");
  write_file(model / "nested" / "deeper" / "config.json", "{}");
  write_file(dir / "outside" / "keep.txt", "keep");
  // One link leads to a folder from a nested level, the next to a file from the top level. A
  // removal that followed either would take keep.txt with it.
  fs::create_symlink(dir / "outside", model / "nested" / "link-to-folder");
  fs::create_symlink(dir / "outside" / "keep.txt", model / "link-to-file");

  ASSERT_TRUE(remove_model_folder(models, model).has_value());
  // Plain exists follows links and answers false for a dangling one; symlink_status looks at the
  // entry itself, so a leftover link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(model)));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(models / "optional"));

  // A folder that is already gone counts as removed; one reached through a link is refused.
  EXPECT_TRUE(remove_model_folder(models, model).has_value());
  fs::create_symlink(dir / "outside", models / "optional" / "linked");
  auto refused = remove_model_folder(models, models / "optional" / "linked" / "keep.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Optional model files must stay inside the models folder.");
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
  // The confinement looks through links: even the link itself, leading outside, is refused.
  EXPECT_FALSE(remove_model_folder(models, models / "optional" / "linked").has_value());
  EXPECT_TRUE(fs::exists(fs::symlink_status(models / "optional" / "linked")));
}

TEST(ModelFolders, GraniteRuntimeHoldsOnlyThePackageFiles) {
  // The digests are empty and the untouched package still passes, so the check does not compare
  // digests.
  const std::vector<ExpectedFile> expected = {
      {"granite.gguf", 1, ""},
      {"runtime/libtranscribe.dylib", 1, ""},
      {"runtime/licenses/ggml/LICENSE", 1, ""},
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::optional<std::string> error;
  };
  const std::string stray_file = "Granite's runtime contains an unexpected file. Reinstall it from Models.";
  // The check refuses what is extra and does not demand completeness: with LICENSE gone the
  // package still passes, and the emptied ggml folder is no stray because the path of an expected
  // file runs through it. The cache folder lies on no expected path and is refused although it is
  // empty. Without a runtime folder there is nothing to list, so the system's reason is reported.
  const Case cases[] = {
      {"the package files", [](const fs::path&) {}, std::nullopt},
      {"an extra file", [](const fs::path& p) { write_file(p / "runtime" / "notes.txt", "x"); }, stray_file},
      {"an empty extra folder", [](const fs::path& p) { fs::create_directories(p / "runtime" / "cache"); },
       "Granite's runtime contains an unexpected folder. Reinstall it from Models."},
      {"a link named like a package file",
       [](const fs::path& p) {
         // The name is expected and the link leads to a regular file of the package, so only a
         // look at the entry itself, without following it, can tell that it does not belong.
         fs::remove(p / "runtime" / "libtranscribe.dylib");
         fs::create_symlink(p / "granite.gguf", p / "runtime" / "libtranscribe.dylib");
       },
       stray_file},
      {"a missing file", [](const fs::path& p) { fs::remove(p / "runtime" / "licenses" / "ggml" / "LICENSE"); },
       std::nullopt},
      {"no runtime folder", [](const fs::path& p) { fs::remove_all(p / "runtime"); },
       "Cannot read Granite's runtime: No such file or directory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir package;
    for (const ExpectedFile& file : expected) write_file(package / file.name, "x");
    test.arrange(package.path());
    auto checked = check_granite_runtime_contents(package.path(), expected);
    if (test.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, *test.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    }
  }
}

TEST(ModelFolders, GranitePackageListsItsItemsAndThirteenFiles) {
  ModelPins pins;
  pins.hosts = testing::fixture_download_hosts();
  // The four revisions differ, so an address built from the wrong entry fails its comparison
  // below.
  pins.repositories["granite-speech-4.1-2b-nar-gguf"] = {"someone/granite-speech-4.1-2b-nar-gguf", "r1"};
  pins.repositories["ibm-granite/granite-speech-4.1-2b-nar"] = {"ibm-granite/granite-speech-4.1-2b-nar", "r2"};
  pins.repositories["ibm-granite/granite-speech"] = {"ibm-granite/granite-speech", "c3"};
  pins.repositories["transcribe"] = {"maker/transcribe", "v0.3.1"};
  pins.files["granite-speech-4.1-2b-nar-gguf/granite-speech-4.1-2b-nar-Q8_0.gguf"] = {1000, std::string(64, '1')};
  pins.files["transcribe-native-0.3.1-macos-arm64-metal.tar.gz"] = {300, std::string(64, '5')};
  pins.files["transcribe-native-macos-arm64-metal/libtranscribe.dylib"] = {70, std::string(64, '6')};
  ScopedModelPins scoped(std::move(pins));

  std::vector<GranitePackageItem> items = granite_package_items();
  // Four single files and one archive. The archive stands for nine members, so the flat list
  // further down has 4 + 9 = 13 entries.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "granite-speech-4.1-2b-nar-Q8_0.gguf");
  EXPECT_EQ(items[0].url,
            "https://hub.test/someone/granite-speech-4.1-2b-nar-gguf/resolve/r1/granite-speech-4.1-2b-nar-Q8_0.gguf");
  EXPECT_EQ(items[0].size_bytes, 1000u);
  EXPECT_FALSE(items[0].from_code_host);
  EXPECT_EQ(items[1].name, "MODEL-CARD.md");
  // The card is README.md in its repository but is saved under another name, so name and address
  // are separate facts.
  EXPECT_EQ(items[1].url, "https://hub.test/someone/granite-speech-4.1-2b-nar-gguf/resolve/r1/README.md");
  EXPECT_EQ(items[2].url, "https://hub.test/ibm-granite/granite-speech-4.1-2b-nar/resolve/r2/README.md");
  EXPECT_EQ(items[3].name, "MODEL-LICENSE.txt");
  EXPECT_EQ(items[3].url, "https://raw.codecontent.test/ibm-granite/granite-speech/c3/LICENSE");
  EXPECT_TRUE(items[3].from_code_host);
  EXPECT_EQ(items[4].kind, PackageItemKind::RuntimeArchive);
  EXPECT_EQ(
      items[4].url,
      "https://code.test/maker/transcribe/releases/download/v0.3.1/transcribe-native-0.3.1-macos-arm64-metal.tar.gz");
  ASSERT_EQ(items[4].members.size(), 9u);
  EXPECT_EQ(items[4].members[5].member, "transcribe-native-macos-arm64-metal/libtranscribe.dylib");
  EXPECT_EQ(items[4].members[5].name, "runtime/libtranscribe.so");
  EXPECT_EQ(items[4].members[5].size_bytes, 70u);

  // The items keep their order: files 0 to 3 are the single files, and 4 to 12 are the archive's
  // members, which take the place of the archive itself.
  std::vector<ExpectedFile> files = granite_package_files(items);
  ASSERT_EQ(files.size(), 13u);
  EXPECT_EQ(files[0].name, "granite-speech-4.1-2b-nar-Q8_0.gguf");
  EXPECT_EQ(files[3].name, "MODEL-LICENSE.txt");
  EXPECT_EQ(files[4].name, "runtime/contract.json");
  EXPECT_EQ(files[12].name, "runtime/licenses/src/third_party/miniz/LICENSE");

  // A repository whose owner is not pinned gives no address at all.
  ModelPins unpinned;
  unpinned.hosts = testing::fixture_download_hosts();
  ScopedModelPins none(std::move(unpinned));
  // The item is still listed, with an empty address, whereas hub_file_url answers with no value.
  EXPECT_EQ(granite_package_items()[0].url, "");
  EXPECT_FALSE(hub_file_url(*current_model_pins(), "granite-speech-4.1-2b-nar-gguf", "README.md").has_value());
}

TEST(ModelFolders, MeasuresRegularFilesOneLevelDeepAndCachesForNineSeconds) {
  TempDir folder;
  write_file(folder / "a.bin", std::string(100, 'a'));
  write_file(folder / "sub" / "inner.bin", std::string(1000, 'b'));
  fs::create_symlink(folder / "a.bin", folder / "link.bin");
  ManualClock manual = make_manual_clock();
  Clock clock = manual;

  clear_folder_size_cache();
  // Only a.bin counts: inner.bin lies one folder down and link.bin is a link, so the answer is 100
  // and not 1100 or 200.
  EXPECT_EQ(measured_folder_size(folder.path(), clock), 100u);
  write_file(folder / "c.bin", std::string(10, 'c'));
  // At 9,999 ms the cached 100 still hides the ten bytes of c.bin. One millisecond more makes
  // 10,000, the folder is measured again, and 100 + 10 = 110.
  advance(manual, std::chrono::milliseconds(9'999));
  EXPECT_EQ(measured_folder_size(folder.path(), clock), 100u);
  advance(manual, std::chrono::milliseconds(1));
  EXPECT_EQ(measured_folder_size(folder.path(), clock), 110u);
  write_file(folder / "d.bin", std::string(1, 'd'));
  // The clock stands still here, so only the clearing can bring d.bin into the sum: 110 + 1 = 111.
  clear_folder_size_cache();
  EXPECT_EQ(measured_folder_size(folder.path(), clock), 111u);

  TempDir only_folders;
  fs::create_directories(only_folders / "one" / "two");
  EXPECT_EQ(measured_folder_size(only_folders.path(), clock), 0u);
  EXPECT_EQ(measured_folder_size(only_folders / "absent", clock), 0u);
}

// A models folder whose files have pins computed here.
struct PinnedModels {
  TempDir dir;
  ModelPins pins;
  // Declared last, so it is destroyed first, while dir and pins still exist.
  std::optional<ScopedModelPins> scoped;

  fs::path root() const { return dir.path(); }
  // Records the size and digest of what was just written, so pin and file agree.
  void add(const std::string& key, const fs::path& path, unsigned seed, std::size_t size = 1200) {
    pins.files[key] = write_model_file(path, model_bytes(size, seed));
  }
  // Records a size with no file behind it, for archives that matter only as bytes still to
  // download.
  void pin_only(const std::string& key, std::uint64_t size) { pins.files[key] = {size, std::string(64, 'f')}; }
  // emplace destroys the earlier scope before it builds the next, so two never overlap. The test
  // calls this again after the second group of pins.
  void apply() { scoped.emplace(pins); }
};

TEST(ModelFolders, CountsTheBytesAnInstallStillDownloads) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  PinnedModels models;
  const fs::path sherpa = models.root() / "optional" / "sherpa-runtime";
  models.pin_only("onnxruntime-osx-arm64-1.28.2.tgz", 5000);
  models.pin_only("llama-b10964-bin-macos-arm64.tar.gz", 7000);
  models.pin_only("sherpa-onnx-cpu-runtime-win-x64", 9000);
  models.pins.files["silero_vad.onnx"] = {};
  models.apply();

  // Nothing installed: the archive for the shared runtime; model files plus both runtimes.
  EXPECT_EQ(shared_onnx_runtime_download_bytes(models.root(), WaitForDigest::Yes), 5000u);
  // No pin names a file of this model, so no number is given rather than a partial sum.
  EXPECT_FALSE(speech_model_download_bytes(models.root(), "whisper-small-metal", WaitForDigest::Yes).has_value());
  EXPECT_EQ(speech_runtime_download_bytes(SpeechPlatform::Cpu, models.root()), 9000u);

  // Install every file the Metal Qwen3-ASR model needs, with pins of these files.
  models.add("onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib", sherpa / "libonnxruntime.1.28.2.dylib", 1);
  models.add("onnxruntime-osx-arm64-1.28.2/LICENSE", sherpa / "ONNXRUNTIME-LICENSE", 2);
  const fs::path vad = models.root() / "optional" / "speech-vad";
  fs::create_directories(vad);
  // The speech detector's folder holds its own copies of the library and licence. They are byte
  // for byte the files pinned above, so they need no pins of their own.
  fs::copy_file(sherpa / "libonnxruntime.1.28.2.dylib", vad / "libonnxruntime.1.28.2.dylib");
  fs::copy_file(sherpa / "ONNXRUNTIME-LICENSE", vad / "ONNXRUNTIME-LICENSE");
  models.add("silero_vad.onnx", vad / "silero_vad.onnx", 3);
  const fs::path model = models.root() / "optional" / "qwen3-asr-1.7b-q8-metal";
  models.add("ggml-org/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B-Q8_0.gguf", model / "Qwen3-ASR-1.7B-Q8_0.gguf", 4, 3000);
  models.add("ggml-org/Qwen3-ASR-1.7B-GGUF/mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", model / "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf",
             5, 2000);
  models.apply();

  EXPECT_EQ(shared_onnx_runtime_download_bytes(models.root(), WaitForDigest::Yes), 0u);
  // The speech detector was never verified and the runtime counts do not wait: still to fetch.
  EXPECT_EQ(speech_model_download_bytes(models.root(), "qwen3-asr-1.7b-q8-metal", WaitForDigest::Yes),
            0u + 7000u + 5000u + 1200u);
  wait_for_model_verification_idle();
  EXPECT_EQ(speech_model_download_bytes(models.root(), "qwen3-asr-1.7b-q8-metal", WaitForDigest::Yes), 7000u);

  const fs::path runtime = models.root() / "llama.cpp" / "runtime" / "mac-arm64";
  for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                           "libllama.dylib", "libllama-server-impl.dylib"}) {
    write_file(runtime / name, "x");
  }
  // The text names the same release as the pinned archive, b10964. The runtime files above hold
  // just an x and have no pins, so they count by being there, and the 7000 drop out.
  write_file(runtime / "murmlet-runtime-release", "b10964\n");
  EXPECT_EQ(speech_model_download_bytes(models.root(), "qwen3-asr-1.7b-q8-metal", WaitForDigest::Yes), 0u);

  // One absent file brings back the whole model: 3000 for the decoder and 2000 for the projector,
  // although the projector is still in place.
  fs::remove(model / "Qwen3-ASR-1.7B-Q8_0.gguf");
  EXPECT_EQ(speech_model_download_bytes(models.root(), "qwen3-asr-1.7b-q8-metal", WaitForDigest::Yes), 5000u);
}

TEST(ModelFolders, MemoryBoundsComeFromTheEstimateTables) {
  ModelMemoryBounds whisper = model_memory_bounds("whisper-small-metal");
  EXPECT_EQ(whisper.ram_min_bytes, 1'000'000'000u);
  EXPECT_EQ(whisper.ram_max_bytes, 2'000'000'000u);
  EXPECT_EQ(whisper.vram_min_bytes, 0u);
  EXPECT_EQ(whisper.vram_max_bytes, 0u);

  ModelMemoryBounds text = model_memory_bounds("lfm2.5-1.2b");
  // These figures are in MiB: 1350ull << 20 is 1,415,577,600 bytes. The speech models in this test
  // use round decimal numbers instead.
  EXPECT_EQ(text.ram_min_bytes, 1350ull << 20);
  EXPECT_EQ(text.ram_max_bytes, 2150ull << 20);
  EXPECT_EQ(text.vram_min_bytes, 1200ull << 20);
  EXPECT_EQ(text.vram_max_bytes, 2200ull << 20);

  EXPECT_EQ(model_memory_bounds("moonshine-medium").ram_min_bytes, 560'000'000u);
  // Ids are matched with their case, and an unknown one gives four zeros, not an error. Zero video
  // memory alone does not mean unknown, as whisper-small-metal shows.
  ModelMemoryBounds unknown = model_memory_bounds("Whisper-Small-Metal");
  EXPECT_FALSE(unknown.ram_min_bytes || unknown.ram_max_bytes || unknown.vram_min_bytes || unknown.vram_max_bytes);
}

}  // namespace
}  // namespace murmlet
