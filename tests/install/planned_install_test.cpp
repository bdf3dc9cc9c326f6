// Planned-file installs (with a repair, a folder that appears meanwhile and the diarization
// model's ONNX Runtime copy) and the llama.cpp speech model install, against the loopback hub.
#include "install/planned_install.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/install_state.h"
#include "models/diarization_model.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "support/carried_runtimes.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/tar_fixture.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::names_in;

namespace fs = std::filesystem;
using testing::tar_file;

// As in the archive itself, and also the keys under which the unpacked library and licence are
// pinned.
constexpr const char* kOnnxLibraryMember = "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib";
constexpr const char* kOnnxLicenceMember = "onnxruntime-osx-arm64-1.28.2/LICENSE";
constexpr const char* kOnnxTarget = "/microsoft/onnxruntime/releases/download/v1.28.2/onnxruntime-osx-arm64-1.28.2.tgz";
constexpr const char* kSileroModelTarget = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
constexpr const char* kSpeechId = "qwen3-asr-1.7b-q8-metal";

// Serves the planned files, the runtime archive and the Silero model from one loopback server.
// Tests may add pins to values and then call apply() to put them in force. The members depend on
// their order: certificates need temp, the server needs the certificates, and the environment
// needs the server's port.
class PlannedInstall : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path models = temp / "models";
  fs::path optional = models / "optional";
  testing::TestCertificates certificates =
      testing::make_test_certificates(temp.path(), testing::fixture_served_hosts());
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment environment = testing::loopback_download_environment(certificates, server.port());
  std::atomic<bool> cancel{false};
  // A working copy. Changing it has no effect on the code under test until apply() hands over a
  // fresh copy.
  ModelPins values = built_in_model_pins();
  std::unique_ptr<testing::ScopedModelPins> pins;
  const std::string library = testing::model_bytes(9000, 1);
  const std::string licence = "licence";
  const std::string silero = testing::model_bytes(7000, 2);
  std::string onnx_archive;

  // The hosts must be set and all pins entered before apply(). The archive gets a pin as a whole,
  // and its two members get one each, as they are checked again after unpacking.
  void SetUp() override {
    values.hosts = testing::fixture_download_hosts();
    onnx_archive = testing::tar_gz_bytes(
        temp / "scratch", {tar_file(kOnnxLibraryMember, library), tar_file(kOnnxLicenceMember, licence)});
    pin_and_serve("onnxruntime-osx-arm64-1.28.2.tgz", kOnnxTarget, onnx_archive);
    values.files[kOnnxLibraryMember] = FilePin{library.size(), testing::sha256_hex(library)};
    values.files[kOnnxLicenceMember] = FilePin{licence.size(), testing::sha256_hex(licence)};
    pin_and_serve("silero_vad.onnx", kSileroModelTarget, silero);
    apply();
  }

  // Pins and serves the same bytes, so the two can't disagree. The new pin still needs apply().
  void pin_and_serve(const std::string& key, const std::string& target, const std::string& bytes) {
    values.files[key] = FilePin{bytes.size(), testing::sha256_hex(bytes)};
    server.route(target, testing::file_response(bytes));
  }
  void apply() {
    // Ends the old scope before the new one starts, because make_unique would otherwise run while
    // the old pins are still alive.
    pins.reset();
    pins = std::make_unique<testing::ScopedModelPins>(values);
  }

  // One planned file served at /org/model/resolve/rev/<name>.
  PlannedDownload planned(const std::string& name, const std::string& bytes) {
    const std::string target = "/org/model/resolve/rev/" + name;
    server.route(target, testing::file_response(bytes));
    // Carries its own size and digest, so a planned file needs no entry in values.
    return PlannedDownload{.url = "https://hub.test" + target,
                           .file = name,
                           .sha256 = testing::sha256_hex(bytes),
                           .size_bytes = bytes.size()};
  }

  // Builds the job as a caller would just before an install. The moment of the call matters:
  // target_existed is read from the disk here. A test of a repair must write the old folder before
  // calling this, and a test of a folder that appears meanwhile must write it afterwards.
  PlannedFilesInstall request(const std::string& id, std::vector<PlannedDownload> downloads, std::uint64_t total) {
    const fs::path target = optional / id;
    const bool existed = fs::exists(target);
    const fs::path staging = optional / (".install-" + id + "-test");
    // The staging folder is created beside the target, under the same parent, so that activation
    // can be a rename.
    fs::create_directories(staging);
    return PlannedFilesInstall{.id = id,
                               .staging_folder = staging,
                               .target_dir = target,
                               .parent_dir = optional,
                               .downloads = std::move(downloads),
                               .total_bytes = total,
                               .target_existed = existed,
                               .models_root = models};
  }

  // Creates the runtime's files with dummy contents. Only the release file holds a meaningful
  // value, b10964, the same release that the refusal message names.
  void put_metal_runtime() {
    for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                             "libllama.dylib", "libllama-server-impl.dylib"}) {
      testing::write_file(llama_metal_runtime_dir(models) / name, "x");
    }
    testing::write_file(llama_metal_runtime_dir(models) / "murmlet-runtime-release", "b10964\n");
  }
};

TEST_F(PlannedInstall, ARepairReplacesTheDamagedFolderAndRemovesIt) {
  testing::ScopedInstallEntry install("whisper-small-metal");
  const std::string model = testing::model_bytes(30'000, 5);
  // Written before request(), so target_existed is true and the install may replace the folder.
  testing::write_file(optional / "whisper-small-metal" / "ggml-small.bin", "damaged");
  auto job = request("whisper-small-metal", {planned("ggml-small.bin", model)}, model.size());
  auto done = install_planned_files(job, cancel, environment);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_file(optional / "whisper-small-metal" / "ggml-small.bin"), model);
  // No staging folder and no replaced copy is left beside the model.
  EXPECT_EQ(names_in(optional), std::vector<std::string>{"whisper-small-metal"});
  // The install is finished, yet progress stays short of the full size. The diarization test below
  // shows the exact value, one byte less than the total.
  EXPECT_LT(install.entry().done_bytes, model.size());
}

TEST_F(PlannedInstall, AFolderThatAppearedMeanwhileIsLeftAlone) {
  testing::ScopedInstallEntry install("whisper-small-metal");
  const std::string model = testing::model_bytes(30'000, 5);
  auto job = request("whisper-small-metal", {planned("ggml-small.bin", model)}, model.size());
  // Written after request(), which saw no folder and set target_existed to false. The install must
  // then refuse instead of replacing files it didn't know about.
  testing::write_file(job.target_dir / "someone-elses.bin", "theirs");
  auto done = install_planned_files(job, cancel, environment);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "This model is already installed.");
  // The other party's file is still the only one there: nothing was merged in.
  EXPECT_EQ(names_in(job.target_dir), std::vector<std::string>{"someone-elses.bin"});
}

TEST_F(PlannedInstall, DiarizationModelKeepsItsOwnOnnxRuntimeCopy) {
  testing::ScopedInstallEntry install{std::string(kDiarizationModelId)};
  std::vector<PlannedDownload> downloads;
  // The runtime archive is part of this install's download, so its size counts towards the total,
  // not the size of the unpacked files.
  std::uint64_t total = onnx_archive.size();
  for (const char* name : {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"}) {
    // The name lengths are 22, 15, 13 and 7, so each file gets a different second argument, and
    // mixed-up files would fail their digests.
    downloads.push_back(planned(name, testing::model_bytes(2000, static_cast<unsigned>(std::string(name).size()))));
    total += downloads.back().size_bytes;
  }
  auto job = request(std::string(kDiarizationModelId), downloads, total);
  // Makes the install fetch and unpack ONNX Runtime as well, which adds its library and licence to
  // the four planned files.
  job.onnx_runtime_first = OnnxRuntimeFirst::Yes;
  auto done = install_planned_files(job, cancel, environment);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(names_in(job.target_dir),
            (std::vector<std::string>{"LICENSE", "ONNXRUNTIME-LICENSE", "constants.npz", "libonnxruntime.1.28.2.dylib",
                                      "model.int8.onnx", "preprocessor_core.onnx"}));
  // With four files of 2,000 bytes the total is the archive's size plus 8,000, and progress ends
  // at the archive's size plus 7,999. The last byte is held back, so the entry doesn't look
  // complete while its owner may still have work to do.
  EXPECT_EQ(install.entry().done_bytes, total - 1);
  EXPECT_EQ(install.entry().total_bytes, total);
}

TEST_F(PlannedInstall, AStagedFileChangedBeforeItsCheckMovesNothing) {
  testing::ScopedInstallEntry install("whisper-small-metal");
  const std::string model = testing::model_bytes(30'000, 5);
  testing::write_file(optional / "whisper-small-metal" / "ggml-small.bin", "damaged");
  auto job = request("whisper-small-metal", {planned("ggml-small.bin", model)}, model.size());
  // The hook overwrites each file just before it is hashed, with as many bytes as the model has.
  // The download itself was correct and the size still fits, so only a digest taken from the file
  // on disk can notice the change.
  testing::CountingHasher hasher;
  *hasher.before_hash = [&](const fs::path& path) { testing::write_file(path, std::string(model.size(), 'z')); };
  auto done = install_planned_files(job, cancel, environment);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "The downloaded ggml-small.bin did not match its pinned checksum. Nothing was installed.");
  // The check comes before the swap, so even a damaged folder stays as it was when its replacement
  // fails.
  EXPECT_EQ(testing::read_file(optional / "whisper-small-metal" / "ggml-small.bin"), "damaged");
}

TEST_F(PlannedInstall, DiarizationDownloadsAreTheFourPackageFilesInOrder) {
  // The repository and revision are made up. Both must turn up in the URLs below, which shows that
  // they are read from the pins in force and not from fixed text.
  values.repositories["Nemotron-3-Diarization-ONNX"] = {"someone/Nemotron-3-Diarization-ONNX", "abc"};
  apply();
  std::vector<PlannedDownload> downloads = diarization_planned_downloads();
  ASSERT_EQ(downloads.size(), 4u);
  // The order is checked as well as the names, since the files are compared index by index.
  const char* names[] = {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(downloads[i].file, names[i]);
    EXPECT_EQ(downloads[i].url,
              fmt::format("https://hub.test/someone/Nemotron-3-Diarization-ONNX/resolve/abc/{}", names[i]));
  }
}

// Goes through three states of one models folder: no llama.cpp runtime, then a runtime and valid
// model files without the speech detector, then the detector without the model files. The server's
// request list keeps growing throughout, so later counts include the earlier steps.
TEST_F(PlannedInstall, LlamaSpeechModelNeedsTheRuntimeAndInstallsOnlyWhatIsMissing) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  testing::ScopedInstallEntry install(kSpeechId);
  auto record = find_qwen3_gguf_model(kSpeechId);
  ASSERT_TRUE(record);
  const std::string decoder = testing::model_bytes(12'000, 7);
  const std::string projector = testing::model_bytes(6'000, 8);
  // Both keys point to the same repository and revision, so the two files differ only by name on
  // the server.
  values.repositories[record->decoder.repository_key] = {"org/decoder", "rev"};
  values.repositories[record->projector.repository_key] = {"org/decoder", "rev"};
  // The pin is looked up by repository key and file name, while the served path uses the
  // repository and revision that the key maps to.
  pin_and_serve(fmt::format("{}/{}", record->decoder.repository_key, record->decoder.file_name),
                fmt::format("/org/decoder/resolve/rev/{}", record->decoder.file_name), decoder);
  pin_and_serve(fmt::format("{}/{}", record->projector.repository_key, record->projector.file_name),
                fmt::format("/org/decoder/resolve/rev/{}", record->projector.file_name), projector);
  apply();

  // The last argument holds the id, the bytes already done before this step and the total for the
  // whole install. The runtime is checked before anything is downloaded: the request list further
  // down has no entry from this call.
  auto refused = install_llama_speech_model(models, kSpeechId, cancel, {kSpeechId, 0, 100}, environment);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The bundled llama.cpp b10964 runtime is missing. Restore the app's speech runtime before installing "
            "this model.");

  // Valid model files, but no speech detector: only the detector is installed.
  put_metal_runtime();
  record = find_qwen3_gguf_model(kSpeechId);
  testing::write_file(optional / kSpeechId / record->decoder.file_name, decoder);
  testing::write_file(optional / kSpeechId / record->projector.file_name, projector);
  // Counts only what is still missing. The decoder and projector already match their pins, so the
  // sum is the runtime archive plus the Silero model.
  const std::uint64_t total = *speech_model_download_bytes(models, kSpeechId, WaitForDigest::Yes);
  EXPECT_EQ(total, onnx_archive.size() + silero.size());
  auto done = install_llama_speech_model(models, kSpeechId, cancel, {kSpeechId, 0, total}, environment);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(qwen3_gguf_install_state(models, kSpeechId, WaitForDigest::Yes), InstallCheck::Installed);
  std::vector<std::string> targets;
  for (const auto& request : server.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{kOnnxTarget, kSileroModelTarget}));
  // Here progress does reach the total, unlike after install_planned_files alone, which stops one
  // byte short.
  EXPECT_EQ(install.entry().done_bytes, total);

  // Now the model files go missing: they alone are fetched, after a base of 50 bytes.
  fs::remove_all(optional / kSpeechId);
  const std::uint64_t files_total = decoder.size() + projector.size();
  // The base is added to both numbers: the files have 12,000 and 6,000 bytes, so the total is
  // 18,050 and progress must end there, not at 18,000.
  auto fetched = install_llama_speech_model(models, kSpeechId, cancel, {kSpeechId, 50, 50 + files_total}, environment);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(testing::read_file(optional / kSpeechId / record->decoder.file_name), decoder);
  // Two requests came from the detector and two from the model files, so the detector wasn't
  // fetched again.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(install.entry().done_bytes, 50 + files_total);
  // Each install stages under a name with this prefix, and none may remain after success.
  for (const std::string& name : names_in(optional)) EXPECT_FALSE(name.starts_with(".install-")) << name;
}

// The expected text limits this install to Windows x64 and Linux x64, so the test holds only in a
// build for another platform. The flag is false, so the refusal can't be a cancellation.
TEST(OptionalWhisperInstall, IsRefusedOnThisPlatform) {
  std::atomic<bool> cancel{false};
  EXPECT_EQ(install_optional_whisper_model("sherpa-onnx-whisper-small", cancel).error().message,
            "Automatic speech-model install is available only on Windows x64 or Linux x64.");
}

}  // namespace
}  // namespace murmlet
