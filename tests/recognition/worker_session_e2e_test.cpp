// Worker sessions against the real recognition worker (this build's Murmlet, found beside the
// test binary) running the fake Moonshine library, whose script crashes or hangs it on cue and
// whose record shows every chunk the engine received.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "store/recognition_diagnostics.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/moonshine_worker_models.h"
#include "support/test_hooks.h"
#include "support/test_tones.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::MoonshineWorkerModels;
namespace fs = std::filesystem;

// The diagnostics log is installed once per process, so a case that reads its events runs in a
// child process of this binary (MURMLET_CHILD_TEST).
// A recognizer whose worker loaded the fake, the events it records, and the fake's record.
struct WorkerSessionFixture {
  explicit WorkerSessionFixture(std::string script_text)
      : script(std::move(script_text)), models(FAKE_MOONSHINE_LIBRARY, script) {
    // One log for the whole child process; each fixture reads the lines after those it found.
    static const testing::TempDir folder;
    diagnostics = folder.path();
    install_recognition_diagnostics(diagnostics);
    events_before = read_events().size();
  }
  // Adds a marker file to the script, so that only the first worker reaches its crash or hang.
  void keep_crash_to_first_worker() {
    script += "first_run_marker " + (models.temp / "crashed-once").string() + "\n";
    models.write_script(script);
  }

  bool load() {
    auto loaded = load_recognizer(models.root, testing::kWorkerMoonshineModel, cancel);
    EXPECT_TRUE(loaded) << loaded.error().message;
    if (!loaded) return false;
    recognizer.emplace(std::move(*loaded));
    return true;
  }
  // A stream on the recognizer, which is loaded first when it is not yet.
  std::optional<WorkerSessionStream> begin() {
    if (!recognizer && !load()) return std::nullopt;
    auto stream = begin_recognition_stream(*recognizer, cancel);
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) return std::nullopt;
    return std::move(*stream);
  }
  WorkerConnection& connection() { return recognizer->connection; }
  pid_t worker_pid() { return connection().worker ? connection().worker->process_id : 0; }

  std::vector<json::Value> read_events() const {
    std::vector<json::Value> all;
    if (!fs::exists(diagnostics / "recognition.jsonl")) return all;
    std::istringstream lines(testing::read_file(diagnostics / "recognition.jsonl"));
    for (std::string line; std::getline(lines, line);) all.push_back(json::Value::parse(line));
    return all;
  }
  // The events since this fixture was made.
  std::vector<json::Value> events() const {
    std::vector<json::Value> all = read_events();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(events_before, all.size())));
    return all;
  }
  // The stream events in order, without the loading and dropping around them.
  std::vector<std::string> stream_event_names() const {
    std::vector<std::string> names;
    for (const json::Value& event : events()) {
      const auto name = event["event"].get<std::string>();
      if (name == "retry" || name == "replay-unavailable" || name == "review-required" || name == "ipc-or-exit") {
        names.push_back(name);
      }
    }
    return names;
  }

  ~WorkerSessionFixture() {
    if (recognizer) drop_recognizer(*recognizer);
  }

  std::string script;
  MoonshineWorkerModels models;
  fs::path diagnostics;
  std::size_t events_before = 0;
  std::atomic<bool> cancel{false};
  std::optional<Recognizer> recognizer;
};

// The fake's record line for a chunk of `count` samples that all equal `value`.
std::string added(std::size_t count, std::uint32_t rate, float value) {
  std::ostringstream line;
  line << "add " << count << " rate " << rate << " flags 0 first " << value << " last " << value << " min " << value
       << " max " << value;
  return line.str();
}

WorkerSessionStream& session_of(WorkerSessionStream& stream) { return stream; }

bool worker_process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

// ---- Pushing ----------------------------------------------------------------------------------

MURMLET_CHILD_TEST(WorkerSessionPush, ALongPushArrivesAsBoundedChunksOfCleanSamples) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerSessionFixture fixture("line 0 1 0 0.5 1 clean\n");
  auto stream = fixture.begin();
  ASSERT_TRUE(stream);
  std::vector<float> samples(40'000, 0.25f);
  samples[0] = std::numeric_limits<float>::quiet_NaN();
  samples[16'384] = 1.5f;
  samples[32'768] = -7.0f;
  samples.back() = -std::numeric_limits<float>::infinity();
  ASSERT_TRUE(push_recognition_audio(*stream, samples, 48'000));
  EXPECT_EQ(fixture.models.added(),
            (std::vector<std::string>{"add 16384 rate 48000 flags 0 first 0 last 0.25 min 0 max 0.25",
                                      "add 16384 rate 48000 flags 0 first 1 last 0.25 min 0.25 max 1",
                                      "add 7232 rate 48000 flags 0 first -1 last 0 min -1 max 0.25"}));
  EXPECT_EQ(update_recognition_stream(*stream).value(), "clean");
  EXPECT_EQ(stream_committed_seconds(*stream), 0.5f);
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "clean");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
  EXPECT_TRUE(fixture.connection().worker) << "a finished stream keeps its worker";
}

// One crash is recovered by replaying every spooled frame, the failed one included, into a fresh
// worker for the same session; a crash that repeats during the replay interrupts the stream.
MURMLET_CHILD_TEST(WorkerSessionRecovery, ACrashDuringPushReplaysEveryFrameOnce) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    bool crash_once;
  };
  for (const Case& c : {Case{"a crash that stays in the first worker", true}, Case{"a crash in every worker", false}}) {
    SCOPED_TRACE(c.name);
    WorkerSessionFixture fixture("line 0 1 0 0.5 1 hello\nabort_at 3\n");
    if (c.crash_once) fixture.keep_crash_to_first_worker();
    auto stream = fixture.begin();
    ASSERT_TRUE(stream);
    const std::uint64_t session = session_of(*stream).session_id;
    ASSERT_TRUE(session_of(*stream).replay_spool) << "a first begin keeps a replay spool";
    const pid_t first_worker = fixture.worker_pid();
    // 0.4 s a push: the second one brings the first interim update.
    for (float value : {0.1f, 0.2f, 0.3f, 0.4f}) {
      ASSERT_TRUE(push_recognition_audio(*stream, constant(6'400, value), 16'000)) << "worker failures never surface";
    }
    EXPECT_EQ(session_of(*stream).session_id, session);
    EXPECT_TRUE(session_of(*stream).retry_used);
    EXPECT_FALSE(session_of(*stream).replay_spool) << "a session recovers at most once";
    EXPECT_TRUE(worker_process_gone(first_worker)) << "the crashed worker is reaped";
    auto result = finish_recognition_stream(std::move(*stream));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, "hello");

    const std::string f1 = added(6'400, 16'000, 0.1f);
    const std::string f2 = added(6'400, 16'000, 0.2f);
    const std::string f3 = added(6'400, 16'000, 0.3f);
    const std::string f4 = added(6'400, 16'000, 0.4f);
    std::vector<json::Value> events = fixture.events();
    if (c.crash_once) {
      // The first worker took two frames before it crashed; the second got all three, then the rest.
      EXPECT_EQ(fixture.models.added(), (std::vector<std::string>{f1, f2, f1, f2, f3, f4}));
      EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
      EXPECT_TRUE(result->warnings.empty());
      EXPECT_EQ(fixture.stream_event_names(), (std::vector<std::string>{"ipc-or-exit", "retry"}));
      EXPECT_TRUE(fixture.connection().worker);
    } else {
      // The replay crashes at the same frame; the rest of the audio is dropped.
      EXPECT_EQ(fixture.models.added(), (std::vector<std::string>{f1, f2, f1, f2}));
      EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
      EXPECT_EQ(result->warnings, (std::vector<std::string>{std::string(kRecognitionInterruptedWarning)}));
      EXPECT_EQ(result->segments.size(), 0u);
      EXPECT_EQ(fixture.stream_event_names(),
                (std::vector<std::string>{"ipc-or-exit", "retry", "ipc-or-exit", "review-required"}));
      EXPECT_FALSE(fixture.connection().worker) << "an interrupted stream tears its worker down";
    }
    for (const json::Value& event : events) {
      if (event["event"] == "retry") {
        EXPECT_EQ(event["session"], session);
        EXPECT_EQ(event["value"], 1);
        EXPECT_EQ(event["model"], testing::kWorkerMoonshineModel);
      }
    }
    // Two workers: the first and its one replacement.
    std::size_t loads = 0;
    for (const std::string& call : fixture.models.calls()) loads += call.starts_with("load ");
    EXPECT_EQ(loads, 2u);
  }
}

// A begin that has no retry to spend keeps no spool, and its first worker failure interrupts.
MURMLET_CHILD_TEST(WorkerSessionRecovery, AStreamBegunAfterARetriedLoadHasNoReplay) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerSessionFixture fixture("abort_at 2\n");
  ASSERT_TRUE(fixture.load());
  fixture.connection().load_retried = true;
  auto stream = begin_recognition_stream(*fixture.recognizer, fixture.cancel);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(fixture.connection().load_retried) << "the begin clears the flag";
  EXPECT_FALSE(session_of(*stream).replay_spool);
  EXPECT_TRUE(session_of(*stream).retry_used);
  ASSERT_TRUE(push_recognition_audio(*stream, constant(1'600, 0.1f), 16'000));
  ASSERT_TRUE(push_recognition_audio(*stream, constant(1'600, 0.2f), 16'000));
  EXPECT_TRUE(session_of(*stream).interrupted);
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
  EXPECT_EQ(fixture.stream_event_names(), (std::vector<std::string>{"ipc-or-exit", "review-required"}));
}

// ---- The replay spool ---------------------------------------------------------------------------

// Fills the spool with frames of zero samples ("0.0," in JSON) until less than 2 KB of the
// 64 MiB are left.
void fill_spool_nearly(WorkerSessionStream& session) {
  const FreeBytesQuery plenty = [] { return Result<std::uint64_t>(std::uint64_t{1} << 50); };
  while (session.replay_spool && kReplaySpoolMaxBytes - session.spool_bytes_written >= 2'048) {
    const std::uint64_t left = kReplaySpoolMaxBytes - session.spool_bytes_written;
    const std::size_t count = std::min<std::uint64_t>(400'000, (left - 64) / 4);
    spool_replay_frame(session, AudioOperation{.samples = constant(count, 0.0f), .rate = 16'000}, plenty);
  }
}

MURMLET_CHILD_TEST(WorkerSessionReplaySpool, AFullSpoolIsDroppedAndTheFrameStillSent) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerSessionFixture fixture("line 0 1 0 0.5 1 kept\nabort_at 3\n");
  auto stream = fixture.begin();
  ASSERT_TRUE(stream);
  WorkerSessionStream& session = session_of(*stream);
  ASSERT_TRUE(push_recognition_audio(*stream, constant(12'800, 0.1f), 16'000));  // 0.8 s: "kept"
  fill_spool_nearly(session);
  ASSERT_TRUE(session.replay_spool) << "every frame so far fitted";
  EXPECT_GT(session.spool_bytes_written, kReplaySpoolMaxBytes - 2'048);
  EXPECT_TRUE(fixture.stream_event_names().empty());

  ASSERT_TRUE(push_recognition_audio(*stream, constant(1'600, 0.2f), 16'000));
  EXPECT_FALSE(session.replay_spool) << "the frame past 64 MiB drops the spool";
  EXPECT_EQ(fixture.stream_event_names(), (std::vector<std::string>{"replay-unavailable"}));
  EXPECT_EQ(fixture.models.added().back(), added(1'600, 16'000, 0.2f)) << "and is sent all the same";

  // Without a spool the crash at the third chunk cannot be recovered.
  ASSERT_TRUE(push_recognition_audio(*stream, constant(1'600, 0.3f), 16'000));
  EXPECT_TRUE(session.interrupted);
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "kept");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
  EXPECT_EQ(result->warnings, (std::vector<std::string>{std::string(kRecognitionInterruptedWarning)}));
  EXPECT_EQ(fixture.stream_event_names(),
            (std::vector<std::string>{"replay-unavailable", "ipc-or-exit", "review-required"}));
}

MURMLET_CHILD_TEST(WorkerSessionReplaySpool, AZeroLengthInTheSpoolFailsTheReplay) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerSessionFixture fixture("line 0 1 0 0.5 1 before\nabort_at 4\n");
  fixture.keep_crash_to_first_worker();
  auto stream = fixture.begin();
  ASSERT_TRUE(stream);
  WorkerSessionStream& session = session_of(*stream);
  for (float value : {0.1f, 0.2f, 0.3f}) ASSERT_TRUE(push_recognition_audio(*stream, constant(6'400, value), 16'000));
  // The second frame's length field, after the first frame, becomes 0.
  std::uint32_t first_length = 0;
  ASSERT_EQ(::pread(session.replay_spool->file.fd, &first_length, 4, 0), 4);
  const std::uint32_t zero = 0;
  ASSERT_EQ(::pwrite(session.replay_spool->file.fd, &zero, 4, 4 + first_length), 4);

  ASSERT_TRUE(push_recognition_audio(*stream, constant(6'400, 0.4f), 16'000));
  EXPECT_TRUE(session.interrupted);
  const std::string f1 = added(6'400, 16'000, 0.1f);
  const std::string f2 = added(6'400, 16'000, 0.2f);
  const std::string f3 = added(6'400, 16'000, 0.3f);
  EXPECT_EQ(fixture.models.added(), (std::vector<std::string>{f1, f2, f3, f1})) << "the replay stops at the bad length";
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "before");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
  EXPECT_EQ(fixture.stream_event_names(), (std::vector<std::string>{"ipc-or-exit", "retry", "review-required"}));
  EXPECT_FALSE(fixture.connection().worker);
}

// ---- Finishing, resetting, cancelling -----------------------------------------------------------

MURMLET_CHILD_TEST(WorkerSessionFinish, AFinishThatFailsAfterAReplayGivesTheInterruptedResult) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // Every worker fails to stop its engine stream, so both Finish requests go unanswered.
  WorkerSessionFixture fixture("line 0 1 0 0.5 1 almost\nstop_status -5\n");
  auto stream = fixture.begin();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(push_recognition_audio(*stream, constant(12'800, 0.1f), 16'000));
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result) << "not an error: " << result.error().message;
  EXPECT_EQ(result->text, "almost");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
  EXPECT_EQ(result->warnings, (std::vector<std::string>{std::string(kRecognitionInterruptedWarning)}));
  EXPECT_EQ(fixture.models.added(),
            (std::vector<std::string>{added(12'800, 16'000, 0.1f), added(12'800, 16'000, 0.1f)}))
      << "the replay gave the second worker the audio";
  EXPECT_EQ(fixture.stream_event_names(),
            (std::vector<std::string>{"ipc-or-exit", "retry", "ipc-or-exit", "review-required"}));
  EXPECT_FALSE(fixture.connection().worker);
}

MURMLET_CHILD_TEST(WorkerSessionReset, AnUnfinishedStreamTakesItsWorkerAndTheNextBeginStartsAnother) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerSessionFixture fixture("line 0 1 0 0.5 1 again\n");
  auto stream = fixture.begin();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(push_recognition_audio(*stream, constant(1'600, 0.1f), 16'000));
  const pid_t first = fixture.worker_pid();
  reset_recognition_stream(std::move(*stream));
  EXPECT_FALSE(fixture.connection().worker);
  EXPECT_TRUE(worker_process_gone(first)) << "killed and reaped";

  auto next = fixture.begin();
  ASSERT_TRUE(next);
  EXPECT_NE(fixture.worker_pid(), first);
  EXPECT_GT(session_of(*next).session_id, 0u);
  ASSERT_TRUE(push_recognition_audio(*next, constant(12'800, 0.2f), 16'000));
  auto result = finish_recognition_stream(std::move(*next));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "again");
}

MURMLET_CHILD_TEST(WorkerSessionCancel, ACancellationDuringAnExchangeIsReturnedNotRecovered) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  WorkerSessionFixture fixture("hang_at 2\n");
  // The marker shows that the worker hangs in its second push; the cancel comes then.
  fixture.keep_crash_to_first_worker();
  auto stream = fixture.begin();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(push_recognition_audio(*stream, constant(1'600, 0.1f), 16'000));
  std::jthread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(fixture.models.temp / "crashed-once"); },
                                    testing::kProcessWaitBound))
        << "the worker to hang in its second push";
    fixture.cancel.store(true);
  });
  auto pushed = push_recognition_audio(*stream, constant(1'600, 0.2f), 16'000);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "Recognition cancelled.");
  EXPECT_FALSE(session_of(*stream).interrupted) << "a cancellation is no worker failure";
  EXPECT_EQ(update_recognition_stream(*stream).error().message, "Recognition cancelled.");
  EXPECT_EQ(finish_recognition_stream(std::move(*stream)).error().message, "Recognition cancelled.");
  EXPECT_FALSE(fixture.connection().worker) << "the unfinished stream's worker is gone";
  std::size_t loads = 0;
  for (const std::string& call : fixture.models.calls()) loads += call.starts_with("load ");
  EXPECT_EQ(loads, 1u) << "no replacement worker was started";
}

}  // namespace
}  // namespace murmlet
