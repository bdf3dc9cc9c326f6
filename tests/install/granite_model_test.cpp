// The Granite package install and its whole-package check, with the five items and a runtime
// archive made at test time and served by the loopback HTTPS server.
#include "install/granite_model.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "install/install_state.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "platform/native_library.h"
#include "resources/resource_state.h"
#include "support/fresh_resource_state.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/tar_fixture.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::names_in;

namespace fs = std::filesystem;
using testing::tar_file;
using testing::tar_symbolic_link;
using testing::TarMember;

// Served under this name and also used as its pin key. The folder inside the archive, below,
// carries no version, so the two strings have to be kept in step by hand.
constexpr const char* kArchive = "transcribe-native-0.3.1-macos-arm64-metal.tar.gz";
constexpr const char* kMemberFolder = "transcribe-native-macos-arm64-metal/";
// The nine members the install must find, by their names in the archive. Libraries are renamed for
// the running platform when unpacked, which is why the expected messages say .so where this list
// says .dylib.
const char* const kMembers[] = {
    "contract.json",       "libggml-base.dylib",    "libggml-cpu.dylib",
    "libggml-metal.dylib", "libggml.dylib",         "libtranscribe.dylib",
    "licenses/LICENSE",    "licenses/ggml/LICENSE", "licenses/src/third_party/miniz/LICENSE",
};

// Gives the same bytes on each call, which the tests rely on: the archive, the pins and the
// expected contents are made by separate calls. Each member gets its own seed and size, from 1070
// bytes for the first to 1126 for the ninth, so a mix-up between members shows.
std::map<std::string, std::string> member_bytes() {
  std::map<std::string, std::string> bytes;
  unsigned seed = 10;
  for (const char* member : kMembers) {
    bytes[member] = testing::model_bytes(1000 + seed * 7, seed);
    ++seed;
  }
  return bytes;
}

// A complete archive: the nine members and one header that is not among them. The header must be
// passed over, neither refused nor unpacked.
std::vector<TarMember> runtime_members() {
  std::vector<TarMember> members;
  members.push_back(tar_file(std::string(kMemberFolder) + "include/transcribe.h", "header"));
  for (const auto& [member, bytes] : member_bytes()) members.push_back(tar_file(kMemberFolder + member, bytes));
  return members;
}

// The order of the members is the order of set-up: the certificates are written into temp, the
// server needs the certificates, and the download environment needs the certificates and the
// server's port.
class GraniteInstall : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::FreshResourceState resources;
  fs::path models = temp / "models";
  fs::path final_folder = models / "optional" / std::string(kGraniteModelId);
  fs::path staging = models / "optional" / ".install-granite-test";
  testing::TestCertificates certificates =
      testing::make_test_certificates(temp.path(), testing::fixture_served_hosts());
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment environment = testing::loopback_download_environment(certificates, server.port());
  testing::ScopedInstallEntry install{std::string(kGraniteModelId)};
  std::atomic<bool> cancel{false};
  std::unique_ptr<testing::ScopedModelPins> pins;
  // Bytes the whole install should report. It is passed to the install and compared with the
  // progress entry afterwards, so serve has to refresh it whenever the pins change.
  std::uint64_t total = 0;

  void SetUp() override {
    fs::create_directories(staging);
    serve(runtime_members());
  }

  // The four files and the runtime archive, served and pinned. Members are pinned from
  // member_bytes(), whatever the archive holds.
  void serve(const std::vector<TarMember>& members) {
    // Starts from the built-in pins and replaces the entries this package uses, leaving the others
    // as they are.
    ModelPins values = built_in_model_pins();
    values.hosts = testing::fixture_download_hosts();
    values.repositories["granite-speech-4.1-2b-nar-gguf"] = {"maker/granite-speech-4.1-2b-nar-gguf", "rev1"};
    values.repositories["ibm-granite/granite-speech-4.1-2b-nar"] = {"ibm-granite/granite-speech-4.1-2b-nar", "rev2"};
    values.repositories["ibm-granite/granite-speech"] = {"ibm-granite/granite-speech", "commit3"};
    values.repositories["transcribe"] = {"maker/transcribe", "v0.3.1"};
    // Pin and response come from the same bytes, so these downloads match their pins in size and
    // checksum.
    auto add = [&](const std::string& key, const std::string& target, const std::string& bytes) {
      values.files[key] = FilePin{bytes.size(), testing::sha256_hex(bytes)};
      server.route(target, testing::file_response(bytes));
    };
    add("granite-speech-4.1-2b-nar-gguf/granite-speech-4.1-2b-nar-Q8_0.gguf",
        "/maker/granite-speech-4.1-2b-nar-gguf/resolve/rev1/granite-speech-4.1-2b-nar-Q8_0.gguf",
        testing::model_bytes(50'000, 1));
    add("granite-speech-4.1-2b-nar-gguf/README.md", "/maker/granite-speech-4.1-2b-nar-gguf/resolve/rev1/README.md",
        "card");
    add("ibm-granite/granite-speech-4.1-2b-nar/README.md",
        "/ibm-granite/granite-speech-4.1-2b-nar/resolve/rev2/README.md", "ibm card");
    add("ibm-granite/granite-speech/LICENSE", "/ibm-granite/granite-speech/commit3/LICENSE", "Apache");
    // The archive is pinned as it was made, even when a test makes it faulty. Its download
    // therefore succeeds, and the refusal has to come from the checks on its members.
    add(kArchive, std::string("/maker/transcribe/releases/download/v0.3.1/") + kArchive,
        testing::tar_gz_bytes(temp / "scratch", members));
    for (const auto& [member, bytes] : member_bytes()) {
      values.files[kMemberFolder + member] = FilePin{bytes.size(), testing::sha256_hex(bytes)};
    }
    // The old pins must be gone before the new ones are made. With the assignment alone, the new
    // object would be built first and the old one's destructor would run after it.
    pins.reset();
    pins = std::make_unique<testing::ScopedModelPins>(std::move(values));
    total = 0;
    // Summed after the new pins are in place, so that the sizes are those of the files served
    // here.
    for (const GranitePackageItem& item : granite_package_items()) total += item.size_bytes;
  }

  // Uses whatever serve set up last. The staging folder has to exist, so a test that runs this
  // more than once makes it afresh each time.
  Result<void> run() {
    return install_granite_package(models, kGraniteModelId, staging, final_folder, total, cancel, environment);
  }
};

// Thirteen is the four files beside the runtime folder and the nine members in it.
TEST_F(GraniteInstall, InstallsTheThirteenPackageFilesOverAnOlderPackage) {
  testing::write_file(final_folder / "old.gguf", "old");
  auto done = run();
  ASSERT_TRUE(done) << done.error().message;
  // The listing is not recursive, so runtime counts as one name. That old.gguf is missing shows
  // that the folder was replaced as a whole and not merged into.
  EXPECT_EQ(names_in(final_folder), (std::vector<std::string>{"IBM-MODEL-CARD.md", "MODEL-CARD.md", "MODEL-LICENSE.txt",
                                                              "granite-speech-4.1-2b-nar-Q8_0.gguf", "runtime"}));
  for (const auto& [member, bytes] : member_bytes()) {
    // The macOS archive's libraries are written under this platform's names.
    EXPECT_EQ(testing::read_file(final_folder / "runtime" / platform::native_library_file_name(member)), bytes)
        << member;
  }
  EXPECT_FALSE(fs::exists(final_folder / "runtime" / "include"));
  // The mask drops file type and special bits, leaving the nine permission bits to compare with
  // 0755.
  EXPECT_EQ(fs::status(final_folder / "runtime" / "libtranscribe.so").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  // Progress must end exactly at the total, neither short nor past it.
  EXPECT_EQ(install.entry().done_bytes, total);
  EXPECT_EQ(install.entry().total_bytes, total);
  std::atomic<bool> no_cancel{false};
  EXPECT_TRUE(verify_granite_package(final_folder, no_cancel));
  // The swap's backup of the older package is gone too.
  EXPECT_EQ(names_in(models / "optional"), std::vector<std::string>{std::string(kGraniteModelId)});
}

TEST_F(GraniteInstall, RefusesRuntimeArchivesThatDoNotHoldExactlyTheNineMembers) {
  auto with = [](std::vector<TarMember> members, TarMember extra) {
    members.push_back(std::move(extra));
    return members;
  };
  // Removes by the end of the path, so the suffix has to be long enough to pick one member.
  // "miniz/LICENSE" drops one file, where "LICENSE" would drop three, and "libggml.dylib" leaves
  // libggml-base.dylib in place.
  auto without = [](std::vector<TarMember> members, const std::string& suffix) {
    std::erase_if(members, [&](const TarMember& m) { return m.path.ends_with(suffix); });
    return members;
  };
  // Takes the genuine member out first; otherwise the replacement would be refused as a duplicate
  // and not for its own fault.
  auto replaced = [&](const std::string& member, TarMember replacement) {
    std::vector<TarMember> members = without(runtime_members(), member);
    members.push_back(std::move(replacement));
    return members;
  };
  const std::string contract = member_bytes()["contract.json"];
  std::string altered_contract = contract;
  // Flips one bit and keeps the length, so the size still fits and the checksum has to catch it.
  // The longer contract.json in the table is the opposite case and gets the other message.
  altered_contract[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    std::string error;
  };
  const Case cases[] = {
      {"a member twice",
       with(runtime_members(),
            tar_file(std::string(kMemberFolder) + "libtranscribe.dylib", member_bytes()["libtranscribe.dylib"])),
       "Granite's archive has an unexpected runtime/libtranscribe.so."},
      {"a member one byte longer",
       replaced("contract.json", tar_file(std::string(kMemberFolder) + "contract.json", contract + "x")),
       "Granite's archive has an unexpected runtime/contract.json."},
      {"a member as a link",
       replaced("libggml.dylib", tar_symbolic_link(std::string(kMemberFolder) + "libggml.dylib", "/etc/passwd")),
       "Granite's archive has an unexpected runtime/libggml.so."},
      {"a member with other bytes",
       replaced("contract.json", tar_file(std::string(kMemberFolder) + "contract.json", altered_contract)),
       "Granite's unpacked runtime/contract.json did not match its pinned checksum."},
      {"a missing member", without(runtime_members(), "miniz/LICENSE"),
       "Granite's runtime archive is incomplete. Nothing was installed."},
  };
  testing::write_file(final_folder / "old.gguf", "old");
  // Each round starts from an empty staging folder and new pins, so nothing unpacked for one case
  // can affect the next. The older package is written once, before the loop, and has to survive
  // all the refusals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging);
    fs::create_directories(staging);
    serve(c.members);
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(names_in(final_folder), std::vector<std::string>{"old.gguf"});
    // A refused install must not be left showing as complete.
    EXPECT_LT(install.entry().done_bytes, total);
  }
}

TEST_F(GraniteInstall, WaitsForMeetingTranscriptionThatHoldsTheModel) {
  testing::write_file(final_folder / "old.gguf", "old");
  {
    // The inner block gives the lock back before run, which has to look at this state to find the
    // job.
    auto state = lock_resource_state();
    ASSERT_TRUE(state);
    (**state).active_speech_job = std::string(kGraniteModelId);
  }
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "Granite is still running. Wait for meeting transcription to finish, then retry the install.");
  // The refusal must come before the swap, so the older package is still there, whole.
  EXPECT_EQ(names_in(final_folder), std::vector<std::string>{"old.gguf"});
}

TEST_F(GraniteInstall, PackageCheckFindsStrayAndDamagedFiles) {
  ASSERT_TRUE(run());
  std::atomic<bool> no_cancel{false};
  // Each fault is put right before the next is checked, because the check reports one problem at a
  // time. The stray file is removed before the card is damaged, and the card is restored before
  // the license result is read.
  testing::write_file(final_folder / "runtime" / "extra.txt", "stray");
  EXPECT_EQ(verify_granite_package(final_folder, no_cancel).error().message,
            "Granite's runtime contains an unexpected file. Reinstall it from Models.");
  fs::remove(final_folder / "runtime" / "extra.txt");
  // "cart" is as long as the genuine "card", so a comparison of sizes alone would miss the damage.
  testing::write_file(final_folder / "MODEL-CARD.md", "cart");
  EXPECT_EQ(verify_granite_package(final_folder, no_cancel).error().message,
            "Granite's MODEL-CARD.md is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.");
  fs::remove(final_folder / "runtime" / "licenses" / "LICENSE");
  testing::write_file(final_folder / "MODEL-CARD.md", "card");
  EXPECT_EQ(verify_granite_package(final_folder, no_cancel).error().message,
            "Granite's runtime/licenses/LICENSE is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.");
}

}  // namespace
}  // namespace murmlet
