// The llama.cpp Metal runtime install against release archives built at test time and served by
// the loopback HTTPS server.
#include "install/llama_runtime_install.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>

#include "install/install_state.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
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

// The release tag b10964 occurs in this path, in the archive's folder, in the pin's key and in the
// release marker the tests expect. A new release has to change them together.
constexpr const char* kArchiveTarget =
    "/ggml-org/llama.cpp/releases/download/b10964/llama-b10964-bin-macos-arm64.tar.gz";
// The label, the progress and the scoped table entry all go by this id, so the tests pass it to
// the install and look it up again afterwards.
constexpr const char* kInstallId = "lfm2.5-1.2b";

// Returns a new list on each call, so a test can drop or add members without touching another's.
// Member paths come plain, with a leading slash and with a leading "./", and all must land in the
// one release folder. libllama.dylib is a link to the versioned library beside it.
std::vector<TarMember> release_members() {
  return {
      tar_folder("llama-b10964/"),
      // The server comes without execute bits and with an absolute path: both are put right.
      tar_file("/llama-b10964/llama-server", "server", 0644),
      tar_file("llama-b10964/libggml-metal.dylib", "metal"),
      tar_file("llama-b10964/libggml-base.dylib", "base"),
      tar_file("llama-b10964/libggml-cpu.dylib", "cpu"),
      tar_file("llama-b10964/libllama.0.dylib", "llama"),
      tar_symbolic_link("llama-b10964/libllama.dylib", "libllama.0.dylib"),
      tar_file("./llama-b10964/libllama-server-impl.dylib", "impl"),
      tar_file("llama-b10964/LICENSE", "licence"),
  };
}

// The archive path serves the macOS values: these run as the macOS build does, without a runtime
// that the installation carries.
class LlamaRuntimeInstall : public ::testing::Test {
 protected:
  testing::ScopedCarriedRuntimes macos_values;
  // Members are built in the order they are declared, and several need earlier ones: the paths
  // need `temp`, the server needs the certificates, and the environment needs the port of the
  // running server. Keep this order.
  testing::TempDir temp;
  fs::path models = temp / "models";
  fs::path runtime_parent = models / "llama.cpp" / "runtime";
  fs::path final_folder = runtime_parent / "mac-arm64";
  testing::TestCertificates certificates =
      testing::make_test_certificates(temp.path(), testing::fixture_served_hosts());
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment environment = testing::loopback_download_environment(certificates, server.port());
  // The total of the whole model install. The tests pass the same figure to the runtime step,
  // which must not replace it with the size of its archive.
  testing::ScopedInstallEntry install{kInstallId, 1'000'000};
  std::atomic<bool> cancel{false};

  // Serves `members` as the release archive and pins it.
  std::unique_ptr<testing::ScopedModelPins> serve(const std::vector<TarMember>& members) {
    // Size and digest are taken from the very bytes the server hands out, so the download passes
    // its check unless a test changes the route afterwards.
    const std::string bytes = testing::tar_gz_bytes(temp / "scratch", members);
    server.route(kArchiveTarget, testing::file_response(bytes));
    ModelPins pins = built_in_model_pins();
    pins.hosts = testing::fixture_download_hosts();
    pins.files["llama-b10964-bin-macos-arm64.tar.gz"] = FilePin{bytes.size(), testing::sha256_hex(bytes)};
    // The caller has to keep the returned object for as long as the pins should apply; dropping it
    // ends their scope.
    return std::make_unique<testing::ScopedModelPins>(std::move(pins));
  }

  // Writes the six files a runtime needs and the release marker. The content "old" lets a test
  // tell whether a file was replaced, and the marker decides between an outdated runtime
  // ("b10000") and a current one ("b10964").
  void put_old_runtime(std::string_view release) {
    for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                             "libllama.dylib", "libllama-server-impl.dylib"}) {
      testing::write_file(final_folder / name, "old");
    }
    testing::write_file(final_folder / "murmlet-runtime-release", std::string(release) + "\n");
  }

  // Copies the text out while the lock is held. A failed lock and a missing label both give an
  // empty optional.
  std::optional<std::string> label() {
    auto labels = lock_install_item_labels();
    if (!labels) return std::nullopt;
    auto found = (**labels).find(kInstallId);
    if (found == (**labels).end()) return std::nullopt;
    return found->second;
  }
};

TEST_F(LlamaRuntimeInstall, InstallsTheReleaseInPlaceOfAnOlderOneAndRemovesTheOldCopy) {
  auto pins = serve(release_members());
  put_old_runtime("b10000");
  // Makes sure the complete but older runtime counts as outdated. Otherwise the install would have
  // nothing to do and the checks below would say nothing about replacing it.
  ASSERT_FALSE(llama_runtime_release_ok(models));

  auto done = install_metal_runtime(models, kInstallId, 1'000'000, cancel, environment);
  ASSERT_TRUE(done) << done.error().message;

  EXPECT_TRUE(llama_runtime_release_ok(models));
  EXPECT_EQ(testing::read_file(final_folder / "murmlet-runtime-release"), "b10964\n");
  EXPECT_EQ(testing::read_file(final_folder / "llama-server"), "server");
  // Reads through the link to libllama.0.dylib, so this also shows that the link survived the move
  // into its final place.
  EXPECT_EQ(testing::read_file(final_folder / "libllama.dylib"), "llama");
  // The archive carries the server with mode 0644, so the execute bit must come from the install.
  EXPECT_TRUE((fs::status(final_folder / "llama-server").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Neither the staging folder nor the replaced runtime is left beside the new one.
  EXPECT_EQ(names_in(runtime_parent), std::vector<std::string>{"mac-arm64"});
  // The runtime step leaves the label for the model's own files behind, not that of the runtime.
  EXPECT_EQ(label(), "model files");
  EXPECT_EQ(install.entry().total_bytes, 1'000'000u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LlamaRuntimeInstall, DoesNothingWhenTheReleaseIsInPlace) {
  auto pins = serve(release_members());
  put_old_runtime("b10964");
  ASSERT_TRUE(install_metal_runtime(models, kInstallId, 1'000'000, cancel, environment));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(label(), std::nullopt);
  // The marker alone settled it along with the files being present: their contents are not those
  // of the release and still stay.
  EXPECT_EQ(testing::read_file(final_folder / "llama-server"), "old");
}

TEST_F(LlamaRuntimeInstall, RefusesBadArchivesAndKeepsTheInstalledRuntime) {
  std::vector<TarMember> without_metal = release_members();
  std::erase_if(without_metal, [](const TarMember& m) { return m.path.ends_with("libggml-metal.dylib"); });
  std::vector<TarMember> without_base = release_members();
  std::erase_if(without_base, [](const TarMember& m) { return m.path.ends_with("libggml-base.dylib"); });
  std::vector<TarMember> climbing = release_members();
  // Relative to the folder it is unpacked in, this path leads one level up.
  climbing.push_back(tar_file("../escaped", "evil"));
  std::vector<TarMember> outward_link = release_members();
  outward_link.push_back(tar_symbolic_link("llama-b10964/libextra.dylib", "/etc/passwd"));
  // The release folder as a link to a folder of the same files elsewhere in the staging folder.
  std::vector<TarMember> linked_release;
  for (TarMember member : release_members()) {
    if (member.kind == TarMember::Kind::File || member.kind == TarMember::Kind::Folder) {
      // Keeps the last part of each path: "/llama-b10964/llama-server" becomes
      // "real/llama-server", and the folder's trailing slash gives an empty name and so "real/".
      member.path = "real/" + fs::path(member.path).filename().string();
      linked_release.push_back(member);
    }
  }
  // Stands in for the symbolic link that the loop skipped. With it the linked folder holds all the
  // needed names, so the link itself is the one reason to refuse it.
  linked_release.push_back(tar_file("real/libllama.dylib", "llama"));
  linked_release.push_back(tar_symbolic_link("llama-b10964", "real"));

  struct Case {
    const char* name;
    std::vector<TarMember> members;
    std::string error;
  };
  const Case cases[] = {
      {"a member that climbs out", climbing, "The llama.cpp runtime archive contains an invalid path."},
      {"no Metal library", without_metal, "The downloaded runtime is missing its server or ggml library."},
      {"a release folder that is a link", linked_release,
       "The downloaded runtime is missing its server or ggml library."},
      // With only the server and the Metal library checked, this install would end finished while
      // the runtime still showed as missing.
      {"one of the other four libraries missing", without_base,
       "The downloaded runtime is missing libggml-base.dylib. Nothing was installed."},
      {"a link that leads out", outward_link,
       "Cannot unpack the llama.cpp runtime: llama-b10964/libextra.dylib: the link leads out of the folder"},
  };
  // Written once for all cases: each case must leave this runtime as it was, and the next one
  // starts from it.
  put_old_runtime("b10000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pins = serve(c.members);
    // Clears the label of the previous case, so that the "model files" checked at the end was set
    // by this run.
    set_install_item_label(kInstallId, std::nullopt);
    auto done = install_metal_runtime(models, kInstallId, 1'000'000, cancel, environment);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(testing::read_file(final_folder / "llama-server"), "old");
    EXPECT_EQ(testing::read_file(final_folder / "murmlet-runtime-release"), "b10000\n");
    EXPECT_EQ(names_in(runtime_parent), std::vector<std::string>{"mac-arm64"});
    // A staging folder beside the runtime would put the climbing file into runtime_parent, which
    // the listing above catches. This looks one level higher, for unpacking done in runtime_parent
    // itself.
    EXPECT_FALSE(fs::exists(models / "llama.cpp" / "escaped"));
    EXPECT_EQ(label(), "model files");
  }
}

TEST_F(LlamaRuntimeInstall, ADownloadThatDoesNotMatchItsPinInstallsNothing) {
  auto pins = serve(release_members());
  // Replaces the route after the pin was made, so the size and digest still describe the first
  // archive while the server sends another one.
  server.route(kArchiveTarget, testing::file_response(testing::tar_gz_bytes(temp / "other", {tar_file("x", "y")})));
  auto done = install_metal_runtime(models, kInstallId, 1'000'000, cancel, environment);
  ASSERT_FALSE(done);
  EXPECT_FALSE(fs::exists(final_folder));
  EXPECT_EQ(names_in(runtime_parent), std::vector<std::string>{});
}

TEST_F(LlamaRuntimeInstall, ACancelledInstallLeavesNoStagingFolder) {
  auto pins = serve(release_members());
  // Set before the start, so the install meets the flag at its first look at it.
  cancel = true;
  auto done = install_metal_runtime(models, kInstallId, 1'000'000, cancel, environment);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Install cancelled.");
  EXPECT_EQ(names_in(runtime_parent), std::vector<std::string>{});
  EXPECT_EQ(label(), "model files");
}

// Where the installation carries llama.cpp's server (this platform), the runtime step finds it
// and downloads nothing.
TEST(LlamaRuntimeInstallHere, FindsTheInstallationsRuntimeAndDownloadsNothing) {
  // Uses no fixture, because the fixture swaps in the macOS values and this test is about the
  // runtime that comes with the installation.
  testing::TempDir temp;
  const fs::path models = temp / "models";
  testing::ScopedInstallEntry install{kInstallId, 1'000'000};
  std::atomic<bool> cancel{false};
  // Holds before the models folder has been created: the answer comes from the installation, not
  // from that folder.
  ASSERT_TRUE(llama_runtime_release_ok(models));
  EXPECT_EQ(llama_server_exe_path(models), platform::installed_native_runtimes()->llama_dir / "llama-server");
  // Every host leads to a closed port: a download would fail the step.
  DownloadEnvironment nowhere{.connect_overrides = {"::127.0.0.1:1"}};
  ASSERT_TRUE(install_metal_runtime(models, kInstallId, 1'000'000, cancel, nowhere));
  EXPECT_FALSE(fs::exists(models / "llama.cpp"));
}

}  // namespace
}  // namespace murmlet
