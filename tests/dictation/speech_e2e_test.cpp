// The session loop of "dictation-recognition" on the real recognition worker (this build's
// Murmlet, found beside the test binary) running the fake Moonshine library, whose script gives
// the interim texts and the crashes. Each dictation's audio is spooled by the test into a real
// backlog, record by record, and read back by the session through the real reader; the tests
// that read the recognition log run in a child process, as the log is installed once per process.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/cleanup_engine.h"
#include "dictation/dictation.h"
#include "dictation/speech.h"
#include "dictation/speech_diagnostics.h"
#include "json/json.h"
#include "recognition/recognition_stream.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"
#include "support/child_test.h"
#include "support/dictation_session_harness.h"
#include "support/eventually.h"
#include "support/fake_microphone.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/moonshine_worker_models.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::advance_clock;
using testing::describe_dictation_events;
using testing::DictationSessionHarness;
using testing::eventually;
using testing::FreshResourceState;
using testing::MoonshineWorkerModels;
using testing::running_recognition_workers;
using testing::ScriptedDictation;
using testing::SpooledChunk;
using testing::TempDir;
using Names = std::vector<std::string>;

constexpr std::uint32_t kSpeechRate = 16'000;
const std::string kModel(testing::kWorkerMoonshineModel);

// `seconds` of audio at 16 kHz starting `at` seconds into the capture, every sample `value`.
SpooledChunk spooled_chunk(double at, double seconds, float level, float value = 0.25f) {
  const auto whole = static_cast<std::uint64_t>(at);
  return SpooledChunk{.samples = std::vector<float>(static_cast<std::size_t>(seconds * kSpeechRate), value),
                      .level = level,
                      .start = CaptureTime{whole, static_cast<std::uint32_t>(std::llround((at - whole) * 1e9))}};
}

// Admission with plenty of memory and no GPU, so that no test depends on the machine's figures.
void admit_with_plenty_of_memory() {
  admission_probes_slot().replace(AdmissionProbes{
      .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ULL << 30, .available_ram_bytes = 48ULL << 30}; },
      .query_gpu = [] { return std::optional<CudaDevice>{}; }});
}

// The session thread with the worker's models folder, a data folder and fresh process state.
struct SpeechScene {
  explicit SpeechScene(const std::string& script = "") : worker(FAKE_MOONSHINE_LIBRARY, script) {
    admit_with_plenty_of_memory();
  }

  SessionOptions options() const {
    SessionOptions options;
    options.asr_model = kModel;
    options.cleanup_model = "local-rules";
    options.cleanup_mode = CleanupMode::Clean;
    options.data_root = data.path();
    return options;
  }
  // Starts the dictation and waits until it reads the (still empty) backlog.
  void begin(ScriptedDictation& dictation, SessionOptions session_options) {
    ASSERT_TRUE(harness.start(dictation, std::move(session_options)));
    ASSERT_TRUE(dictation.backlog.wait_until_read()) << "the session reads its backlog";
  }
  void begin(ScriptedDictation& dictation) { begin(dictation, options()); }
  // Appends the chunk and waits until the session has handled it.
  void feed(ScriptedDictation& dictation, const SpooledChunk& audio) {
    ASSERT_TRUE(dictation.backlog.append(audio));
    ASSERT_TRUE(dictation.backlog.wait_until_read());
  }
  std::vector<DictationEvent> finish(ScriptedDictation& dictation) {
    dictation.backlog.end_capture();
    return harness.events_until_end();
  }
  // A short dictation from start to end: half a second of loud audio.
  std::vector<DictationEvent> dictate(ScriptedDictation& dictation) {
    begin(dictation);
    feed(dictation, spooled_chunk(0, 0.5, 0.1f));
    return finish(dictation);
  }

  FreshResourceState fresh;
  MoonshineWorkerModels worker;
  TempDir data;
  DictationSessionHarness harness{make_data_store(data.path()), worker.root, data / "rewrite"};
};

const DictationResult* result_of(const std::vector<DictationEvent>& events) {
  if (events.empty()) return nullptr;
  const auto* finished = std::get_if<DictationFinished>(&events.back());
  return finished ? &finished->result : nullptr;
}

std::string rules_text(const std::string& text, CleanupMode mode = CleanupMode::Clean) {
  return cleanup::clean_transcript({}, text, mode, {}, {}, kLocalRulesModelId, cleanup::CleanupProfile{},
                                   std::make_shared<std::atomic<bool>>(false),
                                   std::make_shared<std::atomic<bool>>(false), 1)
      .text;
}

// ---- The recognition log, in a child process --------------------------------------------------

const fs::path& diagnostics_folder() {
  static const TempDir folder;
  static const bool installed = [] {
    install_recognition_diagnostics(folder.path());
    return true;
  }();
  (void)installed;
  return folder.path();
}

// The log's lines of engine session `session`.
std::vector<json::Value> session_log(std::uint64_t session) {
  std::vector<json::Value> lines;
  std::ifstream log(diagnostics_folder() / kRecognitionLogName);
  for (std::string line; std::getline(log, line);) {
    auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
    if (parsed && (*parsed)["session"] == session) lines.push_back(std::move(*parsed));
  }
  return lines;
}

// Event name to value, for the events that the session loop itself writes once.
std::map<std::string, std::uint64_t> session_values(std::uint64_t session) {
  std::map<std::string, std::uint64_t> values;
  for (const json::Value& line : session_log(session)) values[line["event"].get<std::string>()] = line["value"];
  return values;
}

// The milliseconds of the session's last line of `event`.
std::optional<std::uint64_t> ms_of(std::uint64_t session, std::string_view event) {
  std::optional<std::uint64_t> ms;
  for (const json::Value& line : session_log(session)) {
    if (line["event"] == event) ms = line["ms"].get<std::uint64_t>();
  }
  return ms;
}

std::size_t count_events(std::uint64_t session, std::string_view event) {
  const std::vector<json::Value> lines = session_log(session);
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const json::Value& line) { return line["event"] == event; }));
}

// ---- From Start to Result ---------------------------------------------------------------------

MURMLET_CHILD_TEST(DictationSessionWorker, AStartEndsInAResultWithItsEventsInOrder) {
  diagnostics_folder();
  SpeechScene scene("line 0 1 0 0.5 1 hello there\n");
  ScriptedDictation dictation(4);
  scene.begin(dictation);
  advance_clock(dictation.clock, 650ms);  // the first record brings the first interim update
  scene.feed(dictation, spooled_chunk(0, 1, 0.1f));
  scene.feed(dictation, spooled_chunk(1, 1, 0.002f));
  scene.harness.request_stop(dictation);
  advance_clock(dictation.clock, 40ms);
  const std::vector<DictationEvent> events = scene.finish(dictation);

  EXPECT_EQ(describe_dictation_events(events), (Names{"Phase loading", "Phase transcribing", "Interim hello there",
                                                      "Level 0", "Result " + rules_text("hello there")}));
  const DictationResult* result = result_of(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->raw, "hello there");
  EXPECT_EQ(result->asr_model, kModel);
  EXPECT_EQ(result->session, 4U);
  EXPECT_FALSE(result->incomplete);
  EXPECT_EQ(result->cleanup_policy_id, cleanup::cleanup_policy_hash(cleanup::CleanupProfile{}));

  const std::map<std::string, std::uint64_t> values = session_values(4);
  EXPECT_EQ(values.at("audio-consumed-ms"), 2000U);
  EXPECT_EQ(values.at("audio-above-meter-threshold-ms"), 1000U);
  EXPECT_EQ(values.at("audio-peak-rms-ppm"), 100000U);
  EXPECT_EQ(values.at("backlog-released"), 2 * (kBacklogRecordHeaderBytes + 4 * kSpeechRate)) << "the peak spool size";
  EXPECT_TRUE(values.contains("capture-completion"));
  EXPECT_TRUE(values.contains("finish-complete"));
  EXPECT_FALSE(values.contains("dictation-failure"));
  EXPECT_EQ(count_events(4, "capture-first-result"), 1U);
  EXPECT_EQ(ms_of(4, "capture-first-result"), 650U) << "on the session's clock";
  EXPECT_EQ(ms_of(4, "stop-to-result"), 40U);

  // The session left the slot and kept its worker loaded, resident and idle.
  EXPECT_FALSE((*lock(*scene.harness.slot))->has_value());
  EXPECT_TRUE(dictation.capture_stop->load()) << "the microphone is stopped in every outcome";
  auto state = lock_resource_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->loaded_speech_model, kModel);
  EXPECT_FALSE((*state)->active_speech_job);
  EXPECT_EQ(running_recognition_workers().size(), 1U);
}

// ---- Failures and their stage codes -----------------------------------------------------------

MURMLET_CHILD_TEST(DictationSessionWorker, EachFailureIsSentAndRecordedWithItsStage) {
  diagnostics_folder();
  struct Case {
    std::string name;
    std::string script;
    std::function<void(SpeechScene&, ScriptedDictation&)> arrange;
    std::uint64_t stage;
    std::string text;  // the Failure's text, or its start when it ends in "..."
    bool backlog = true;
  };
  auto damaged = [](std::vector<std::byte> bytes) {
    return [bytes](SpeechScene&, ScriptedDictation& dictation) {
      ASSERT_TRUE(dictation.backlog.append(spooled_chunk(0, 0.1, 0.1f)));
      ASSERT_TRUE(dictation.backlog.append_bytes(bytes));
    };
  };
  std::vector<std::byte> header_only = testing::encode_backlog_record(spooled_chunk(1, 0.1, 0.1f));
  header_only.resize(kBacklogRecordHeaderBytes);
  const std::vector<std::byte> partial_header(10, std::byte{1});
  const std::string read_failure = "Dictation audio backlog could not read captured audio: ";
  const std::vector<Case> cases = {
      {"admission refused", "",
       [](SpeechScene&, ScriptedDictation&) { lock_resource_state().value()->active_speech_job = "other"; }, 2,
       "Speech recognition is already running."},
      {"refused for memory", "",
       [](SpeechScene&, ScriptedDictation&) {
         admission_probes_slot().replace(AdmissionProbes{
             .read_memory =
                 [] { return MemoryStatus{.total_ram_bytes = 16ULL << 30, .available_ram_bytes = 1ULL << 20}; },
             .query_gpu = [] { return std::optional<CudaDevice>{}; }});
       },
       3, "Memory unavailable:..."},
      {"load failed", "load_status -2\n", {}, 4, "..."},
      {"stream failed to begin", "create_status -3\n", {}, 5, "..."},
      {"no backlog", "", {}, 5, "Audio backlog is unavailable.", false},
      {"exactly a header", "", damaged(header_only), 6,
       read_failure + "invalid or partial audio record; this recording is incomplete."},
      {"part of a header", "", damaged(partial_header), 6,
       read_failure + "partial audio header; this recording is incomplete."},
      {"closed without the capture's end", "",
       [](SpeechScene&, ScriptedDictation& dictation) {
         BacklogGuard guard = lock_backlog_worker_state(*dictation.backlog.backlog);
         close_backlog_worker_state(*dictation.backlog.backlog, guard);
       },
       6, "Audio ended without capture finalization."},
  };
  std::uint64_t session = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechScene scene(c.script);
    ScriptedDictation dictation(++session);
    if (c.arrange) c.arrange(scene, dictation);
    ASSERT_TRUE(scene.harness.start(dictation, scene.options(), !c.backlog));
    const std::vector<DictationEvent> events = scene.harness.events_until_end();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(describe_dictation_events(events).front(), "Phase loading");
    const auto* failure = std::get_if<DictationFailure>(&events.back());
    ASSERT_NE(failure, nullptr) << testing::describe_dictation_event(events.back());
    EXPECT_EQ(failure->session, session);
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(failure->text.starts_with(c.text.substr(0, c.text.size() - 3))) << failure->text;
    } else {
      EXPECT_EQ(failure->text, c.text);
    }
    EXPECT_EQ(session_values(session)["dictation-failure"], c.stage);
    EXPECT_FALSE((*lock(*scene.harness.slot))->has_value());
    EXPECT_TRUE(dictation.capture_stop->load()) << "the microphone is stopped in every outcome";
    EXPECT_TRUE(running_recognition_workers().empty()) << "a failed session drops its recognizer";
    auto state = lock_resource_state();
    ASSERT_TRUE(state);
    if (c.stage != 2) {
      EXPECT_FALSE((*state)->active_speech_job) << "the session ended its speech job";
    }
    EXPECT_EQ((*state)->speech_reserved_ram, 0U);
    EXPECT_FALSE((*state)->loaded_speech_model);
  }
}

// A worker that was killed between dictations is noticed before the next one: its end is
// recorded with 128 + the signal, and what fails after it carries stage 1.
MURMLET_CHILD_TEST(DictationSessionWorker, AKilledCachedWorkerIsRecordedAndItsSuccessorsFailureIsStageOne) {
  diagnostics_folder();
  SpeechScene scene;
  ScriptedDictation first(21);
  ASSERT_NE(result_of(scene.dictate(first)), nullptr);
  const std::vector<pid_t> workers = running_recognition_workers();
  ASSERT_EQ(workers.size(), 1U);
  ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_for_worker_end(workers.front())) << "the kernel reports its end";
  scene.worker.write_script("load_status -2\n");

  ScriptedDictation second(22);
  ASSERT_TRUE(scene.harness.start(second, scene.options()));
  const std::vector<DictationEvent> events = scene.harness.events_until_end();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<DictationFailure>(events.back()));
  bool exit_recorded = false;
  for (const json::Value& line : session_log(22)) {
    if (line["event"] != "asr-worker-exited") continue;
    exit_recorded = true;
    EXPECT_EQ(line["model"], kModel);
    EXPECT_EQ(line["pid"], workers.front());
    EXPECT_EQ(line["value"], 128 + SIGKILL);
  }
  EXPECT_TRUE(exit_recorded);
  EXPECT_EQ(session_values(22)["dictation-failure"], 1U);
}

// A cancellation inside the cleanup hand-off (here while it waits for a busy text model) ends
// the session as cancelled: nothing reaches the publisher, no failure is recorded and the next
// dictation starts with a fresh worker.
MURMLET_CHILD_TEST(DictationSessionWorker, ACancelDuringTheCleanupWaitSendsNothing) {
  diagnostics_folder();
  SpeechScene scene;
  lock_resource_state().value()->active_text_job = "another-text-job";
  ScriptedDictation dictation(31);
  SessionOptions options = scene.options();
  options.cleanup_model = "lfm2.5-1.2b";
  scene.begin(dictation, options);
  scene.feed(dictation, spooled_chunk(0, 0.5, 0.1f));
  dictation.backlog.end_capture();
  // The hand-off polls admission on the session's clock: it waits there now.
  testing::wait_for_pending_waiter(std::get<ManualClock>(dictation.clock));
  scene.harness.cancel(dictation);
  advance_clock(dictation.clock, 50ms);
  scene.harness.shut_down();
  for (const std::string& name : describe_dictation_events(scene.harness.queued_events())) {
    EXPECT_FALSE(name.starts_with("Result") || name.starts_with("Failure")) << name;
  }
  EXPECT_FALSE(session_values(31).contains("dictation-failure"));
  EXPECT_TRUE(running_recognition_workers().empty());
  EXPECT_EQ(lock_resource_state().value()->active_text_job, "another-text-job") << "the other job is untouched";
}

// A cleanup model that needs a model pass is admitted while the user speaks and its server is
// prepared on a thread of its own; the hand-off then uses that admission, announces the pass with
// Cleaning and ends the text job, even when the model turns out not to be installed.
TEST(DictationSessionWorker, AModelCleanupIsAdmittedAheadAndAnnouncedWithCleaning) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  SpeechScene scene("line 0 1 0 0.5 1 hello\n");
  ScriptedDictation dictation(35);
  SessionOptions options = scene.options();
  options.cleanup_model = "lfm2.5-1.2b";
  scene.begin(dictation, options);
  EXPECT_EQ(lock_resource_state().value()->active_text_job, "lfm2.5-1.2b") << "admitted during the dictation";
  scene.feed(dictation, spooled_chunk(0, 0.5, 0.1f));
  const std::vector<DictationEvent> events = scene.finish(dictation);
  const Names names = describe_dictation_events(events);
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names[names.size() - 2], "Cleaning hello");
  EXPECT_TRUE(names.back().starts_with("Result ")) << names.back();
  scene.harness.shut_down();  // waits for the server preparation as well
  auto state = lock_resource_state();
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->active_text_job);
  EXPECT_EQ((*state)->text_reserved_ram, 0U);
}

// ---- The audio loop ---------------------------------------------------------------------------

TEST(DictationSessionWorker, ACaptureThatEndsBeforeAnyAudioStillFinishes) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  SpeechScene scene;
  ScriptedDictation dictation(41);
  scene.begin(dictation);
  const std::vector<DictationEvent> events = scene.finish(dictation);
  EXPECT_EQ(describe_dictation_events(events),
            (Names{"Phase loading", "Phase transcribing", "Level 0", "Result " + rules_text("")}));
  EXPECT_TRUE(scene.worker.added().empty()) << "the stream was finished without audio";
}

// Consumed time comes from each record's count and rate; the level counts for the peak and the
// time above 0.008 (inclusive). A record without samples is read past its 24 bytes.
MURMLET_CHILD_TEST(DictationSessionWorker, TheCountersTakeEveryRecordAndAnEmptyOneAddsNoTime) {
  diagnostics_folder();
  SpeechScene scene;
  ScriptedDictation dictation(42);
  scene.begin(dictation);
  scene.feed(dictation, spooled_chunk(0, 1, 0.005f));
  scene.feed(dictation, SpooledChunk{.level = 0.5f, .start = {1, 0}});
  scene.feed(dictation, spooled_chunk(1, 0.25, 0.008f));
  ASSERT_NE(result_of(scene.finish(dictation)), nullptr);
  const std::map<std::string, std::uint64_t> values = session_values(42);
  EXPECT_EQ(values.at("audio-consumed-ms"), 1250U);
  EXPECT_EQ(values.at("audio-above-meter-threshold-ms"), 250U);
  EXPECT_EQ(values.at("audio-peak-rms-ppm"), 500000U);
  EXPECT_EQ(scene.worker.added(), (Names{"add 16000 rate 16000 flags 0 first 0.25 last 0.25 min 0.25 max 0.25",
                                         "add 4000 rate 16000 flags 0 first 0.25 last 0.25 min 0.25 max 0.25"}));
}

TEST(DictationSessionWorker, AutoStopAfterWholeQuietSecondsStopsOnce) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  constexpr float kLoud = 0.1f;
  constexpr float kQuiet = 0.001f;
  struct Case {
    std::string name;
    std::uint32_t seconds;
    std::vector<SpooledChunk> records;
    std::optional<std::size_t> stops_at;  // the record after which the stop is requested
  };
  const std::vector<Case> cases = {
      {"0 never stops",
       0,
       {spooled_chunk(0, 0.1, kQuiet), spooled_chunk(2, 0.1, kQuiet), spooled_chunk(5, 0.1, kQuiet)},
       std::nullopt},
      {"2 after two quiet seconds, nanoseconds borrowed",
       2,
       {spooled_chunk(0.7, 0.1, kLoud), spooled_chunk(1.7, 0.1, kQuiet), spooled_chunk(2.6, 0.1, kQuiet),
        spooled_chunk(2.7, 0.1, kQuiet), spooled_chunk(3.0, 0.1, kQuiet)},
       3},
      {"2 without a loud record, from the capture's start",
       2,
       {spooled_chunk(0.5, 0.1, kQuiet), spooled_chunk(1.999999999, 0.1, kQuiet), spooled_chunk(2.0, 0.1, kQuiet),
        spooled_chunk(2.5, 0.1, kQuiet)},
       2},
      {"an empty loud record moves the last loud time",
       2,
       {spooled_chunk(0, 0.1, kQuiet), SpooledChunk{.level = kLoud, .start = {1, 500'000'000}},
        spooled_chunk(2.0, 0.1, kQuiet), spooled_chunk(3.4, 0.1, kQuiet), spooled_chunk(3.5, 0.1, kQuiet)},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechScene scene;
    ScriptedDictation dictation(43);
    SessionOptions options = scene.options();
    options.auto_stop_seconds = c.seconds;
    scene.begin(dictation, options);
    std::optional<std::size_t> stopped_at;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      scene.feed(dictation, c.records[i]);
      if (!stopped_at && dictation.stop_requested->load()) stopped_at = i;
    }
    EXPECT_EQ(stopped_at, c.stops_at);
    EXPECT_EQ(dictation.capture_stop->load(), c.stops_at.has_value()) << "the capture is asked to stop";
    const std::vector<DictationEvent> events = scene.finish(dictation);
    ASSERT_NE(result_of(events), nullptr) << "the audio loop reads on until the capture has ended";
    const Names names = describe_dictation_events(events);
    EXPECT_EQ(std::ranges::count(names, "Stop"), c.stops_at ? 1 : 0);
    EXPECT_EQ(scene.worker.added().size(), static_cast<std::size_t>(std::ranges::count_if(
                                               c.records, [](const SpooledChunk& r) { return !r.samples.empty(); })));
  }
}

// A cancelled session sends neither Result nor Failure and drops its worker; the next dictation
// loads a fresh one.
TEST(DictationSessionWorker, ACancelledSessionSendsNothingAndTheNextLoadsAFreshWorker) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  SpeechScene scene;
  ScriptedDictation first(51);
  ASSERT_NE(result_of(scene.dictate(first)), nullptr);
  const std::vector<pid_t> kept = running_recognition_workers();
  ASSERT_EQ(kept.size(), 1U);

  ScriptedDictation cancelled(52);
  scene.begin(cancelled);
  scene.feed(cancelled, spooled_chunk(0, 0.5, 0.1f));
  scene.harness.cancel(cancelled);
  ScriptedDictation next(53);
  const std::vector<DictationEvent> events = scene.dictate(next);
  ASSERT_NE(result_of(events), nullptr);
  for (const DictationEvent& event : events) {
    if (dictation_event_session(event) != 52) continue;
    EXPECT_FALSE(std::holds_alternative<DictationFinished>(event) || std::holds_alternative<DictationFailure>(event));
  }
  const std::vector<pid_t> now_running = running_recognition_workers();
  ASSERT_EQ(now_running.size(), 1U);
  EXPECT_NE(now_running.front(), kept.front()) << "a fresh worker after the cancel";
}

// Interim text is asked for every 650 ms of the session's clock; a text that empties again is
// published because it differs, and "capture-first-result" is recorded for the first non-empty
// one only.
MURMLET_CHILD_TEST(DictationSessionWorker, InterimTextIsPublishedWhenItChangesEvenToEmpty) {
  diagnostics_folder();
  SpeechScene scene("line 0 1 0 0.5 1 hello\nline 1.5 1 0 0.5 1 \nline 2.5 2 2 0.5 1 world\n");
  ScriptedDictation dictation(61);
  scene.begin(dictation);
  for (int second = 0; second < 3; ++second) {
    advance_clock(dictation.clock, 650ms);
    scene.feed(dictation, spooled_chunk(second, 1, 0.1f));
  }
  scene.feed(dictation, spooled_chunk(3, 1, 0.1f));  // less than 650 ms after the last update: no update
  const std::vector<DictationEvent> events = scene.finish(dictation);
  EXPECT_EQ(describe_dictation_events(events),
            (Names{"Phase loading", "Phase transcribing", "Interim hello", "Interim ", "Interim world", "Level 0",
                   "Result " + rules_text("world")}));
  EXPECT_EQ(count_events(61, "capture-first-result"), 1U);
  EXPECT_EQ(ms_of(61, "capture-first-result"), 650U);
}

// The start cue's frames are zeroed exactly, across record boundaries, and counted; the
// completion line carries the capture's figures in byte order.
MURMLET_CHILD_TEST(DictationSessionWorker, TheCueFramesAreSilencedAndTheCompletionLineCarriesThem) {
  diagnostics_folder();
  SpeechScene scene;
  ScriptedDictation dictation(71);
  {
    auto cue = lock(dictation.capture->cue);
    ASSERT_TRUE(cue);
    (*cue)->cue_marked = true;
    (*cue)->cue_start_frame = 1000;
    (*cue)->cue_end_frame = 2200;
  }
  dictation.capture->sample_rate = kSpeechRate;
  dictation.capture->post_roll_frames = 4800;
  dictation.capture->post_roll_wait_ms = 130;
  dictation.capture->outcome = static_cast<std::uint32_t>(CaptureOutcome::Quiet);
  scene.begin(dictation);
  for (double at : {0.0, 0.1, 0.2}) scene.feed(dictation, spooled_chunk(at, 0.1, 0.1f, 0.5f));
  ASSERT_NE(result_of(scene.finish(dictation)), nullptr);

  EXPECT_EQ(scene.worker.added(), (Names{"add 1600 rate 16000 flags 0 first 0.5 last 0 min 0 max 0.5",
                                         "add 1600 rate 16000 flags 0 first 0 last 0.5 min 0 max 0.5",
                                         "add 1600 rate 16000 flags 0 first 0.5 last 0.5 min 0.5 max 0.5"}));
  {
    auto cue = lock(dictation.capture->cue);
    EXPECT_EQ((*cue)->suppressed_frames, 1200U);
    EXPECT_EQ((*cue)->consumed_frames, 4800U);
  }
  std::ifstream log(diagnostics_folder() / kRecognitionLogName);
  std::string completion;
  for (std::string line; std::getline(log, line);) {
    if (line.find(R"("event":"capture-completion")") != std::string::npos &&
        line.find(R"("session":71)") != std::string::npos) {
      completion = line;
    }
  }
  ASSERT_TRUE(completion.starts_with(R"({"at_ms":)")) << completion;
  const std::string stamp = completion.substr(0, completion.find(','));
  EXPECT_EQ(completion,
            stamp +
                R"(,"capture":{"cue_end_frame":2200,"cue_start_frame":1000,"cue_suppressed_frames":1200,)"
                R"("post_roll_frames":4800,"post_roll_ms":300.0,"post_roll_reason":"quiet","post_roll_wait_ms":130,)"
                R"("sample_rate":16000},"event":"capture-completion","model":"moonshine-medium","ms":130,"pid":)" +
                std::to_string(::getpid()) + R"(,"session":71,"v":1,"value":4800})");
}

// A worker that crashes again while its frames are replayed interrupts the stream: the session
// stops the capture itself, publishes the text it has as incomplete and drops the recognizer.
TEST(DictationSessionWorker, AnInterruptedWorkerStopsTheSessionWithAnIncompleteResult) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  SpeechScene scene("line 0 1 0 0.5 1 hello\nabort_at 2\n");
  ScriptedDictation dictation(81);
  scene.begin(dictation);
  scene.feed(dictation, spooled_chunk(0, 1, 0.1f));
  ASSERT_TRUE(dictation.backlog.append(spooled_chunk(1, 1, 0.1f)));
  const std::vector<DictationEvent> events = scene.harness.events_until_end();
  const Names names = describe_dictation_events(events);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::ranges::count(names, "Stop"), 1);
  const DictationResult* result = result_of(events);
  ASSERT_NE(result, nullptr) << names.back();
  EXPECT_TRUE(result->incomplete);
  EXPECT_EQ(result->raw, "hello");
  EXPECT_EQ(result->published, rules_text("hello", CleanupMode::Original));
  EXPECT_NE(std::ranges::find(result->recognition_warnings, std::string(kRecognitionInterruptedWarning)),
            result->recognition_warnings.end());
  EXPECT_TRUE(dictation.capture_stop->load());
  EXPECT_TRUE(running_recognition_workers().empty()) << "an incomplete result drops the recognizer";
}

// ---- Prewarm and release requests -------------------------------------------------------------

TEST(DictationSessionWorker, APrewarmLoadsTheModelThatTheNextDictationUses) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  SpeechScene scene;
  ASSERT_TRUE(scene.harness.send_and_settle(DictationPrewarm{kModel}));
  const std::vector<pid_t> workers = running_recognition_workers();
  ASSERT_EQ(workers.size(), 1U);
  {
    auto state = lock_resource_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->loaded_speech_model, kModel) << "recorded as resident";
    EXPECT_FALSE((*state)->active_speech_job) << "the speech job ended";
    EXPECT_EQ((*state)->speech_reserved_ram, 0U);
  }
  ASSERT_TRUE(scene.harness.send_and_settle(DictationPrewarm{kModel})) << "a second prewarm keeps the worker";
  ScriptedDictation dictation(91);
  ASSERT_NE(result_of(scene.dictate(dictation)), nullptr);
  EXPECT_EQ(running_recognition_workers(), workers) << "the dictation used the prewarmed worker";
  EXPECT_EQ(
      std::ranges::count_if(scene.worker.calls(), [](const std::string& call) { return call.starts_with("load "); }),
      1);
}

TEST(DictationSessionWorker, AFailedPrewarmLeavesNothingResidentOrReserved) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    std::string script;
    bool low_memory;
  };
  for (const Case& c : {Case{"the load fails", "load_status -2\n", false}, Case{"admission refuses", "", true}}) {
    SCOPED_TRACE(c.name);
    SpeechScene scene(c.script);
    if (c.low_memory) {
      admission_probes_slot().replace(AdmissionProbes{
          .read_memory = [] { return MemoryStatus{.total_ram_bytes = 16ULL << 30, .available_ram_bytes = 1ULL << 20}; },
          .query_gpu = [] { return std::optional<CudaDevice>{}; }});
    }
    ASSERT_TRUE(scene.harness.send_and_settle(DictationPrewarm{kModel}));
    EXPECT_TRUE(running_recognition_workers().empty());
    auto state = lock_resource_state();
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->loaded_speech_model);
    EXPECT_FALSE((*state)->active_speech_job);
    EXPECT_FALSE((*state)->pending_speech_load);
    EXPECT_EQ((*state)->speech_reserved_ram, 0U);
    EXPECT_EQ(scene.worker.calls().empty(), c.low_memory) << "no worker starts without admission";
  }
}

// Between dictations the loop looks every 500 ms: the release flag is taken down with one swap,
// then the resource state's request is read; either unloads the model.
TEST(DictationSessionWorker, AReleaseRequestBetweenDictationsUnloadsTheModel) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    std::function<void(DictationSessionHarness&)> request;
  };
  const std::vector<Case> cases = {
      {"the release flag", [](DictationSessionHarness& h) { h.release_requested->store(true); }},
      {"the resource state's request", [](DictationSessionHarness&) { request_speech_model_release(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechScene scene;
    ASSERT_TRUE(scene.harness.send_and_settle(DictationPrewarm{kModel}));
    ASSERT_EQ(running_recognition_workers().size(), 1U);
    c.request(scene.harness);
    advance(scene.harness.loop_clock, 500ms);
    EXPECT_TRUE(eventually([] { return running_recognition_workers().empty(); }));
    EXPECT_TRUE(eventually([] { return !speech_model_resident(); }));
    EXPECT_FALSE(scene.harness.release_requested->load());
    EXPECT_FALSE(lock_resource_state().value()->speech_release_requested);
  }
}

// At a dictation's start the release flag always unloads the cached model, while the resource
// state's request unloads it only for another model: the model about to be used stays loaded and
// resident.
TEST(DictationSessionWorker, AtAStartOnlyTheReleaseFlagUnloadsTheModelAboutToBeUsed) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    std::function<void(DictationSessionHarness&)> request;
    bool fresh_worker;
  };
  const std::vector<Case> cases = {
      {"the release flag", [](DictationSessionHarness& h) { h.release_requested->store(true); }, true},
      {"the resource state's request", [](DictationSessionHarness&) { request_speech_model_release(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechScene scene;
    ASSERT_TRUE(scene.harness.send_and_settle(DictationPrewarm{kModel}));
    const std::vector<pid_t> prewarmed = running_recognition_workers();
    ASSERT_EQ(prewarmed.size(), 1U);
    c.request(scene.harness);
    ScriptedDictation dictation(95);
    ASSERT_NE(result_of(scene.dictate(dictation)), nullptr) << "started before the loop's next 500 ms look";
    const std::vector<pid_t> after = running_recognition_workers();
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after != prewarmed, c.fresh_worker);
    auto state = lock_resource_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->loaded_speech_model, kModel) << "the loaded model is recorded as resident";
    EXPECT_FALSE((*state)->speech_release_requested);
  }
}

// ---- Launched by the engine -------------------------------------------------------------------

// The whole way: the engine's launch opens the fake microphone and the backlog, the session runs
// on the real worker, and the user's stop ends it in a Result.
TEST(DictationSessionWorker, ALaunchedDictationOnTheFakeMicrophoneEndsInAResult) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  FreshResourceState fresh;
  admit_with_plenty_of_memory();
  MoonshineWorkerModels worker(FAKE_MOONSHINE_LIBRARY, "line 0 1 0 0.5 1 hello\n");
  testing::FakeMicrophone microphone;
  auto started = start_dictation_engine(make_data_store(worker.temp.path()), worker.temp / "rewrite");
  ASSERT_TRUE(started) << started.error().message;
  started->engine->audio = microphone.environment();
  SessionOptions options;
  options.asr_model = kModel;
  options.cleanup_model = "local-rules";
  options.data_root = worker.temp.path();
  const std::vector<DictationEvent> events =
      testing::launch_and_stop_dictation(*started->engine, started->events, options, [](const auto& so_far) {
        return std::ranges::any_of(so_far,
                                   [](const DictationEvent& e) { return std::holds_alternative<DictationInterim>(e); });
      });
  Names names;
  for (const std::string& name : describe_dictation_events(events)) {
    if (!name.starts_with("Level")) names.push_back(name);
  }
  EXPECT_EQ(names, (Names{"Started", "Phase loading", "Phase transcribing", "Interim hello",
                          "Result " + rules_text("hello")}));
  const DictationResult* result = result_of(events);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->raw, "hello");
  EXPECT_EQ(result->session, 1U);
}

}  // namespace
}  // namespace murmlet
