// The media-support commands on a Runtime of their own, against the loopback HTTPS server: the
// package pin and the download environment are the test's, every archive is made by the test,
// and the converters it holds are small shell scripts that answer the version probe.
#include "features/setup/media_support_commands.h"

#include <sys/stat.h>

#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "app/runtime.h"
#include "base/clock.h"
#include "features/setup/setup_readiness.h"
#include "install/download_consent.h"
#include "install/model_download.h"
#include "media_support/converter_lookup.h"
#include "media_support/media_package.h"
#include "setup/setup_gates.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/https_server.h"
#include "support/install_fixtures.h"
#include "support/manual_clock_driver.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/setup_check_row_printer.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::ZipFixtureEntry;

// Exercises installing the media converter package, choosing a converter by hand, and the
// checklist row that both change. The fixture replaces the shared package pin and download
// environment with its own and puts the old values back afterwards. A typical install test builds
// a ZIP archive, pins its size and digest, routes it on the loopback server and runs the install.
// It then inspects the tools folder, converter.json and the server's request log. The install
// reads the pin from the shared slot, so a pin edited after pin_archive has to be placed in the
// slot again before the install starts.
const std::string kPackage(kMediaPackageName);
constexpr std::string_view kReleaseHost = "release.test";

// The script ignores its arguments, prints a line starting with "ffmpeg version" on standard
// output and exits with 0. The converter failure cases further down break one of these properties
// at a time.
const std::string kWorkingConverter =
    "#!/bin/sh\necho 'ffmpeg version 9.0.2-murmlet Copyright (c) 2000-2026 the FFmpeg developers'\n";

// The files of a package that passes every check, with modes the install must not keep.
std::vector<ZipFixtureEntry> package_entries(const std::string& converter = kWorkingConverter) {
  // The converter is packed as 0700, the licence as 0666, one notice as 0755 and another with no
  // mode at all. The install test expects 0755 for the converter and 0644 for the text files, so
  // modes copied from the archive would be noticed.
  return {
      {.name = kPackage + "/", .method = testing::kZipStored, .unix_mode = 040700},
      {.name = kPackage + "/bin/ffmpeg", .data = converter, .unix_mode = 0100700},
      {.name = kPackage + "/LICENSE.txt", .data = "GNU LESSER GENERAL PUBLIC LICENSE\n", .unix_mode = 0100666},
      {.name = kPackage + "/NOTICE.txt", .data = "This build of FFmpeg is licensed under the LGPL.\n"},
      {.name = kPackage + "/SOURCE.txt",
       .data = "The source is published beside the package.\n",
       .method = testing::kZipStored},
      {.name = kPackage + "/notices/configure-command.txt",
       .data = "./configure --disable-gpl\n",
       .unix_mode = 0100755},
      {.name = kPackage + "/notices/ffmpeg-buildconf.txt",
       .data = "configuration: --disable-gpl\n",
       .unix_mode = std::nullopt},
  };
}

// The extra entry is appended to a package that is otherwise complete, so a refusal comes from
// that entry and not from something that is missing.
std::vector<ZipFixtureEntry> with_entry(std::vector<ZipFixtureEntry> entries, ZipFixtureEntry extra) {
  entries.push_back(std::move(extra));
  return entries;
}

// Matching by suffix spares the caller the package folder's name. A suffix that matches nothing
// leaves the package whole, and a failure case built on it would then install.
std::vector<ZipFixtureEntry> without_entry(std::vector<ZipFixtureEntry> entries, std::string_view suffix) {
  std::erase_if(entries, [&](const ZipFixtureEntry& entry) { return entry.name.ends_with(suffix); });
  return entries;
}

// The target must begin with a slash. The address has no port, because the download environment
// built from the server's port is what leads it to the loopback server.
std::string package_url(std::string_view target) { return fmt::format("https://{}{}", kReleaseHost, target); }

// The members depend on their order of declaration: the folders and certificates need temp, the
// server needs the certificates, and the environment needs the server's port. Destruction runs the
// other way, so the runtime is released before the server stops and the temporary folder goes
// last.
struct MediaSupportCommands : ::testing::Test {
  TempDir temp;
  fs::path data = temp / "data";
  fs::path tools = data / "tools";
  // The name evil.test gets a certificate like the trusted hosts do, so a redirect to it has to be
  // refused for its name and not because the TLS handshake failed.
  testing::TestCertificates certificates =
      testing::make_test_certificates(temp.path(), {"release.test", "code.test", "content.test", "evil.test"});
  testing::HttpsTestServer server{certificates};
  testing::FreshResourceState resources;
  DownloadEnvironment environment = testing::loopback_download_environment(certificates, server.port());
  DownloadEnvironment previous_environment;
  std::optional<MediaPackagePin> previous_package;
  std::shared_ptr<Runtime> runtime;
  std::string ffmpeg_group_id;
  std::string ffmpeg_group_version;
  std::size_t served = 0;

  void SetUp() override {
    // The folder has to exist before fs::canonical is called on it below, since that function
    // fails on a missing path.
    fs::create_directories(data);
    auto catalog = download_license_catalog();
    ASSERT_TRUE(catalog.has_value());
    // The licence gate goes by group id and version, so both are looked up in the catalog through
    // the group that covers "ffmpeg". Writing them out here would break the tests whenever the
    // catalog's version moved on.
    for (const LicenseGroup& group : (*catalog)->groups) {
      if (std::ranges::find(group.models, "ffmpeg") != group.models.end()) {
        ffmpeg_group_id = group.id;
        ffmpeg_group_version = group.version;
      }
    }
    ASSERT_FALSE(ffmpeg_group_id.empty());
    // These settings satisfy the licence gate in advance, so a test that does not touch them gets
    // as far as the download. The licence failure case clears the acknowledgment and puts it back.
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    settings.component_acknowledgments[ffmpeg_group_id] = ffmpeg_group_version;
    runtime = std::make_shared<Runtime>(make_data_store(fs::canonical(data)),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    // The slots outlive the fixture, so the values found in them are kept for TearDown. Without
    // that, a later test would get an environment pointing at a server that has stopped.
    previous_environment = default_download_environment_slot().replace(environment);
    // No package is pinned until a test pins one, so a test that forgets to do so is refused
    // instead of downloading something it did not make.
    previous_package = media_package_slot().replace(std::nullopt);
  }

  void TearDown() override {
    default_download_environment_slot().replace(previous_environment);
    media_package_slot().replace(previous_package);
  }

  // Pins `archive` as the package, served at a path of its own; answers the pin.
  MediaPackagePin pin_archive(const std::string& archive, std::string target = "") {
    // The counter gives successive pins different paths, such as /ffmpeg/1/ and then /ffmpeg/2/,
    // so a route left by an earlier case cannot answer a later one.
    if (target.empty()) target = fmt::format("/ffmpeg/{}/{}.zip", ++served, kPackage);
    // Size and digest are computed from the archive itself, so the pin agrees with the served
    // bytes unless a test changes one of them. The host evil.test is left out of the redirect
    // hosts on purpose of the redirect case.
    MediaPackagePin pin{
        .url = package_url(target),
        .size_bytes = archive.size(),
        .sha256 = testing::sha256_hex(archive),
        .build_reference = "Built by the Murmlet test suite; notes at https://release.test/notes",
        .redirect_hosts = {"release.test", "code.test", "content.test"},
    };
    // The slot and the caller hold separate values: changing the returned pin has no effect on an
    // install until it is passed to replace again.
    media_package_slot().replace(pin);
    return pin;
  }

  MediaPackagePin serve_archive(const std::string& archive) {
    MediaPackagePin pin = pin_archive(archive);
    server.route(pin.url.substr(pin.url.find('/', 8)), testing::file_response(archive));
    return pin;
  }

  std::string target_of(const MediaPackagePin& pin) const { return pin.url.substr(pin.url.find('/', 8)); }

  // The lock is held while the change runs, so other threads see the state before or after it and
  // not in between. A failed assertion here ends this helper and marks the test as failed, but
  // does not return from the test that called it.
  void set_state(const std::function<void(AppState&)>& change) {
    auto state = lock_app_state(runtime->app_state);
    ASSERT_TRUE(state.has_value());
    change(**state);
  }

  // Returns the raw text instead of a parsed path, so the tests can also pin down the quoting and
  // the absence of a final newline. An absent file gives nullopt, which keeps it distinct from an
  // empty one.
  std::optional<std::string> converter_json() const {
    if (!fs::exists(data / "converter.json")) return std::nullopt;
    return read_file(data / "converter.json");
  }
};

// Whether an install's staging folder holds some of the package: its deadline is set by then.
bool package_arriving(const fs::path& tools) {
  for (const std::string& name : names_in(tools)) {
    std::error_code error;
    // On failure this overload of file_size returns the largest possible value, which is greater
    // than 0, so the error has to be checked as well. Failure is expected here, because the folder
    // is polled while the install is still creating and removing files.
    if (fs::file_size(tools / name / "package.zip", error) > 0 && !error) return true;
  }
  return false;
}

// No converter on the PATH or in the environment, so that the checklist's media row shows only
// what the commands under test did. The scripts that run under it use shell built-ins alone.
struct NoConverterElsewhere {
  explicit NoConverterElsewhere(const fs::path& empty_folder)
      : empty(empty_folder), path("PATH", empty_folder.c_str()) {}
  fs::path empty;
  testing::ScopedEnv path;
  testing::ScopedEnv variable{"MURMLET_FFMPEG", nullptr};
  testing::ScopedEnv legacy_variable{"LANTERNWICK_FFMPEG", nullptr};
};

// A located converter and an installed one give the same row, so the tests use converter.json to
// tell which of the two is in effect.
const SetupCheckRow kConverterAvailable{SetupCheckState::Installed, "The optional media converter is available."};

mode_t permission_bits(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask keeps the set-user-id, set-group-id and sticky bits along with the ordinary nine, so
  // a comparison with 0755 also fails if one of those is set. If stat fails, the zeroed struct
  // yields 0, which matches no mode expected here.
  return status.st_mode & 07777;
}

// How a failure case reaches the install: the route the server answers the package address
// with, or a gate that must refuse before any request.
enum class Route {
  package,
  refused_404,
  refused_500,
  forbidden_host,
  plain_http,
  fifth_redirect,
  wrong_content_length,
  one_byte_short,
  one_byte_long,
  dropped_connection,
  wrong_digest,
  not_a_zip,
  licence_pending,
  restart_pending,
  meeting_recording,
  dictation_running,
};

// The defaults describe a package that would install, so a case states just what is wrong with it:
// its route, its entries or both.
struct InstallFailureCase {
  const char* name;
  Route route = Route::package;
  std::vector<ZipFixtureEntry> entries = package_entries();
  std::string expected;
  // Set where the message ends in text the table does not fix, such as the cause of a dropped
  // connection or the archive reader's own explanation.
  bool expected_is_prefix = false;
};

// The cases run one after another on the same runtime and data folder. A staging folder, a
// converter.json or an installing flag left behind by one would be caught by the checks at the end
// of the loop.
TEST_F(MediaSupportCommands, AnInstallThatFailsAnyCheckLeavesNothingBehind) {
  const std::string unsafe = "The media package contains an unsafe path.";
  // Several of these names are legal on Linux and are refused all the same: NUL.txt and com1.log
  // are device names on Windows, and a trailing dot or space is dropped there. The rule on names
  // therefore does not depend on the system running the test.
  auto unsafe_entry = [](std::string name) {
    return with_entry(package_entries(), {.name = std::move(name), .data = "x"});
  };
  std::vector<ZipFixtureEntry> many_entries = package_entries();
  // The loop stops at 2,001 entries: the package brings 7 and 1,994 empty files are added, which
  // puts the archive just over a round 2,000.
  for (int index = 0; many_entries.size() <= 2'000; ++index) {
    many_entries.push_back({.name = fmt::format("{}/share/{}.txt", kPackage, index), .data = "", .method = 0});
  }
  // Three cases share this message: a host missing from the pin's list, a redirect from https to
  // http, and one redirect too many.
  const std::string untrusted = "The download was redirected to a host Murmlet does not trust. Nothing was installed.";
  // Two entries need their numbers explained. The zeros entry declares 536,870,912 bytes, exactly
  // 512 MiB, but holds 4,096; the other files take the declared total above 512 MiB, so the
  // refusal rests on declared sizes. The link entry has mode 0120777, where the leading 012 marks
  // a symbolic link. The name other/file is harmless as a path but lies outside the package
  // folder, and so gets a different message.
  const std::vector<InstallFailureCase> cases = {
      {.name = "licence not acknowledged",
       .route = Route::licence_pending,
       .expected = "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review ",
       .expected_is_prefix = true},
      {.name = "an update restart pending",
       .route = Route::restart_pending,
       .expected = "Murmlet is restarting to install an update."},
      {.name = "a meeting recording",
       .route = Route::meeting_recording,
       .expected = std::string(kFinishRecordingBeforeLocatingMessage)},
      {.name = "a dictation running",
       .route = Route::dictation_running,
       .expected = std::string(kFinishRecordingBeforeLocatingMessage)},
      {.name = "a refused status",
       .route = Route::refused_404,
       .expected = "The media support download was refused: HTTP status client error (404 Not Found)"},
      {.name = "a server error",
       .route = Route::refused_500,
       .expected = "The media support download was refused: HTTP status server error (500 Internal Server Error)"},
      {.name = "a redirect to a forbidden host", .route = Route::forbidden_host, .expected = untrusted},
      {.name = "a redirect to plain http", .route = Route::plain_http, .expected = untrusted},
      {.name = "a fifth redirect", .route = Route::fifth_redirect, .expected = untrusted},
      {.name = "a wrong Content-Length",
       .route = Route::wrong_content_length,
       .expected = "The server offered an unexpected download size. Check the pinned package details."},
      {.name = "one byte short",
       .route = Route::one_byte_short,
       .expected = "The media support download was incomplete. Try again."},
      {.name = "one byte long",
       .route = Route::one_byte_long,
       .expected = "The media support download was larger than the pinned package."},
      {.name = "a dropped connection",
       .route = Route::dropped_connection,
       .expected = "The media support download was interrupted: ",
       .expected_is_prefix = true},
      {.name = "a wrong digest",
       .route = Route::wrong_digest,
       .expected = "The downloaded media package did not match its pinned checksum. Nothing was installed; try again."},
      {.name = "not a ZIP archive",
       .route = Route::not_a_zip,
       .expected = "The downloaded package is not a readable archive: ",
       .expected_is_prefix = true},
      {.name = "../evil", .entries = unsafe_entry("../evil"), .expected = unsafe},
      {.name = "/abs", .entries = unsafe_entry("/abs"), .expected = unsafe},
      {.name = "C:x", .entries = unsafe_entry("C:x"), .expected = unsafe},
      {.name = "a\\..\\b", .entries = unsafe_entry("a\\..\\b"), .expected = unsafe},
      {.name = "dir/NUL.txt", .entries = unsafe_entry("dir/NUL.txt"), .expected = unsafe},
      {.name = "x.", .entries = unsafe_entry(kPackage + "/x."), .expected = unsafe},
      {.name = "com1.log", .entries = unsafe_entry(kPackage + "/logs/com1.log"), .expected = unsafe},
      {.name = "a colon", .entries = unsafe_entry(kPackage + "/:"), .expected = unsafe},
      {.name = "a control character", .entries = unsafe_entry(kPackage + "/a\x01z.txt"), .expected = unsafe},
      {.name = "a trailing space", .entries = unsafe_entry(kPackage + "/bin /ffmpeg"), .expected = unsafe},
      {.name = "a question mark", .entries = unsafe_entry(kPackage + "/what?.txt"), .expected = unsafe},
      {.name = "invalid UTF-8", .entries = unsafe_entry(kPackage + "/\xff.txt"), .expected = unsafe},
      {.name = "an empty name", .entries = unsafe_entry(""), .expected = unsafe},
      {.name = "only dots", .entries = unsafe_entry("./."), .expected = unsafe},
      {.name = "other/file",
       .entries = unsafe_entry("other/file"),
       .expected = "The media package contains unexpected files."},
      {.name = "a link entry",
       .entries =
           with_entry(package_entries(), {.name = kPackage + "/bin/ffprobe", .data = "ffmpeg", .unix_mode = 0120777}),
       .expected = "The media package contains links, which are not installed."},
      {.name = "a bzip2 entry",
       .entries = with_entry(package_entries(),
                             {.name = kPackage + "/lib/libavcodec.a", .data = "BZh9", .method = testing::kZipBzip2}),
       .expected = "The media package uses an unsupported compression method."},
      {.name = "2,001 entries",
       .entries = many_entries,
       .expected = "The media package contains more files than expected."},
      {.name = "more than 512 MiB of zeros",
       .entries = with_entry(
           package_entries(),
           {.name = kPackage + "/lib/zeros.bin", .data = std::string(4096, '\0'), .declared_size = 536'870'912}),
       .expected = "The media package is larger than expected."},
      {.name = "no converter",
       .entries = without_entry(package_entries(), "/bin/ffmpeg"),
       .expected = "The media package did not contain the expected converter."},
      {.name = "a missing notice file",
       .entries = without_entry(package_entries(), "/notices/ffmpeg-buildconf.txt"),
       .expected = "The media package is missing its license or source information."},
      {.name = "a converter that cannot start",
       .entries = package_entries("#!/nonexistent/interpreter\n"),
       .expected = "The downloaded converter could not be started: No such file or directory"},
      {.name = "a converter that exits with an error",
       .entries = package_entries("#!/bin/sh\necho 'ffmpeg version 9'\nexit 3\n"),
       .expected = "The downloaded converter did not run correctly. Nothing was installed."},
      {.name = "a converter killed by a signal",
       .entries = package_entries("#!/bin/sh\necho 'ffmpeg version 9'\nkill -9 $$\n"),
       .expected = "The downloaded converter did not run correctly. Nothing was installed."},
      {.name = "a converter that prints something else",
       .entries = package_entries("#!/bin/sh\necho 'Lavf 61.1.100'\n"),
       .expected = "The downloaded file is not a working FFmpeg. Nothing was installed."},
      {.name = "a converter that prints its version on the error stream",
       .entries = package_entries("#!/bin/sh\necho 'ffmpeg version 9' >&2\n"),
       .expected = "The downloaded file is not a working FFmpeg. Nothing was installed."},
  };

  for (const InstallFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = testing::make_zip_archive(c.entries);
    // The filler bytes have the archive's length and the pin is computed from them, so the size
    // and digest checks pass and the refusal has to come from reading the archive.
    MediaPackagePin pin = pin_archive(c.route == Route::not_a_zip ? std::string(archive.size(), 'z') : archive);
    const std::string target = target_of(pin);
    const std::string body = c.route == Route::not_a_zip ? std::string(archive.size(), 'z') : archive;
    // The server's log keeps growing from case to case, so the count before the install is what
    // shows whether this case sent a request.
    const std::size_t requests_before = server.requests().size();
    bool expect_request = true;
    std::optional<std::function<void()>> undo;
    switch (c.route) {
      case Route::package:
      case Route::not_a_zip: server.route(target, testing::file_response(body)); break;
      // Nothing is routed, and the expected message relies on the server answering an unknown path
      // with 404.
      case Route::refused_404: break;
      case Route::refused_500: server.route(target, testing::status_response(500, "Internal Server Error")); break;
      case Route::forbidden_host:
        server.route(target, testing::redirect_response(302, "https://evil.test/package.zip"));
        break;
      case Route::plain_http:
        // The host is a trusted one and just the scheme is wrong, so a check of host names alone
        // would let this redirect through.
        server.route(target, testing::redirect_response(302, "http://release.test" + target + ".plain"));
        break;
      case Route::fifth_redirect:
        server.route(target, testing::redirect_response(302, "https://code.test" + target + "/1"));
        // The release host's redirect to /1 is the first, and /1 to /2, /2 to /3, /3 to /4 and /4
        // to /5 make five. The archive really is served at /5, so an install that followed the
        // last redirect would succeed and fail this test.
        for (int hop = 1; hop <= 4; ++hop) {
          server.route(fmt::format("{}/{}", target, hop),
                       testing::redirect_response(302, fmt::format("https://content.test{}/{}", target, hop + 1)));
        }
        server.route(target + "/5", testing::file_response(body));
        break;
      case Route::wrong_content_length:
        // The header announces one byte more than the pinned size, so the offer can be refused
        // before the body is read.
        server.route(target, testing::file_response(body, std::to_string(body.size() + 1)));
        break;
      // A chunked response announces no length, so the missing byte can be noticed only by
      // counting what has arrived when the body ends.
      case Route::one_byte_short: server.route(target, testing::chunked_response(body.substr(1))); break;
      // The extra byte follows a complete, correct archive. A download that stopped reading at the
      // pinned size would find a matching digest and miss it.
      case Route::one_byte_long: server.route(target, testing::chunked_response(body + "!")); break;
      case Route::dropped_connection: {
        auto dropped = testing::file_response(body);
        // Half of the body is sent, in pieces of 64 bytes, so the connection breaks in the middle
        // of the transfer and not before it begins.
        dropped.drop_after_bytes = body.size() / 2;
        dropped.piece_bytes = 64;
        server.route(target, dropped);
        break;
      }
      case Route::wrong_digest:
        // The size in the pin stays correct, which leaves the digest as the one thing that can
        // fail. The edited pin has to go back into the slot to take effect.
        pin.sha256 = testing::sha256_hex(body + "other");
        media_package_slot().replace(pin);
        server.route(target, testing::file_response(body));
        break;
      case Route::licence_pending:
        // For the four gate cases no route is set up. An install that slipped past its gate would
        // leave a request in the log and report a 404 in place of the expected message.
        expect_request = false;
        set_state([&](AppState& state) { state.settings.component_acknowledgments.clear(); });
        undo = [&] {
          set_state([&](AppState& state) {
            state.settings.component_acknowledgments[ffmpeg_group_id] = ffmpeg_group_version;
          });
        };
        break;
      case Route::restart_pending:
        expect_request = false;
        (**lock_resource_state()).restarting_for_update = true;
        undo = [] { (**lock_resource_state()).restarting_for_update = false; };
        break;
      case Route::meeting_recording:
        expect_request = false;
        set_state([](AppState& state) { state.meeting_recording = true; });
        undo = [&] { set_state([](AppState& state) { state.meeting_recording = false; }); };
        break;
      case Route::dictation_running:
        expect_request = false;
        set_state([](AppState& state) { state.state = DictationState::Listening; });
        undo = [&] { set_state([](AppState& state) { state.state = DictationState::Idle; }); };
        break;
    }

    auto installed = run_media_support_install(*runtime);
    // The state is restored before the assertions, because a failed ASSERT returns from the test
    // at once. On the ordinary path it also keeps one gate from refusing the cases that follow.
    if (undo) (*undo)();

    ASSERT_FALSE(installed) << "installed " << installed->string();
    if (c.expected_is_prefix) {
      EXPECT_TRUE(installed.error().message.starts_with(c.expected)) << installed.error().message;
    } else {
      EXPECT_EQ(installed.error().message, c.expected);
    }
    // Staging folders are made inside the tools folder, so an empty listing shows that the partial
    // download and any unpacked files were removed too.
    EXPECT_EQ(names_in(tools), std::vector<std::string>{});
    EXPECT_FALSE(converter_json());
    EXPECT_FALSE(media_support_installing());
    // The comparison works both ways: a gate case fails if a request was sent, and a download case
    // fails if it was refused before reaching the server.
    EXPECT_EQ(server.requests().size() > requests_before, expect_request);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line is added when its newline is found, so "a\nb\n" gives two lines and leaves start at 4,
  // the size of the text. Text after the last newline is not returned, and the check below reports
  // it. Empty text gives no lines and passes.
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the last line has no newline";
  return lines;
}

TEST_F(MediaSupportCommands, InstallsThePackageWithFixedModesItsProvenanceAndACompactConfiguration) {
  const std::string archive = testing::make_zip_archive(package_entries());
  struct Case {
    const char* name;
    bool upper_case_digest = false;
    int redirects = 0;
  };
  const Case cases[] = {
      {"straight from the release host"},
      {"with the digest pinned in upper case", true},
      {"through four redirects", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a working package still in place the install would take its quick path, and the second
    // and third cases would download nothing.
    fs::remove_all(tools);
    fs::remove(data / "converter.json");
    MediaPackagePin pin = pin_archive(archive);
    const std::string target = target_of(pin);
    if (c.upper_case_digest) {
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF, and plain char may be signed.
      for (char& digit : pin.sha256) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
      media_package_slot().replace(pin);
    }
    if (c.redirects == 0) {
      server.route(target, testing::file_response(archive));
    } else {
      server.route(target, testing::redirect_response(302, "https://code.test" + target + "/1"));
      for (int hop = 1; hop < c.redirects; ++hop) {
        // With four redirects the first is absolute and leads to code.test/…/1; hops 1 to 3 then
        // answer with a Location that has no host, which must be resolved against code.test. The
        // archive is served at /4. These hops use status 307 where the first uses 302, so both are
        // followed.
        server.route(fmt::format("{}/{}", target, hop),
                     testing::redirect_response(307, fmt::format("/{}/{}", target.substr(1), hop + 1)));
      }
      server.route(fmt::format("{}/{}", target, c.redirects), testing::file_response(archive));
    }

    auto installed = run_media_support_install(*runtime);
    ASSERT_TRUE(installed) << installed.error().message;
    const fs::path folder = tools / kPackage;
    EXPECT_EQ(*installed, folder / "bin" / "ffmpeg");
    // A single name means the staging folder is gone as well, having been moved into place or
    // removed.
    EXPECT_EQ(names_in(tools), std::vector<std::string>{kPackage});
    EXPECT_EQ(permission_bits(folder / "bin" / "ffmpeg"), 0755u);
    for (const char* file : {"LICENSE.txt", "NOTICE.txt", "SOURCE.txt", "notices/configure-command.txt",
                             "notices/ffmpeg-buildconf.txt", "PROVENANCE.txt"}) {
      EXPECT_EQ(permission_bits(folder / file), 0644u) << file;
    }
    EXPECT_FALSE(fs::exists(folder / "package.zip"));

    const std::vector<std::string> provenance = lines_of(read_file(folder / "PROVENANCE.txt"));
    ASSERT_EQ(provenance.size(), 7u);
    EXPECT_EQ(provenance[0], "Murmlet media support");
    EXPECT_EQ(provenance[1], "Package: " + kPackage);
    EXPECT_EQ(provenance[2], "Downloaded: " + pin.url);
    // The digest is expected in the helper's own spelling, even in the case whose pin was turned
    // to upper case, so the file must not simply echo the pin.
    EXPECT_EQ(provenance[3], "SHA-256: " + testing::sha256_hex(archive));
    EXPECT_EQ(provenance[4], "Build scripts: " + pin.build_reference);
    EXPECT_EQ(provenance[5], "License: LGPL-2.1-or-later. See LICENSE.txt, SOURCE.txt and notices/ in this folder.");
    EXPECT_TRUE(std::regex_match(provenance[6], std::regex(R"(Installed: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
        << provenance[6];

    // This is the whole file: a JSON string holding the absolute path, with no object around it
    // and no final newline.
    EXPECT_EQ(converter_json(), "\"" + (folder / "bin" / "ffmpeg").string() + "\"");
    EXPECT_EQ(read_converter_config(data), folder / "bin" / "ffmpeg");
    // The last request is the one that fetched the archive, so after redirects this also shows
    // that the header is sent on the final hop.
    EXPECT_EQ(server.requests().back().headers["user-agent"], "Murmlet/" MURMLET_VERSION);
  }
}

TEST_F(MediaSupportCommands, ReusesAWorkingPackageAndInstallsBesideABrokenOne) {
  const std::string archive = testing::make_zip_archive(package_entries());
  serve_archive(archive);
  ASSERT_TRUE(run_media_support_install(*runtime));
  const fs::path folder = tools / kPackage;

  // The quick path: nothing is downloaded, only converter.json is written again.
  const std::size_t requests = server.requests().size();
  // Removing the file first shows that the quick path writes it again, and does not merely leave
  // an old one in place.
  fs::remove(data / "converter.json");
  auto again = run_media_support_install(*runtime);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, folder / "bin" / "ffmpeg");
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(converter_json(), "\"" + (folder / "bin" / "ffmpeg").string() + "\"");

  // A folder that fails its checks stays as it is; the new install goes beside it.
  fs::remove(folder / "NOTICE.txt");
  auto repaired = run_media_support_install(*runtime);
  ASSERT_TRUE(repaired) << repaired.error().message;
  // Exactly one more request shows that the broken folder was not accepted and that the package
  // was downloaded afresh.
  EXPECT_EQ(server.requests().size(), requests + 1);
  const std::vector<std::string> names = names_in(tools);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], kPackage);
  // The plain name is a prefix of the repair name and so sorts before it. The 32 hexadecimal
  // digits keep repeated repairs from colliding with a folder that is already there.
  EXPECT_TRUE(std::regex_match(names[1], std::regex(kPackage + "-repair-[0-9a-f]{32}"))) << names[1];
  // The missing notice is still missing, so the repair did not write into the old folder, and
  // converter.json must now point to the new one.
  EXPECT_FALSE(fs::exists(folder / "NOTICE.txt"));
  EXPECT_EQ(*repaired, tools / names[1] / "bin" / "ffmpeg");
  EXPECT_EQ(converter_json(), "\"" + repaired->string() + "\"");
}

TEST_F(MediaSupportCommands, RefusesWithoutAPackageForThisSystemBeforeAnyRequest) {
  media_package_slot().replace(std::nullopt);
  auto installed = run_media_support_install(*runtime);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "Media support cannot be installed on this system. Install FFmpeg with your package manager or set "
            "MURMLET_FFMPEG to its executable.");
  EXPECT_TRUE(server.requests().empty());
  // Not even the tools folder is created, so the refusal comes before any work on disk as well as
  // before any request.
  EXPECT_FALSE(fs::exists(tools));
}

TEST_F(MediaSupportCommands, EndsADownloadThatTricklesPastItsDeadline) {
  const std::string archive = testing::make_zip_archive(package_entries());
  MediaPackagePin pin = pin_archive(archive);
  auto trickle = testing::chunked_response(archive);
  // Small pieces with short pauses and no end keep data flowing, so a limit on idle time would not
  // stop this download; the overall deadline has to.
  trickle.piece_bytes = 512;
  trickle.pause = 2ms;
  trickle.endless = true;
  server.route(target_of(pin), trickle);
  // The endless body must not pass the pinned size before the clock runs out.
  pin.size_bytes = std::uint64_t{1} << 40;
  // The slot still holds the size pin_archive computed, so the enlarged pin has to replace it. The
  // new size is 1 TiB, and as the response is chunked no announced length contradicts it.
  media_package_slot().replace(pin);
  ManualClock manual = make_manual_clock();
  DownloadEnvironment slow = environment;
  slow.clock = manual;
  default_download_environment_slot().replace(slow);

  // The outer optional tells an install that has not returned from one that has, and the inner
  // Result holds its outcome. The thread writes it and the test reads it after the join, so no
  // lock is needed.
  std::optional<Result<fs::path>> installed;
  std::thread install([&] { installed = run_media_support_install(*runtime); });
  // The outcome is kept and asserted after the join. An ASSERT at this point could return while
  // the thread is still joinable, and destroying such a thread terminates the whole program.
  const bool receiving = testing::eventually([&] { return package_arriving(tools); }, 120s);
  advance(manual, 901s);
  install.join();
  ASSERT_TRUE(receiving) << "the download never began writing package.zip";
  ASSERT_TRUE(installed && !*installed);
  EXPECT_EQ(installed->error().message,
            "The media support download exceeded the time limit. Check the connection and try again.");
  EXPECT_EQ(names_in(tools), std::vector<std::string>{});
}

TEST_F(MediaSupportCommands, KillsAConverterThatDoesNotAnswerTheVersionProbe) {
  // The script would create this file on SIGTERM. SIGKILL cannot be trapped, so the file's absence
  // tells the two signals apart. It lies outside the tools folder, where the install's own cleanup
  // would not remove it.
  const fs::path marker = temp / "probe-ended";
  const std::string hanging = fmt::format("#!/bin/sh\ntrap 'touch {}' TERM\nsleep 600\n", marker.string());
  serve_archive(testing::make_zip_archive(package_entries(hanging)));
  ManualClock manual = make_manual_clock();
  DownloadEnvironment slow = environment;
  slow.clock = manual;
  default_download_environment_slot().replace(slow);

  std::optional<Result<fs::path>> installed;
  // The probe starts at a moment the test cannot observe, after the download and unpacking. The
  // clock is therefore driven while the install runs, instead of being moved once as in the tests
  // with an endless download.
  testing::DrivenRun run =
      testing::drive_manual_clock(manual, 5s, 100, [&] { installed = run_media_support_install(*runtime); });
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(installed && !*installed);
  EXPECT_EQ(installed->error().message, "The downloaded converter took too long to answer. Nothing was installed.");
  // Killed, not asked to end: the script's handler for a polite request never ran.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(names_in(tools), std::vector<std::string>{});
}

TEST_F(MediaSupportCommands, RefusesASecondInstallWhileOneRuns) {
  const std::string archive = testing::make_zip_archive(package_entries());
  MediaPackagePin pin = pin_archive(archive);
  auto trickle = testing::chunked_response(archive);
  trickle.piece_bytes = 64;
  trickle.pause = 2ms;
  trickle.endless = true;
  server.route(target_of(pin), trickle);
  // The endless body must not pass the pinned size before the clock runs out.
  pin.size_bytes = std::uint64_t{1} << 40;
  media_package_slot().replace(pin);
  ManualClock manual = make_manual_clock();
  DownloadEnvironment slow = environment;
  slow.clock = manual;
  default_download_environment_slot().replace(slow);

  fs::create_directories(temp / "empty-bin");
  // The environment is changed before the install thread starts, because altering it while another
  // thread may be reading it is not safe on POSIX systems.
  NoConverterElsewhere nothing_else(temp / "empty-bin");

  // The first install trickles until the test moves its clock past the deadline.
  std::optional<Result<fs::path>> first;
  std::thread install([&] { first = run_media_support_install(*runtime); });
  // The flag alone is not enough: it can be up before the download has its deadline. Moving the
  // clock at that point would count the deadline from the later time, and the endless body would
  // keep the first install running.
  const bool running = testing::eventually([&] { return media_support_installing() && package_arriving(tools); }, 120s);
  // The checklist and the second install are both taken while the first is still receiving. Their
  // results are checked after the join, so a failed assertion cannot leave the thread running.
  auto checklist = build_setup_checklist(*runtime);
  auto second = install_media_support(*runtime);
  advance(manual, 901s);
  install.join();
  ASSERT_TRUE(running) << "the first install never raised the installing flag";
  ASSERT_TRUE(checklist.has_value()) << checklist.error().message;
  EXPECT_EQ(checklist->media_import, (SetupCheckRow{SetupCheckState::Loading, "Installing media support."}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Media support is already being installed.");
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().message,
            "The media support download exceeded the time limit. Check the connection and try again.");
  // The flag must come down after a failed install too, or later attempts would be refused as
  // already running.
  EXPECT_FALSE(media_support_installing());
}

// A converter the user chooses: a script that leaves a marker when run, which it never must be.
struct ChooseCase {
  const char* name;
  std::string chosen;                                      // relative to the temporary folder
  std::vector<std::string> scripts;                        // marker-leaving scripts to make
  std::vector<std::pair<std::string, std::string>> links;  // link, target
  std::vector<std::string> folders;
  // An empty function leaves the state alone, which is how most cases use it.
  std::function<void(AppState&)> state_change;
  std::string expected_path;  // relative; empty when a failure is expected
  std::string expected_error;
};

TEST_F(MediaSupportCommands, ChoosesOnlyAFileNamedFfmpegAndNeverRunsIt) {
  const fs::path marker = temp / "converter-ran";
  // The script would answer a version probe correctly, so running it would not make the choice
  // fail. The marker is what gives a run away.
  const std::string script = fmt::format("#!/bin/sh\ntouch {}\necho 'ffmpeg version 9'\n", marker.string());
  const std::string refused(kChooseFfmpegMessage);
  // The two link cases show that the name is judged after links are resolved. A link called ffmpeg
  // that leads to ffmpeg-7 is refused, while a link called converter that leads to ffmpeg is
  // accepted, and the answer is the target's path and not the link's. The check ignores case but
  // not extra characters, so FFMPEG passes and ffmpeg.exe does not.
  const std::vector<ChooseCase> cases = {
      {.name = "ffmpeg", .chosen = "tools/ffmpeg", .scripts = {"tools/ffmpeg"}, .expected_path = "tools/ffmpeg"},
      {.name = "FFMPEG in upper case",
       .chosen = "tools/FFMPEG",
       .scripts = {"tools/FFMPEG"},
       .expected_path = "tools/FFMPEG"},
      {.name = "FFmpeg in mixed case",
       .chosen = "tools/FFmpeg",
       .scripts = {"tools/FFmpeg"},
       .expected_path = "tools/FFmpeg"},
      {.name = "ffmpeg-7", .chosen = "tools/ffmpeg-7", .scripts = {"tools/ffmpeg-7"}, .expected_error = refused},
      {.name = "ffmpeg.exe", .chosen = "tools/ffmpeg.exe", .scripts = {"tools/ffmpeg.exe"}, .expected_error = refused},
      {.name = "a link named ffmpeg to another name",
       .chosen = "links/ffmpeg",
       .scripts = {"tools/ffmpeg-7"},
       .links = {{"links/ffmpeg", "tools/ffmpeg-7"}},
       .expected_error = refused},
      {.name = "a link of another name to a file named ffmpeg",
       .chosen = "links/converter",
       .scripts = {"tools/ffmpeg"},
       .links = {{"links/converter", "tools/ffmpeg"}},
       .expected_path = "tools/ffmpeg"},
      {.name = "a folder named ffmpeg",
       .chosen = "tools/ffmpeg",
       .folders = {"tools/ffmpeg"},
       .expected_error = refused},
      {.name = "a path that does not exist",
       .chosen = "tools/ffmpeg",
       .expected_error = "Cannot open the converter: No such file or directory"},
      {.name = "while a meeting records",
       .chosen = "tools/ffmpeg",
       .scripts = {"tools/ffmpeg"},
       .state_change = [](AppState& state) { state.meeting_recording = true; },
       .expected_error = std::string(kFinishRecordingBeforeLocatingMessage)},
      {.name = "while a dictation runs",
       .chosen = "tools/ffmpeg",
       .scripts = {"tools/ffmpeg"},
       .state_change = [](AppState& state) { state.state = DictationState::Finishing; },
       .expected_error = std::string(kFinishRecordingBeforeLocatingMessage)},
  };
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = temp / "choose";
    fs::remove_all(root);
    fs::remove(data / "converter.json");
    for (const auto& file : c.scripts) {
      write_file(root / file, script);
      // The files are made executable so that an attempt to run one would succeed and leave the
      // marker. Without this the check at the end of the loop would prove nothing.
      fs::permissions(root / file, fs::perms::owner_all);
    }
    for (const auto& folder : c.folders) fs::create_directories(root / folder);
    for (const auto& [link, target] : c.links) {
      fs::create_directories((root / link).parent_path());
      // The link target is written as a full path. A relative one would be resolved from the
      // link's own folder and would miss the tools folder beside it.
      fs::create_symlink(root / target, root / link);
    }
    if (c.state_change) set_state(c.state_change);

    auto chosen = choose_converter_file(*runtime, (root / c.chosen).string());
    // The state is reset before the assertions for the next case's sake: a recording left on would
    // refuse that one as well, whatever file it chose.
    set_state([](AppState& state) {
      state.meeting_recording = false;
      state.state = DictationState::Idle;
    });

    if (c.expected_error.empty()) {
      ASSERT_TRUE(chosen) << chosen.error().message;
      EXPECT_EQ(*chosen, root / c.expected_path);
      EXPECT_EQ(converter_json(), "\"" + (root / c.expected_path).string() + "\"");
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message, c.expected_error);
      // A refused choice must not write the configuration, which was removed at the start of the
      // case.
      EXPECT_FALSE(converter_json());
    }
    EXPECT_FALSE(fs::exists(marker)) << "the chosen file was run";
  }
}

TEST_F(MediaSupportCommands, ChecksForARecordingAgainUnderTheCaptureSessionLock) {
  write_file(temp / "tools" / "ffmpeg", "#!/bin/sh\n");
  std::uint64_t revision_before = 0;
  set_state([&](AppState& state) { revision_before = state.revision; });
  // Holding this lock stops the choice between its two checks: it can pass the first but has to
  // wait here before the second.
  auto capture = lock_or_fail(runtime->capture_session);
  ASSERT_TRUE(capture.has_value());

  std::optional<Result<fs::path>> chosen;
  std::thread choose([&] { chosen = choose_converter_file(*runtime, (temp / "tools" / "ffmpeg").string()); });
  // The first check has built its snapshot (and seen nothing recording) once the revision moved.
  const bool checked = testing::eventually(
      [&] {
        auto state = lock_app_state(runtime->app_state);
        return state && (**state).revision > revision_before;
      },
      120s);
  // The order matters: the recording starts after the first check has passed and before the lock
  // is released, so the second check is certain to see it. Unlocking first would let the choice
  // finish with nothing recording.
  set_state([](AppState& state) { state.meeting_recording = true; });
  capture->unlock();
  choose.join();
  ASSERT_TRUE(checked) << "the first check never built its snapshot";
  ASSERT_TRUE(chosen && !*chosen);
  // Both checks give the same message, but the first ran while nothing was recording, so this
  // refusal comes from the one made under the lock.
  EXPECT_EQ(chosen->error().message, kFinishRecordingBeforeLocatingMessage);
  EXPECT_FALSE(converter_json());
}

TEST_F(MediaSupportCommands, AnswersBothCommandsWithTheSetupChecklist) {
  fs::create_directories(temp / "empty-bin");
  NoConverterElsewhere nothing_else(temp / "empty-bin");
  // The row must read as missing before anything is located or installed, or the available rows
  // below would not show that the commands changed it.
  auto before = build_setup_checklist(*runtime);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  EXPECT_EQ(before->media_import,
            (SetupCheckRow{SetupCheckState::Missing,
                           "Optional. Install media support or locate FFmpeg to convert imported recordings."}));

  write_file(temp / "own" / "ffmpeg", "#!/bin/sh\n");
  auto located = locate_converter(*runtime, (temp / "own" / "ffmpeg").string());
  ASSERT_TRUE(located.has_value()) << located.error().message;
  EXPECT_EQ(located->media_import, kConverterAvailable);
  EXPECT_EQ(converter_json(), "\"" + (temp / "own" / "ffmpeg").string() + "\"");

  // Without the located converter's entry, the available row after the install has to come from
  // the package, which the path read back below confirms.
  fs::remove(data / "converter.json");
  serve_archive(testing::make_zip_archive(package_entries()));
  auto installed = install_media_support(*runtime);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(installed->media_import, kConverterAvailable);
  EXPECT_EQ(read_converter_config(data), tools / kPackage / "bin" / "ffmpeg");

  // This passes the folder that holds the converter and not the file itself. The command reports
  // the refusal as its own error and returns no checklist.
  auto refused = locate_converter(*runtime, (temp / "own").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kChooseFfmpegMessage);
}

}  // namespace
}  // namespace murmlet
