// The update's download, install and restart through their commands: the progress a download
// shows, the signatures it accepts, the phases in which each command acts, the install over an
// installed application on a temporary tree, and the notice's dismissal.
#include "features/setup/update_install.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "base/base64.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "features/setup/update_check.h"
#include "json/json.h"
#include "lib/application_run.h"
#include "lib/setup.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "resources/resource_state.h"
#include "setup/update_package.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"
#include "support/app_state_samples.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/fresh_resource_state.h"
#include "support/https_server.h"
#include "support/manual_clock_driver.h"
#include "support/minisign_signer.h"
#include "support/recognition_log.h"
#include "support/runtime_fixture.h"
#include "support/update_install_tree.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::kThreadWaitBound;

// What one app-state event said of the update.
struct SeenUpdate {
  // The "state" text of the payload's update status, such as "downloading", "ready" or "error".
  std::string state;
  std::optional<int> percent;  // of a download
  // True from the start of a restart_to_update until its install has ended; the state stays
  // "ready" meanwhile.
  bool installing = false;
  // Comparison covers the three fields, so SeenUpdate{"downloading"} equals only an event without
  // a percent and without an install under way.
  bool operator==(const SeenUpdate&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it in failure messages: a download
// at 40 percent prints as "downloading 40".
void PrintTo(const SeenUpdate& seen, std::ostream* out) {
  *out << seen.state << (seen.percent ? " " + std::to_string(*seen.percent) : "")
       << (seen.installing ? " installing" : "");
}

// A running application whose downloads come from a server on 127.0.0.1, signed by a key made
// for the test, and whose install replaces a temporary tree. It records every app-state event.
struct UpdateScene {
  // Members are built in this order and destroyed in reverse, and later ones read earlier ones:
  // the server needs the certificates, and the feed needs the server's port, the signer's key and
  // the authority file. Keep a member below those its initializer uses.
  testing::FreshFolders folders;
  testing::FreshResourceState resources;
  testing::TempDir certificates_folder;
  testing::TestCertificates certificates = testing::make_test_certificates(certificates_folder.path(), {});
  testing::HttpsTestServer server{certificates};
  testing::MinisignSigner signer;
  testing::TempDir install_parent;
  testing::UpdateInstallTree tree{install_parent.path()};
  // Points the install at the temporary tree's executable for as long as the scene lives, instead
  // of at the program running the test.
  ScopedSlotValue<std::optional<fs::path>> installed{installed_executable_slot(), tree.executable()};
  // Starts the scene with no restart requested, so a value found here later was put there by this
  // scene's own install.
  ScopedSlotValue<std::optional<fs::path>> restart{requested_update_restart_slot(), std::nullopt};
  // Shared with the application, which gets the same object through manage. A test can therefore
  // change public_key between two downloads and have the next one use it.
  std::shared_ptr<ReleaseFeedConfig> feed = std::make_shared<ReleaseFeedConfig>(ReleaseFeedConfig{
      .endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json",
      .public_key = signer.public_key_base64(),
      .current_version = "0.28.8",
      .certificate_authority_file = certificates.authority_file.string(),
  });
  // The application's own exit handling, so that a restart runs its exit as the application's does.
  testing::RunningShell shell{{}, handle_run_event};
  std::shared_ptr<Runtime> runtime;
  // Guards `seen`, which the listener fills while the test's thread reads or clears it.
  std::mutex seen_mutex;
  std::vector<SeenUpdate> seen;
  shell::ListenerId listener = 0;

  // The shell already exists here, as a member. The runtime is attached and the feed handed over
  // before a command can need them; the listener comes last, so `seen` holds nothing published
  // before it was registered.
  UpdateScene() {
    runtime = start_runtime(runtime_start_hooks()).value();
    attach_runtime(shell.app(), runtime);
    shell::manage(shell.app(), feed);
    // The callback keeps a bare `this`, so it must be unregistered before the scene's members go
    // away; the destructor does that.
    listener = shell::listen_event(shell::event_sink(shell.app()), "app-state", [this](std::string_view payload) {
      const json::Value state = json::Value::parse(payload);
      const json::Value& update = state["update"];
      SeenUpdate one{.state = update["status"]["state"].get<std::string>(),
                     .installing = update["installing"].get<bool>()};
      // A missing percent and a null one both leave the field empty, meaning that the download's
      // share is unknown.
      if (update["status"].contains("percent") && !update["status"]["percent"].is_null()) {
        one.percent = update["status"]["percent"].get<int>();
      }
      // Taken only after the payload has been parsed, so readers wait for no more than the push.
      std::scoped_lock hold(seen_mutex);
      seen.push_back(std::move(one));
    });
  }
  // A destructor's body runs before the members are destroyed, so the listener is removed while
  // the mutex and the vector it writes to still exist.
  ~UpdateScene() { shell::unlisten_event(shell::event_sink(shell.app()), listener); }

  std::string address(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  // The version is above the feed's current 0.28.8, and version and notes are the same as in
  // make_ready, so tests can expect UpdateReady{"0.29.0", "Fixes."} on either way. The limit of
  // 900 seconds is far beyond what a local transfer takes; a test of the limit shortens it.
  ReleaseHandle release(std::string_view path, std::string signature) const {
    return ReleaseHandle{.version = "0.29.0",
                         .notes = "Fixes.",
                         .target = update_target().value(),
                         .download_url = address(path),
                         .signature = std::move(signature),
                         .download_timeout = 900s};
  }
  // The record as a check leaves it when it found `offer`.
  void offer(ReleaseHandle offer) {
    // One lock covers the three assignments, so a command sees the phase and its offer together or
    // neither. The phase and the notice's version are read from the offer before the last line
    // moves it away.
    auto record = lock(runtime->updater).value();
    record->phase = describe_update(offer);
    record->notice_version = offer.version;
    record->pending_update = std::move(offer);
  }
  // The record as a finished download leaves it.
  void make_ready(std::string package) {
    // Phase and package are set under one lock, as a ready phase goes with a package. The bytes
    // are taken as given: a test may pass text that is no archive to make the install fail.
    auto record = lock(runtime->updater).value();
    record->phase = UpdateReady{"0.29.0", "Fixes."};
    record->downloaded_package = DownloadedPackage{release("/unused", "unused"), std::move(package)};
  }
  // Returns a copy and lets go of the lock at once. While a job runs the answer may already be
  // old, so tests wait for the job's last event before they compare it.
  UpdatePhase phase() { return lock(runtime->updater).value()->phase; }
  // Reads the flag from a freshly built snapshot, as the front end would see it, rather than from
  // the record's own fields.
  bool notice_dismissed() { return build_app_snapshot(snapshot_sources(*runtime)).value().update.notice_dismissed; }
  std::vector<SeenUpdate> events() {
    std::scoped_lock hold(seen_mutex);
    return seen;
  }
  // Call this before the command whose events are awaited. Otherwise published() could answer true
  // at once because of a "ready" or "error" left by an earlier case.
  void forget_events() {
    std::scoped_lock hold(seen_mutex);
    seen.clear();
  }
  // Whether an event with this state has been published (the end of a job is its last publish).
  bool published(std::string_view state) {
    // Searches all that was recorded since the last forget_events, not just the newest event.
    std::scoped_lock hold(seen_mutex);
    return std::ranges::any_of(seen, [&](const SeenUpdate& one) { return one.state == state; });
  }

  // A command through the front-end door: the snapshot's JSON, or "error: " and the text.
  json::Value call(std::string_view command) {
    // The promise is shared with the reply, because after a timeout this function returns while
    // the command may still answer; the late answer then finds a living promise.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::string(command), json::Value::object()};
    // The two plain texts for a call that got no answer are strings rather than objects, so
    // state_of passes them on and the failed comparison shows which one happened.
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    // A good reply is JSON text and is parsed. An error becomes a string with a prefix, so one
    // EXPECT_EQ can compare the whole answer.
    return result ? json::Value::parse(*result) : json::Value("error: " + result.error().message);
  }
  // The same through the control socket.
  json::Value call_socket(std::string_view command) {
    // This door answers in the same call with a parsed value, so there is no promise and no
    // bounded wait. Errors get the same prefix as in call(), which lets a test expect one text
    // from both.
    CliApp socket{.managed_runtime = [this] { return runtime; }, .shell_app = shell.app()};
    Result<json::Value> answer = dispatch_cli_request(socket, command, nullptr);
    return answer ? *answer : json::Value("error: " + answer.error().message);
  }
};

std::string state_of(const json::Value& answer) {
  // An answer that is no snapshot is returned as text, so that comparing it with a state fails
  // with the command's error in the message instead of failing on a missing key.
  if (!answer.is_object()) return answer.is_string() ? answer.get<std::string>() : answer.dump();
  return answer["update"]["status"]["state"].get<std::string>();
}

bool restarting() { return testing::resource_state_snapshot().restarting_for_update; }

// ---- Progress ---------------------------------------------------------------------------------

struct ProgressStep {
  const char* what;
  // The count the progress starts from, so that a case can begin in the middle of a download or
  // close to the 64-bit limit.
  std::uint64_t received_before;
  std::size_t chunk;
  // The announced length, empty where none was sent.
  std::optional<std::uint64_t> total;
  std::uint64_t received_after;
  // The percent expected in the phase; empty where none can be worked out, with no total or a
  // total of 0.
  std::optional<std::uint8_t> percent;
};

TEST(UpdateDownloadProgress, CountsSaturatingAndShowsWholePercentsBelowAHundred) {
  // Half of this maximum times 100 does not fit into 64 bits, yet the expected percent is 49: max
  // is odd, so max / 2 rounds down to just below half. Starting at max - 5 and adding 100, the
  // count must stop at max instead of wrapping round to 94.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<ProgressStep> cases = {
      {"no total", 0, 10, std::nullopt, 10, std::nullopt},
      {"a total of 0", 0, 10, 0, 10, std::nullopt},
      {"the first byte of 300", 0, 1, 300, 1, 0},
      {"a third", 99, 1, 300, 100, 33},
      {"all of it", 299, 1, 300, 300, 99},
      {"more than announced", 300, 500, 300, 800, 99},
      {"a count that would overflow 64 bits times 100", max / 2, 0, max, max / 2, 49},
      {"a count that saturates", max - 5, 100, max, max, 99},
  };
  for (const ProgressStep& c : cases) {
    UpdaterMutex record;
    // The phase starts without a percent, so even a first percent of 0 is a change: 1 byte of 300
    // is 0 percent, and the call must report it.
    lock(record).value()->phase = UpdateDownloading{};
    DownloadProgress progress{c.received_before};
    const bool changed = report_download_progress(record, progress, c.chunk, c.total);
    EXPECT_EQ(progress.received_bytes, c.received_after) << c.what;
    // The percent is rounded down and held at 99: 100 of 300 gives 33, while 300 of 300 and 800 of
    // 300 both give 99. A full count is not yet a ready package, since the signature is still to
    // be checked.
    EXPECT_EQ(lock(record).value()->phase, UpdatePhase(UpdateDownloading{c.percent})) << c.what;
    // A known percent always differs from the empty one the record began with. Without a percent
    // the phase stays as it was, and the call reports no change.
    EXPECT_EQ(changed, c.percent.has_value()) << c.what;
    // The same percent once more is no change, and nothing to publish.
    EXPECT_FALSE(report_download_progress(record, progress, 0, c.total)) << c.what;
  }
}

struct ServedDownload {
  const char* what;
  testing::ScriptedResponse response;
  // The bytes that are signed and must end up as the package. They differ from the served body
  // where the announced length cuts it short.
  std::string signed_bytes;
  // Whether the response announces a length, without which no event may carry a percent.
  bool percent_known;
};

// Every event of a download shows it downloading, then one shows it ready; with a known total
// the percents climb one event per step to 99 and never show 100.
TEST(UpdateDownloadProgress, EventsClimbToNinetyNineThenReady) {
  UpdateScene scene;
  const std::string small(300, 's');
  // Five bytes more than sixteen pieces of 64 KiB, so the last piece is a short one. After the
  // sixteenth piece the share is 1048576 of 1048581, already 99 percent, so the last five bytes
  // add no step.
  const std::string large(1024 * 1024 + 5, 'l');
  // With 300 bytes in single pieces, about three pieces fall on one percent; the loop below checks
  // that a repeated percent is not published again.
  testing::ScriptedResponse bytewise = testing::file_response(small);
  bytewise.piece_bytes = 1;
  testing::ScriptedResponse by_64k = testing::file_response(large);
  by_64k.piece_bytes = 64 * 1024;
  testing::ScriptedResponse unannounced = testing::chunked_response(large);
  unannounced.piece_bytes = 64 * 1024;
  // The header announces 524290 of the 1048581 bytes. An HTTP client ends the body at the
  // announced length, so the first half is a complete download and is what this case signs.
  testing::ScriptedResponse short_length = testing::file_response(large, std::to_string(large.size() / 2));
  const std::vector<ServedDownload> cases = {
      {"1-byte pieces", bytewise, small, true},
      {"64 KiB pieces", by_64k, large, true},
      {"no Content-Length", unannounced, large, false},
      {"a Content-Length short of the body", short_length, large.substr(0, large.size() / 2), true},
  };
  for (const ServedDownload& c : cases) {
    // The case's index, found from its address; this works only because `c` is a reference into
    // the vector. Each case thus gets its own path on the one server.
    const std::string path = "/served-" + std::to_string(&c - cases.data());
    scene.server.route(path, c.response);
    scene.offer(scene.release(path, scene.signer.sign_base64(c.signed_bytes)));
    scene.forget_events();
    EXPECT_EQ(state_of(scene.call("download_update")), "downloading") << c.what;
    // The wait also ends on "error", so that a failed download shows at once in the checks below
    // instead of running into the time limit.
    ASSERT_TRUE(eventually([&] { return scene.published("ready") || scene.published("error"); }))
        << c.what << ": awaited the download's last event";
    const std::vector<SeenUpdate> events = scene.events();
    // Stops the test here, because front(), back() and the loop below need a first and a last
    // event.
    ASSERT_GE(events.size(), 2u) << c.what;
    EXPECT_EQ(events.back(), (SeenUpdate{"ready"})) << c.what;
    // The first event comes from the start of the download, before a byte has been counted, and so
    // has no percent even where the length is known.
    EXPECT_EQ(events.front(), (SeenUpdate{"downloading"})) << c.what;
    std::optional<int> last;
    // Looks at the events between the first and the last; with only two events the body does not
    // run.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].state, "downloading") << c.what;
      // Must stop the test on a mismatch, as the lines below read the percent's value.
      ASSERT_EQ(events[i].percent.has_value(), c.percent_known) << c.what << " event " << i;
      if (!c.percent_known) continue;
      EXPECT_LE(*events[i].percent, 99) << c.what;
      if (last) {
        EXPECT_GT(*events[i].percent, *last) << c.what << ": one event per step";
      }
      last = events[i].percent;
    }
    if (c.percent_known) {
      // The climb ends at the cap, reached once all announced bytes are in. An empty `last`, from
      // a download that published no percent at all, fails here too.
      EXPECT_EQ(last, 99) << c.what;
    } else {
      EXPECT_EQ(events.size(), 2u) << c.what << ": no percent, no step to publish";
    }
    // The job is over, so its results can be read under one lock. The guard ends with the loop's
    // body, before the next case locks the record in offer().
    auto record = lock(scene.runtime->updater).value();
    ASSERT_TRUE(record->downloaded_package.has_value()) << c.what;
    EXPECT_EQ(record->downloaded_package->bytes, c.signed_bytes) << c.what;
    EXPECT_FALSE(record->pending_update.has_value()) << c.what;
  }
}

// ---- Signatures and failed downloads ----------------------------------------------------------

struct SignatureCase {
  const char* what;
  // The body the server sends, which may differ from the bytes that were signed.
  std::string served;
  std::string signature;
  // The key put into the feed for this case, which need not belong to the signer.
  std::string public_key;
  bool ready;
};

// The file text of a base64 minisign file with its trusted comment replaced.
std::string with_trusted_comment(const std::string& signature_file, std::string_view comment) {
  // At the start of its line: the untrusted comment's prefix ends in the same words.
  const std::size_t start = signature_file.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
  // The text is cut around the comment alone, leaving its line break and the line after it. That
  // last line signs the signature together with the trusted comment, so a new comment no longer
  // fits it although the package's own signature still does.
  const std::size_t end = signature_file.find('\n', start);
  return signature_file.substr(0, start) + std::string(comment) + signature_file.substr(end);
}

// A public-key file whose key line lacks its last byte.
std::string shortened_key(const fs::path& public_key_file) {
  std::string text = testing::read_file(public_key_file);
  const std::size_t line = text.find('\n') + 1;
  const std::size_t end = text.find('\n', line);
  // 42 bytes are 56 base64 letters; 41 bytes are 55 with one "=".
  std::string key_line = text.substr(line, end - line);
  key_line = key_line.substr(0, 54) + "=";
  return encode_base64(text.substr(0, line) + key_line + "\n");
}

// The diagnostics log is installed once per process: the cases run in a child with a fresh one.
MURMLET_CHILD_TEST(UpdateDownload, OnlyAGoodSignatureOfTheConfiguredKeyMakesThePackageReady) {
  testing::TempDir log_folder;
  // Installed before the scene starts, so that the failures of its downloads are written to this
  // folder.
  install_recognition_diagnostics(log_folder.path());
  UpdateScene scene;
  testing::MinisignSigner other;
  const std::string package = "package bytes " + std::string(10'000, 'x');
  std::string changed = package;
  // Flips the lowest bit of one byte in the run of x, making it a y. The length stays the same, so
  // only the signature check can tell the two packages apart.
  changed[5000] ^= 1;
  const std::string key = scene.signer.public_key_base64();
  // Kept as the file's plain text, because one case alters its trusted comment before it is
  // encoded.
  const std::string good_file = scene.signer.sign(package, testing::MinisignKind::prehashed, "timestamp:1");

  const std::vector<SignatureCase> cases = {
      {"a good prehashed signature", package, encode_base64(good_file), key, true},
      {"a good legacy signature", package,
       scene.signer.sign_base64(package, testing::MinisignKind::legacy, "timestamp:1"), key, true},
      {"a changed byte", changed, encode_base64(good_file), key, false},
      {"another key", package, other.sign_base64(package), key, false},
      {"another key configured", package, encode_base64(good_file), other.public_key_base64(), false},
      {"an altered trusted comment", package, encode_base64(with_trusted_comment(good_file, "timestamp:2")), key,
       false},
      {"a signature that is not base64", package, "not base64 at all!", key, false},
      {"a key that is not base64", package, encode_base64(good_file), "%%%", false},
      {"a key of the wrong length", package, encode_base64(good_file), shortened_key(scene.signer.public_key_file()),
       false},
  };
  for (const SignatureCase& c : cases) {
    const std::string path = "/package-" + std::to_string(&c - cases.data());
    scene.server.route(path, testing::file_response(c.served));
    // Changed while no download runs, since the previous case was waited for to its end; the
    // coming download then checks against this key.
    scene.feed->public_key = c.public_key;
    scene.offer(scene.release(path, c.signature));
    scene.forget_events();
    // The log grows over the cases, so what counts is the difference: one more entry for a failure
    // and none for a success.
    const std::size_t failures_before =
        testing::recognition_log_entries_named(log_folder.path(), "update-download-failed").size();
    EXPECT_EQ(state_of(scene.call("download_update")), "downloading") << c.what;
    ASSERT_TRUE(eventually([&] { return scene.published("ready") || scene.published("error"); }))
        << c.what << ": awaited the download's last event";
    auto record = lock(scene.runtime->updater).value();
    if (c.ready) {
      EXPECT_EQ(record->phase, UpdatePhase(UpdateReady{"0.29.0", "Fixes."})) << c.what;
      ASSERT_TRUE(record->downloaded_package.has_value()) << c.what;
      EXPECT_EQ(record->downloaded_package->bytes, package) << c.what;
    } else {
      // Whatever the cause, the user sees the same message.
      EXPECT_EQ(record->phase, UpdatePhase(UpdateFailed{std::string(kUpdateDownloadFailedMessage)})) << c.what;
      EXPECT_FALSE(record->downloaded_package.has_value()) << c.what;
    }
    // The offer is used up by a failed download as well as a good one, so a new attempt first
    // needs another check.
    EXPECT_FALSE(record->pending_update.has_value()) << c.what;
    EXPECT_EQ(testing::recognition_log_entries_named(log_folder.path(), "update-download-failed").size(),
              failures_before + (c.ready ? 0 : 1))
        << c.what;
  }

  // Failed transfers end the same way: statuses, a drop in the body, a time limit run out.
  scene.feed->public_key = key;
  // The connection ends after 5007 of the 10014 announced bytes.
  testing::ScriptedResponse dropped = testing::file_response(package);
  dropped.drop_after_bytes = package.size() / 2;
  // Sends 100 bytes at a time with pauses of 200 ms and never finishes. Data keeps arriving, so a
  // limit on silence alone would not end it; the limit on the whole download has to.
  testing::ScriptedResponse trickle = testing::file_response(package);
  trickle.piece_bytes = 100;
  trickle.pause = 200ms;
  trickle.endless = true;
  const std::pair<const char*, testing::ScriptedResponse> transfers[] = {
      {"/404", testing::status_response(404, "Not Found")},
      {"/500", testing::status_response(500, "Internal Server Error")},
      {"/dropped", dropped},
      {"/trickle", trickle},
  };
  for (const auto& [path, response] : transfers) {
    scene.server.route(path, response);
    ReleaseHandle release = scene.release(path, encode_base64(good_file));
    // Only the endless response gets a short limit. The others keep the long one, so their failure
    // cannot come from the clock.
    if (std::string_view(path) == "/trickle") release.download_timeout = 1s;
    scene.offer(std::move(release));
    scene.forget_events();
    EXPECT_EQ(state_of(scene.call("download_update")), "downloading") << path;
    ASSERT_TRUE(eventually([&] { return scene.published("error"); })) << path << ": awaited the failed download";
    EXPECT_EQ(scene.phase(), UpdatePhase(UpdateFailed{std::string(kUpdateDownloadFailedMessage)})) << path;
    EXPECT_FALSE(lock(scene.runtime->updater).value()->downloaded_package.has_value()) << path;
  }
  const auto lines = testing::recognition_log_entries_named(log_folder.path(), "update-download-failed");
  // The test must stop on an empty list, because front() below needs an entry.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["model"], "");
  EXPECT_EQ(lines.front()["value"], 0);
}

// ---- The commands' phases ---------------------------------------------------------------------

TEST(UpdateCommands, DownloadUpdateActsOnlyOnAnOfferAndOnce) {
  UpdateScene scene;
  struct Refusal {
    const char* what;
    UpdatePhase phase;
    // The expected answer through both doors, the front end's and the control socket's.
    std::string answer;
  };
  const std::vector<Refusal> refusals = {
      {"idle", UpdateIdle{}, "error: Check for updates before downloading."},
      {"checking", UpdateChecking{}, "error: Check for updates before downloading."},
      {"error", UpdateFailed{"Updates are unavailable. Try again later."},
       "error: Check for updates before downloading."},
      {"available without an offer", UpdateAvailable{"0.29.0", std::nullopt, std::nullopt},
       "error: No update is available to download."},
  };
  for (const Refusal& c : refusals) {
    // Sets the phase alone. No offer has been made in this scene yet, so in the "available" case
    // the record has the phase but nothing to download.
    lock(scene.runtime->updater).value()->phase = c.phase;
    EXPECT_EQ(scene.call("download_update"), c.answer) << c.what;
    EXPECT_EQ(scene.call_socket("download_update"), c.answer) << c.what;
    EXPECT_EQ(scene.phase(), c.phase) << c.what;
  }

  // Two calls at once while the server holds its answer: one download, both answer downloading.
  // The hold lives as long as the server's threads may wait on it.
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    // Counts requests as they arrive. It is atomic because the test reads it without taking the
    // mutex.
    std::atomic<int> asked = 0;
    void release() {
      {
        std::scoped_lock hold(mutex);
        holding = false;
      }
      released.notify_all();
    }
  };
  // Owned by the route's handler as well as by the test, so it outlives whichever of them ends
  // first.
  auto held = std::make_shared<Hold>();
  const std::string package = "held package";
  scene.server.route("GET", "/held", [held, package](const testing::RecordedRequest&) {
    // Counted before the wait, so a second download would be noticed even while the first is still
    // held.
    ++held->asked;
    std::unique_lock hold(held->mutex);
    // The condition is checked before sleeping, so a request that comes after the release goes
    // straight through.
    held->released.wait(hold, [&] { return !held->holding; });
    return testing::file_response(package);
  });
  // Frees the held request on the way out, even when an ASSERT leaves the test early. It is
  // declared after the scene and so is destroyed before it; otherwise the server would be torn
  // down with a thread still waiting.
  struct ReleaseAtEnd {
    std::shared_ptr<Hold> held;
    ~ReleaseAtEnd() { held->release(); }
  } release_at_end{held};
  scene.offer(scene.release("/held", scene.signer.sign_base64(package)));
  std::vector<std::future<json::Value>> answers;
  for (int i = 0; i < 2; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return scene.call("download_update"); }));
  for (auto& answer : answers) EXPECT_EQ(state_of(answer.get()), "downloading");
  // Once the request has arrived and is being held, the download is surely under way, so the
  // socket's call below meets it in the middle.
  ASSERT_TRUE(eventually([&] { return held->asked.load() == 1; })) << "awaited the download's request";
  EXPECT_EQ(state_of(scene.call_socket("download_update")), "downloading");
  held->release();
  ASSERT_TRUE(eventually([&] { return scene.published("ready"); })) << "awaited the ready package";
  // Three calls were made before the release, and the server was asked once.
  EXPECT_EQ(held->asked.load(), 1);
  // Ready, a second download changes nothing either.
  EXPECT_EQ(state_of(scene.call("download_update")), "ready");
  EXPECT_EQ(lock(scene.runtime->updater).value()->downloaded_package->bytes, package);

  // Comes last, since from here on the command cannot get at the record and answers an error
  // whatever the phase was.
  testing::poison(scene.runtime->updater);
  EXPECT_EQ(scene.call("download_update"), "error: Updates are unavailable. Try again later.");
}

TEST(UpdateCommands, RestartToUpdateWaitsForDictationAndAsksForAReadyPackage) {
  UpdateScene scene;
  // None of these phases goes with a finished package, including a download at 40 percent.
  for (const UpdatePhase& phase : {UpdatePhase(UpdateIdle{}), UpdatePhase(UpdateDownloading{40}),
                                   UpdatePhase(UpdateAvailable{"0.29.0", std::nullopt, std::nullopt})}) {
    lock(scene.runtime->updater).value()->phase = phase;
    EXPECT_EQ(scene.call("restart_to_update"), "error: No update is ready to install.") << update_phase_name(phase);
    EXPECT_EQ(scene.call_socket("restart_to_update"), "error: No update is ready to install.");
  }
  // Ready, but already installing.
  scene.make_ready("bytes");
  lock(scene.runtime->updater).value()->installing = true;
  EXPECT_EQ(scene.call("restart_to_update"), "error: No update is ready to install.");
  // Cleared again, so that the next refusal can come only from the dictation.
  lock(scene.runtime->updater).value()->installing = false;
  EXPECT_FALSE(restarting());

  // A dictation under way: nothing changes until it has ended.
  std::optional<BusyToken> dictation = begin_busy_work(BusyKind::Dictation).value();
  EXPECT_EQ(scene.call("restart_to_update"), "error: Wait for dictation to finish.");
  // The refusal must leave the phase and the package alone, so the same update can still be
  // installed once the dictation has ended.
  EXPECT_EQ(scene.phase(), UpdatePhase(UpdateReady{"0.29.0", "Fixes."}));
  EXPECT_TRUE(lock(scene.runtime->updater).value()->downloaded_package.has_value());
  EXPECT_FALSE(restarting());
  // Dropping the token ends the dictation.
  dictation.reset();

  // Then it proceeds; this package is no archive, so the install fails and clears both flags.
  scene.forget_events();
  json::Value started = scene.call("restart_to_update");
  // The phase remains "ready" while the install runs; only the installing flag shows that it has
  // begun.
  EXPECT_EQ(state_of(started), "ready");
  EXPECT_EQ(started["update"]["installing"], true);
  ASSERT_TRUE(eventually([&] { return scene.published("error"); })) << "awaited the failed install";
  EXPECT_EQ(scene.phase(), UpdatePhase(UpdateFailed{std::string(kUpdateInstallFailedMessage)}));
  EXPECT_FALSE(lock(scene.runtime->updater).value()->installing);
  EXPECT_FALSE(lock(scene.runtime->updater).value()->downloaded_package.has_value());
  EXPECT_FALSE(restarting());

  // A snapshot that cannot be built undoes the start: the install failed, the flags cleared, the
  // package dropped, and the snapshot's error is the answer.
  scene.make_ready("bytes");
  // Breaks a part the snapshot is built from, while the update record stays whole, so the command
  // gets past its own checks and fails only when it builds its answer.
  testing::poison(scene.runtime->app_state);
  auto broken = restart_to_update(scene.shell.app(), scene.runtime);
  ASSERT_FALSE(broken.has_value());
  // The expected text comes from building the snapshot again, so the test does not depend on its
  // wording.
  EXPECT_EQ(broken.error().message, build_app_snapshot(snapshot_sources(*scene.runtime)).error().message);
  EXPECT_EQ(scene.phase(), UpdatePhase(UpdateFailed{std::string(kUpdateInstallFailedMessage)}));
  EXPECT_FALSE(lock(scene.runtime->updater).value()->installing);
  EXPECT_FALSE(lock(scene.runtime->updater).value()->downloaded_package.has_value());
  EXPECT_FALSE(restarting());
}

// The resource state's lock is never repaired once poisoned: the case runs in a child.
MURMLET_CHILD_TEST(UpdateCommands, RestartToUpdateWithABrokenResourceStateChangesNothing) {
  UpdateScene scene;
  scene.make_ready("bytes");
  try {
    auto state = lock_resource_state().value();
    // The exception destroys the guard during unwinding, and that is what leaves the lock poisoned
    // for the command below.
    throw 1;
  } catch (int) {}
  EXPECT_EQ(scene.call("restart_to_update"), "error: " + std::string(kResourceStateLockFailedMessage));
  EXPECT_EQ(scene.phase(), UpdatePhase(UpdateReady{"0.29.0", "Fixes."}));
  EXPECT_FALSE(lock(scene.runtime->updater).value()->installing);
  // The package survives, as the command stopped before it had begun anything.
  EXPECT_TRUE(lock(scene.runtime->updater).value()->downloaded_package.has_value());
}

// ---- The install ------------------------------------------------------------------------------

// Records the program a restart would start instead of starting it.
struct RecordedStart {
  std::mutex mutex;
  // Empty until a start is asked for; then the program and its arguments.
  std::optional<std::pair<fs::path, std::vector<std::string>>> start;
};

TEST(UpdateInstall, AGoodPackageReplacesTheTreeThenTheApplicationExitsAndStartsIt) {
  UpdateScene scene;
  // The scratch folder lies with the certificates and not beside the tree, because the check of
  // the tree's parent below allows nothing there but the installed folder.
  const std::string package =
      testing::tar_gz_bytes(scene.certificates_folder / "scratch", testing::new_version_members());
  scene.make_ready(package);
  auto recorded = std::make_shared<RecordedStart>();
  // Without this the restart would put another program in the place of the test process. The
  // function notes the call and reports success.
  ScopedSlotValue<ProgramReplacement> replacement(
      program_replacement_slot(), [recorded](const fs::path& executable, const std::vector<std::string>& arguments) {
        std::scoped_lock hold(recorded->mutex);
        recorded->start = {executable, arguments};
        return Result<void>{};
      });

  const json::Value started = scene.call("restart_to_update");
  EXPECT_EQ(started["update"]["installing"], true) << started.dump();
  // The exit comes after the install, so the tree can be compared from here on without a race.
  EXPECT_EQ(scene.shell.wait_for_exit(), kUpdateRestartExitCode) << "awaited the restart's exit";
  EXPECT_EQ(scene.tree.contents(), testing::new_version_contents());
  // No unpacked copy and no set-aside old version may be left beside the new tree.
  EXPECT_EQ(testing::names_in(scene.tree.parent), std::vector<std::string>{"murmlet"});

  // After the final exit, the installed program in this process's place with its arguments.
  const std::vector<std::string> arguments = {"/opt/murmlet/Murmlet", "--startup", "two words"};
  // The test makes this call itself, as the step that follows the shell's exit.
  restart_into_update_if_requested(arguments);
  std::scoped_lock hold(recorded->mutex);
  ASSERT_TRUE(recorded->start.has_value());
  // The program comes from the install's request and not from the first argument, which names
  // another path here. The arguments are passed on unchanged, and "two words" stays a single one.
  EXPECT_EQ(recorded->start->first, scene.tree.folder / "Murmlet");
  EXPECT_EQ(recorded->start->second, arguments);
}

struct FailedInstall {
  const char* what;
  std::vector<testing::TarMember> members;
};

TEST(UpdateInstall, AHostilePackageLeavesTheTreeAndClearsTheFlags) {
  // Adds the bad member after a complete set of good ones, so that it alone can be the reason for
  // the refusal.
  auto with = [](testing::TarMember extra) {
    auto members = testing::new_version_members();
    members.push_back(std::move(extra));
    return members;
  };
  auto without_cli = testing::new_version_members();
  std::erase_if(without_cli, [](const testing::TarMember& member) { return member.path == "murmlet-cli"; });
  const std::vector<FailedInstall> cases = {
      {"../x", with(testing::tar_file("../x", "escaped"))},
      {"an absolute path", with(testing::tar_file("/x", "escaped"))},
      {"an escaping link", with(testing::tar_symbolic_link("out", "../../etc"))},
      {"no murmlet-cli", without_cli},
  };
  for (const FailedInstall& c : cases) {
    // A new scene for each case gives it an untouched tree and an empty list of events.
    UpdateScene scene;
    const auto before = scene.tree.contents();
    scene.make_ready(testing::tar_gz_bytes(scene.certificates_folder / "scratch", c.members));
    EXPECT_EQ(scene.call("restart_to_update")["update"]["installing"], true) << c.what;
    ASSERT_TRUE(eventually([&] { return scene.published("error"); })) << c.what << ": awaited the failed install";
    EXPECT_EQ(scene.tree.contents(), before) << c.what;
    EXPECT_EQ(testing::names_in(scene.tree.parent), std::vector<std::string>{"murmlet"}) << c.what;
    EXPECT_EQ(scene.events().back(), (SeenUpdate{"error"})) << c.what;
    EXPECT_FALSE(lock(scene.runtime->updater).value()->installing) << c.what;
    EXPECT_FALSE(restarting()) << c.what;
    // No restart may stay requested, or the application's next exit would start the program again.
    EXPECT_FALSE(requested_update_restart_slot().get().has_value()) << c.what;
  }
}

// A stand-in for the local text server: `sleep 60`.
TextRuntime sleeping_text_server() {
  // A real process, so that its end can be seen by its id. It ends by itself after a minute if
  // nothing stops it.
  auto child = platform::spawn_child({.program = "sleep", .arguments = {"60"}});
  EXPECT_TRUE(child.has_value());
  return TextRuntime{.model_path = "/models", .model_id = "lfm2.5-1.2b", .process = std::move(*child)};
}

TEST(UpdateInstall, StopsAnUnusedTextServerAndLeavesAHeldOne) {
  for (const bool held : {false, true}) {
    UpdateScene scene;
    TextRuntime server = sleeping_text_server();
    // Noted before the next line moves the server into the shared slot.
    const int pid = server.process.pid;
    lock_text_runtime().value()->emplace(std::move(server));
    std::promise<void> holding;
    std::promise<void> let_go;
    std::thread holder;
    if (held) {
      // A second thread has to hold the slot's lock, because the install must find it taken while
      // this thread goes on with the test.
      holder = std::thread([&] {
        auto slot = lock_text_runtime().value();
        holding.set_value();
        let_go.get_future().wait();
      });
      // Waits until the lock is really held; otherwise the install could reach the server first.
      holding.get_future().wait();
    }
    // A package without murmlet-cli: the install fails after the release, and nothing exits.
    auto members = testing::new_version_members();
    std::erase_if(members, [](const testing::TarMember& member) { return member.path == "murmlet-cli"; });
    scene.make_ready(testing::tar_gz_bytes(scene.certificates_folder / "scratch", members));
    scene.call("restart_to_update");
    ASSERT_TRUE(eventually([&] { return scene.published("error"); })) << held << ": awaited the failed install";
    // A free server is stopped before the install fails. With a held one the install still comes
    // to its end, and the process lives on.
    EXPECT_EQ(testing::process_gone(pid), !held) << (held ? "held" : "free");
    if (held) {
      // The holder must finish before the slot is locked again below, and before the promises it
      // refers to go out of scope.
      let_go.set_value();
      holder.join();
    }
    EXPECT_EQ(lock_text_runtime().value()->has_value(), held);
  }
}

// A resident speech model that nothing releases: while the install waits for it, new busy work
// is refused; after ten seconds of the resource clock the install gives up, the tree stays, and
// busy work may start again.
TEST(UpdateInstall, ASpeechModelThatStaysLoadedEndsTheInstallAndLiftsTheRefusal) {
  UpdateScene scene;
  ManualClock manual = make_manual_clock();
  ScopedSlotValue<Clock> clock(resource_clock_slot(), manual);
  // Marks a model as loaded without any owner that would let it go, so the install's wait cannot
  // succeed.
  lock_resource_state().value()->loaded_speech_model = "moonshine-base";
  const auto before = scene.tree.contents();
  // The package is a good one, so the failure can only come from the wait.
  scene.make_ready(testing::tar_gz_bytes(scene.certificates_folder / "scratch", testing::new_version_members()));
  EXPECT_EQ(scene.call("restart_to_update")["update"]["installing"], true);
  // The job's release wait polls every 20 ms of the resource clock.
  testing::wait_for_waiter_due_in(manual, 20ms);
  // The install is now waiting on a clock that stands still, so the refusals are checked with no
  // risk that the wait ends in between.
  for (BusyKind kind : {BusyKind::Dictation, BusyKind::ModelInstallation}) {
    auto refused = begin_busy_work(kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Murmlet is restarting to install an update.");
  }
  // Passes the ten-second limit in one step, without any real waiting.
  advance(manual, 11s);
  ASSERT_TRUE(eventually([&] { return scene.published("error"); })) << "awaited the failed install";
  EXPECT_EQ(scene.phase(), UpdatePhase(UpdateFailed{std::string(kUpdateInstallFailedMessage)}));
  EXPECT_FALSE(lock(scene.runtime->updater).value()->installing);
  EXPECT_EQ(scene.tree.contents(), before);
  EXPECT_FALSE(restarting());
  // The token is dropped at the end of the statement, so the test leaves no work under way.
  EXPECT_TRUE(begin_busy_work(BusyKind::ModelInstallation).has_value());
}

TEST(UpdateInstall, AnExecutableInsideTheBuildFolderIsNeverReplaced) {
  UpdateScene scene;
  // An installed tree beside this test program, which lies in the build folder.
  const fs::path beside = fs::path(testing::test_binary_path()).parent_path() /
                          ("update-job-" + std::to_string(platform::current_process_id()));
  // Declared before the tree and so destroyed after it. It clears the build folder even when an
  // ASSERT ends the test early.
  struct Removal {
    fs::path path;
    ~Removal() {
      // With an error code remove_all reports a failed removal there; an exception thrown from a
      // destructor would end the process.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removal{beside};
  testing::UpdateInstallTree tree(beside);
  // Takes the place of the scene's own tree for the rest of this test, so the install sees an
  // executable in the build folder.
  ScopedSlotValue<std::optional<fs::path>> here(installed_executable_slot(), tree.executable());
  const auto before = tree.contents();
  // The package is sound, so the refusal rests on where the executable lies.
  scene.make_ready(testing::tar_gz_bytes(scene.certificates_folder / "scratch", testing::new_version_members()));
  EXPECT_EQ(scene.call("restart_to_update")["update"]["installing"], true);
  ASSERT_TRUE(eventually([&] { return scene.published("error"); })) << "awaited the refused install";
  EXPECT_EQ(scene.phase(), UpdatePhase(UpdateFailed{std::string(kUpdateInstallFailedMessage)}));
  EXPECT_EQ(tree.contents(), before);
  EXPECT_EQ(testing::names_in(beside), std::vector<std::string>{"murmlet"});
  EXPECT_FALSE(requested_update_restart_slot().get().has_value());
}

// ---- The notice -------------------------------------------------------------------------------

TEST(UpdateNotice, DismissalHoldsForTheVersionFoundUntilAnotherIsFound) {
  UpdateScene scene;
  // No version has been found yet, so there is no notice to dismiss and the flag stays false.
  EXPECT_EQ(scene.call("dismiss_update_notice")["update"]["noticeDismissed"], false);

  // The feed lists packages by platform, so the entry must carry the name for the machine the test
  // runs on.
  const std::string target = update_target().value();
  auto serve = [&](std::string_view version) {
    scene.server.route(
        "/latest.json",
        testing::json_response(200, "{\"version\":\"" + std::string(version) + "\",\"platforms\":{\"" + target +
                                        "\":{\"url\":\"https://d.test/p\",\"signature\":\"c2ln\"}}}"));
  };
  auto check = [&] {
    // Only the phase is reset. The version found and its dismissal stay in the record, and how the
    // next check treats them is what the test looks at.
    lock(scene.runtime->updater).value()->phase = UpdateIdle{};
    scene.forget_events();
    // The answer may come before or after the check has ended; its last event tells.
    EXPECT_TRUE(scene.call("check_for_updates").is_object());
    EXPECT_TRUE(eventually([&] { return scene.published("available"); })) << "awaited the offer";
  };
  serve("0.29.0");
  check();
  EXPECT_FALSE(scene.notice_dismissed());
  // Dismissed through the control socket and then read from the runtime's snapshot, so the
  // dismissal is shared by both doors.
  EXPECT_EQ(scene.call_socket("dismiss_update_notice")["update"]["noticeDismissed"], true);
  check();
  EXPECT_TRUE(scene.notice_dismissed()) << "the same version found again";
  serve("0.30.0");
  check();
  EXPECT_FALSE(scene.notice_dismissed()) << "a newer version found";
}

}  // namespace
}  // namespace murmlet
