#include "dictation/speech.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dictation/dictation.h"
#include "dictation/speech_diagnostics.h"
#include "models/model_admission.h"
#include "models/resource_state.h"
#include "support/fresh_resource_state.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::FreshResourceState;
using testing::TempDir;

// The session thread on channels of its own, with a slot and the events it sent.
struct SessionThread {
  TempDir temp;
  std::shared_ptr<DictationSessionSlot> slot = std::make_shared<DictationSessionSlot>();
  std::shared_ptr<DictationShutdownAck> ack = std::make_shared<DictationShutdownAck>();
  std::optional<Sender<DictationCommand>> commands;
  Receiver<DictationEvent> events;
  std::thread thread;

  SessionThread() : SessionThread(make_channel<DictationCommand>(), make_channel<DictationEvent>()) {}
  SessionThread(std::pair<Sender<DictationCommand>, Receiver<DictationCommand>> command_channel,
                std::pair<Sender<DictationEvent>, Receiver<DictationEvent>> event_channel)
      : commands(std::move(command_channel.first)), events(std::move(event_channel.second)) {
    DictationSessionContext context{.commands = std::move(command_channel.second),
                                    .store = make_data_store(temp.path()),
                                    .events = std::move(event_channel.first),
                                    .session = slot,
                                    .shutdown_ack = ack,
                                    .models_folder = temp / "models",
                                    .rewrite_model_folder = temp / "rewrite"};
    thread = std::thread([context = std::move(context)]() mutable { run_dictation_session(std::move(context)); });
  }
  ~SessionThread() {
    commands.reset();
    if (thread.joinable()) thread.join();
  }

  // A start for session `number` whose slot entry is in place unless `in_slot` is false.
  void start(std::uint64_t number, std::string asr_model, bool in_slot = true, bool cancelled = false) {
    DictationStart start;
    start.session = number;
    start.options.asr_model = std::move(asr_model);
    start.options.cleanup_model = "local-rules";
    start.stop_requested = std::make_shared<std::atomic<bool>>(false);
    start.cleanup_stop = std::make_shared<std::atomic<bool>>(false);
    start.cancel = std::make_shared<std::atomic<bool>>(cancelled);
    start.stop.session = number;
    start.stop.started = now(start.stop.clock);
    if (in_slot) {
      ActiveSession active;
      active.session = number;
      **lock(*slot) = std::move(active);
    }
    ASSERT_TRUE(commands->send(std::move(start)));
  }

  // Every event up to the session's end (its Failure or Result), or all until the channel is
  // quiet for a second.
  std::vector<DictationEvent> events_until_end() {
    std::vector<DictationEvent> all;
    for (;;) {
      auto event = events.recv_until(system_clock(), now(system_clock()) + std::chrono::seconds(1));
      if (!event) return all;
      all.push_back(std::move(*event));
      if (std::holds_alternative<DictationFailure>(all.back()) || std::holds_alternative<DictationFinished>(all.back())) {
        return all;
      }
    }
  }
};

bool acknowledged(SessionThread& s) {
  std::scoped_lock hold(s.ack->mutex);
  return s.ack->acknowledged;
}

TEST(DictationSessionLoop, ShutdownOrAClosedChannelIsAcknowledgedAndQueuedStartsAreDropped) {
  FreshResourceState fresh;
  {
    SessionThread s;
    ASSERT_TRUE(s.commands->send(DictationShutdown{}));
    s.start(3, "whisper-small");  // queued behind the shutdown: dropped, never run
    s.thread.join();
    EXPECT_TRUE(acknowledged(s));
    EXPECT_TRUE(s.events_until_end().empty());
  }
  {
    SessionThread s;
    s.commands.reset();
    s.thread.join();
    EXPECT_TRUE(acknowledged(s));
  }
}

TEST(DictationSessionLoop, AStartThatCannotRunEndsInAFailureWithItsStage) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure_start;
  };
  const std::vector<Case> cases = {
      {"admission refused", [] { lock_resource_state().value()->active_speech_job = "other"; },
       "Speech recognition is already running."},
      {"memory refused",
       [] {
         admission_probes_slot().replace(AdmissionProbes{
             .read_memory = [] {
               return MemoryStatus{.total_ram_bytes = 16ULL << 30, .available_ram_bytes = 1ULL << 20};
             },
             .query_gpu = [] { return std::optional<CudaDevice>{}; }});
       },
       "Memory unavailable:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshResourceState fresh;
    c.arrange();
    SessionThread s;
    s.start(5, "whisper-small");
    std::vector<DictationEvent> events = s.events_until_end();
    ASSERT_FALSE(events.empty());
    const auto* phase = std::get_if<DictationPhase>(&events.front());
    ASSERT_NE(phase, nullptr);
    EXPECT_EQ(phase->stage, "loading");
    EXPECT_EQ(phase->session, 5U);
    const auto* failure = std::get_if<DictationFailure>(&events.back());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->session, 5U);
    EXPECT_TRUE(failure->text.starts_with(c.failure_start)) << failure->text;
    EXPECT_FALSE((*lock(*s.slot))->has_value()) << "the session left the slot";
  }
}

// A failed load must not leave its speech job behind: the next start is admitted again and fails
// the same way, not as a recognition that is still running.
TEST(DictationSessionLoop, AFailedLoadEndsItsSpeechJob) {
  FreshResourceState fresh;
  SessionThread s;
  for (std::uint64_t number : {11U, 12U}) {
    s.start(number, "no-such-model");
    std::vector<DictationEvent> events = s.events_until_end();
    ASSERT_FALSE(events.empty());
    const auto* failure = std::get_if<DictationFailure>(&events.back());
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(failure->text, "Speech recognition is already running.") << number;
    EXPECT_FALSE(lock_resource_state().value()->active_speech_job) << number;
  }
}

TEST(DictationSessionLoop, ACancelledSessionOrOneNoLongerInTheSlotSendsNothing) {
  FreshResourceState fresh;
  lock_resource_state().value()->active_speech_job = "other";
  SessionThread s;
  s.start(8, "whisper-small", /*in_slot=*/false);
  s.start(9, "whisper-small", /*in_slot=*/true, /*cancelled=*/true);
  for (const DictationEvent& event : s.events_until_end()) {
    EXPECT_FALSE(std::holds_alternative<DictationFailure>(event) || std::holds_alternative<DictationFinished>(event));
  }
}

TEST(DictationSessionDiagnostics, TheCaptureCompletionLineKeepsItsKeysInByteOrder) {
  struct Case {
    CaptureStopSummary summary;
    std::string capture;
  };
  const std::vector<Case> cases = {
      {{.cue_start_frame = 480, .cue_end_frame = 960, .post_roll_reason = "quiet", .post_roll_frames = 4800,
        .post_roll_ms = 100.5, .post_roll_wait_ms = 130, .cue_suppressed_frames = 120, .sample_rate = 48000},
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
    const std::string expected = line.substr(0, stamp_end) + R"(,"capture":)" + c.capture +
                                 R"(,"event":"capture-completion","model":"whisper-small","ms":)" +
                                 std::to_string(c.summary.post_roll_wait_ms) + R"(,"pid":42,"session":7,"v":1,"value":)" +
                                 std::to_string(c.summary.post_roll_frames) + "}\n";
    EXPECT_EQ(line, expected);
  }
}

}  // namespace
}  // namespace murmlet
