/*
 * Drives meeting capture sources from opening to their last event and checks the order of audio,
 * issues, faults and ends. System-audio tests open a source over a fake tap on a separate thread
 * and move a manual clock to run its capture loop. Microphone tests either fill the source's
 * channel by hand or open it over a fake audio backend in real time. Both kinds are read through
 * next_source_event and stopped with request_source_stop. The system-audio busy flag is shared by
 * the whole process, so system-audio tests that capture in this process first wait for it to
 * clear.
 */
#include "recording/capture_sources.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "json/json_decode.h"
#include "store/recognition_diagnostics.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/fake_audio_backend.h"
#include "support/fake_system_audio_tap.h"
#include "support/manual_clock_driver.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::TapBufferEntry;
using testing::FakeTap;

// A system-audio source on the fake tap, opened on a thread of its own as the recorder does.
struct SystemSource {
  // The tap has to be declared before capture_start, whose initializer reads the tap's clock.
  std::shared_ptr<FakeTap> tap = std::make_shared<FakeTap>();
  PermissionState permission = PermissionState::Ready;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  Instant capture_start = now(tap->clock);
  std::optional<Receiver<Result<MeetingCaptureSource>>> replies;
  std::thread opener;

  // The opener's wait for a start result can run on another clock than the capture, which stays on
  // the tap's manual clock. The permission callback holds this object's address, so the object
  // must outlive the opener thread.
  CaptureSourceEnvironment environment(std::optional<Clock> opener_clock = std::nullopt) {
    CaptureSourceEnvironment environment;
    environment.system =
        SystemAudioEnvironment{testing::fake_tap_backend(tap), [] { return PermissionState::Ready; }, tap->clock};
    environment.permission_status = [this] { return permission; };
    environment.clock = opener_clock.value_or(tap->clock);
    return environment;
  }

  // The stop flag is shared with the request, so a test can cancel while the opener is still
  // waiting. The one-place channel lets the opener leave its reply before anyone reads it.
  void open(std::optional<Clock> opener_clock = std::nullopt) {
    auto [reply, receiver] = make_bounded_channel<Result<MeetingCaptureSource>>(1);
    replies.emplace(std::move(receiver));
    opener = std::thread([request = MeetingSourceRequest{std::move(reply), std::nullopt, capture_start, stop_flag,
                                                         CaptureSourceKind::System},
                          environment = environment(opener_clock)]() mutable {
      open_meeting_capture_source(std::move(request), environment);
    });
  }

  // Blocks until the opener answers, then joins it. Call it once for each open, since a thread
  // can't be joined twice.
  Result<MeetingCaptureSource> reply() {
    auto answer = replies->recv();
    opener.join();
    return answer ? std::move(*answer) : fail("no reply");
  }

  // Delivers one mono buffer stamped at_ms after the capture start, whatever the clock shows now.
  // Subtracting the elapsed time from the host time gives the host time of the start: with 5 ms
  // elapsed and at_ms 10, the stamp lies 5 ms ahead of the current host time.
  void deliver(std::size_t frames, std::uint64_t at_ms) {
    std::vector<float> mono(frames, 0.25f);
    platform::TapTimeStamp stamp{
        platform::kTapHostTimeValid,
        testing::fake_host_time(*tap) - (now(tap->clock) - capture_start).count() + at_ms * 1'000'000, 0.0};
    ASSERT_TRUE(testing::deliver_tap_buffers(
        *tap, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(mono, 1)}), &stamp));
  }

  // Advances the capture thread's clock once it waits again; nothing once the thread has ended.
  void step(Duration by) {
    detail::ManualClockState& state = *tap->clock.state;
    for (;;) {
      {
        std::unique_lock hold(state.mutex);
        // Only a deadline still ahead counts as waiting. A waiter whose deadline has passed is
        // about to wake, and advancing then would run the clock ahead of its work. The 5 ms
        // timeout is real time and lets the loop look at the busy flag.
        bool waiting = state.waiters_changed.wait_for(hold, 5ms, [&] {
          return std::ranges::any_of(state.waiters, [&](const auto& waiter) { return waiter.deadline > state.now; });
        });
        if (waiting) break;
      }
      // With the flag clear nobody will wait on this clock again, so looping on would never
      // finish.
      if (!system_audio_busy_flag().load()) return;
    }
    advance(tap->clock, by);
  }

  ~SystemSource() {
    // An assertion can leave a test before reply() has joined the opener, and destroying a
    // joinable thread terminates the process.
    if (opener.joinable()) opener.join();
  }
};

// Waits until the busy flag is clear: the previous capture thread ended.
void wait_until_idle() {
  // The flag outlives each test, so a capture thread still closing from the one before would make
  // the next open fail.
  ASSERT_TRUE(testing::eventually([] { return !system_audio_busy_flag().load(); }));
}

// Polls until an event other than "nothing now" arrives. With the system-audio capture, its
// clock is advanced between polls so that its loop runs, giving up after `steps`; a microphone
// capture runs in real time and is given the real-time wait of the tests.
SourceEvent poll(MeetingCaptureSource& source, SystemSource* system = nullptr, int steps = 1000) {
  std::optional<SourceEvent> event;
  if (system) {
    for (int i = 0; i < steps && !event; ++i) {
      event = next_source_event(source);
      // The clock moves only when no event was ready, so events already queued are read without
      // time passing.
      if (!event) system->step(5ms);
    }
  } else {
    (void)testing::eventually([&] { return (event = next_source_event(source)).has_value(); });
  }
  if (event) return std::move(*event);
  // The failure is recorded without stopping the test. The returned end gives the caller a valid
  // event, on which its check for another kind fails too.
  ADD_FAILURE() << "no event arrived";
  return SourceEnd{};
}

TEST(SystemAudioSource, RefusesToOpenWithoutPermissionWhileStoppedOrWhileThePreviousCaptureCloses) {
  wait_until_idle();
  struct Case {
    PermissionState permission;
    bool stopped;
    std::string text;
  };
  // The last row has permission but a raised stop flag, so its text can only come from the
  // cancellation check.
  for (const Case& c : std::vector<Case>{
           {PermissionState::Denied, false,
            "System audio permission is off. Allow Murmlet to record system audio in the desktop's settings."},
           {PermissionState::NotDetermined, false,
            "System audio permission is off. Allow Murmlet to record system audio in the desktop's settings."},
           {PermissionState::Unsupported, false, "Recording system audio is not supported on this computer."},
           {PermissionState::Ready, true, "System audio startup was cancelled."}}) {
    SystemSource system;
    system.permission = c.permission;
    system.stop_flag->store(c.stopped);
    system.open();
    auto source = system.reply();
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message, c.text);
    // An empty call list shows that the refusal came before the tap was touched.
    EXPECT_TRUE(testing::fake_tap_calls(*system.tap).empty());
  }

  // Raising the flag by hand imitates a capture that is still closing, without needing a second
  // thread.
  system_audio_busy_flag().store(true);
  {
    SystemSource system;
    system.open();
    auto source = system.reply();
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message, "The previous system audio capture is still closing. Retrying shortly.");
  }
  // Once the flag is lowered, the same kind of request has to succeed, so the refusal leaves
  // nothing behind that blocks a retry.
  system_audio_busy_flag().store(false);
  SystemSource system;
  system.open();
  EXPECT_TRUE(system.reply());
}

TEST(SystemAudioSource, PassesTheCaptureThreadsStartUpTextOn) {
  wait_until_idle();
  SystemSource system;
  // The bytes 21, 64, 65 and 76 are the ASCII characters of '!dev', the form in which the status
  // appears in the message.
  system.tap->create_io_proc_status = 0x21646576;
  system.open();
  auto source = system.reply();
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "Cannot receive system audio (Core Audio '!dev').");
}

TEST(SystemAudioSource, AStopDuringTheStartWaitCancelsAtOnce) {
  wait_until_idle();
  SystemSource system;
  system.tap->hold_create_tap = true;
  // The opener waits on the real clock here, because this test never advances the tap's manual
  // one.
  system.open(system_clock());
  // Waiting for the call makes sure the capture thread is already held inside it when the stop is
  // raised.
  testing::wait_for_fake_tap_call(*system.tap, "create_tap");
  Instant raised = now(system_clock());
  system.stop_flag->store(true);
  auto source = system.reply();
  Duration waited = now(system_clock()) - raised;
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "System audio startup was cancelled.");
  EXPECT_LT(waited, testing::kThreadWaitBound) << "the held tap call was waited for";
  // The held call has to be released even though the opener has answered, or the capture thread
  // would keep the busy flag set.
  testing::release_fake_tap(*system.tap);
  wait_until_idle();
  // The thread saw the stop after its tap call returned and gave up before starting the device.
  EXPECT_EQ(std::ranges::count(testing::fake_tap_calls(*system.tap), "start"), 0);
}

TEST(SystemAudioSource, GivesUpAfterFiveSecondsWithoutAStartResult) {
  wait_until_idle();
  SystemSource system;
  system.tap->hold_create_tap = true;
  // With no clock given, the opener waits on the tap's clock, so the five seconds pass in two
  // steps.
  system.open();
  testing::wait_for_fake_tap_call(*system.tap, "create_tap");
  // After 4,990 ms no reply may be there yet; the next 10 ms reach the limit exactly.
  system.step(4990ms);
  EXPECT_FALSE(system.replies->try_recv());
  system.step(10ms);
  auto source = system.reply();
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "System audio did not start within five seconds: timed out waiting on channel");
  // The thread was told to stop: released, it cancels its start-up and clears the busy flag.
  testing::release_fake_tap(*system.tap);
  wait_until_idle();
}

TEST(SystemAudioSource, IssuesComeBeforeTheAudioThatFollowsThem) {
  wait_until_idle();
  SystemSource system;
  system.open();
  auto source = system.reply();
  ASSERT_TRUE(source) << source.error().message;
  // More than the event channel holds, forwarded before the source reads: the ones that did not
  // fit become one queue-overflow issue, carried by the first chunk after the source drains.
  for (std::size_t i = 0; i < kSystemAudioEventCapacity + 3; ++i) {
    // Chunks of 480 frames spaced 10 ms apart follow each other without a gap, so the only issue
    // expected is the overflow.
    system.deliver(480, 10 * i);
    // A step after every 200 buffers lets the capture loop forward them in batches while the
    // source is left unread.
    if (i % 200 == 199) system.step(5ms);
  }
  // The second step returns only after the thread is waiting again, which means the pass woken by
  // the first one has finished.
  system.step(5ms);
  system.step(5ms);
  std::size_t audio = 0;
  // Exactly as many chunks as the channel holds come out, with starts at 0 ms, 10 ms, 20 ms and so
  // on. An issue among them would mean the overflow was reported too early.
  for (; audio < kSystemAudioEventCapacity; ++audio) {
    SourceEvent event = poll(*source, &system);
    ASSERT_TRUE(std::holds_alternative<SourceAudio>(event)) << audio;
    EXPECT_EQ(std::get<SourceAudio>(event).start, capture_time_from_ns(audio * 10'000'000));
  }
  // This buffer's index skips the three that were lost. The issue therefore counts 3 and starts at
  // the first lost index, kSystemAudioEventCapacity times 10 ms.
  system.deliver(480, 10 * (kSystemAudioEventCapacity + 3));
  SourceEvent issue = poll(*source, &system);
  ASSERT_TRUE(std::holds_alternative<SourceIssue>(issue));
  EXPECT_EQ(std::get<SourceIssue>(issue).issue.kind, 1u);
  EXPECT_EQ(std::get<SourceIssue>(issue).issue.count, 3u);
  EXPECT_EQ(std::get<SourceIssue>(issue).issue.first_start,
            capture_time_from_ns(kSystemAudioEventCapacity * 10'000'000));
  SourceEvent after = poll(*source, &system);
  ASSERT_TRUE(std::holds_alternative<SourceAudio>(after));
  EXPECT_EQ(std::get<SourceAudio>(after).start, capture_time_from_ns((kSystemAudioEventCapacity + 3) * 10'000'000));

  // A stop: nothing more but the end, for good.
  request_source_stop(*source);
  SourceEvent end = poll(*source, &system);
  EXPECT_TRUE(std::holds_alternative<SourceEnd>(end));
  // Reading past the end gives the end again and not an empty result, so a late reader can't
  // mistake a finished source for a quiet one.
  EXPECT_TRUE(std::holds_alternative<SourceEnd>(*next_source_event(*source)));
}

// The stall's trace goes to the diagnostics log, which a process installs once: the capture runs
// in a child that installs a fresh folder and reports the events it saw in its exit status.
MURMLET_CHILD_ROUTINE(system_audio_stall) {
  install_recognition_diagnostics(argv[0]);
  SystemSource system;
  system.open();
  auto source = system.reply();
  // Each check has its own exit status, from 10 to 14, so the parent's failure output shows which
  // step went wrong.
  if (!source) return 10;
  system.deliver(480, 100);
  system.step(100ms);
  if (!std::holds_alternative<SourceAudio>(poll(*source, &system))) return 11;
  // No more audio: 2 seconds after the last callback the device counts as stalled.
  SourceEvent fault = poll(*source, &system, 1000);
  // The poll may take up to 1,000 steps of 5 ms, five seconds of manual clock and well past the
  // two-second stall limit.
  if (!std::holds_alternative<SourceFault>(fault)) return 12;
  if (capture_time_ns(std::get<SourceFault>(fault).time) < 2'000'000'000) return 13;
  for (int i = 0; i < 3; ++i) {
    auto end = next_source_event(*source);
    if (!end || !std::holds_alternative<SourceEnd>(*end)) return 14;
  }
  return 0;
}

TEST(SystemAudioSource, AStallEndsWithTheFaultItsTraceAndThenTheEndForGood) {
  testing::TempDir folder;
  // The child routine receives the folder as its argv[0], and the log read below is the one it
  // wrote there.
  auto run = testing::run_program(testing::test_binary_path(),
                                  {testing::test_binary_path(), "--child=system_audio_stall", folder.path().string()});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::ifstream log(folder / "recognition.jsonl");
  std::vector<std::string> stalls;
  for (std::string line; std::getline(log, line);) {
    auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << line;
    // The log can hold other events, so only stall entries are checked and collected.
    if ((*parsed)["event"] == "system-audio-stalled") {
      EXPECT_EQ((*parsed)["session"], 0);
      EXPECT_EQ((*parsed)["value"], 1);
      EXPECT_GE((*parsed)["ms"].get<std::uint64_t>(), 2000u);
      stalls.push_back(line);
    }
  }
  // One entry shows that reading the source again after the fault does not log the stall a second
  // time.
  EXPECT_EQ(stalls.size(), 1u);
}

// A microphone source over a capture the test drives by hand: its channel, error code and
// trailing gap.
struct HandMadeMicrophone {
  // The clock and the sender slot must stay above source: members are initialized in order, and
  // make() uses both while building source.
  ManualClock clock = make_manual_clock();
  std::optional<Sender<CaptureEvent>> events;
  MeetingCaptureSource source;

  HandMadeMicrophone() : source(make()) {}

  // Keeps the sending end in events and gives the receiving end to the source, so a test plays the
  // part of the capture callback. The flags and cells are shared pointers that capture() reaches
  // later, and an error code of 0 means no error.
  MeetingCaptureSource make() {
    auto [sender, receiver] = make_bounded_channel<CaptureEvent>(16);
    events.emplace(std::move(sender));
    MicrophoneCapture capture;
    capture.shared = std::make_shared<CaptureShared>();
    capture.stop_flag = std::make_shared<std::atomic<bool>>(false);
    capture.trailing_gap = std::make_shared<TrailingGapCell>();
    capture.error = std::make_shared<std::atomic<std::uint32_t>>(0);
    capture.level = std::make_shared<std::atomic<std::uint32_t>>(0);
    capture.clock = clock;
    capture.start = now(clock);
    return MeetingCaptureSource{MicrophoneSource{std::nullopt, std::move(receiver), std::move(capture)}};
  }
  MicrophoneCapture& capture() { return std::get<MicrophoneSource>(source.source).capture; }
};

TEST(MicrophoneSource, PassesChunksOnAndReportsAnUnreportedGapBeforeTheEnd) {
  HandMadeMicrophone microphone;
  // An open but empty channel gives no event, which differs from the end.
  EXPECT_FALSE(next_source_event(microphone.source));
  ASSERT_TRUE(microphone.events->try_send(CaptureChunk{{0.5f, 0.25f}, {1, 0}, 480, 48'000, 0.4f, true}));
  auto audio = next_source_event(microphone.source);
  ASSERT_TRUE(audio && std::holds_alternative<SourceAudio>(*audio));
  EXPECT_EQ(std::get<SourceAudio>(*audio).samples, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(std::get<SourceAudio>(*audio).missed_frames, 480u);
  EXPECT_TRUE(std::get<SourceAudio>(*audio).gap);

  *lock(*microphone.capture().trailing_gap).value() = TrailingGap{{2, 0}, {3, 0}, 24'000, 48'000};
  // The gap is stored before the end is sent, so the source finds it when it reads the end and can
  // report it first.
  ASSERT_TRUE(microphone.events->try_send(CaptureEnd{}));
  auto issue = next_source_event(microphone.source);
  ASSERT_TRUE(issue && std::holds_alternative<SourceIssue>(*issue));
  // The 24,000 missed frames at 48,000 Hz make half a second of lost audio, though the gap spans
  // from 2 s to 3 s.
  EXPECT_EQ(std::get<SourceIssue>(*issue).issue, (CaptureIssue{{2, 0}, {3, 0}, {0, 500'000'000}, 1, 1}));
  auto end = next_source_event(microphone.source);
  EXPECT_TRUE(end && std::holds_alternative<SourceEnd>(*end));
  // Dropping the sender closes the channel, and the source must still answer with the end.
  microphone.events.reset();
  EXPECT_TRUE(std::holds_alternative<SourceEnd>(*next_source_event(microphone.source)));
}

TEST(MicrophoneSource, AFailureOrAnErrorCodeIsFailedWithoutItsText) {
  HandMadeMicrophone failed;
  ASSERT_TRUE(failed.events->try_send(CaptureFailure{std::string(kCaptureFailureText)}));
  auto event = next_source_event(failed.source);
  EXPECT_TRUE(event && std::holds_alternative<SourceFailed>(*event));

  HandMadeMicrophone erred;
  // Nothing is sent here: the stored error code alone has to turn an empty channel into a failure.
  erred.capture().error->store(1);
  event = next_source_event(erred.source);
  EXPECT_TRUE(event && std::holds_alternative<SourceFailed>(*event));

  // A stop request records the stop time once and raises the stop flag.
  HandMadeMicrophone stopped;
  request_source_stop(stopped.source);
  std::uint64_t first = stopped.capture().shared->stop_time.load();
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(stopped.capture().stop_flag->load());
  // Moving the clock makes a second recording of the stop time visible, as it would store a later
  // value.
  advance(stopped.clock, 2ms);
  request_source_stop(stopped.source);
  EXPECT_EQ(stopped.capture().shared->stop_time.load(), first);
}

TEST(MicrophoneSource, OpensAMeetingCaptureOfTheFakeMicrophoneAndEndsAfterAStop) {
  auto fake = std::make_shared<testing::FakeAudioSystem>();
  testing::add_fake_input(*fake, "Desk Mic", platform::StreamConfig{1, 48'000, platform::SampleFormat::F32});
  fake->default_input_id = "id:Desk Mic";
  CaptureSourceEnvironment environment;
  // The real clock is used because no test code advances this capture, and poll without a system
  // source waits in real time.
  environment.microphone = CaptureEnvironment{testing::fake_audio_backend(fake), system_clock()};
  auto [reply, replies] = make_bounded_channel<Result<MeetingCaptureSource>>(1);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Opening runs on its own thread so that this one can wait for the fake stream to appear. The
  // thread borrows environment by reference and is joined before that goes away.
  std::thread opener([&, request = MeetingSourceRequest{std::move(reply), "Desk Mic", now(system_clock()), stop_flag,
                                                        CaptureSourceKind::Microphone}]() mutable {
    open_meeting_capture_source(std::move(request), environment);
  });
  auto stream = testing::wait_for_fake_stream(*fake, 0);
  auto answer = replies.recv();
  opener.join();
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().message : "");
  MeetingCaptureSource source = std::move(**answer);

  std::vector<float> samples(480, 0.3f);
  ASSERT_TRUE(testing::deliver_fake_input(*stream, std::as_bytes(std::span(samples)), now(system_clock())));
  SourceEvent audio = poll(source);
  ASSERT_TRUE(std::holds_alternative<SourceAudio>(audio));
  EXPECT_EQ(std::get<SourceAudio>(audio).sample_rate, 48'000u);
  request_source_stop(source);
  // The flag raised is the one passed in the request, so whoever asked for the source shares its
  // stop signal.
  EXPECT_TRUE(stop_flag->load());
  SourceEvent end = poll(source);
  EXPECT_TRUE(std::holds_alternative<SourceEnd>(end));
}

}  // namespace
}  // namespace murmlet
