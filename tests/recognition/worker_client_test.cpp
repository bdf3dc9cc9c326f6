#include "recognition/worker_client.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/loopback_tcp.h"
#include "recognition/recognizer.h"
#include "store/recognition_diagnostics.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The fake worker with a plan (see tests/fakes/fake_recognition_worker.cpp) and a file where it
// leaves its process id and port.
platform::ChildLaunch fake_worker(const std::string& plans, const fs::path& info,
                                  std::vector<std::pair<std::string, std::string>> more = {}) {
  platform::ChildLaunch spec{
      .program = FAKE_RECOGNITION_WORKER_BINARY,
      .extra_environment = {{"FAKE_RECOGNITION_PLANS", plans}, {"FAKE_RECOGNITION_INFO", info.native()}}};
  for (auto& variable : more) spec.extra_environment.push_back(std::move(variable));
  return spec;
}

struct FakeStart {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

std::vector<FakeStart> fake_starts(const fs::path& info) {
  std::vector<FakeStart> starts;
  std::ifstream file(info);
  FakeStart start;
  while (file >> start.pid >> start.port) starts.push_back(start);
  return starts;
}

// Neither the process (reaped: not even a zombie) nor the listener it was given is left.
void expect_gone(const fs::path& info, const std::string& what) {
  auto starts = fake_starts(info);
  ASSERT_EQ(starts.size(), 1u) << what;
  EXPECT_EQ(::kill(starts[0].pid, 0), -1) << what << ": the worker is still there";
  EXPECT_EQ(errno, ESRCH) << what;
  EXPECT_FALSE(platform::connect_tcp("127.0.0.1", starts[0].port)) << what << ": the listener is still open";
}

TEST(RecognitionWorkerLaunch, FailsFastAndLeavesNothingBehind) {
  struct Case {
    std::string plan;
    std::string error;
  };
  const Case cases[] = {
      {"exit:3", "Recognition worker exited during startup."},
      {"exit:0", "Recognition worker exited during startup."},
      {"wrong-token", "Recognition worker authentication failed."},
  };
  for (const Case& c : cases) {
    TempDir temp;
    // The launch's deadline runs on a clock that never moves by itself: a launch that ends has
    // noticed the worker's end, however slow the machine, and one that waits for its deadline
    // would wait for good.
    ManualClock manual = make_manual_clock();
    const std::atomic<bool> cancel{false};
    std::optional<Result<RunningWorker>> outcome;
    std::atomic<bool> ended{false};
    std::thread launcher([&] {
      outcome = launch_recognition_worker(fake_worker(c.plan, temp / "info"), cancel, manual);
      ended.store(true);
    });
    const bool noticed = testing::eventually([&] { return ended.load(); }, testing::kProcessWaitBound);
    if (!noticed) advance(manual, 15s);
    launcher.join();
    ASSERT_TRUE(noticed) << c.plan << ": the launch waited for its deadline instead of noticing the worker's end";
    ASSERT_TRUE(outcome && !*outcome) << c.plan;
    EXPECT_EQ(outcome->error().message, c.error) << c.plan;
    expect_gone(temp / "info", c.plan);
  }
}

TEST(RecognitionWorkerLaunch, PartialTokenEndsAtTheDeadline) {
  TempDir temp;
  ManualClock manual = make_manual_clock();
  const std::atomic<bool> cancel{false};
  std::optional<Result<RunningWorker>> outcome;
  std::atomic<bool> ended{false};
  const int sockets_before = testing::open_sockets();
  std::thread launcher([&] {
    outcome = launch_recognition_worker(
        fake_worker("partial-token", temp / "info", {{"FAKE_RECOGNITION_MARKER", (temp / "marker").native()}}), cancel,
        manual);
    ended.store(true);
  });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(temp / "marker"); }, testing::kProcessWaitBound))
      << "the worker's partial token";
  // The launch's deadline is taken once the spawn has returned, which a starved launching thread may
  // not have done when the child has already sent its part of the token. The launch holds the
  // listener and the accepted connection only after it has taken the deadline: moved before that,
  // the clock would give the launch a deadline that never comes.
  ASSERT_TRUE(testing::eventually([&] { return testing::open_sockets() >= sockets_before + 2; }))
      << "the launch did not accept the worker's connection";
  advance(manual, 14s);
  EXPECT_TRUE(testing::stays_false([&] { return ended.load(); }, 50ms))
      << "still waiting for the token before the deadline";
  advance(manual, 1s);
  launcher.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message, "Recognition worker deadline exceeded.");
  expect_gone(temp / "info", "partial token");
}

TEST(RecognitionWorkerLaunch, ConnectsAProvenWorkerAndClosesTheListener) {
  TempDir temp;
  const std::atomic<bool> cancel{false};
  auto worker = launch_recognition_worker(fake_worker("reply", temp / "info"), cancel);
  ASSERT_TRUE(worker) << worker.error().message;
  auto starts = fake_starts(temp / "info");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(worker->process_id, starts[0].pid);
  EXPECT_EQ(worker->request_counter, 0u);
  EXPECT_EQ(worker->loaded_model_id, "");
  EXPECT_FALSE(platform::connect_tcp("127.0.0.1", starts[0].port)) << "a worker serves one connection";
  auto loaded = send_worker_request(*worker, 0, LoadOperation{.root = "/models", .model = "m1"}, cancel, 240);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(std::get<LoadedReply>(*loaded).model, "m1");
  EXPECT_EQ(worker->loaded_model_id, "m1");
  EXPECT_EQ(worker->request_counter, 1u);

  // Cancelled before anything starts: nothing is spawned.
  const std::atomic<bool> cancelled{true};
  auto refused = launch_recognition_worker(fake_worker("reply", temp / "second"), cancelled);
  EXPECT_EQ(refused.error().message, "Recognition cancelled.");
  EXPECT_FALSE(fs::exists(temp / "second"));
}

// ---- Exchanges, with their events: one process each (the log is installed once per process) ---

std::vector<json::Value> log_events(const fs::path& diagnostics) {
  std::vector<json::Value> events;
  if (!fs::exists(diagnostics / "recognition.jsonl")) return events;
  std::istringstream lines(read_file(diagnostics / "recognition.jsonl"));
  for (std::string line; std::getline(lines, line);) events.push_back(json::Value::parse(line));
  return events;
}

std::vector<std::string> event_names(const std::vector<json::Value>& events) {
  std::vector<std::string> names;
  for (const json::Value& event : events) names.push_back(event["event"].get<std::string>());
  return names;
}

// argv: diagnostics folder, scenario, fake plan, output file. Writes the outcome text, then the
// milliseconds from the cancellation (or from the start) to the outcome.
MURMLET_CHILD_ROUTINE(worker_exchange) {
  install_recognition_diagnostics(argv[0]);
  const std::string scenario = argv[1];
  const fs::path out = argv[3];
  std::atomic<bool> cancel{false};
  const fs::path requests = out.parent_path() / "requests";
  auto worker = launch_recognition_worker(
      fake_worker(argv[2], out.parent_path() / "info", {{"FAKE_RECOGNITION_LOG", requests.native()}}), cancel);
  if (!worker) return 10;
  auto loaded = send_worker_request(*worker, 0, LoadOperation{.root = "/models", .model = "model-a"}, cancel, 240);
  if (!loaded) return 11;
  if (scenario == "shutdown") {
    // The shutdown's deadline runs on a clock that moves only here, once the worker has read the
    // Shutdown: a worker that answers is dropped with the clock standing still, and a hung one
    // exactly when the clock reaches the deadline, however slow the machine.
    ManualClock manual = make_manual_clock();
    worker->clock = manual;
    const bool hangs = std::string_view(argv[2]).ends_with(",hang");
    WorkerConnection connection{.model_root = "/models", .model_id = "model-a", .worker = std::move(*worker)};
    std::atomic<bool> dropped{false};
    std::thread dropping([&] {
      shut_down_recognition_worker(connection);
      dropped.store(true);
    });
    const bool read = testing::eventually(
        [&] { return fs::exists(requests) && read_file(requests).find("Shutdown ") != std::string::npos; },
        testing::kProcessWaitBound);
    const Instant started = now(manual);
    if (read && hangs) {
      const Duration deadline = std::chrono::seconds(kRecognitionShutdownTimeoutSeconds);
      advance(manual, deadline - 1ms);
      // A drop that came now would have ended before its deadline.
      if (testing::stays_false([&] { return dropped.load(); }, 50ms)) advance(manual, 1ms);
    }
    const bool ended = testing::eventually([&] { return dropped.load(); }, testing::kProcessWaitBound);
    // A drop that never ended is given its deadline, so that the thread can be joined.
    if (!ended) advance(manual, 1h);
    dropping.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now(manual) - started);
    write_file(out, (connection.worker ? "kept" : "dropped") + std::string("\n") +
                        (read && ended ? std::to_string(ms.count()) : "-1"));
    shut_down_recognition_worker(connection);  // without a worker: nothing, and no event
    return 0;
  }
  std::chrono::steady_clock::time_point cancelled_at{};
  std::jthread canceller;
  if (scenario == "cancel") {
    // The cancel comes once the worker has read the audio request, so the exchange is waiting for
    // an answer that the hanging worker never sends.
    canceller = std::jthread([&] {
      (void)testing::eventually(
          [&] { return fs::exists(requests) && read_file(requests).find("Audio 4 ") != std::string::npos; });
      cancelled_at = std::chrono::steady_clock::now();
      cancel.store(true, std::memory_order_release);
    });
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = send_worker_request(*worker, 4, AudioOperation{.samples = {0.5f}, .rate = 16'000}, cancel, 180);
  const auto ended = std::chrono::steady_clock::now();
  canceller = {};
  const auto since = scenario == "cancel" ? cancelled_at : started;
  write_file(out, (reply ? std::string("reply") : reply.error().message) + "\n" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended - since).count()) +
                      "\n" + std::to_string(worker->child.pid));
  return 0;
}

struct ExchangeOutcome {
  std::string text;
  long ms = 0;
  std::vector<json::Value> events;
};

ExchangeOutcome run_exchange(const TempDir& temp, const std::string& scenario, const std::string& plan) {
  const fs::path diagnostics = temp / "diagnostics";
  fs::create_directories(diagnostics);
  auto run = testing::run_program(testing::test_binary_path(),
                                  {testing::test_binary_path(), "--child=worker_exchange", diagnostics.native(),
                                   scenario, plan, (temp / "out").native()});
  EXPECT_EQ(run.exit_status, 0) << scenario << run.standard_error;
  std::istringstream lines(read_file(temp / "out"));
  ExchangeOutcome outcome;
  std::getline(lines, outcome.text);
  lines >> outcome.ms;
  outcome.events = log_events(diagnostics);
  return outcome;
}

TEST(RecognitionWorkerExchange, FailuresKillTheWorkerAndRecordWhy) {
  struct Case {
    std::string scenario;
    std::string plan;  // Load, then the Audio exchange
    std::string text;
    std::string event;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"cancel", "reply,hang", "Recognition cancelled.", "cancel", 0},
      {"exit", "reply,exit:70", "Recognition worker disconnected.", "ipc-or-exit", 70},
      {"stale", "reply,stale", "Stale or incompatible recognition response.", "ipc-or-exit", 0},
      {"wrong kind", "reply,ack", "Unexpected recognition response type.", "ipc-or-exit", 0},
  };
  for (const Case& c : cases) {
    TempDir temp;
    ExchangeOutcome outcome = run_exchange(temp, c.scenario, c.plan);
    EXPECT_EQ(outcome.text, c.text) << c.scenario;
    if (c.scenario == "cancel") {
      // Noticed on the flag's poll, long before the exchange's 180 s deadline, however busy the
      // machine is.
      EXPECT_LT(outcome.ms, 60'000) << "the cancel flag noticed before the exchange's deadline";
    }
    ASSERT_EQ(outcome.events.size(), 1u) << c.scenario;
    const json::Value& event = outcome.events[0];
    EXPECT_EQ(event["event"], c.event) << c.scenario;
    EXPECT_EQ(event["value"], c.value) << c.scenario;
    EXPECT_EQ(event["model"], "model-a") << c.scenario;
    EXPECT_EQ(event["session"], 4) << c.scenario;
    expect_gone(temp / "info", c.scenario);
  }
}

TEST(RecognitionWorkerExchange, ShutdownEndsAnsweringAndHungWorkers) {
  struct Case {
    std::string plan;
    std::vector<std::string> events;
    std::uint64_t acknowledged;
    long clock_ms;  // how far the shutdown's clock had to move before the worker was dropped
  };
  const Case cases[] = {{"reply", {"drop-start", "drop-complete"}, 1, 0},
                        {"reply,hang", {"drop-start", "deadline", "drop-complete"}, 0, 2'000}};
  for (const Case& c : cases) {
    TempDir temp;
    ExchangeOutcome outcome = run_exchange(temp, "shutdown", c.plan);
    EXPECT_EQ(outcome.text, "dropped") << c.plan;
    EXPECT_EQ(outcome.ms, c.clock_ms) << c.plan << " (-1: the worker never read the Shutdown or was never dropped)";
    ASSERT_EQ(event_names(outcome.events), c.events) << c.plan;
    EXPECT_EQ(outcome.events.back()["value"], c.acknowledged) << c.plan;
    EXPECT_EQ(outcome.events.back()["ms"], c.clock_ms) << c.plan;
    expect_gone(temp / "info", c.plan);
  }
}

TEST(RecognitionWorkerExchange, RequestsRefusedBeforeWritingLeaveTheWorkerRunning) {
  TempDir temp;
  const std::atomic<bool> cancel{false};
  auto worker = launch_recognition_worker(fake_worker("reply", temp / "info"), cancel);
  ASSERT_TRUE(worker);
  auto unencodable = send_worker_request(*worker, 0, LoadOperation{.root = "/models/\xff", .model = "m"}, cancel, 240);
  EXPECT_EQ(unencodable.error().message, "Invalid recognition frame.");
  auto too_large = send_worker_request(
      *worker, 1, AudioOperation{.samples = std::vector<float>(300'000, 0.123456f), .rate = 16'000}, cancel, 180);
  EXPECT_EQ(too_large.error().message, "Recognition frame exceeds its limit.");
  worker->request_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(send_worker_request(*worker, 1, BeginOperation{}, cancel, 180).error().message,
            "Recognition request ID exhausted.");
  auto polled = platform::poll_child(worker->child);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled) << "the worker still runs";
  // The worker saw nothing: the first request it gets is still request 1.
  worker->request_counter = 0;
  auto loaded = send_worker_request(*worker, 0, LoadOperation{.root = "/models", .model = "m"}, cancel, 240);
  EXPECT_TRUE(loaded) << loaded.error().message;
}

// ---- load_recognizer: the fake copied as Murmlet beside a copied driver -----------------------

struct LoadOutcome {
  std::string text;
  std::vector<json::Value> events;
  std::size_t starts = 0;
};

LoadOutcome run_load(const std::string& plans, std::optional<int> cancel_after_ms = std::nullopt) {
  TempDir temp;
  const fs::path app = temp / "app";
  fs::create_directories(app);
  fs::create_directories(temp / "diagnostics");
  fs::copy_file(FAKE_RECOGNITION_WORKER_BINARY, app / "Murmlet");
  fs::copy_file(FAKE_RECOGNITION_WORKER_BINARY, app / "driver");
  std::vector<std::string> argv = {
      (app / "driver").native(), "--load", (temp / "diagnostics").native(), "/models", "model-a",
      (temp / "out").native()};
  if (cancel_after_ms) argv.push_back(std::to_string(*cancel_after_ms));
  auto run = testing::run_program(app / "driver", argv,
                                  {{"FAKE_RECOGNITION_PLANS", plans},
                                   {"FAKE_RECOGNITION_STARTS", (temp / "starts").native()},
                                   {"FAKE_RECOGNITION_INFO", (temp / "info").native()}});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  LoadOutcome outcome{.text = read_file(temp / "out"), .events = log_events(temp / "diagnostics")};
  outcome.starts = fake_starts(temp / "info").size();
  for (const FakeStart& start : fake_starts(temp / "info")) EXPECT_EQ(::kill(start.pid, 0), -1) << "left running";
  return outcome;
}

TEST(RecognizerLoad, RetriesAFailedFirstLoadOnce) {
  struct Case {
    std::string plans;
    std::string text;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"error|reply",
       "loaded model-a",
       {"load-start", "load-failed", "load-retry", "load-start", "load-complete", "drop-start", "drop-complete"}},
      {"exit:3|reply", "loaded model-a", {"load-retry", "load-start", "load-complete", "drop-start", "drop-complete"}},
      {"loaded-other|loaded-other",
       "The selected recognition model could not be loaded in its worker.",
       {"load-start", "load-failed", "load-retry", "load-start", "load-failed"}},
      {"reply", "loaded model-a", {"load-start", "load-complete", "drop-start", "drop-complete"}},
  };
  for (const Case& c : cases) {
    LoadOutcome outcome = run_load(c.plans);
    EXPECT_EQ(outcome.text, c.text) << c.plans;
    EXPECT_EQ(event_names(outcome.events), c.events) << c.plans;
    for (const json::Value& event : outcome.events) {
      EXPECT_EQ(event["model"], "model-a") << c.plans;
      if (event["event"] == "load-retry") {
        EXPECT_EQ(event["value"], 1) << c.plans;
      }
      if (event["event"] == "drop-complete") {
        EXPECT_EQ(event["value"], 1) << "the worker acknowledged its Shutdown";
      }
    }
  }
}

TEST(RecognizerLoad, ACancelledFirstLoadIsNotRetried) {
  LoadOutcome outcome = run_load("hang", 300);
  EXPECT_EQ(outcome.text, "Recognition cancelled.");
  EXPECT_EQ(outcome.starts, 1u);
  EXPECT_EQ(event_names(outcome.events), (std::vector<std::string>{"load-start", "cancel", "load-failed"}));
}

// ---- Progress --------------------------------------------------------------------------------

TEST(RecognitionProgress, ReportsAboutEveryHalfSecondAndKeepsTheStageBegin) {
  ManualClock manual = make_manual_clock();
  std::vector<std::pair<std::string, std::uint64_t>> reports;
  const std::atomic<bool> cancel{false};
  const WaitDeadline far = wait_deadline_after(manual, 1h);
  // Without a record nothing is reported and nothing fails.
  set_recognition_stage("loading");
  EXPECT_TRUE(check_wait_deadline(cancel, far));
  {
    ScopedRecognitionProgress progress(RecognitionProgressRecord{
        .callback = [&](const std::string& stage, std::uint64_t ms) { reports.emplace_back(stage, ms); },
        .clock = manual});
    set_recognition_stage("loading");
    for (int step = 0; step < 30; ++step) {
      advance(manual, 100ms);
      ASSERT_TRUE(check_wait_deadline(cancel, far));
    }
    advance(manual, 200ms);
    set_recognition_stage("loading");  // the same text: the stage keeps its begin
    set_recognition_stage("transcribing");
    advance(manual, 499ms);
    ASSERT_TRUE(check_wait_deadline(cancel, far));
    advance(manual, 1ms);
    ASSERT_TRUE(check_wait_deadline(cancel, far));
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"loading", 0},    {"loading", 500},  {"loading", 1000}, {"loading", 1500},   {"loading", 2000},
      {"loading", 2500}, {"loading", 3000}, {"loading", 3200}, {"transcribing", 0}, {"transcribing", 500}};
  EXPECT_EQ(reports, expected);
  reports.clear();
  set_recognition_stage("after");  // the record is gone with its guard
  EXPECT_TRUE(reports.empty());
}

TEST(RecognitionProgress, WaitsEndOnCancellationOrTheDeadline) {
  ManualClock manual = make_manual_clock();
  const std::atomic<bool> cancelled{true};
  const std::atomic<bool> running{false};
  const WaitDeadline deadline = wait_deadline_after(manual, 15s);
  EXPECT_EQ(check_wait_deadline(cancelled, deadline).error().message, "Recognition cancelled.");
  EXPECT_TRUE(check_wait_deadline(running, deadline));
  advance(manual, 15s);
  EXPECT_EQ(check_wait_deadline(running, deadline).error().message, "Recognition worker deadline exceeded.");
  EXPECT_EQ(check_wait_deadline(cancelled, deadline).error().message, "Recognition cancelled.");
}

}  // namespace
}  // namespace murmlet
