// The punctuation package install: three files from the loopback hub, proven, the manifest
// written, and the staging folder swapped in for the package folder.
#include "install/punctuation_install.h"

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/install_state.h"
#include "models/model_pins.h"
#include "support/carried_runtimes.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Forty hexadecimal digits in mixed case, the form of a full commit hash. The last test swaps it
// for a branch name to provoke a refusal.
const std::string kPackageRevision = "0123456789abcdef0123456789ABCDEF01234567";
const std::string kModelBytes = testing::model_bytes(20'000, 3);
const std::string kTokenizer = R"({"model":{}})";
const std::string kConfig = R"({"labels":["O","COMMA"]})";

// Members are constructed in the order written, and later ones use earlier ones: the folders need
// temp, the server needs the certificates, and the download environment needs the server's port.
// Moving one above what it depends on would read a member that does not exist yet.
class PunctuationInstallTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path models = temp / "models";
  fs::path parent = models / "punctuation";
  fs::path package_folder = parent / "murmlet-punct-v2";
  fs::path staging = parent / ".install-murmlet-punct-v2-test";
  testing::TestCertificates certificates =
      testing::make_test_certificates(temp.path(), testing::fixture_served_hosts());
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment environment = testing::loopback_download_environment(certificates, server.port());
  // The id of this entry goes into the request, and the tests read the install's progress back
  // from the same entry.
  testing::ScopedInstallEntry install{"murmlet-punct-v2"};
  std::atomic<bool> cancel{false};
  // Filled in SetUp, because the pin values have to be computed first. As the last member it is
  // destroyed first, before the server and the folders.
  std::unique_ptr<testing::ScopedModelPins> pins;

  void SetUp() override {
    fs::create_directories(staging);
    ModelPins values = built_in_model_pins();
    values.hosts = testing::fixture_download_hosts();
    values.repositories["murmlet-punct-v2"] = {"", kPackageRevision};
    // Size, digest and served content of a file all come from the same bytes, so a download passes
    // its check unless a test interferes. The pin's key is the package and file name, while the
    // route also carries the revision, so a request for another revision would not match it.
    for (const auto& [name, bytes] :
         {std::pair{"model.int8.onnx", kModelBytes}, std::pair{"tokenizer.json", kTokenizer},
          std::pair{"punct-config.json", kConfig}}) {
      values.files[std::string("murmlet-punct-v2/") + name] = FilePin{bytes.size(), testing::sha256_hex(bytes)};
      server.route("/Murmlet/murmlet-punct-v2/resolve/" + kPackageRevision + "/" + name, testing::file_response(bytes));
    }
    pins = std::make_unique<testing::ScopedModelPins>(std::move(values));
  }

  // Describes an install in which 1000 bytes were already counted before this package. The offset
  // is part of the total too, so the package's own share is the sum of its file sizes. It has to
  // run after SetUp, which puts the pins in place.
  PunctuationInstall request() {
    const PunctuationPackage package = punctuation_package(PunctuationModelId::V2);
    std::uint64_t bytes = 0;
    for (const ExpectedFile& file : package.files) bytes += file.size_bytes;
    return PunctuationInstall{.package = PunctuationModelId::V2,
                              .files = package.files,
                              .staging_folder = staging,
                              .package_folder = package_folder,
                              .parent_folder = parent,
                              .models_root = models,
                              .install_id = install.id,
                              .offset_bytes = 1000,
                              .total_bytes = 1000 + bytes};
  }
};

TEST_F(PunctuationInstallTest, InstallsThePackageWithItsManifestOverAnOlderOne) {
  // The macOS values: the runtimes come into the models folder, as no installation carries them.
  testing::ScopedCarriedRuntimes macos_values;
  testing::write_file(package_folder / "model.int8.onnx", "old");
  auto done = install_punctuation_package(request(), cancel, environment);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_file(package_folder / "model.int8.onnx"), kModelBytes);
  const std::string manifest = testing::read_file(package_folder / "manifest.json");
  // The manifest is compared as a whole, so the order of the fields, the indentation and the lack
  // of a final newline all matter. Doubled braces are literal braces to fmt, and the six
  // placeholders take size and digest file by file.
  const std::string expected = fmt::format(
      "{{\n  \"schema\": 1,\n  \"id\": \"murmlet-punct-v2\",\n  \"files\": [\n"
      "    {{\n      \"name\": \"model.int8.onnx\",\n      \"bytes\": {},\n      \"sha256\": \"{}\"\n    }},\n"
      "    {{\n      \"name\": \"tokenizer.json\",\n      \"bytes\": {},\n      \"sha256\": \"{}\"\n    }},\n"
      "    {{\n      \"name\": \"punct-config.json\",\n      \"bytes\": {},\n      \"sha256\": \"{}\"\n    }}\n  ]\n}}",
      kModelBytes.size(), testing::sha256_hex(kModelBytes), kTokenizer.size(), testing::sha256_hex(kTokenizer),
      kConfig.size(), testing::sha256_hex(kConfig));
  EXPECT_EQ(manifest, expected);
  // Without the shared ONNX Runtime the package alone does not count as installed.
  EXPECT_EQ(punctuation_package_install_state(PunctuationModelId::V2, models, WaitForDigest::Yes),
            InstallCheck::Missing);
  // The check of the package by itself passes, so the Missing above is not caused by the package's
  // files.
  EXPECT_EQ(check_punctuation_package(PunctuationModelId::V2, models, WaitForDigest::No), InstallCheck::Installed);
  // Progress stayed below the install's total; the caller reports the end itself.
  EXPECT_LT(install.entry().done_bytes, request().total_bytes);
  // The tokenizer has 12 bytes and the config 24, so the accepted range is only 36 bytes wide:
  // from 1000 plus the model's size to one byte below the total. Progress that left out the offset
  // would fall short of it.
  EXPECT_GE(install.entry().done_bytes, 1000u + kModelBytes.size());
}

TEST_F(PunctuationInstallTest, ACancelAfterTheDownloadsLeavesThePreviousPackage) {
  testing::write_file(package_folder / "model.int8.onnx", "old");
  const std::uint64_t last_file_bytes = kConfig.size();
  // The install entry's progress is the only window into the downloads: cancel once the last
  // file has come in completely.
  testing::CountingHasher hasher;
  *hasher.before_hash = [&](const fs::path&) { cancel = true; };
  auto done = install_punctuation_package(request(), cancel, environment);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Install cancelled.");
  EXPECT_EQ(testing::read_file(package_folder / "model.int8.onnx"), "old");
  // The last file is in staging at its full size, which proves that the cancel came after the
  // downloads. It also shows that a cancelled install leaves the staged files where they are.
  EXPECT_TRUE(fs::exists(staging / "punct-config.json"));
  EXPECT_EQ(fs::file_size(staging / "punct-config.json"), last_file_bytes);
}

TEST_F(PunctuationInstallTest, AStagedFileChangedBeforeItsCheckFailsNamingIt) {
  testing::CountingHasher hasher;
  *hasher.before_hash = [&](const fs::path& path) {
    // The spaces have the same length as the real config, so a comparison of sizes would not
    // notice the change and only the digest can.
    if (path.filename() == "punct-config.json") testing::write_file(path, std::string(kConfig.size(), ' '));
  };
  auto done = install_punctuation_package(request(), cancel, environment);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "The downloaded punct-config.json did not match its pinned checksum. Nothing was installed.");
  // There was no earlier package, so a failed check must leave no package folder at all, not even
  // a partly filled one.
  EXPECT_FALSE(fs::exists(package_folder));
}

TEST_F(PunctuationInstallTest, AnUnpublishedPackageCannotBePlanned) {
  const PunctuationPackage package = punctuation_package(PunctuationModelId::V2);
  auto planned = punctuation_planned_downloads(PunctuationModelId::V2, package.files);
  ASSERT_TRUE(planned) << planned.error().message;
  ASSERT_EQ(planned->size(), 3u);
  EXPECT_EQ((*planned)[1].url,
            "https://hub.test/Murmlet/murmlet-punct-v2/resolve/" + kPackageRevision + "/tokenizer.json");
  EXPECT_EQ((*planned)[1].file, "tokenizer.json");

  // A copy of the pins in force keeps hosts and files valid, so the branch name "main" in place of
  // a commit hash is the only difference that can cause the refusal.
  ModelPins values = *current_model_pins();
  values.repositories["murmlet-punct-v2"].revision = "main";
  testing::ScopedModelPins unpinned(std::move(values));
  auto refused = punctuation_planned_downloads(PunctuationModelId::V2, package.files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Murmlet Punctuation v2 is not published yet. Its download is unavailable until the upload is complete.");
  auto install_refused = install_punctuation_package(request(), cancel, environment);
  ASSERT_FALSE(install_refused);
  EXPECT_EQ(install_refused.error().message, refused.error().message);
  // Planning makes no request, and the refused install stops before its first one.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace murmlet
