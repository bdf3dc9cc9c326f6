// The download engine against a real HTTPS server on 127.0.0.1: the host names of the model pins
// are test names that the client resolves to the loopback server, whose certificate a test
// authority made for this run signed. Nothing leaves the machine.
#include "install/model_download.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>
#include <thread>

#include "install/install_state.h"
#include "models/model_pins.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The C++ standard fixes the output of std::mt19937, so the same count and seed give the same
// bytes in each run and a failure can be repeated. Two calls with the same seed share their
// leading bytes; a test that needs two unrelated files passes different seeds.
std::string random_bytes(std::size_t count, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // Keeps the low 8 bits of each 32-bit number, so zero bytes and bytes above 0x7f occur too and
  // the body is treated as binary, not text.
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Test names for the three kinds of trusted hosts, and hosts that must not be trusted.
DownloadHosts test_hosts() {
  // The hub's own name and its domain are the same string here. The redirect test relies on that:
  // cas.hub.test must be accepted as a host below the domain, while evilhub.test, which merely
  // ends in the same letters, must be refused.
  return DownloadHosts{
      .hub = "hub.test",
      .hub_domain = "hub.test",
      .hub_short_domain = "hubcdn.test",
      .code_host = "code.test",
      .code_user_content_domain = "codecontent.test",
      .code_raw_content_host = "raw.codecontent.test",
      .moonshine_download = "moonshine.test",
  };
}

// These names go into the test certificate. The two untrusted ones, elsewhere.test and
// evilhub.test, are listed as well, so that a refused redirect to them comes from the host rule
// and not from a certificate that lacks the name.
const std::vector<std::string> kServedHosts = {
    "hub.test",       "cas.hub.test",   "lfs.hubcdn.test", "code.test", "objects.codecontent.test",
    "moonshine.test", "elsewhere.test", "evilhub.test",
};

// Puts test host names in the model pins for one test.
struct ScopedTestPins {
  // What the slot held before this object; the destructor puts it back.
  std::shared_ptr<const ModelPins> previous;
  ScopedTestPins() {
    // Starts from a copy of the built-in pins and changes the hosts alone, so the other pins keep
    // their real values.
    ModelPins pins = built_in_model_pins();
    pins.hosts = test_hosts();
    previous = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
  }
  // Being a destructor, this also runs when a failed ASSERT returns early from a test; otherwise
  // later tests in the same process would still see the test host names.
  ~ScopedTestPins() { model_pins_slot().replace(previous); }
};

// An install-state entry for one test, so that progress and phases have somewhere to go.
struct ScopedInstallEntry {
  std::string id;
  // Inserts a default entry under the table's lock, replacing one with the same id. The entry has
  // to exist before a download reports to it.
  explicit ScopedInstallEntry(std::string install_id) : id(std::move(install_id)) {
    auto guard = lock_install_state();
    (**guard)[id] = InstallEntry{};
  }
  // Takes the same lock as the constructor, because the table is shared by the whole process, and
  // removes the entry so that the next test starts without it.
  ~ScopedInstallEntry() {
    auto guard = lock_install_state();
    (**guard).erase(id);
  }
  // Returns a snapshot by value, so later progress does not change what a test has already read.
  // It calls value() unchecked, which relies on the entry existing for as long as this object
  // lives.
  InstallEntry entry() const { return read_install_entry(id).value(); }
};

// Uses the overload that reports through an error code, so a missing file gives 0 and no
// exception. Checks for an upper size limit therefore also hold in cases where no file was
// created.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The order of the fields is part of the design, since members are built in declaration order: the
// certificates are written into the temporary folder, the server needs the certificates, and the
// environment needs the server's port and the authority file. Destruction runs backwards, so the
// server is gone before the folder that holds its certificates.
class ModelDownload : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedTestPins pins;
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), kServedHosts);
  testing::HttpsTestServer server{certificates};
  DownloadEnvironment environment = loopback_environment(server.port());
  fs::path staging = temp / ".install-model-test";
  // Atomic because a test sets it from a second thread while the download reads it.
  std::atomic<bool> cancel{false};

  void SetUp() override { fs::create_directories(staging); }

  // The port is a parameter, not simply the server's own, so that a test can also aim the client
  // at a port where nothing listens. It reads the certificates member, which must be built before
  // the first call; the field order above sees to that.
  DownloadEnvironment loopback_environment(std::uint16_t port) const {
    DownloadEnvironment loopback{.certificate_authority_file = certificates.authority_file.string()};
    // Every host name and port goes to the test's server, so nothing can leave the machine.
    loopback.connect_overrides.push_back(fmt::format("::127.0.0.1:{}", port));
    return loopback;
  }

  // The URL carries no port, although the server listens on another one than 443; the connect
  // override supplies it. The target must begin with a slash, as host and target are joined as
  // they are.
  std::string url(std::string_view host, std::string_view target) const {
    return fmt::format("https://{}{}", host, target);
  }

  // Size and digest are computed from the body given here, so a mismatch can only come from what
  // the server sends or from a field the test changes afterwards. The destination is the same for
  // each call: rounds of one test share a file and must remove it first if they check whether it
  // was created.
  PinnedFile pinned(std::string_view target, std::string_view body, std::string host = "hub.test") const {
    return PinnedFile{.url = url(host, target),
                      .destination = staging / "model.bin",
                      .size_bytes = body.size(),
                      .sha256 = testing::sha256_hex(body),
                      .label = "model"};
  }

  // Passes the fixture's cancel flag and environment as they are at the moment of the call, so a
  // test changes the clock or the flag before calling it.
  Result<void> download(const PinnedFile& file, DownloadOrigin origin = DownloadOrigin::hub,
                        const DownloadProgressSink& progress = {}) {
    return download_pinned_file(file, origin, cancel, progress, environment);
  }
};

TEST_F(ModelDownload, DownloadsAFileThatMatchesItsPins) {
  // 700 KiB takes at least three reads of up to 256 KiB (256 + 256 + 188). With the first report
  // at 0 that gives the minimum of four reports asked for below.
  const std::string body = random_bytes(700 * 1024);
  struct Case {
    const char* name;
    testing::ScriptedResponse response;
    bool upper_case_digest;
  };
  // A missing length must not stop a download, a length written as "+716800" must count as 716800,
  // and the digest must compare equal whatever the case of its hex letters.
  const Case cases[] = {
      {"with Content-Length", testing::file_response(body), false},
      {"without Content-Length", testing::chunked_response(body), false},
      {"length with a plus sign", testing::file_response(body, "+" + std::to_string(body.size())), false},
      {"upper-case pinned digest", testing::file_response(body), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the round before. The staged file is not removed between rounds, so
    // later rounds also show that an existing file is overwritten.
    server.route("/file", c.response);
    PinnedFile file = pinned("/file", body);
    if (c.upper_case_digest) file.sha256 = upper(file.sha256);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto done = download(file, DownloadOrigin::hub,
                         [&](std::uint64_t received, std::uint64_t total) { reports.emplace_back(received, total); });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(testing::read_file(file.destination), body);

    // Progress starts at 0, never goes back, moves at most one 256 KiB read at a time and ends
    // with the whole file.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{body.size()}));
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
    // Starts at 1 because each report is compared with the one before it. The values are unsigned:
    // if progress went back, the difference below would wrap to a huge number and fail the second
    // check too.
    for (std::size_t i = 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
      EXPECT_LE(reports[i].first - reports[i - 1].first, 256u * 1024);
    }
  }

  // The request asks for raw bytes of the whole file, in the program's name.
  const testing::RecordedRequest request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(request.headers.at("user-agent"), "Murmlet/" MURMLET_VERSION);
  // Size and digest are pinned for the raw file, so the client must not invite a compressed
  // answer. The two checks after it show that no partial file is resumed: each download asks for
  // the whole file.
  EXPECT_FALSE(request.headers.contains("accept-encoding"));
  EXPECT_FALSE(request.headers.contains("range"));
  EXPECT_FALSE(request.headers.contains("if-range"));

  // The staged file is created with 0666 before the file-creation mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat((staging / "model.bin").c_str(), &info), 0);
  // The mask above can only be read by setting it, hence the two umask calls. With a mask of 0022,
  // for example, the file must have mode 0644; the 0777 removes the file-type bits that st_mode
  // also holds.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ModelDownload, RefusesBodiesThatDoNotMatchThePins) {
  const std::string body = random_bytes(300 * 1024);
  std::string altered = body;
  // Flips one bit and keeps the size, so the length checks pass and only the digest can tell the
  // difference.
  altered[1000] ^= 0x01;
  auto dropped = testing::file_response(body);
  // The server closes the connection after 150 KiB of the 300 KiB body.
  dropped.drop_after_bytes = body.size() / 2;
  struct Case {
    const char* name;
    testing::ScriptedResponse response;
    std::string error;  // the whole message, or its start when it ends in ": "
    bool file_created;
  };
  // Where the failure is noticed decides whether a file exists. A Content-Length of 307210 against
  // the pinned 307200 is refused from the header, before the file is created. A chunked answer
  // announces no length, so one byte too many or too few shows only while reading, when the file
  // is already there.
  const Case cases[] = {
      {"same size, other content", testing::file_response(altered),
       "The downloaded model file did not match its pinned checksum. Nothing was installed.", true},
      {"one byte longer", testing::chunked_response(body + "x"), "The model download was larger than the pinned file.",
       true},
      {"one byte shorter", testing::chunked_response(body.substr(0, body.size() - 1)),
       fmt::format("The download is incomplete ({} of {} bytes). Try again.", body.size() - 1, body.size()), true},
      {"offered length differs", testing::file_response(body + "0123456789"),
       "The server offered an unexpected download size. Nothing was installed.", false},
      {"connection dropped mid-body", dropped, "The model download was interrupted: ", true},
      // An answer whose length is no number at all is malformed HTTP, which the client refuses.
      {"negative length", testing::file_response(body, "-5"), "The model download could not start: ", false},
      {"length that is not a number", testing::file_response(body, "many"),
       "The model download could not start: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file left by the round before would make the file_created check pass or fail
    // for the wrong reason.
    fs::remove(staging / "model.bin");
    server.route("/file", c.response);
    auto done = download(pinned("/file", body));
    ASSERT_FALSE(done);
    // Such a message ends in a reason from the transport layer, whose wording is not fixed here.
    // The test checks the start, and then that some reason really follows it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
      EXPECT_GT(done.error().message.size(), c.error.size());
    } else {
      EXPECT_EQ(done.error().message, c.error);
    }
    EXPECT_EQ(fs::exists(staging / "model.bin"), c.file_created);
    // Whatever the failure, the staged file never holds more than the pinned size.
    EXPECT_LE(file_size_or_zero(staging / "model.bin"), body.size());
  }
}

TEST_F(ModelDownload, FollowsRedirectsOnlyToTrustedHttpsHosts) {
  const std::string body = random_bytes(64 * 1024);
  // Routes are set by path alone, so /blob is served under each of the host names. Reaching it
  // therefore does not prove which host was asked; the Host header is checked at the end for that.
  server.route("/blob", testing::file_response(body));
  const std::string untrusted = "The download was redirected to a host Murmlet does not trust. Nothing was installed.";

  // A chain of `hops` redirects on the hub that ends at the file.
  auto chain = [&](std::string prefix, int hops) {
    // With 7 hops, /seven/0 to /seven/6 redirect and /seven/7 is the file, which makes eight
    // requests. The file is routed in the eight-hop chain too, so the refusal there comes from the
    // limit and not from a missing page.
    for (int i = 0; i < hops; ++i) {
      server.route(fmt::format("{}/{}", prefix, i),
                   testing::redirect_response(302, url("hub.test", fmt::format("{}/{}", prefix, i + 1))));
    }
    server.route(fmt::format("{}/{}", prefix, hops), testing::file_response(body));
    return fmt::format("{}/0", prefix);
  };

  struct Case {
    const char* name;
    std::string first_host;
    std::string first_target;
    // Empty for the two chains, which set up their own routes while the table of cases is being
    // built.
    std::optional<testing::ScriptedResponse> first_answer;  // routed at first_target
    DownloadOrigin origin;
    bool succeeds;
    // Counts the first request as well. For a refused redirect the count shows that the target was
    // not contacted: 1 means the client stopped after the redirect answer itself.
    std::size_t requests;
  };
  // Status 300 in case /j carries a location on the hub itself, so only the status can be the
  // reason for its refusal. In the last case /eight/0 to /eight/7 are requested and the eighth
  // redirect, to the file, is not followed.
  const Case cases[] = {
      {"hub to its short-domain storage", "hub.test", "/a",
       testing::redirect_response(302, url("lfs.hubcdn.test", "/blob")), DownloadOrigin::hub, true, 2},
      {"hub to a host under its domain", "hub.test", "/b",
       testing::redirect_response(307, url("cas.hub.test", "/blob")), DownloadOrigin::hub, true, 2},
      {"relative location on the same host", "hub.test", "/c", testing::redirect_response(301, "/blob"),
       DownloadOrigin::hub, true, 2},
      {"code host to its content domain", "code.test", "/d",
       testing::redirect_response(302, url("objects.codecontent.test", "/blob")), DownloadOrigin::code_host, true, 2},
      {"hub downloads do not trust the code host's content", "hub.test", "/e",
       testing::redirect_response(302, url("objects.codecontent.test", "/blob")), DownloadOrigin::hub, false, 1},
      {"a host outside the allow-list", "hub.test", "/f",
       testing::redirect_response(302, url("elsewhere.test", "/blob")), DownloadOrigin::hub, false, 1},
      {"a host that only ends in the hub's name", "hub.test", "/g",
       testing::redirect_response(302, url("evilhub.test", "/blob")), DownloadOrigin::hub, false, 1},
      {"plain http to the hub itself", "hub.test", "/h", testing::redirect_response(302, "http://hub.test/blob"),
       DownloadOrigin::hub, false, 1},
      {"a redirect without a location", "hub.test", "/i", testing::redirect_response(302, std::nullopt),
       DownloadOrigin::hub, false, 1},
      {"a 3xx answer that is not a redirect", "hub.test", "/j",
       testing::redirect_response(300, url("hub.test", "/blob")), DownloadOrigin::hub, false, 1},
      {"seven redirects", "hub.test", chain("/seven", 7), std::nullopt, DownloadOrigin::hub, true, 8},
      {"an eighth redirect", "hub.test", chain("/eight", 8), std::nullopt, DownloadOrigin::hub, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(staging / "model.bin");
    if (c.first_answer) server.route(c.first_target, *c.first_answer);
    // The server keeps its requests for the whole test, so each round counts only what was added
    // since this point.
    const std::size_t before = server.requests().size();
    auto done = download(pinned(c.first_target, body, c.first_host), c.origin);
    // Checked before the outcome, so the number of requests is still reported when the ASSERT
    // below ends the test.
    EXPECT_EQ(server.requests().size() - before, c.requests);
    if (c.succeeds) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(testing::read_file(staging / "model.bin"), body);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, untrusted);
      // A refused redirect leaves nothing behind.
      EXPECT_FALSE(fs::exists(staging / "model.bin"));
    }
  }
  // The followed redirect really reached the other host.
  bool storage_reached = false;
  for (const auto& request : server.requests()) {
    // The URLs name no port, so the Host header is the bare host name and can be compared
    // directly.
    if (request.headers.at("host") == "lfs.hubcdn.test") storage_reached = true;
  }
  EXPECT_TRUE(storage_reached);
}

TEST_F(ModelDownload, ReportsRefusedAndFailedRequests) {
  const std::string body = "contents";
  server.route("/missing", testing::status_response(404, "Not Found"));
  server.route("/broken", testing::status_response(500, "Internal Server Error"));
  server.route("/file", testing::file_response(body));

  struct Case {
    const char* name;
    PinnedFile file;
    DownloadEnvironment environment;
    std::string error;  // the whole message, or its start when it ends in ": "
  };
  PinnedFile detector = pinned("/missing", body);
  detector.label = "speech detector";
  PinnedFile unstageable = pinned("/file", body);
  // The parent folder does not exist, so creating the file fails even though the server has a
  // correct answer ready.
  unstageable.destination = temp / "no-such-folder" / "model.bin";
  // A port on which nothing listens: bound, never listening, for the whole test. A port closed
  // again could be taken meanwhile by another test running beside this one; a bound socket that
  // does not listen refuses every connection and keeps its port.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  // Closes the socket on early returns through ASSERT as well. It is declared after the check of
  // the descriptor, so it does not get to close a failed one, and it lives past the loop, which
  // keeps the port reserved while the cases run.
  struct CloseProbe {
    int fd;
    ~CloseProbe() { ::close(fd); }
  } close_probe{probe};
  // Port 0 lets the system pick a free port. The getsockname call below then writes the chosen
  // number into this structure, in network byte order, which is why the case converts it with
  // ntohs.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Only the authority file differs from the fixture's environment; the copied connect override
  // still leads to the test's server.
  DownloadEnvironment untrusted_certificate = environment;
  untrusted_certificate.certificate_authority_file = "";

  const Case cases[] = {
      {"404", pinned("/missing", body), environment,
       "The model download was refused: HTTP status client error (404 Not Found)"},
      {"500", pinned("/broken", body), environment,
       "The model download was refused: HTTP status server error (500 Internal Server Error)"},
      {"label in the message", detector, environment,
       "The speech detector download was refused: HTTP status client error (404 Not Found)"},
      {"nothing listening", pinned("/file", body), loopback_environment(ntohs(address.sin_port)),
       "The model download could not start: "},
      {"certificate of an unknown authority", pinned("/file", body), untrusted_certificate,
       "The model download could not start: "},
      {"staging folder missing", unstageable, environment, "Cannot stage the download: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the engine directly, because the fixture's helper would use its own environment and
    // not the one of the case.
    auto done = download_pinned_file(c.file, DownloadOrigin::hub, cancel, {}, c.environment);
    ASSERT_FALSE(done);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
    } else {
      EXPECT_EQ(done.error().message, c.error);
    }
    // In each of these cases the failure comes before the file is created, so no cleanup is needed
    // between rounds. The path is taken from the case, as one of them stages elsewhere.
    EXPECT_FALSE(fs::exists(c.file.destination));
  }
}

TEST_F(ModelDownload, CancelStopsTheDownloadAndLeavesThePartialFile) {
  // Before the start nothing is requested.
  cancel = true;
  // No route exists for this target. The empty request list below shows that the flag is checked
  // before the server is contacted.
  auto early = download(pinned("/never", "x"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "Install cancelled.");
  EXPECT_TRUE(server.requests().empty());
  cancel = false;

  // While bytes trickle in, another thread sets the flag.
  auto trickle = testing::chunked_response(random_bytes(1024));
  // Pieces of 256 bytes with 5 ms between them would need over twenty minutes for the 64 MiB
  // pinned below, so the download cannot end by itself before the flag is set.
  trickle.piece_bytes = 256;
  trickle.pause = 5ms;
  trickle.endless = true;
  server.route("/trickle", trickle);
  // Written by the progress callback on the downloading thread and read by the canceller, hence
  // atomic.
  std::atomic<std::uint64_t> received{0};
  // Uses EXPECT and not ASSERT, so that the flag is set even if the wait times out. Otherwise the
  // download would go on and the join below would not be reached for a long time.
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return received.load() >= 2048; }, testing::kProcessWaitBound, 1ms))
        << "the server's first 2048 bytes";
    cancel.store(true, std::memory_order_release);
  });
  // The empty body only fills in the fields. The size is replaced at once, and the digest plays no
  // part because the cancel comes before any digest check.
  PinnedFile large = pinned("/trickle", "");
  large.size_bytes = 64 * 1024 * 1024;
  auto done = download(large, DownloadOrigin::hub, [&](std::uint64_t bytes, std::uint64_t) { received = bytes; });
  // Joined before the first ASSERT: returning from the test with a joinable std::thread would end
  // the whole program.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Install cancelled.");
  const std::uint64_t partial = file_size_or_zero(staging / "model.bin");
  // The flag is set only after 2048 bytes were reported, so this also requires that bytes are in
  // the file once they have been reported.
  EXPECT_GE(partial, 2048u);
  EXPECT_LT(partial, 64u * 1024 * 1024);
}

TEST_F(ModelDownload, EndsAtTheTimeLimit) {
  // Sent as eight pieces of 1 KiB with pauses, so the body arrives over several reads and the
  // clock can move between two of them.
  const std::string body = random_bytes(8 * 1024);
  auto trickle = testing::chunked_response(body);
  trickle.piece_bytes = 1024;
  trickle.pause = 2ms;
  server.route("/slow", trickle);
  // The case past the limit needs a body without an end; the short one might be complete before
  // the next look at the clock.
  auto endless = trickle;
  endless.endless = true;
  server.route("/endless", endless);

  struct Case {
    const char* name;
    std::string target;
    // 3599 s and 3601 s lie on either side of the limit of 3600 s.
    std::chrono::seconds elapsed;  // passes on the manual clock once the first bytes are in
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"just within the hour", "/slow", 3599s, std::nullopt},
      {"past the hour", "/endless", 3601s,
       "The model download exceeded the time limit. Check the connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each round, so the time passed in one case does not count in the next. The
    // environment gets the clock that the callback below moves through `manual`.
    ManualClock manual = make_manual_clock();
    environment.clock = manual;
    bool moved = false;
    auto done = download(pinned(c.target, body), DownloadOrigin::hub, [&](std::uint64_t received, std::uint64_t) {
      // The report at 0 is skipped, so time passes only after data has arrived. The flag limits
      // this to one step: two steps of 3599 s would already exceed the hour and break the first
      // case.
      if (received > 0 && !moved) {
        advance(manual, c.elapsed);
        moved = true;
      }
    });
    // Without this check the first case would also pass if the clock had not moved at all.
    EXPECT_TRUE(moved);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, *c.error);
      // At most the pinned 8192 bytes may be on disk, although the server would go on sending.
      EXPECT_LT(file_size_or_zero(staging / "model.bin"), body.size() + 1);
    } else {
      EXPECT_TRUE(done) << done.error().message;
    }
  }
}

TEST_F(ModelDownload, InstallDownloadsReportThroughTheInstallTable) {
  ScopedInstallEntry install("test-runtime");
  const std::string body = random_bytes(300 * 1024);
  server.route("/runtime.tgz", testing::file_response(body));
  struct Case {
    const char* name;
    // Bytes of the install that were counted before this file; the file's own progress is added to
    // it.
    std::uint64_t offset;
    std::uint64_t total;
    std::uint64_t done;  // after the download
  };
  // The body has 307200 bytes. With a total of 308700, progress ends at 1000 + 307200 = 308200.
  // With a total of exactly 308200 it stops one lower, at 308199, so a download alone does not
  // show the install as complete. Without a total it stays 0. In the last case the sum would
  // overflow; it is held at the top and then kept one below the total.
  const Case cases[] = {
      {"room left in the total", 1000, 1000 + body.size() + 500, 1000 + body.size()},
      {"the file ends the install", 1000, 1000 + body.size(), 1000 + body.size() - 1},
      {"no total", 1000, 0, 0},
      {"offset near the top saturates", UINT64_MAX - 10, UINT64_MAX, UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the phase back for each round, so the Verifying phase checked after the loop comes from
    // the last download and not from an earlier one.
    set_install_state(install.id, InstallPhase::Downloading);
    PinnedFile file = pinned("/runtime.tgz", body, "code.test");
    file.label = "ONNX Runtime";
    auto done =
        download_install_file(file, DownloadOrigin::code_host, {install.id, c.offset, c.total}, cancel, environment);
    ASSERT_TRUE(done) << done.error().message;
    InstallEntry entry = install.entry();
    EXPECT_EQ(entry.done_bytes, c.done);
    EXPECT_EQ(entry.total_bytes, c.total);
    EXPECT_EQ(testing::read_file(file.destination), body);
  }
  // Set before the digest pass, and kept by the last report, which is below the total.
  EXPECT_EQ(install.entry().phase, InstallPhase::Verifying);

  // A file that does not match names its label.
  PinnedFile wrong = pinned("/runtime.tgz", body, "code.test");
  // The size stays right, so the whole file is accepted and only the digest check can fail.
  wrong.sha256 = testing::sha256_hex("something else");
  wrong.label = "ONNX Runtime";
  auto mismatch =
      download_install_file(wrong, DownloadOrigin::code_host, {install.id, 0, body.size()}, cancel, environment);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "The downloaded ONNX Runtime file did not match its pinned checksum. Nothing was installed.");
}

TEST_F(ModelDownload, InstallDownloadsChooseTheirTrustedHostsByOrigin) {
  ScopedInstallEntry install("test-moonshine");
  const std::string body = random_bytes(10 * 1024);
  server.route("/blob", testing::file_response(body));
  // The same target is used with two different first hosts below, so the only thing that changes
  // between an allowed and a refused redirect is where the download began.
  server.route("/moon", testing::redirect_response(302, url("moonshine.test", "/blob")));
  server.route("/code", testing::redirect_response(302, url("objects.codecontent.test", "/blob")));
  struct Case {
    const char* name;
    std::string host;
    std::string target;
    DownloadOrigin origin;
    bool succeeds;
  };
  // The Moonshine case passes the hub origin and still succeeds, so the trusted hosts depend on
  // the host of the first URL as well as on the origin. The second case has the same origin and
  // redirect but starts at the hub, and is refused.
  const Case cases[] = {
      {"a Moonshine file stays on the Moonshine server", "moonshine.test", "/moon", DownloadOrigin::hub, true},
      {"a hub file may not go to the Moonshine server", "hub.test", "/moon", DownloadOrigin::hub, false},
      {"a release goes to the code host's content", "code.test", "/code", DownloadOrigin::code_host, true},
      {"a hub file may not go to the code host's content", "hub.test", "/code", DownloadOrigin::hub, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful round leaves a file behind, which would spoil the check of a refused round
    // after it.
    fs::remove(staging / "model.bin");
    auto done = download_install_file(pinned(c.target, body, c.host), c.origin, {install.id, 0, body.size()}, cancel,
                                      environment);
    if (c.succeeds) {
      EXPECT_TRUE(done) << done.error().message;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message,
                "The download was redirected to a host Murmlet does not trust. Nothing was installed.");
      EXPECT_FALSE(fs::exists(staging / "model.bin"));
    }
  }
}

// The limit message of an install download says only "The download", although the pinned file is
// labelled "model"; the message of a plain pinned download includes the label.
TEST_F(ModelDownload, InstallDownloadsEndAtTheTimeLimitWithoutALabel) {
  ScopedInstallEntry install("test-slow");
  auto endless = testing::chunked_response(random_bytes(1024));
  endless.piece_bytes = 256;
  endless.pause = 2ms;
  endless.endless = true;
  server.route("/endless", endless);
  ManualClock manual = make_manual_clock();
  environment.clock = manual;
  PinnedFile file = pinned("/endless", "");
  // At 256 bytes every 2 ms this size takes more than eight minutes to arrive, so the clock is
  // moved long before the file could be complete.
  file.size_bytes = 64 * 1024 * 1024;
  // Time passes once the install table shows the first bytes; the next read is past the hour.
  std::thread mover([&] {
    EXPECT_TRUE(testing::eventually([&] { return install.entry().done_bytes != 0; }, testing::kProcessWaitBound, 1ms))
        << "the first bytes in the install table";
    advance(manual, 3601s);
  });
  // With an offset of 0, a value other than 0 in the table can only come from bytes of this file,
  // which is what the other thread waits for.
  auto done = download_install_file(file, DownloadOrigin::hub, {install.id, 0, file.size_bytes}, cancel, environment);
  // The thread must be joined before an ASSERT can leave the test.
  mover.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "The download exceeded the time limit. Check the connection and try again.");
}

TEST_F(ModelDownload, SpeechModelFilesAreDownloadedProvenAndActivated) {
  ScopedInstallEntry install("qwen-test");
  const fs::path models = temp / "models";
  const fs::path final_folder = models / "optional" / "qwen-test";
  // Different seeds and sizes make the two files distinct, so mixing them up would be noticed.
  const std::string decoder = random_bytes(200 * 1024, 1);
  const std::string projector = random_bytes(90 * 1024, 2);
  GgufSpeechModel model;
  model.id = "qwen-test";
  model.decoder = PinnedHubFile{.repository = "org/decoder",
                                .revision = "1111",
                                .file_name = "model.gguf",
                                .sha256 = testing::sha256_hex(decoder),
                                .size_bytes = decoder.size()};
  // Here the pinned digest is in upper case, so the comparison must ignore case for speech model
  // files too.
  model.projector = PinnedHubFile{.repository = "other/projector",
                                  .revision = "2222",
                                  .file_name = "mmproj.gguf",
                                  .sha256 = upper(testing::sha256_hex(projector)),
                                  .size_bytes = projector.size()};
  // The path is repository, "resolve", revision and file name. The decoder's answer is right in
  // each case; only the projector's changes.
  server.route("/org/decoder/resolve/1111/model.gguf", testing::file_response(decoder));
  const std::uint64_t base = 5000;
  // 5000 + 204800 + 92160 = 301960 bytes, where the first 5000 stand for parts of the install
  // already done.
  const std::uint64_t total = base + decoder.size() + projector.size();

  struct Case {
    const char* name;
    testing::ScriptedResponse projector_answer;
    std::optional<std::string> error;
  };
  std::string altered = projector;
  altered[0] ^= 0x20;
  // The order matters: both failing cases run while the older copy is still in place, and the last
  // one replaces it.
  const Case cases[] = {
      {"a projector that does not match", testing::file_response(altered),
       "The downloaded speech model file did not match its pinned checksum. Nothing was installed."},
      {"a projector that is missing", testing::status_response(404, "Not Found"),
       "The speech model download was refused: HTTP status client error (404 Not Found)"},
      {"both files right, over an older copy", testing::file_response(projector), std::nullopt},
  };
  testing::write_file(final_folder / "old.gguf", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix is the first letter of the case name, so the two failing rounds share a folder
    // ending in "-a" and the last one uses "-b". Creating a folder that already exists is no
    // error.
    const fs::path staging_folder = models / "optional" / (".install-qwen-test-" + std::string(c.name).substr(0, 1));
    fs::create_directories(staging_folder);
    server.route("/other/projector/resolve/2222/mmproj.gguf", c.projector_answer);
    auto done = download_speech_model_files(models, model, staging_folder, final_folder, cancel,
                                            {install.id, base, total}, environment);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, *c.error);
      // Nothing was activated: the older copy is untouched, the staging folder is the caller's.
      EXPECT_EQ(testing::read_file(final_folder / "old.gguf"), "old");
      EXPECT_TRUE(fs::exists(staging_folder / "model.gguf"));
      // The decoder was counted; the projector's bytes keep progress below the total.
      EXPECT_GE(install.entry().done_bytes, base + decoder.size());
      // In the first case the whole projector arrives before its digest fails. The sum would then
      // be the full 301960, yet the table must not show a finished install.
      EXPECT_LT(install.entry().done_bytes, total);
    } else {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(testing::read_file(final_folder / "model.gguf"), decoder);
      EXPECT_EQ(testing::read_file(final_folder / "mmproj.gguf"), projector);
      // The old folder is replaced as a whole, not merged: a file that is not part of the new
      // model must be gone.
      EXPECT_FALSE(fs::exists(final_folder / "old.gguf"));
      EXPECT_FALSE(fs::exists(staging_folder));
      // The full total may appear only now, after both files were checked and moved into place.
      EXPECT_EQ(install.entry().done_bytes, total);
      EXPECT_EQ(install.entry().total_bytes, total);
    }
  }
  // Nothing but the final folder and the failed installs' staging folders is left: no backup.
  std::size_t backups = 0;
  // Looks only at the direct children of the folder, hidden ones included, after failed and
  // successful rounds alike.
  for (const auto& entry : fs::directory_iterator(models / "optional")) {
    if (entry.path().filename().string().find(".backup-") != std::string::npos) ++backups;
  }
  EXPECT_EQ(backups, 0u);
}

// Asks the redirect rule directly, without a server, and with the built-in hosts instead of the
// test names.
TEST(ModelDownloadPolicy, TrustsOnlyTheConfiguredHostsOfEachKind) {
  const DownloadHosts& hosts = built_in_model_pins().hosts;
  struct Case {
    std::string url;
    // URLs already requested, the first one included. At 7 the next redirect is still followed, at
    // 8 it is not, which agrees with the seven redirects and eight requests of the server test.
    std::size_t visited;
    TrustedHosts trusted;
    bool follows;
  };
  // Scheme and host are compared without regard to case. The short domain and the user-content
  // domain are trusted only for hosts below them, not for the bare name, while the hub's own name
  // is accepted as it stands. The Moonshine server must match exactly: even a host below it is
  // refused.
  const Case cases[] = {
      {"https://huggingface.co/org/model/resolve/main/file", 1, TrustedHosts::hub, true},
      {"https://cdn-lfs.huggingface.co/blob", 1, TrustedHosts::hub, true},
      {"https://cas-bridge.xethub.hf.co/blob", 1, TrustedHosts::hub, true},
      {"HTTPS://HuggingFace.CO/file", 1, TrustedHosts::hub, true},
      {"https://hf.co/file", 1, TrustedHosts::hub, false},
      {"https://evilhuggingface.co/file", 1, TrustedHosts::hub, false},
      {"https://huggingface.co.example.com/file", 1, TrustedHosts::hub, false},
      {"http://huggingface.co/file", 1, TrustedHosts::hub, false},
      {"ftp://huggingface.co/file", 1, TrustedHosts::hub, false},
      {"https://github.com/owner/repo/releases/download/v1/a.tgz", 1, TrustedHosts::code_host_release, true},
      {"https://objects.githubusercontent.com/a.tgz", 1, TrustedHosts::code_host_release, true},
      {"https://githubusercontent.com/a.tgz", 1, TrustedHosts::code_host_release, false},
      {"https://huggingface.co/file", 1, TrustedHosts::code_host_release, false},
      {"https://github.com/file", 1, TrustedHosts::hub, false},
      {"https://download.moonshine.ai/model.ort", 1, TrustedHosts::moonshine_download, true},
      {"https://cdn.download.moonshine.ai/model.ort", 1, TrustedHosts::moonshine_download, false},
      {"https://huggingface.co/file", 7, TrustedHosts::hub, true},
      {"https://huggingface.co/file", 8, TrustedHosts::hub, false},
      {"not a url", 1, TrustedHosts::hub, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_follow_redirect(c.url, c.visited, c.trusted, hosts), c.follows) << c.url << " after " << c.visited;
  }
}

TEST(ModelDownloadPolicy, ReadsContentLengthAsAnUnsigned64BitNumber) {
  // 18446744073709551615 is the largest 64-bit value; one more must be rejected and not wrap to 0.
  // A single leading plus is allowed, but digits must follow and fill the rest of the text, so "+"
  // and "12abc" give no number.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1024", 1024},
      {"+1024", 1024},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(parse_content_length(text), number) << text;
}

TEST(ModelDownloadHash, HashesTheStagedFileInASecondPass) {
  TempDir temp;
  // The 17 extra bytes keep the size, 204817, off a multiple of a usual buffer size, so the last
  // read is a short one.
  const std::string body = random_bytes(200 * 1024 + 17);
  testing::write_file(temp / "file", body);
  testing::write_file(temp / "abc", "abc");

  auto digest = hash_staged_download(temp / "file", body.size());
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, testing::sha256_hex(body));
  // The digest of "abc" from FIPS 180-2.
  EXPECT_EQ(hash_staged_download(temp / "abc", 3).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    fs::path path;
    std::uint64_t expected;
    std::string error;
  };
  // The expected size is checked in both directions, one byte too high and one too low. The last
  // path is a folder: it can be opened for reading but not read, so it gives the message of a
  // failed read and not that of a failed open.
  const Case cases[] = {
      {temp / "file", body.size() + 1,
       fmt::format("The download is incomplete ({} of {} bytes). Try again.", body.size(), body.size() + 1)},
      {temp / "file", body.size() - 1, "The download grew while it was being checked."},
      {temp / "missing", 3, "The download could not be read: No such file or directory"},
      {temp.path(), 3, "The download could not be read completely."},
  };
  for (const Case& c : cases) {
    auto result = hash_staged_download(c.path, c.expected);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(ModelDownloadHash, ChecksTheCancelFlag) {
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(check_install_cancelled(cancel));
  cancel = true;
  // The flag is checked twice in a row with the same result: looking at it does not clear it, so
  // later steps of an install see the cancel too.
  ASSERT_FALSE(check_install_cancelled(cancel));
  EXPECT_EQ(check_install_cancelled(cancel).error().message, "Install cancelled.");
}

}  // namespace
}  // namespace murmlet
