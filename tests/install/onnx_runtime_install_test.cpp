// ONNX Runtime extraction and the shared runtime and speech detector installs, with archives
// built at test time and served by the loopback HTTPS server.
#include "install/onnx_runtime_install.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>

#include "install/install_state.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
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
using testing::tar_folder;
using testing::tar_symbolic_link;
using testing::TarMember;

// The member paths serve twice: as names inside the archive and as the keys under which the
// unpacked files are pinned.
constexpr const char* kLibraryMember = "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib";
constexpr const char* kLicenceMember = "onnxruntime-osx-arm64-1.28.2/LICENSE";
// Only the path part of the download URL, which is what the test server routes by and records for
// each request.
constexpr const char* kOnnxArchiveTarget =
    "/microsoft/onnxruntime/releases/download/v1.28.2/onnxruntime-osx-arm64-1.28.2.tgz";
constexpr const char* kSileroTarget = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";

const std::string kLibrary = testing::model_bytes(40'000, 1);
const std::string kLicence = "MIT License\n";
const std::string kSilero = testing::model_bytes(30'000, 2);

// Two of the five members are wanted. The folder, the header and the second dylib are there to be
// skipped. The library must stay at index 2, because the backslash test rewrites that entry.
std::vector<TarMember> onnx_runtime_members() {
  return {tar_folder("onnxruntime-osx-arm64-1.28.2/"), tar_file("onnxruntime-osx-arm64-1.28.2/include/api.h", "h"),
          tar_file(kLibraryMember, kLibrary), tar_file("onnxruntime-osx-arm64-1.28.2/lib/other.dylib", "other"),
          tar_file(kLicenceMember, kLicence)};
}

// Gives each test its own models folder, HTTPS server and set of pins. Members are initialised in
// declaration order and depend on it: the certificates are written under temp, the server needs
// the certificates, and the environment needs the server's port.
class OnnxRuntimeInstall : public ::testing::Test {
 protected:
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  testing::TempDir temp;
  fs::path models = temp / "models";
  testing::TestCertificates certificates =
      testing::make_test_certificates(temp.path(), testing::fixture_served_hosts());
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment environment = testing::loopback_download_environment(certificates, server.port());
  // Passed to every install by reference, so a progress callback can set it while a download runs.
  // Nothing resets it between calls within a test.
  std::atomic<bool> cancel{false};
  std::string archive_bytes;
  std::unique_ptr<testing::ScopedModelPins> pins;

  void SetUp() override { serve(onnx_runtime_members()); }

  // Routes the archive and the Silero model and pins exactly those bytes. The archive is built
  // here, so its size and digest can't be constants and are taken from the result. Starting from
  // the built-in pins keeps every entry that isn't replaced below.
  void serve(const std::vector<TarMember>& members) {
    archive_bytes = testing::tar_gz_bytes(temp / "scratch", members);
    server.route(kOnnxArchiveTarget, testing::file_response(archive_bytes));
    server.route(kSileroTarget, testing::file_response(kSilero));
    ModelPins values = built_in_model_pins();
    values.hosts = testing::fixture_download_hosts();
    values.files["onnxruntime-osx-arm64-1.28.2.tgz"] =
        FilePin{archive_bytes.size(), testing::sha256_hex(archive_bytes)};
    values.files[kLibraryMember] = FilePin{kLibrary.size(), testing::sha256_hex(kLibrary)};
    values.files[kLicenceMember] = FilePin{kLicence.size(), testing::sha256_hex(kLicence)};
    values.files["silero_vad.onnx"] = FilePin{kSilero.size(), testing::sha256_hex(kSilero)};
    // Ends the old scope before the new one begins. Assignment alone would construct the new pins
    // first and destroy the old ones afterwards, so the two scopes would overlap in the wrong
    // order.
    pins.reset();
    pins = std::make_unique<testing::ScopedModelPins>(std::move(values));
  }
};

// Runs the same archive twice, the second time with backslashes in the library's path, and expects
// the same two files. The licence is stored as LICENSE in the archive but lands as
// ONNXRUNTIME-LICENSE, and the library loses its folders.
TEST_F(OnnxRuntimeInstall, ExtractsOnlyTheTwoPinnedMembers) {
  std::vector<TarMember> backslashed = onnx_runtime_members();
  backslashed[2].path = "onnxruntime-osx-arm64-1.28.2\\lib\\libonnxruntime.1.28.2.dylib";
  for (const auto& members : {onnx_runtime_members(), backslashed}) {
    testing::write_tar_gz(temp / "runtime.tgz", members);
    const fs::path destination = temp / "out";
    // The second pass reuses the folder, so files left from the first pass would hide a failed
    // extraction.
    fs::remove_all(destination);
    fs::create_directories(destination);
    auto done = extract_onnx_runtime(temp / "runtime.tgz", destination, cancel);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(names_in(destination), (std::vector<std::string>{"ONNXRUNTIME-LICENSE", "libonnxruntime.1.28.2.dylib"}));
    EXPECT_EQ(testing::read_file(destination / "libonnxruntime.1.28.2.dylib"), kLibrary);
    // The mask keeps the nine read, write and execute bits: 0755 means that the owner may write
    // and everyone may read and execute.
    EXPECT_EQ(fs::status(destination / "libonnxruntime.1.28.2.dylib").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
  }
}

TEST_F(OnnxRuntimeInstall, RefusesArchivesWithoutExactlyTheTwoPinnedMembers) {
  std::string altered = kLibrary;
  // Flipping one bit keeps the size equal to the pin, so the size check passes and only the digest
  // can tell the files apart.
  altered[100] ^= 1;
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    std::string error;
  };
  // The first two cases are refused on the member's kind and size. The link is refused even though
  // its target holds the right bytes, and one extra byte is enough to exceed the pinned size. The
  // altered library is refused only once it is unpacked, and the last two when a wanted member
  // never came. A missing licence gives the same message as a missing library.
  const Case cases[] = {
      {"the library as a link",
       {tar_file("target", kLibrary), tar_symbolic_link(kLibraryMember, "../../target"),
        tar_file(kLicenceMember, kLicence)},
       "The ONNX Runtime archive has an unexpected libonnxruntime.1.28.2.dylib."},
      {"a library larger than pinned",
       {tar_file(kLibraryMember, kLibrary + "x"), tar_file(kLicenceMember, kLicence)},
       "The ONNX Runtime archive has an unexpected libonnxruntime.1.28.2.dylib."},
      {"a library with other bytes",
       {tar_file(kLibraryMember, altered), tar_file(kLicenceMember, kLicence)},
       "The unpacked libonnxruntime.1.28.2.dylib did not match its pinned checksum. Nothing was installed."},
      {"no licence", {tar_file(kLibraryMember, kLibrary)}, "The ONNX Runtime archive is missing its library."},
      // Two members counted, but one of them twice: the licence never came.
      {"the library twice and no licence",
       {tar_file(kLibraryMember, kLibrary), tar_file(kLibraryMember, kLibrary)},
       "The ONNX Runtime archive is missing its library."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_tar_gz(temp / "runtime.tgz", c.members);
    const fs::path destination = temp / "out";
    fs::remove_all(destination);
    fs::create_directories(destination);
    auto done = extract_onnx_runtime(temp / "runtime.tgz", destination, cancel);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
  }
  testing::write_file(temp / "broken.tgz", "not an archive at all");
  auto broken = extract_onnx_runtime(temp / "broken.tgz", temp.path(), cancel);
  ASSERT_FALSE(broken);
  // Bytes that are no archive may be rejected on opening or on the first read, so either message
  // is accepted.
  EXPECT_TRUE(broken.error().message.starts_with("Cannot read the ONNX Runtime archive: ") ||
              broken.error().message.starts_with("Cannot open the ONNX Runtime archive: "))
      << broken.error().message;
  // The file runtime.tgz still holds the last case, which would fail with the missing library
  // message. Getting the cancel message instead shows that the flag is looked at before that
  // result is reached.
  cancel = true;
  EXPECT_EQ(extract_onnx_runtime(temp / "runtime.tgz", temp.path(), cancel).error().message, "Install cancelled.");
}

TEST_F(OnnxRuntimeInstall, SharedRuntimeHoldsExactlyTheTwoFilesWithReceipts) {
  const fs::path optional = models / "optional";
  const fs::path staging = optional / ".install-punctuation-runtime-test";
  fs::create_directories(staging);
  // The target folder already exists with a foreign file. The install has to replace the folder as
  // a whole, or stale.txt would show up in the listing below.
  testing::write_file(sherpa_runtime_dir(models) / "stale.txt", "old");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto done = install_shared_onnx_runtime(
      staging, archive_bytes.size(), cancel, [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); },
      optional, sherpa_runtime_dir(models), models, environment);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(names_in(sherpa_runtime_dir(models)),
            (std::vector<std::string>{"ONNXRUNTIME-LICENSE", "libonnxruntime.1.28.2.dylib"}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::pair(std::uint64_t{archive_bytes.size()}, std::uint64_t{archive_bytes.size()}));
  // The loop stops before the last report. All earlier ones must stay below the archive's size, so
  // the full count is reported exactly once, at the end.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LT(reports[i].first, archive_bytes.size());
  // The receipts answer at once, without hashing.
  testing::CountingHasher hasher;
  // With WaitForDigest::No the answer comes from the receipt that the install wrote for the file.
  // The hasher was set up after the install, so zero calls means that this check read no file
  // contents.
  EXPECT_EQ(verify_model_file(WaitForDigest::No, models, sherpa_runtime_dir(models) / "libonnxruntime.1.28.2.dylib",
                              kLibrary.size(), testing::sha256_hex(kLibrary)),
            InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 0);
}

TEST_F(OnnxRuntimeInstall, SpeechDetectorInstallsOnceAndCancelLeavesItAlone) {
  std::vector<std::uint64_t> done_reports;
  const std::uint64_t total = speech_detector_download_bytes();
  // The total covers both downloads, the runtime archive and the Silero model, and every progress
  // report below must carry this same total.
  EXPECT_EQ(total, archive_bytes.size() + kSilero.size());

  // Cancelled while the Silero model downloads: nothing is installed, nothing is left.
  auto cancelled = install_speech_detector(
      models, cancel,
      [&](std::uint64_t done, std::uint64_t) {
        // Progress runs on across both downloads, archive first. With an archive of 41,000 bytes,
        // for example, a count of 41,001 can only be reached once bytes of the Silero model have
        // arrived.
        if (done > archive_bytes.size()) cancel = true;
      },
      environment);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Install cancelled.");
  // The runtime had already been fetched by then, yet it isn't kept on its own: the folder is
  // empty, without even a staging folder.
  EXPECT_EQ(names_in(models / "optional"), std::vector<std::string>{});

  // The callback above left the flag set, and the next install would stop with the cancel message.
  cancel = false;
  auto done = install_speech_detector(
      models, cancel,
      [&](std::uint64_t d, std::uint64_t t) {
        done_reports.push_back(d);
        EXPECT_EQ(t, total);
      },
      environment);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(names_in(speech_vad_dir(models)),
            (std::vector<std::string>{"ONNXRUNTIME-LICENSE", "libonnxruntime.1.28.2.dylib", "silero_vad.onnx"}));
  // The runtime files and the model share one folder, and no staging folder remains beside it.
  EXPECT_EQ(names_in(models / "optional"), std::vector<std::string>{"speech-vad"});
  EXPECT_EQ(done_reports.back(), total);
  EXPECT_EQ(check_sherpa_runtime_files(models, WaitForDigest::Yes), InstallCheck::Installed);

  // With the three files valid, nothing is downloaded again.
  const std::size_t requests = server.requests().size();
  // An empty progress callback is allowed. This call must succeed without a single new request.
  ASSERT_TRUE(install_speech_detector(models, cancel, {}, environment));
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(OnnxRuntimeInstall, SpeechDetectorFilesThatDoNotMatchAreNotActivated) {
  // Copies the pins in force, not the built-in ones, to keep the test hosts and the archive's pin.
  // Only the digest changes, so the model downloads at its right size and then fails its check.
  ModelPins values = *current_model_pins();
  values.files["silero_vad.onnx"].sha256 = testing::sha256_hex("something else");
  // Declared inside the test, so it is destroyed before the fixture's own pins, which keeps the
  // scopes nested.
  testing::ScopedModelPins wrong(std::move(values));
  auto done = install_speech_detector(models, cancel, {}, environment);
  ASSERT_FALSE(done);
  EXPECT_FALSE(fs::exists(speech_vad_dir(models)));
  EXPECT_EQ(names_in(models / "optional"), std::vector<std::string>{});
}

TEST_F(OnnxRuntimeInstall, WhereTheInstallationCarriesOnnxRuntimeTheSpeechDetectorFetchesOnlyItsModel) {
  const fs::path library = temp / "vendor" / "libonnxruntime.so";
  testing::write_file(library, "the installation's runtime");
  // Overrides the fixture's macOS values until the test body ends. The library's contents match no
  // pin, so the checks below pass only because a carried library isn't compared with the pinned
  // digest.
  testing::ScopedCarriedRuntimes carried(platform::NativeRuntimes{.onnx_runtime_library = library});
  const std::uint64_t total = speech_detector_download_bytes();
  EXPECT_EQ(total, kSilero.size());
  // The carried runtime alone is not enough: the Silero model is still absent.
  EXPECT_EQ(check_sherpa_runtime_files(models, WaitForDigest::Yes), InstallCheck::Missing);

  std::vector<std::uint64_t> done_reports;
  auto done = install_speech_detector(
      models, cancel,
      [&](std::uint64_t d, std::uint64_t t) {
        done_reports.push_back(d);
        EXPECT_EQ(t, total);
      },
      environment);
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::string> targets;
  for (const testing::RecordedRequest& request : server.requests()) targets.push_back(request.target);
  // One request in all: the runtime archive is not fetched, and the total above leaves its bytes
  // out as well.
  EXPECT_EQ(targets, std::vector<std::string>{kSileroTarget});
  EXPECT_EQ(names_in(speech_vad_dir(models)), std::vector<std::string>{"silero_vad.onnx"});
  EXPECT_EQ(names_in(models / "optional"), std::vector<std::string>{"speech-vad"});
  EXPECT_EQ(done_reports.back(), total);
  EXPECT_EQ(check_sherpa_runtime_files(models, WaitForDigest::Yes), InstallCheck::Installed);
  ASSERT_TRUE(install_speech_detector(models, cancel, {}, environment));
  // Still the one request from the first install, so the repeated call downloaded nothing.
  EXPECT_EQ(server.requests().size(), 1u);

  // The detector needs the runtime too: without the installation's library it is not installed.
  fs::remove(library);
  EXPECT_EQ(check_sherpa_runtime_files(models, WaitForDigest::Yes), InstallCheck::Missing);
}

}  // namespace
}  // namespace murmlet
