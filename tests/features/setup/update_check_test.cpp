// The update check: its schedule, the offers it accepts from a feed on 127.0.0.1, and its
// triggers (the watcher, the main window's focus and check_for_updates).
#include "features/setup/update_check.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "features/setup/update_watcher.h"
#include "json/json.h"
#include "lib/application_run.h"
#include "lib/setup.h"
#include "resources/resource_state.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"
#include "support/app_state_samples.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/https_server.h"
#include "support/manual_clock_driver.h"
#include "support/recognition_log.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kThreadWaitBound;

// ---- The schedule ----------------------------------------------------------------------------

const Instant kStart = Instant{} + std::chrono::hours(1000);
// The two clocks start from unrelated origins, 1,000 and 500,000 hours, so a mix-up of a monotonic
// and a wall value shows up as a huge difference instead of passing by luck.
const std::chrono::system_clock::time_point kWall =
    std::chrono::system_clock::time_point{} + std::chrono::hours(500000);

// A reading `monotonic` after the runtime was built and `wall` after kWall.
UpdateClockReading reading(Duration monotonic, Duration wall) {
  // The monotonic part may be negative: reading(-1s, 40s) is one second before kStart. The wall
  // part is cast because the system clock's tick may be coarser than Duration, and such a
  // conversion is not implicit.
  return UpdateClockReading{kStart + monotonic,
                            kWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(wall)};
}
UpdateClockReading reading(Duration both) { return reading(both, both); }

// One row is a whole decision: the record before the call (last_check, next_delay), the call's
// arguments (trigger, now, random) and what must come back (due, delay_after). An empty last_check
// means that no check has been made since the start.
struct ScheduleCase {
  const char* what;
  std::optional<UpdateClockReading> last_check;
  Duration next_delay;
  UpdateTrigger trigger;
  UpdateClockReading now;
  // Reduced modulo 1,801 and added as seconds to the standard delay: 1,800 gives 20,700 + 1,800 =
  // 22,500 s, 1,801 wraps to 0 and gives 20,700 s again, and 2^64-1 leaves 174.
  std::uint64_t random;
  bool due;
  Duration delay_after;  // the record's next delay afterwards
};

// The first check needs 30 s since the start and only the schedule can make it. Later ones need
// 3,600 s on focus or the drawn delay on schedule, and it is enough that one of the two clocks
// shows that much time. A wall clock that went backwards adds nothing, so the monotonic one then
// decides alone.
TEST(UpdateSchedule, DecidesFromBothClocksAndDrawsTheNextDelay) {
  // Stands in the record until the first check is due. That check goes by the 30 s rule, and the
  // delay drawn with it replaces this value.
  const Duration never = Duration::max();
  // 5 h 45 min, the shortest delay that can be drawn; with the largest random part it becomes 6 h
  // 15 min.
  const Duration standard = 20'700s;
  const UpdateClockReading checked = reading(100s);
  // Both arguments count from the check at 100 s, hence the 100 s added to each.
  // after_check(3'600s, 0s) therefore reads 3,700 s on the monotonic clock while the wall clock
  // has stood still since the check.
  const auto after_check = [](Duration monotonic, Duration wall) { return reading(100s + monotonic, wall + 100s); };
  const std::uint64_t max_random = std::numeric_limits<std::uint64_t>::max();
  const std::vector<ScheduleCase> cases = {
      {"29.999 s after start", std::nullopt, never, UpdateTrigger::schedule, reading(29'999ms), 0, false, never},
      {"30 s after start", std::nullopt, never, UpdateTrigger::schedule, reading(30s), 0, true, standard},
      {"a monotonic clock behind the start", std::nullopt, never, UpdateTrigger::schedule, reading(-1s, 40s), 0, false,
       never},
      {"focus an hour in, before the first check", std::nullopt, never, UpdateTrigger::focus, reading(3'600s), 0, false,
       never},
      {"random 1,800", std::nullopt, never, UpdateTrigger::schedule, reading(30s), 1'800, true, 22'500s},
      {"random 1,801", std::nullopt, never, UpdateTrigger::schedule, reading(30s), 1'801, true, standard},
      {"random 2^64-1", std::nullopt, never, UpdateTrigger::schedule, reading(30s), max_random, true, standard + 174s},
      {"focus 3,599.9 s after a check", checked, standard, UpdateTrigger::focus, after_check(3'599'900ms, 3'599s), 0,
       false, standard},
      {"focus 3,600 s after a check", checked, standard, UpdateTrigger::focus, after_check(3'600s, 0s), 7, true,
       standard + 7s},
      {"just short of the next delay", checked, standard, UpdateTrigger::schedule, after_check(20'699s, 20'699s), 0,
       false, standard},
      {"at the next delay", checked, standard, UpdateTrigger::schedule, after_check(20'700s, 0s), 3, true,
       standard + 3s},
      {"the wall clock a day ahead", checked, standard, UpdateTrigger::schedule, after_check(1s, 24h), 0, true,
       standard},
      {"the wall clock a day ahead, on focus", checked, standard, UpdateTrigger::focus, after_check(1s, 24h), 0, true,
       standard},
      {"the wall clock going backwards, monotonic short", checked, standard, UpdateTrigger::schedule,
       after_check(20'000s, -48h), 0, false, standard},
      {"the wall clock going backwards, monotonic enough", checked, standard, UpdateTrigger::schedule,
       after_check(20'700s, -48h), 0, true, standard},
  };
  for (const ScheduleCase& c : cases) {
    // Each case gets its own record, since a due decision writes to it and would otherwise change
    // the start of the next case.
    UpdaterMutex record;
    {
      // The guard lives in this inner block only: update_check_due works on the same mutex and has
      // to be able to take it.
      auto guard = lock(record).value();
      guard->runtime_start = kStart;
      guard->last_check = c.last_check;
      guard->next_check_delay = c.next_delay;
    }
    EXPECT_EQ(update_check_due(record, c.trigger, c.now, c.random), c.due) << c.what;
    auto guard = lock(record).value();
    EXPECT_EQ(guard->next_check_delay, c.delay_after) << c.what;
    // Deciding and recording are one step. A due answer already stores `now` as the last check,
    // with both clocks, so a second trigger right after it is not due; a refusal leaves the old
    // reading and the old delay as they were.
    const std::optional<UpdateClockReading> expected_last = c.due ? std::optional(c.now) : c.last_check;
    ASSERT_EQ(guard->last_check.has_value(), expected_last.has_value()) << c.what;
    if (expected_last) {
      EXPECT_EQ(guard->last_check->monotonic, expected_last->monotonic) << c.what;
      EXPECT_EQ(guard->last_check->wall, expected_last->wall) << c.what;
    }
  }

  // At 60 s a first check would be due, so the false can come only from the poisoned mutex. The
  // start is set before poisoning because a lock taken afterwards yields no value.
  UpdaterMutex poisoned;
  lock(poisoned).value()->runtime_start = kStart;
  testing::poison(poisoned);
  EXPECT_FALSE(update_check_due(poisoned, UpdateTrigger::schedule, reading(60s), 0));
}

// ---- The feed --------------------------------------------------------------------------------

// A runtime whose checks ask a feed on 127.0.0.1 that trusts the test's own authority. The
// answer to every request of the feed is `answer`, which a case sets before it starts a check.
struct FeedScene {
  // Members are built in the order they are declared and destroyed in reverse. The folders come
  // first so that they are in place when the constructor starts the runtime and outlast it; the
  // certificates need their folder, and the server needs the certificates.
  testing::FreshFolders folders;
  testing::TempDir certificates_folder;
  testing::TestCertificates certificates = testing::make_test_certificates(certificates_folder.path(), {"feed.test"});
  testing::HttpsTestServer server{certificates};
  testing::RunningShell shell;
  std::shared_ptr<Runtime> runtime;
  // Feed entries are built under this key, so an offer matches whatever machine runs the tests.
  std::string target = update_target().value();
  std::mutex mutex;
  std::condition_variable released;
  bool holding = false;
  // Until a case calls answer_with, a check ends in UpdateFailed. The trigger tests that only need
  // a check to run and finish rely on this.
  testing::ScriptedResponse answer = testing::status_response(500, "Internal Server Error");

  // Tests that depend on elapsed time pass a manual clock, which replaces only the clock among the
  // usual start hooks.
  explicit FeedScene(Clock clock = system_clock()) {
    RuntimeStartHooks hooks = runtime_start_hooks();
    hooks.clock = clock;
    runtime = start_runtime(hooks).value();
    attach_runtime(shell.app(), runtime);
    // The address contains the port, so this can only be built once the server member exists. No
    // check has been started by then, so the route may follow after it.
    shell::manage(shell.app(), std::make_shared<ReleaseFeedConfig>(ReleaseFeedConfig{
                                   .endpoint = feed_address("/latest.json"),
                                   .current_version = "0.28.8",
                                   .certificate_authority_file = certificates.authority_file.string(),
                               }));
    // Runs on a server thread. Waiting on the condition gives up the mutex, so the test thread can
    // still change `answer` or lift the hold meanwhile; the answer is then copied under the lock.
    server.route("GET", "/latest.json", [this](const testing::RecordedRequest&) {
      std::unique_lock hold(mutex);
      released.wait(hold, [&] { return !holding; });
      return answer;
    });
  }
  // The server's threads read `answer` and the hold, which are destroyed before the server: they
  // end here first.
  ~FeedScene() {
    // The order matters: a handler still waiting for the hold to end would keep its thread from
    // finishing when the server stops.
    release_answers();
    server.stop();
  }

  // While held, the feed's answers wait, and so does every check that asks it.
  void hold_answers() {
    std::scoped_lock hold(mutex);
    holding = true;
  }
  void release_answers() {
    {
      std::scoped_lock hold(mutex);
      holding = false;
    }
    // More than one request can be waiting, so all of them are woken.
    released.notify_all();
  }

  std::string feed_address(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  void answer_with(testing::ScriptedResponse response) {
    std::scoped_lock hold(mutex);
    answer = std::move(response);
  }
  // Counts requests for the feed's own path only, so redirects and other routes do not blur it.
  // The comparison adds 0 or 1.
  std::size_t feed_requests() const {
    std::size_t count = 0;
    for (const testing::RecordedRequest& request : server.requests()) count += request.target == "/latest.json";
    return count;
  }
  // Returns a copy; the lock is held only for this expression, so the phase may already have moved
  // on when the caller looks at it.
  UpdatePhase phase() { return lock(runtime->updater).value()->phase; }
  void set_phase(UpdatePhase phase) { lock(runtime->updater).value()->phase = std::move(phase); }
  // Starts a check from idle and waits for its outcome.
  std::optional<UpdatePhase> check_once() {
    // Resets the phase so that the outcome of an earlier case can neither block the new check nor
    // be taken for its result.
    set_phase(UpdateIdle{});
    if (!start_update_check(shell.app(), runtime)) return std::nullopt;
    // Relies on start_update_check having set UpdateChecking before it returns; otherwise the idle
    // phase set above would pass for the outcome. An empty result means that the check did not
    // start or did not end within the bound.
    if (!eventually([&] { return !std::holds_alternative<UpdateChecking>(phase()); })) return std::nullopt;
    return phase();
  }
};

// A manifest offering `version` with `platforms` (JSON text) and `notes` (JSON text).
std::string manifest(std::string_view version, std::string_view platforms, std::string_view notes = "\"Fixes.\"") {
  // `platforms` and `notes` go in as raw JSON, so a case can pass null or an array; only the
  // version is quoted here. Nothing is escaped, so callers must pass text that is valid inside
  // JSON.
  return "{\"version\":\"" + std::string(version) + "\",\"notes\":" + std::string(notes) +
         ",\"pub_date\":\"2026-12-01T00:00:00Z\",\"platforms\":" + std::string(platforms) + "}";
}
// One platform entry, with `extra` (JSON members, each with a leading comma) after url and signature.
std::string entry(std::string_view key, std::string_view url, std::string_view signature, std::string_view extra = "") {
  // The strings are pasted between quotes unescaped. A signature written as " \\t " in C++
  // therefore reaches the parser as the JSON escape \t and is decoded to a space, a tab and a
  // space.
  return "{\"" + std::string(key) + "\":{\"url\":\"" + std::string(url) + "\",\"signature\":\"" +
         std::string(signature) + "\"" + std::string(extra) + "}}";
}

// Every kind of failure gives this one sentence, so comparing with it cannot tell a bad status
// from a bad manifest; the row's `what` names the cause.
const UpdatePhase kFailed = UpdateFailed{"Updates are unavailable. Try again later."};

struct FeedCase {
  const char* what;
  testing::ScriptedResponse answer;
  UpdatePhase expected;
};

// The diagnostics log is installed once per process: the cases run in a child that installs a
// fresh folder.
MURMLET_CHILD_TEST(UpdateFeed, OffersOnlyANewerReleaseForThisMachineWithAnHttpsAddressAndASignature) {
  testing::TempDir log_folder;
  install_recognition_diagnostics(log_folder.path());
  FeedScene scene;
  const std::string key = scene.target;
  const std::string package = "https://downloads.test/murmlet-0.29.0.tar.gz";
  const std::string good = entry(key, package, "c2lnbmF0dXJl", ",\"size\":123");
  const std::string many(40'000, 'x');
  std::string wide_notes;
  // Makes 120,000 bytes. The cut is at 32,768 characters, not bytes: the expected text below is
  // 98,304 bytes long, and no character is split.
  for (int i = 0; i < 40'000; ++i) wide_notes += "\xE6\x97\xA5";  // U+65E5, three bytes
  std::string wide_cut;
  for (int i = 0; i < 32'768; ++i) wide_cut += "\xE6\x97\xA5";

  // Three outcomes are kept apart. A valid release that is not newer, including a pre-release of
  // the running version, leads back to idle. A broken answer, or an entry that cannot be used,
  // fails the check. A size that is not a whole number of zero or more costs only the size, and
  // the offer stands.
  const std::vector<FeedCase> cases = {
      {"newer, for this machine", testing::json_response(200, manifest("0.29.0", good)),
       UpdateAvailable{"0.29.0", "Fixes.", 123}},
      {"newer, without notes", testing::json_response(200, manifest("0.29.0", good, "null")),
       UpdateAvailable{"0.29.0", std::nullopt, 123}},
      {"the same version", testing::json_response(200, manifest("0.28.8", good)), UpdateIdle{}},
      {"an older version", testing::json_response(200, manifest("0.27.12", good)), UpdateIdle{}},
      {"a pre-release of the running version", testing::json_response(200, manifest("0.28.8-beta", good)),
       UpdateIdle{}},
      {"only the Mac's key", testing::json_response(200, manifest("0.29.0", entry("darwin-aarch64", package, "c2ln"))),
       kFailed},
      {"status 500", testing::status_response(500, "Internal Server Error"), kFailed},
      {"status 404", testing::status_response(404, "Not Found"), kFailed},
      {"a body that is not JSON", testing::json_response(200, "<html>maintenance</html>"), kFailed},
      {"a body over 4 MiB with its length", testing::file_response(std::string(4 * 1024 * 1024 + 1, ' ')), kFailed},
      {"a body over 4 MiB in chunks", testing::chunked_response(std::string(4 * 1024 * 1024 + 1, ' ')), kFailed},
      {"a JSON array", testing::json_response(200, "[]"), kFailed},
      {"platforms not an object", testing::json_response(200, manifest("0.29.0", "[]")), kFailed},
      {"a version that is not semantic", testing::json_response(200, manifest("0.29", good)), kFailed},
      {"an entry without a signature",
       testing::json_response(200, manifest("0.29.0", "{\"" + key + "\":{\"url\":\"" + package + "\"}}")), kFailed},
      {"an http address",
       testing::json_response(200, manifest("0.29.0", entry(key, "http://downloads.test/p", "c2ln"))), kFailed},
      {"an address with user info",
       testing::json_response(200, manifest("0.29.0", entry(key, "https://user@downloads.test/p", "c2ln"))), kFailed},
      {"an address with a password",
       testing::json_response(200, manifest("0.29.0", entry(key, "https://:secret@downloads.test/p", "c2ln"))),
       kFailed},
      {"an address without a host", testing::json_response(200, manifest("0.29.0", entry(key, "https:///x", "c2ln"))),
       kFailed},
      {"a blank signature", testing::json_response(200, manifest("0.29.0", entry(key, package, " \\t "))), kFailed},
      {"notes of 40,000 letters", testing::json_response(200, manifest("0.29.0", good, "\"" + many + "\"")),
       UpdateAvailable{"0.29.0", many.substr(0, 32'768), 123}},
      {"notes of 40,000 three-byte characters",
       testing::json_response(200, manifest("0.29.0", good, "\"" + wide_notes + "\"")),
       UpdateAvailable{"0.29.0", wide_cut, 123}},
      {"size -1", testing::json_response(200, manifest("0.29.0", entry(key, package, "c2ln", ",\"size\":-1"))),
       UpdateAvailable{"0.29.0", "Fixes.", std::nullopt}},
      {"size 2.5", testing::json_response(200, manifest("0.29.0", entry(key, package, "c2ln", ",\"size\":2.5"))),
       UpdateAvailable{"0.29.0", "Fixes.", std::nullopt}},
      {"size \"123\"",
       testing::json_response(200, manifest("0.29.0", entry(key, package, "c2ln", ",\"size\":\"123\""))),
       UpdateAvailable{"0.29.0", "Fixes.", std::nullopt}},
      {"no size", testing::json_response(200, manifest("0.29.0", entry(key, package, "c2ln"))),
       UpdateAvailable{"0.29.0", "Fixes.", std::nullopt}},
  };
  for (const FeedCase& c : cases) {
    scene.answer_with(c.answer);
    // The log grows over the whole loop, so each case is judged by the difference: one more line
    // for a failure, none for an offer or for no news.
    const std::size_t failures_before =
        testing::recognition_log_entries_named(log_folder.path(), "update-check-failed").size();
    std::optional<UpdatePhase> outcome = scene.check_once();
    ASSERT_TRUE(outcome.has_value()) << c.what << ": the check never ended";
    EXPECT_EQ(*outcome, c.expected) << c.what << ": " << update_phase_name(*outcome);
    const bool failed = std::holds_alternative<UpdateFailed>(c.expected);
    EXPECT_EQ(testing::recognition_log_entries_named(log_folder.path(), "update-check-failed").size(),
              failures_before + (failed ? 1 : 0))
        << c.what;
    auto record = lock(scene.runtime->updater).value();
    // The pending update exists exactly when the phase is an offer. As the cases share one scene,
    // this also shows that a later idle or failed check clears what an earlier offer left behind.
    // The guard ends with the loop body, before the next check needs the record.
    EXPECT_EQ(record->pending_update.has_value(), std::holds_alternative<UpdateAvailable>(c.expected)) << c.what;
    if (record->pending_update) {
      EXPECT_EQ(record->notice_version, "0.29.0") << c.what;
      EXPECT_EQ(record->pending_update->download_url, package) << c.what;
      EXPECT_EQ(record->pending_update->download_timeout, 900s) << c.what;
    }
  }
  const auto lines = testing::recognition_log_entries_named(log_folder.path(), "update-check-failed");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["model"], "");
  EXPECT_EQ(lines.front()["value"], 0);
}

// The feed is asked for the kernel's own machine word, as `uname -m` prints it.
TEST(UpdateFeed, TheTargetIsLinuxAndTheMachineWordOfUname) {
  // Asks an independent program instead of the call that the code under test makes. The list is
  // the full argument vector, so it starts with the program's own name.
  auto run = testing::run_program("/usr/bin/uname", {"/usr/bin/uname", "-m"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::string machine = run.standard_output;
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == '\r')) machine.pop_back();
  ASSERT_FALSE(machine.empty());
  // For example, an output of "x86_64" and a newline gives "linux-x86_64".
  EXPECT_EQ(update_target(), "linux-" + machine);
}

// Redirects are followed to https only, five at most.
TEST(UpdateFeed, FollowsAtMostFiveRedirectsAndOnlyToHttps) {
  FeedScene scene;
  const std::string body = manifest("0.29.0", entry(scene.target, "https://downloads.test/p", "c2ln"));
  scene.server.route("/final.json", testing::json_response(200, body));
  // Builds a chain in which /hopN takes exactly N redirects: /hop2 leads to /hop1 and that to
  // /final.json. So /hop5 is the last one allowed and /hop6 is one too many.
  for (int hop = 1; hop <= 6; ++hop) {
    const std::string next = hop == 1 ? "/final.json" : "/hop" + std::to_string(hop - 1);
    scene.server.route("/hop" + std::to_string(hop), testing::redirect_response(302, next));
  }
  scene.server.route("/to-http", testing::redirect_response(301, "http://127.0.0.1:1/latest.json"));
  const std::pair<const char*, bool> cases[] = {
      {"/hop1", true}, {"/hop5", true}, {"/hop6", false}, {"/to-http", false}, {"/missing", false}};
  for (const auto& [path, offered] : cases) {
    ReleaseFeedConfig config{.endpoint = scene.feed_address(path),
                             .current_version = "0.28.8",
                             .certificate_authority_file = scene.certificates.authority_file.string()};
    // Calls the feed client directly, without the updater's record, so no phase carries over
    // between paths. The outer value is empty on an error and the inner one when nothing newer is
    // offered; only both together count as an offer.
    auto answer = check_release_feed(config, scene.target);
    EXPECT_EQ(answer.has_value() && answer->has_value(), offered) << path;
  }
  // An http endpoint is never asked at all.
  ReleaseFeedConfig plain{.endpoint = "http://127.0.0.1:" + std::to_string(scene.server.port()) + "/final.json",
                          .current_version = "0.28.8"};
  // The count is compared because a missing offer alone would not show that no request was sent.
  const std::size_t before = scene.server.requests().size();
  EXPECT_FALSE(check_release_feed(plain, scene.target).has_value());
  EXPECT_EQ(scene.server.requests().size(), before);
  // Nor is a server whose certificate the client does not trust.
  ReleaseFeedConfig untrusted{.endpoint = scene.feed_address("/final.json"), .current_version = "0.28.8"};
  // The address is the one that /hop1 ends at with an offer; what differs is that no authority
  // file is given.
  EXPECT_FALSE(check_release_feed(untrusted, scene.target).has_value());
}

// ---- The triggers ----------------------------------------------------------------------------

// While an offer, a download, a ready package or an install exists, check_for_updates answers
// with the state through both doors and asks nobody.
TEST(UpdateTriggers, CheckForUpdatesLeavesAnOfferADownloadAReadyPackageAndAnInstallAlone) {
  FeedScene scene;
  CliApp socket{.managed_runtime = [&] { return scene.runtime; }, .shell_app = scene.shell.app()};
  auto front_end = [&]() -> json::Value {
    // Shared because the reply has to be copyable and a promise is not. It also keeps the promise
    // alive if the answer comes after the wait below has given up.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", "check_for_updates", json::Value::object()};
    // Problems come back as plain strings, so the is_object assertions fail and print the reason.
    if (dispatch_ipc_command(scene.shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    if (answer.wait_for(kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? json::Value::parse(*result) : json::Value("error: " + result.error().message);
  };
  // Gives errors the same "error: " form as the front end, so one set of expectations fits both
  // doors.
  auto socket_door = [&]() -> json::Value {
    Result<json::Value> answer = dispatch_cli_request(socket, "check_for_updates", nullptr);
    return answer ? *answer : json::Value("error: " + answer.error().message);
  };
  struct Busy {
    const char* what;
    UpdatePhase phase;
    bool installing;
  };
  // The last row pairs a failed phase, which would not stop a check by itself, with the install
  // flag: the flag alone must be enough.
  const Busy cases[] = {
      {"available", UpdateAvailable{"0.29.0", std::nullopt, 5}, false},
      {"downloading", UpdateDownloading{40}, false},
      {"ready", UpdateReady{"0.29.0", "Fixes."}, false},
      {"installing", UpdateReady{"0.29.0", "Fixes."}, true},
      {"installing after a failure", kFailed, true},
  };
  for (const Busy& c : cases) {
    {
      auto record = lock(scene.runtime->updater).value();
      record->phase = c.phase;
      record->installing = c.installing;
    }
    for (const json::Value& answer : {front_end(), socket_door()}) {
      ASSERT_TRUE(answer.is_object()) << c.what << ": " << answer.dump();
      EXPECT_EQ(answer["update"]["status"]["state"], update_phase_name(c.phase)) << c.what;
      EXPECT_EQ(answer["update"]["installing"], c.installing) << c.what;
    }
    EXPECT_EQ(scene.phase(), c.phase) << c.what;
    // A trigger that is turned away does not count as a check, so it must not push back the next
    // scheduled one.
    EXPECT_FALSE(lock(scene.runtime->updater).value()->last_check.has_value()) << c.what;
  }
  EXPECT_EQ(scene.feed_requests(), 0u);

  // From idle the command starts a check; its answer shows it running while the feed has not
  // answered yet.
  lock(scene.runtime->updater).value()->installing = false;
  scene.set_phase(UpdateIdle{});
  // Without the hold the feed's 500 could arrive before the command has put its answer together,
  // and the state would already read as failed.
  scene.hold_answers();
  json::Value started = front_end();
  EXPECT_EQ(started["update"]["status"]["state"], "checking") << started.dump();
  scene.release_answers();
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<UpdateFailed>(scene.phase()); }))
      << "awaited the failed check";
  EXPECT_EQ(scene.feed_requests(), 1u);

  // A broken record answers with the updater's sentence.
  testing::poison(scene.runtime->updater);
  // Poisoning comes last because phase() and set_phase() take the same mutex and could not get a
  // value from it any more.
  EXPECT_EQ(front_end(), "error: Updates are unavailable. Try again later.");
}

// Losing the race is not an error: all eight calls succeed, but only one moves the phase to
// checking and sends a request. A thread that comes so late that the offer is already there must
// not ask again either.
TEST(UpdateTriggers, RacingTriggersSendOneRequest) {
  FeedScene scene;
  scene.answer_with(testing::json_response(200, manifest("0.29.0", entry(scene.target, "https://d.test/p", "c2ln"))));
  std::vector<std::thread> triggers;
  std::atomic<int> ready = 0;
  for (int i = 0; i < 8; ++i) {
    triggers.emplace_back([&] {
      // Each thread counts itself in and then spins until all eight have arrived, so that the
      // calls start as close together as possible.
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      EXPECT_TRUE(start_update_check(scene.shell.app(), scene.runtime).has_value());
    });
  }
  for (std::thread& trigger : triggers) trigger.join();
  // The requests are counted only after the outcome is in; before that, a count of one could just
  // mean that a second request was still on its way.
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<UpdateAvailable>(scene.phase()); }))
      << "awaited the offer";
  EXPECT_EQ(scene.feed_requests(), 1u);
}

// Focus checks only once an hour has passed since the last check; the main window's hook runs it.
TEST(UpdateTriggers, FocusChecksAfterSixtyMinutesAndNotAfterFiftyNine) {
  ManualClock manual = make_manual_clock();
  FeedScene scene{manual};
  // Sets the same age on both clocks, because either one could make the check due. The wall time
  // comes from the real clock, as the manual one drives only monotonic time; the moments that pass
  // during the test are far too few to turn 59 minutes into 60.
  auto last_checked_ago = [&](Duration ago) {
    auto record = lock(scene.runtime->updater).value();
    record->last_check = UpdateClockReading{now(manual) - ago, std::chrono::system_clock::now() - ago};
    record->next_check_delay = 20'700s;
  };
  last_checked_ago(59min);
  EXPECT_FALSE(check_for_updates_if_focus_due(scene.shell.app(), scene.runtime));
  EXPECT_TRUE(std::holds_alternative<UpdateIdle>(scene.phase()));

  last_checked_ago(60min);
  const shell::Window main{scene.shell.app(), "main", 1};
  ApplicationHooks hooks = application_hooks();
  // The event goes on without waiting for the check, which runs in the background; hence the waits
  // that follow.
  EXPECT_EQ(hooks.window_events(main, shell::WindowEventKind::Focused), shell::WindowEventResponse::Proceed);
  EXPECT_TRUE(eventually([&] { return scene.feed_requests() == 1; })) << "awaited the focus check's request";
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<UpdateFailed>(scene.phase()); }))
      << "awaited the failed check";
}

// The watcher on a manual clock: the first periodic check starts on the first tick at or after
// 30 s, and while a busy token comes and goes the state is published at the two changes only.
TEST(UpdateTriggers, TheWatcherPublishesAtGuardChangesAndChecksFirstAtThirtySeconds) {
  testing::FreshResourceState resources;
  // Before the scene: a check still running while the scene's shell stops may publish once more.
  std::atomic<int> published = 0;
  ManualClock manual = make_manual_clock();
  FeedScene scene{manual};
  shell::listen_event(shell::event_sink(scene.shell.app()), "app-state", [&](std::string_view) { ++published; });
  const Instant start = now(manual);
  shell::spawn_task(scene.shell.app(), watch_for_updates(scene.shell.app(), scene.runtime, manual));

  // One tick: wait until the watcher sleeps again (it has finished the last pass), then move on.
  auto tick = [&] {
    // Advancing before the watcher sleeps would lose the tick: it would count its next period from
    // the time already moved, and the passes would no longer match the ticks.
    testing::wait_for_waiter_due_in(manual, kUpdateWatcherPeriod);
    advance(manual, kUpdateWatcherPeriod);
  };
  // The same wait without moving the clock: the last pass is finished, so the counters can be read
  // without a race.
  auto after_pass = [&] { testing::wait_for_waiter_due_in(manual, kUpdateWatcherPeriod); };

  for (int i = 0; i < 4; ++i) tick();
  after_pass();
  EXPECT_EQ(published.load(), 0);
  // The token is held over six ticks and only the first pass that sees it publishes. Dropping it
  // below gives the second and last event.
  std::optional<BusyToken> busy = begin_busy_work(BusyKind::Dictation).value();
  for (int i = 0; i < 6; ++i) tick();
  after_pass();
  EXPECT_EQ(published.load(), 1);
  busy.reset();
  for (int i = 0; i < 6; ++i) tick();
  after_pass();
  EXPECT_EQ(published.load(), 2);

  // Up to the first check: none before 30 s, one at the tick that reaches 30 s.
  while (now(manual) - start < 30s) {
    // Checked before each tick, so the failure message shows the time at which a check came too
    // early. The temporary guard is released before the watcher's next pass needs the record.
    EXPECT_FALSE(lock(scene.runtime->updater).value()->last_check.has_value()) << (now(manual) - start).count();
    tick();
  }
  after_pass();
  const Duration first = now(manual) - start;
  EXPECT_GE(first, 30s);
  EXPECT_LT(first, 30'500ms);
  // Held to the end of the test, but declared after the scene and so released before the scene
  // shuts down.
  auto record = lock(scene.runtime->updater).value();
  ASSERT_TRUE(record->last_check.has_value());
  // The recorded reading is that of the tick itself, not of a later moment when the feed answered.
  EXPECT_EQ(record->last_check->monotonic - start, first);
  // The random part is real here, so only its range can be tested: 20,700 s plus 0 to 1,800 s.
  EXPECT_GE(record->next_check_delay, 20'700s);
  EXPECT_LE(record->next_check_delay, 22'500s);
}

}  // namespace
}  // namespace murmlet
