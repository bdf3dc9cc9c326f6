// The session loop of "dictation-recognition" on the real recognition worker (this build's
// Murmlet, found beside the test binary) running the fake Moonshine library, whose script gives
// the interim texts and the crashes. Each dictation's audio is spooled by the test into a real
// backlog, record by record, and read back by the session through the real reader; the tests
// that read the recognition log run in a child process, as the log is installed once per process.
#include "dictation/speech.h"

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

// ---- Without a worker ------------------------------------------------------------------------

// The session thread with a models folder that holds nothing.
struct EmptyScene {
  FreshResourceState fresh;
  TempDir temp;
  DictationSessionHarness harness{make_data_store(temp.path()), temp / "models", temp / "rewrite"};

  SessionOptions options(std::string asr_model) const {
    SessionOptions options;
    options.asr_model = std::move(asr_model);
    options.cleanup_model = "local-rules";
    return options;
  }
};

TEST(DictationSessionLoop, ShutdownOrAClosedChannelIsAcknowledgedAndQueuedStartsAreDropped) {
  {
    EmptyScene scene;
    ASSERT_TRUE(scene.harness.commands->send(DictationShutdown{}));
    ScriptedDictation queued(3);  // behind the shutdown: dropped, never run
    // The thread may already have ended on the shutdown and closed its channel, which refuses the
    // start at the send; otherwise the start waits behind the shutdown and is dropped there.
    const bool queued_behind = scene.harness.start(queued, scene.options("whisper-small"));
    scene.harness.thread.join();
    EXPECT_TRUE(scene.harness.acknowledged());
    EXPECT_TRUE(scene.harness.queued_events().empty());
    if (queued_behind) {
      EXPECT_TRUE(queued.capture_stop->load()) << "the dropped start released its capture";
    }
  }
  {
    EmptyScene scene;
    scene.harness.commands.reset();
    scene.harness.thread.join();
    EXPECT_TRUE(scene.harness.acknowledged());
  }
}

// A failed load must not leave its speech job behind: the next start is admitted again and fails
// the same way, not as a recognition that is still running.
TEST(DictationSessionLoop, AFailedLoadEndsItsSpeechJob) {
  EmptyScene scene;
  for (std::uint64_t number : {11U, 12U}) {
    ScriptedDictation dictation(number);
    ASSERT_TRUE(scene.harness.start(dictation, scene.options("no-such-model")));
    std::vector<DictationEvent> events = scene.harness.events_until_end();
    ASSERT_FALSE(events.empty());
    const auto* failure = std::get_if<DictationFailure>(&events.back());
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(failure->text, "Speech recognition is already running.") << number;
    EXPECT_FALSE(lock_resource_state().value()->active_speech_job) << number;
  }
}

TEST(DictationSessionLoop, ACancelledSessionOrOneNoLongerInTheSlotSendsNothing) {
  EmptyScene scene;
  lock_resource_state().value()->active_speech_job = "other";
  ScriptedDictation outside(8);
  ASSERT_TRUE(scene.harness.start(outside, scene.options("whisper-small")));
  scene.harness.cancel(outside);  // the slot no longer holds it
  ScriptedDictation cancelled(9);
  cancelled.cancel->store(true);
  ASSERT_TRUE(scene.harness.start(cancelled, scene.options("whisper-small")));
  scene.harness.shut_down();
  for (const std::string& name : describe_dictation_events(scene.harness.queued_events())) {
    EXPECT_FALSE(name.starts_with("Result") || name.starts_with("Failure")) << name;
  }
}

TEST(DictationSessionDiagnostics, TheCaptureCompletionLineKeepsItsKeysInByteOrder) {
  struct Case {
    CaptureStopSummary summary;
    std::string capture;
  };
  const std::vector<Case> cases = {
      {{.cue_start_frame = 480,
        .cue_end_frame = 960,
        .post_roll_reason = "quiet",
        .post_roll_frames = 4800,
        .post_roll_ms = 100.5,
        .post_roll_wait_ms = 130,
        .cue_suppressed_frames = 120,
        .sample_rate = 48000},
       R"({"cue_end_frame":960,"cue_start_frame":480,"cue_suppressed_frames":120,"post_roll_frames":4800,)"
       R"("post_roll_ms":100.5,"post_roll_reason":"quiet","post_roll_wait_ms":130,"sample_rate":48000})"},
      {{.post_roll_reason = "wall_timeout", .post_roll_wait_ms = 600},
       R"({"cue_end_frame":null,"cue_start_frame":null,"cue_suppressed_frames":0,"post_roll_frames":0,)"
       R"("post_roll_ms":0.0,"post_roll_reason":"wall_timeout","post_roll_wait_ms":600,"sample_rate":0})"},
  };
  for (const Case& c : cases) {
    const std::string line = format_capture_completion_line("whisper-small", 42, 7, c.summary);
    // The wall-clock stamp is the one part the test cannot know ahead.
    ASSERT_TRUE(line.starts_with(R"({"at_ms":)")) << line;
    const std::size_t stamp_end = line.find(',');
    const std::string expected =
        line.substr(0, stamp_end) + R"(,"capture":)" + c.capture +
        R"(,"event":"capture-completion","model":"whisper-small","ms":)" + std::to_string(c.summary.post_roll_wait_ms) +
        R"(,"pid":42,"session":7,"v":1,"value":)" + std::to_string(c.summary.post_roll_frames) + "}\n";
    EXPECT_EQ(line, expected);
  }
}

}  // namespace
}  // namespace murmlet
