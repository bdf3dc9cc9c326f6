// A dictation session on a real PulseAudio server (support/pulse_audio_server.h): the microphone
// is the monitor of a null sink that is also the default output, so the session's backlog spools
// what the server delivers and a start cue linked to the session is heard by its own capture.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_backlog.h"
#include "audio/cue_tone.h"
#include "dictation/dictation.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/pulse_audio_server.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class DictationOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    return {"module-null-sink sink_name=murmlet_speakers sink_properties=device.description=Speakers"};
  }
};

TEST_F(DictationOnPulseAudio, ALaunchedSessionSpoolsWhatTheServerRecordsAndMarksItsStartCue) {
  testing::FreshResourceState fresh;
  testing::TempDir data;
  auto engine = std::make_shared<DictationEngine>();  // the PulseAudio backend on the steady clock
  auto [command_sender, commands] = make_channel<DictationCommand>();
  auto [event_sender, events] = make_channel<DictationEvent>();
  engine->commands = std::move(command_sender);
  engine->events.sender = std::move(event_sender);

  Result<std::uint64_t> launched = launch_dictation_session(
      *engine,
      SessionOptions{.asr_model = "moonshine-medium", .data_root = data.path(), .cleanup_mode = CleanupMode::Original});
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  auto command = commands.try_recv();
  ASSERT_TRUE(command && std::holds_alternative<DictationStart>(*command));
  DictationStart& start = std::get<DictationStart>(*command);

  // Records arrive in the backlog in capture order.
  std::vector<BacklogRecord> records;
  ASSERT_TRUE(eventually(
      [&] {
        BacklogRead read = read_backlog_record(*start.backlog->backlog);
        if (auto* record = std::get_if<BacklogRecord>(&read)) records.push_back(std::move(*record));
        return records.size() >= 10;
      },
      testing::kProcessWaitBound, 0ms))
      << "ten records from the server; " << records.size() << " so far";
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_LT(records[i - 1].start, records[i].start);
  EXPECT_GT(records[0].sample_rate, 0u);

  // The cue as a start plays it, linked to the session's capture, once audio flows (a linked cue
  // that finds no measured audio within a second is dropped).
  play_audio_cue(engine->audio.backend, "start",
                 CueCaptureLink{start.capture.shared, start.capture.stop_flag, start.capture.start});
  EXPECT_TRUE(eventually([&] { return (*lock(start.capture.shared->cue))->cue_marked; }, testing::kThreadWaitBound));

  auto announced = events.try_recv();
  ASSERT_TRUE(announced && std::holds_alternative<DictationStarted>(*announced));
  shutdown_dictation_session(*engine);
}

}  // namespace
}  // namespace murmlet
