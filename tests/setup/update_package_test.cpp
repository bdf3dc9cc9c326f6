// The update package: its download from a server on 127.0.0.1 with the signature check, and its
// install over an installed application on a temporary tree.
#include "setup/update_package.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_routines.h"
#include "support/https_server.h"
#include "support/minisign_signer.h"
#include "support/tar_fixture.h"
#include "support/temp_dir.h"
#include "support/update_install_tree.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TarMember;

// ---- The install ------------------------------------------------------------------------------

TEST(UpdatePackageInstall, AGoodPackageReplacesTheFolderAndLeavesNothingBesideIt) {
  // The temporary folder is declared before the tree inside it, so it is destroyed after the tree.
  testing::TempDir temp;
  testing::UpdateInstallTree tree(temp / "opt");
  // The archive is packed in `scratch`, apart from `opt`, so packing adds no name to the parent
  // folder that is listed below.
  const std::string package = testing::tar_gz_bytes(temp / "scratch", testing::new_version_members());

  ASSERT_TRUE(install_update_package(package, tree.folder).has_value());
  EXPECT_EQ(tree.contents(), testing::new_version_contents());
  EXPECT_EQ(testing::names_in(tree.parent), std::vector<std::string>{"murmlet"});
  // The mask keeps a single bit, so this demands that the owner may run the program and leaves the
  // other permission bits open.
  EXPECT_EQ(fs::status(tree.folder / "Murmlet").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// One package that the install must refuse. `what` labels the case in failure output, and
// `members` is the whole content of the archive, not only the faulty part.
struct HostilePackage {
  const char* what;
  std::vector<TarMember> members;
};

// Whatever is wrong with a package, the installed folder stays as it was and nothing of the
// package is left beside it or anywhere else in its parent.
TEST(UpdatePackageInstall, AnyFaultOfThePackageLeavesTheInstalledFolderAsItWas) {
  // The cases are built from the members that install successfully in the test above, so a refusal
  // comes from what a case changes and not from the base.
  std::vector<TarMember> good = testing::new_version_members();
  // Works on a copy, so `good` stays unchanged for the next case.
  auto with = [&](TarMember extra) {
    std::vector<TarMember> members = good;
    members.push_back(std::move(extra));
    return members;
  };
  // Filters by exact path. A name that matches no member would give back the good package, and its
  // case would then fail because the install succeeds.
  auto without = [&](std::string_view name) {
    std::vector<TarMember> members;
    for (const TarMember& member : good) {
      if (member.path != name) members.push_back(member);
    }
    return members;
  };
  // The file is present under its right name with mode 0644, so a check for presence alone would
  // let this package through.
  std::vector<TarMember> plain_cli = without("murmlet-cli");
  plain_cli.push_back(testing::tar_file("murmlet-cli", testing::program_script("no execute bit"), 0644));
  // The link's target is in the package and executable, so following the link would find a program
  // that can run. The refusal has to come from `Murmlet` itself being a link.
  std::vector<TarMember> linked_program = without("Murmlet");
  linked_program.push_back(testing::tar_file("bin/Murmlet", testing::program_script("elsewhere"), 0755));
  linked_program.push_back(testing::tar_symbolic_link("Murmlet", "bin/Murmlet"));

  // In `share/../../x` the first `..` only returns to the package's root and the second one leaves
  // it, so looking at the start of a path is not enough. The link cases write nothing outside by
  // themselves; they are refused for where they point.
  const std::vector<HostilePackage> cases = {
      {"a path with ..", with(testing::tar_file("../x", "escaped"))},
      {"a nested path with ..", with(testing::tar_file("share/../../x", "escaped"))},
      {"an absolute path", with(testing::tar_file("/tmp/murmlet-update-absolute", "escaped"))},
      {"a link leading out by ..", with(testing::tar_symbolic_link("escape", "../murmlet"))},
      {"a link to an absolute path", with(testing::tar_symbolic_link("escape", "/etc"))},
      {"a hard link to a file outside", with(testing::tar_hard_link("escape", "../murmlet/Murmlet"))},
      {"no murmlet-cli", without("murmlet-cli")},
      {"no Murmlet", without("Murmlet")},
      {"a murmlet-cli that is not executable", plain_cli},
      {"a Murmlet that is a link", linked_program},
  };
  for (const HostilePackage& c : cases) {
    // Each case gets a new tree, so leftovers of one case can't change the outcome of the next.
    testing::TempDir temp;
    testing::UpdateInstallTree tree(temp / "opt");
    const auto before = tree.contents();
    const std::string package = testing::tar_gz_bytes(temp / "scratch", c.members);
    EXPECT_FALSE(install_update_package(package, tree.folder).has_value()) << c.what;
    EXPECT_EQ(tree.contents(), before) << c.what;
    EXPECT_EQ(testing::names_in(tree.parent), std::vector<std::string>{"murmlet"}) << c.what;
  }
  // This path lies outside all the temporary trees, so the comparisons in the loop could not
  // notice a file written here.
  EXPECT_FALSE(fs::exists("/tmp/murmlet-update-absolute"));

  // Bytes that are no archive at all, and an archive cut short.
  const std::string whole = testing::tar_gz_bytes(testing::TempDir().path(), good);
  // The half archive still begins as a proper gzip stream, so its fault shows only when the data
  // runs out, whereas the other text fails from its first bytes.
  for (const std::string& broken : {std::string("not an archive"), whole.substr(0, whole.size() / 2)}) {
    testing::TempDir temp;
    testing::UpdateInstallTree tree(temp / "opt");
    const auto before = tree.contents();
    EXPECT_FALSE(install_update_package(broken, tree.folder).has_value());
    EXPECT_EQ(tree.contents(), before);
    EXPECT_EQ(testing::names_in(tree.parent), std::vector<std::string>{"murmlet"});
  }
}

// A program started from the tree it was built in is a developer's: it is never replaced. The
// tree stands beside this test program, inside the build folder.
TEST(UpdatePackageInstall, RefusesAFolderInsideTheBuildFolder) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const fs::path beside = fs::path(testing::test_binary_path()).parent_path() /
                          ("update-install-" + std::to_string(platform::current_process_id()));
  // Deletes the folder when the test ends, also when an ASSERT returns early, since this folder is
  // not under a TempDir. It is declared before the tree and so runs after the tree's destructor.
  // The error code version of `remove_all` reports file system errors without throwing out of the
  // destructor.
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removal{beside};
  testing::UpdateInstallTree tree(beside);
  const auto before = tree.contents();
  const std::string package = testing::tar_gz_bytes(beside / "scratch", testing::new_version_members());
  // Here the scratch folder lies inside the tree's parent, so it must go before the parent's names
  // are compared.
  fs::remove_all(beside / "scratch");

  // The package is the good one, so only the place of the folder can cause the refusal. The word
  // looked for in the message tells this refusal from other failures.
  auto refused = install_update_package(package, tree.folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("built"), std::string::npos) << refused.error().message;
  EXPECT_EQ(tree.contents(), before);
  EXPECT_EQ(testing::names_in(tree.parent), std::vector<std::string>{"murmlet"});
}

// ---- The download -----------------------------------------------------------------------------

struct DownloadScene {
  // The members initialise in the order they are declared, and later ones read earlier ones: the
  // certificates go into the folder, the server presents them, and the feed takes the signer's key
  // and the authority's file. Reordering them would read members that do not exist yet.
  testing::TempDir certificates_folder;
  testing::TestCertificates certificates = testing::make_test_certificates(certificates_folder.path(), {});
  testing::HttpsTestServer server{certificates};
  testing::MinisignSigner signer;
  ReleaseFeedConfig feed{.public_key = signer.public_key_base64(),
                         .current_version = "0.28.8",
                         .certificate_authority_file = certificates.authority_file.string()};

  // The path must bring its own leading slash, as in `/whole`, because it is appended directly to
  // the port.
  std::string address(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  // The signature comes from the caller, since it depends on the package's bytes. The 900 second
  // limit is far longer than these transfers need; a test of the limit overwrites it.
  ReleaseHandle release(std::string_view path, std::string signature) const {
    return ReleaseHandle{.version = "0.29.0",
                         .download_url = address(path),
                         .signature = std::move(signature),
                         .download_timeout = 900s};
  }
};

// One download that must fail. Only the start of the error text is compared, so the detail after
// it may vary.
struct DownloadFailure {
  const char* what;
  testing::ScriptedResponse response;
  std::string expected_start;  // of the error text
  std::chrono::seconds timeout = 900s;
};

TEST(UpdatePackageDownload, StatusesOutside2xxAndBrokenTransfersFail) {
  DownloadScene scene;
  const std::string package(256 * 1024, 'p');
  // The signature matches the package, so the failures below come from the transfer and not from a
  // bad signature.
  const std::string signature = scene.signer.sign_base64(package);
  testing::ScriptedResponse dropped = testing::file_response(package);
  // The connection ends after 131072 of the 262144 bytes.
  dropped.drop_after_bytes = package.size() / 2;
  testing::ScriptedResponse trickle = testing::file_response(package);
  // With 1024 bytes every 200 ms, about 5 KiB arrive within the case's one second. Data keeps
  // coming, so a limit on silence alone would not end this download; the limit has to cover the
  // whole transfer.
  trickle.piece_bytes = 1024;
  trickle.pause = 200ms;
  trickle.endless = true;

  const std::vector<DownloadFailure> cases = {
      {"404", testing::status_response(404, "Not Found"), "Download request failed with status: 404"},
      {"500", testing::status_response(500, "Internal Server Error"), "Download request failed with status: 500"},
      {"a drop in the middle of the body", dropped, "The update package could not be downloaded: "},
      {"a server slower than the time limit", trickle, "The update package could not be downloaded: ", 1s},
  };
  for (const DownloadFailure& c : cases) {
    // The distance from the first element is the case's index, which gives the routes `/failure-0`
    // to `/failure-3`, one for each case.
    const std::string path = "/failure-" + std::to_string(&c - cases.data());
    scene.server.route(path, c.response);
    ReleaseHandle release = scene.release(path, signature);
    release.download_timeout = c.timeout;
    std::size_t chunks = 0;
    auto outcome = download_update_package(scene.feed, release, [&](std::size_t, auto) { ++chunks; });
    ASSERT_FALSE(outcome.has_value()) << c.what;
    EXPECT_TRUE(outcome.error().message.starts_with(c.expected_start)) << c.what << ": " << outcome.error().message;
  }

  // The same package whole arrives, asked for as a byte stream, with a chunk callback per piece.
  scene.server.route("/whole", testing::file_response(package));
  std::uint64_t received = 0;
  auto whole = download_update_package(scene.feed, scene.release("/whole", signature),
                                       [&](std::size_t length, std::optional<std::uint64_t> total) {
                                         received += length;
                                         // `total` is optional, and an empty one is unequal to any
                                         // number, so this also fails when the length of the body
                                         // is not passed on.
                                         EXPECT_EQ(total, package.size());
                                       });
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, package);
  EXPECT_EQ(received, package.size());
  const auto requests = scene.server.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the one for `/whole`. `at` throws if the header was not sent, which fails
  // the test as well.
  EXPECT_EQ(requests.back().headers.at("accept"), "application/octet-stream");
}

TEST(UpdatePackageDownload, FollowsAtMostFiveRedirectsAndOnlyToHttps) {
  DownloadScene scene;
  const std::string package = "a small package";
  const std::string signature = scene.signer.sign_base64(package);
  scene.server.route("/final", testing::file_response(package));
  // `/hopN` leads to the hop below it and `/hop1` to `/final`, so starting at `/hopN` takes N
  // redirects. `/hop5` uses up the five allowed and arrives, while `/hop6` needs a sixth and
  // fails.
  for (int hop = 1; hop <= 6; ++hop) {
    scene.server.route("/hop" + std::to_string(hop),
                       testing::redirect_response(302, hop == 1 ? "/final" : "/hop" + std::to_string(hop - 1)));
  }
  scene.server.route("/to-http", testing::redirect_response(301, "http://127.0.0.1:1/final"));
  const std::pair<const char*, bool> cases[] = {
      {"/hop1", true}, {"/hop5", true}, {"/hop6", false}, {"/to-http", false}};
  for (const auto& [path, arrives] : cases) {
    // An empty chunk callback is allowed: the cases that arrive do so without one.
    auto outcome = download_update_package(scene.feed, scene.release(path, signature), {});
    EXPECT_EQ(outcome.has_value(), arrives) << path;
  }
  ReleaseHandle plain = scene.release("/final", signature);
  plain.download_url = "http://127.0.0.1:" + std::to_string(scene.server.port()) + "/final";
  // Counted before the call, so an equal count afterwards shows that the plain http address was
  // refused without a request being served.
  const std::size_t before = scene.server.requests().size();
  EXPECT_FALSE(download_update_package(scene.feed, plain, {}).has_value());
  EXPECT_EQ(scene.server.requests().size(), before);
}

}  // namespace
}  // namespace murmlet
