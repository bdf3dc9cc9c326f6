/*
 * Runs the recorder loop against scripted capture sources and checks its retries, issue texts,
 * traces and track files. Most tests use a manual clock: the recorder runs on its own thread and
 * sleeps 5 ms after each pass, and the test moves the time only once it sees that sleep, so
 * attempt times can be compared exactly. A test sets its answers and inputs, calls begin, runs to
 * a chosen time and takes the result from stop; everything has to be set before begin, which moves
 * the inputs away. The final test instead kills a child process that records in real time and
 * reads the files it leaves.
 */
#include "recording/recorder.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/saved_wav.h"
#include "audio/system_audio_capture.h"
#include "base/threads.h"
#include "recording/scripted_capture.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::LiveTone;
using testing::ScriptedSource;
using testing::TempDir;
using testing::TraceLine;

// How a scripted opener answers one attempt.
struct OpenerAnswer {
  enum class Kind { Capture, Error, Never } kind = Kind::Error;
  std::string text = "The microphone could not be opened.";
  bool ignores_stop = false;
  // A capture plays these events; without any, it is a live tone.
  std::vector<testing::ScriptedEvent> events;
};

// One call of the opener. The time is in seconds from the start of the recording, and an empty
// device asks for the default microphone.
struct OpenerAttempt {
  std::uint8_t source = kMicrophoneSource;
  double at = 0.0;
  std::optional<std::string> device;
};

// Shared between the recorder thread, which runs the openers, and the test, which reads the
// attempts, so both take the mutex while the recorder runs. The source constants index answer_for,
// which has to be filled in before the recording begins.
struct ScriptedOpeners {
  std::mutex mutex;
  // Chooses the answer for an attempt; by default an error.
  std::array<std::function<OpenerAnswer(const OpenerAttempt&)>, 2> answer_for;
  std::vector<OpenerAttempt> attempts;
  // Kept after the recorder is done with them, so that a test can check that each capture was
  // released.
  std::vector<std::shared_ptr<ScriptedSource>> sources;  // every capture handed out
  std::vector<SourceOpenRequest> never_answered;
  Clock clock;
};

// The mutex is held for the whole call, including the call to answer_for, so an answer function
// must not call anything that locks it again, such as attempt_times.
SourceOpenerCall scripted_opener(std::shared_ptr<ScriptedOpeners> openers) {
  return [openers](SourceOpenRequest request) {
    std::lock_guard hold(openers->mutex);
    const std::uint8_t source = request.kind == CaptureSourceKind::Microphone ? kMicrophoneSource : kSystemSource;
    // request.start is the start of the recording and not of this attempt: a second try reads
    // 1.505, not 0.
    const double at = std::chrono::duration<double>(now(openers->clock) - request.start).count();
    OpenerAttempt attempt{source, at, request.device};
    openers->attempts.push_back(attempt);
    // A source without an answer function fails on each attempt with the default text.
    OpenerAnswer answer = openers->answer_for[source] ? openers->answer_for[source](attempt) : OpenerAnswer{};
    switch (answer.kind) {
      case OpenerAnswer::Kind::Capture: {
        // Has to be read before the events are moved into the source on the next line.
        const bool live = answer.events.empty();
        auto scripted = testing::make_scripted_source(std::move(answer.events), answer.ignores_stop);
        // The tone starts at the time of the attempt. From zero, a source opened at 5 s would
        // deliver five seconds of sound for a time when it was not open.
        if (live) scripted->live = LiveTone{.next_start = at};
        openers->sources.push_back(scripted);
        (void)request.answer.try_send(testing::scripted_capture(scripted));
        break;
      }
      case OpenerAnswer::Kind::Error: (void)request.answer.try_send(fail(answer.text)); break;
      case OpenerAnswer::Kind::Never: openers->never_answered.push_back(std::move(request)); break;
    }
  };
}

OpenerAnswer live_capture() { return OpenerAnswer{.kind = OpenerAnswer::Kind::Capture}; }
OpenerAnswer error_answer(std::string_view text) {
  return OpenerAnswer{.kind = OpenerAnswer::Kind::Error, .text = std::string(text)};
}

// A recording on a manual clock. Openers run inline on the recorder thread, so that every
// answer is there for the loop's next pass; the test moves the clock only while the recorder
// sleeps its 5 ms.
struct VirtualRecording {
  TempDir dir;
  // Copies of this clock share one state, so moving it here wakes the recorder that sleeps on its
  // own copy.
  ManualClock clock = make_manual_clock();
  Instant start = now(clock);
  std::shared_ptr<ScriptedOpeners> openers = std::make_shared<ScriptedOpeners>();
  testing::TraceSink traces;
  RecorderInputs inputs;
  std::optional<Receiver<Result<void>>> readiness;
  std::optional<Receiver<RecorderResult>> results;
  std::thread thread;
  // Set by the recorder thread under the clock's mutex, so that step can wait for the next sleep
  // and for the end with one condition.
  std::atomic<bool> done = false;

  // Everything is wired up but nothing runs yet. A test can still replace parts of inputs, such as
  // the permission check or a track's file calls, until it calls begin.
  explicit VirtualRecording(RecorderMode mode, std::optional<std::string> device = std::nullopt) {
    openers->clock = clock;
    inputs.mixer = testing::make_track_mixer(dir.path(), mode);
    inputs.microphone_device = std::move(device);
    inputs.clock = clock;
    inputs.opener = scripted_opener(openers);
    // Runs the opener to its end and returns an empty thread, so there is nothing left to join and
    // the answer is already waiting in its channel.
    inputs.start_opener_thread = [](std::move_only_function<void()> body) -> Result<std::thread> {
      body();
      return std::thread();
    };
    inputs.permission_status = [] { return PermissionState::Ready; };
    inputs.trace = traces.sink();
  }

  // Covers tests that leave early through a failed assertion. The recorder sleeps on the manual
  // clock and would never see the stop flag unless the clock kept moving, and destroying a thread
  // that is still joinable ends the whole program.
  ~VirtualRecording() {
    if (thread.joinable()) {
      inputs_stop()->store(true);
      while (!done) step();
      thread.join();
    }
  }

  // These three are null until begin copies them out of inputs.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<CaptureFault> fault;
  std::shared_ptr<PoisonableMutex<RecordingIssueState>> status;
  std::shared_ptr<std::atomic<bool>> inputs_stop() { return stop_flag; }

  // Can be called once, since it moves inputs into the thread. The receivers and shared pointers
  // are taken out before that move, because afterwards inputs no longer holds them.
  void begin() {
    auto [ready, ready_receiver] = make_bounded_channel<Result<void>>(1);
    auto [result, result_receiver] = make_bounded_channel<RecorderResult>(1);
    inputs.readiness.emplace(std::move(ready));
    inputs.result.emplace(std::move(result));
    readiness.emplace(std::move(ready_receiver));
    results.emplace(std::move(result_receiver));
    stop_flag = inputs.stop;
    fault = inputs.fault;
    status = inputs.status;
    // The thread keeps a pointer to this object, so the object must stay in place until the thread
    // is joined.
    thread = std::thread([this, moved = std::move(inputs)]() mutable {
      run_recorder(std::move(moved));
      {
        // Setting done under the mutex that step waits with prevents a lost wake-up: otherwise the
        // recorder could end just after step checked the flag and just before it went to sleep.
        std::lock_guard hold(clock.state->mutex);
        done = true;
      }
      clock.state->waiters_changed.notify_all();
    });
  }

  // Converting clock ticks to seconds can round, so run_until compares with a margin of 1e-9 and
  // does not take one step too many.
  double elapsed() const { return std::chrono::duration<double>(now(clock) - start).count(); }

  // Waits until the recorder sleeps (or has ended), then moves the clock on by its 5 ms.
  void step() {
    {
      auto& state = *clock.state;
      std::unique_lock lock(state.mutex);
      // A waiter whose deadline is exactly 5 ms from now is the loop asleep after a full pass.
      // Waiting for it keeps the clock from moving in the middle of a pass, and a waiter with any
      // other deadline does not count.
      state.waiters_changed.wait(lock, [&] {
        // A recorder that has ended will not sleep again, so without this check the wait would
        // never return.
        if (done) return true;
        for (const auto& waiter : state.waiters) {
          if (waiter.deadline == state.now + 5ms) return true;
        }
        return false;
      });
    }
    if (!done) advance(clock, 5ms);
  }

  // Runs the loop until the clock reads `seconds`, the recorder asleep there.
  void run_until(double seconds) {
    while (!done && elapsed() + 1e-9 < seconds) step();
  }

  // Also works when the recorder has already ended by itself: no step is taken and the waiting
  // result is picked up. There is one result, so a test calls this once.
  RecorderResult stop() {
    stop_flag->store(true);
    while (!done) step();
    auto result = results->recv();
    EXPECT_TRUE(result.has_value()) << "the recorder must answer once";
    return result ? std::move(*result) : RecorderResult(fail("no answer"));
  }

  // Takes the openers' mutex, so it can be called while the recorder runs.
  std::vector<double> attempt_times(std::uint8_t source) {
    std::lock_guard hold(openers->mutex);
    std::vector<double> times;
    for (const auto& attempt : openers->attempts) {
      if (attempt.source == source) times.push_back(attempt.at);
    }
    return times;
  }

  // Returns a copy, so a test can look at one moment's state while the recorder goes on changing
  // it.
  RecordingIssueState status_now() { return **lock(*status); }

  std::array<std::uint64_t, 3> track_sizes() const {
    return {std::filesystem::file_size(testing::mixed_track_path(dir.path())),
            std::filesystem::file_size(testing::microphone_track_path(dir.path())),
            std::filesystem::file_size(testing::system_track_path(dir.path()))};
  }

  // Every track a valid WAV file, all of one length; the length in samples.
  std::uint64_t expect_equal_valid_tracks() {
    std::vector<std::uint64_t> lengths;
    for (const auto& path : {testing::mixed_track_path(dir.path()), testing::microphone_track_path(dir.path()),
                             testing::system_track_path(dir.path())}) {
      auto layout = open_meeting_wav(path);
      EXPECT_TRUE(layout) << path << ": " << (layout ? "" : layout.error().message);
      if (!layout) return 0;
      lengths.push_back(layout->data_length / 2);
      // After an orderly end the header must account for the whole file; leftover bytes would be
      // audio that players do not see.
      EXPECT_EQ(std::filesystem::file_size(path), 80 + layout->data_length) << path;
    }
    EXPECT_EQ(lengths[0], lengths[1]);
    EXPECT_EQ(lengths[0], lengths[2]);
    return lengths[0];
  }
};

// Each delay counts from when the failure was noticed, so a delay of 1.5 puts the second attempt
// at 1.505. Further attempts beyond the listed delays are allowed, and a failed ASSERT leaves only
// this helper, not the calling test.
void expect_delays(const std::vector<double>& times, const std::vector<double>& delays) {
  ASSERT_GE(times.size(), delays.size() + 1);
  EXPECT_DOUBLE_EQ(times[0], 0.0) << "the first attempt starts at once";
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // The failure is seen on the loop's next pass, 5 ms after the attempt.
    EXPECT_NEAR(times[i + 1] - times[i], delays[i] + 0.005, 1e-6) << "attempt " << i + 1;
  }
}

TEST(Recorder, RetriesAMicrophoneThatCannotOpenWithGrowingDelaysAndReportsNoAudio) {
  VirtualRecording recording(RecorderMode::Microphone);
  recording.begin();
  // Readiness is a success although the microphone cannot open, because a source that fails is
  // retried and does not end the start. It also arrives without the clock moving, or this wait
  // would hang.
  ASSERT_TRUE(recording.readiness->recv().value());
  recording.run_until(13.0);
  // With 5 ms added to each delay the attempts fall at 0, 1.505, 3.51, 6.015, 9.02 and 12.025 s.
  // The next would come at 15.03 s, after the 13 s run here, and the repeated 3.0 shows that the
  // delay stops growing.
  expect_delays(recording.attempt_times(kMicrophoneSource), {1.5, 2.0, 2.5, 3.0, 3.0});
  EXPECT_EQ(recording.status_now().notices[kMicrophoneSource]->text, "Microphone lost — reconnecting…");
  RecorderResult result = recording.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNoAudioReceivedText);
  EXPECT_EQ(read_capture_fault_text(*recording.fault), std::string(kNoAudioReceivedText));
  // Only the 80-byte headers: time without any captured sound is not written out as silence.
  EXPECT_EQ(recording.track_sizes(), (std::array<std::uint64_t, 3>{80, 80, 80}));
  EXPECT_EQ(recording.expect_equal_valid_tracks(), 0u);
  EXPECT_EQ(recording.traces.count("microphone-reopen-attempt"), recording.attempt_times(kMicrophoneSource).size());
  EXPECT_TRUE(recording.attempt_times(kSystemSource).empty()) << "a microphone recording never opens system audio";
  // The warning stays after the end, unlike the notice checked above, which describes the
  // recording while it runs.
  EXPECT_EQ(recording.status_now().final_warnings,
            std::vector<std::string>{"Microphone disconnected at 0:00; recording continued."});
}

TEST(Recorder, RecordsTheMicrophoneWhileSystemAudioIsRefused) {
  VirtualRecording recording(RecorderMode::Both);
  recording.openers->answer_for[kMicrophoneSource] = [](const OpenerAttempt&) { return live_capture(); };
  // The extra words make sure that the recorder recognises a refusal without comparing the whole
  // text.
  recording.openers->answer_for[kSystemSource] = [](const OpenerAttempt&) {
    return error_answer(std::string(kSystemAudioPermissionOffText) + " More words the check must not need.");
  };
  recording.begin();
  recording.run_until(4.0);
  // A refusal is retried at a steady second and not with growing delays: attempts at 0, 1.005,
  // 2.01 and 3.015 s, with the next due just after the 4 s run.
  expect_delays(recording.attempt_times(kSystemSource), {1.0, 1.0, 1.0});
  RecordingIssueState during = recording.status_now();
  EXPECT_EQ(during.notices[kSystemSource]->text, kSystemAudioOffStatus);
  EXPECT_FALSE(during.notices[kSystemSource]->expires_at);
  EXPECT_EQ(during.system_audio, SystemAudioIssue::PermissionMissing);
  RecorderResult result = recording.stop();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->issues.size(), 1u);
  const RecordingIssue& refused = result->issues[0];
  EXPECT_EQ(refused.message, "System audio was not allowed by this computer at 0:00; recording continued.");
  EXPECT_TRUE(refused.open);
  EXPECT_EQ(refused.kind, IssueKind::Disconnect);
  EXPECT_NEAR(refused.lost, result->duration, 1e-9) << "an outage open at the end lasted to it";
  // Four refused attempts leave a single permission trace, since it marks the change and not each
  // try.
  EXPECT_EQ(recording.traces.count("system-audio-permission"), 1u);
  EXPECT_EQ(recording.traces.count("system-audio-restart"), 1u) << "no attempt trace once permission is off";
  EXPECT_EQ(recording.traces.count("microphone-reopen-attempt"), 1u);
  const auto traces = recording.traces.snapshot();
  // The gap is traced in milliseconds when the recording ends, because the outage was still open:
  // about 4000 here.
  EXPECT_EQ(traces.back(),
            (TraceLine{"meeting-gap", static_cast<std::uint64_t>(std::llround(result->duration * 1000))}));
  const std::uint64_t samples = recording.expect_equal_valid_tracks();
  // The microphone keeps the tracks running at full length while the other source is missing.
  EXPECT_NEAR(static_cast<double>(samples) / 16000.0, 4.0, 0.01);
  EXPECT_DOUBLE_EQ(result->duration, static_cast<double>(samples) / 16000.0);
  EXPECT_EQ(recording.status_now().final_issues, result->issues);
}

TEST(Recorder, ARefusalWhileTheSystemSourceIsLostIsAddedToItsOutage) {
  VirtualRecording recording(RecorderMode::System);
  recording.openers->answer_for[kSystemSource] = [](const OpenerAttempt& attempt) {
    // Only the first attempt, at time 0, gets a capture; each later one is refused.
    if (attempt.at > 0) return error_answer(kSystemAudioPermissionOffText);
    return OpenerAnswer{.kind = OpenerAnswer::Kind::Capture,
                        .events = {testing::scripted_chunk(0.0, 0.3, 48'000), {0.5, SourceFailed{}}}};
  };
  recording.begin();
  recording.run_until(3.0);
  // The failure at 0.5 s leads to a retry one second later. That refusal is seen at 1.505 s, which
  // puts the next attempt at 2.505 s.
  EXPECT_EQ(recording.attempt_times(kSystemSource), (std::vector<double>{0.0, 1.5, 2.505}));
  RecordingIssueState during = recording.status_now();
  EXPECT_EQ(during.notices[kSystemSource]->text, kSystemAudioOffStatus);
  EXPECT_EQ(during.system_audio, SystemAudioIssue::PermissionMissing);
  RecorderResult result = recording.stop();
  ASSERT_TRUE(result) << result.error().message;
  // The refusal belongs to the outage already open, so its sentence is added to that issue and no
  // second one appears.
  ASSERT_EQ(result->issues.size(), 1u);
  EXPECT_EQ(result->issues[0].message,
            "System audio disconnected at 0:00; recording continued. System audio permission is off.");
  EXPECT_DOUBLE_EQ(result->issues[0].start, 0.5) << "a lost system source counts from the failure";
  // There were three attempts but only two traces: the one at 2.505 s came after permission was
  // known to be off.
  EXPECT_EQ(recording.traces.count("system-audio-restart"), 2u);
  EXPECT_EQ(recording.traces.count("system-audio-permission"), 1u);
  recording.expect_equal_valid_tracks();
}

TEST(Recorder, FallsBackToTheDefaultMicrophoneAfterFiveSeconds) {
  VirtualRecording recording(RecorderMode::Microphone, "usb-headset");
  // Only requests that name a device fail, so the recording can recover only by asking for the
  // default microphone.
  recording.openers->answer_for[kMicrophoneSource] = [](const OpenerAttempt& attempt) {
    return attempt.device ? error_answer("The microphone usb-headset is gone.") : live_capture();
  };
  recording.begin();
  recording.run_until(7.0);
  RecorderResult result = recording.stop();
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::optional<std::string>> devices;
  // The recorder has ended by now, so the list can be read without the mutex.
  for (const auto& attempt : recording.openers->attempts) devices.push_back(attempt.device);
  EXPECT_EQ(devices,
            (std::vector<std::optional<std::string>>{"usb-headset", "usb-headset", "usb-headset", std::nullopt}));
  const auto times = recording.attempt_times(kMicrophoneSource);
  // The fallback does not wait for the usual retry: after attempts at 0, 1.505 and 3.51 s the next
  // would be due at 6.015 s, but the five-second limit comes first.
  EXPECT_DOUBLE_EQ(times.back(), 5.0) << "the fallback comes 5 s after the first attempt";
  ASSERT_EQ(result->issues.size(), 1u);
  EXPECT_EQ(result->issues[0].message,
            "Microphone disconnected at 0:00; recording continued. Trying the current default microphone. Reconnected "
            "to the default microphone at 0:05.");
  EXPECT_FALSE(result->issues[0].open);
  const auto traces = recording.traces.snapshot();
  // The number on an attempt is 0 for the named device and 1 for the default one; the gap is in
  // milliseconds. It is traced before the reopening, at the moment the outage closes.
  EXPECT_EQ(traces, (std::vector<TraceLine>{{"microphone-reopen-attempt", 0},
                                            {"microphone-reopen-attempt", 0},
                                            {"microphone-reopen-attempt", 0},
                                            {"microphone-reopen-attempt", 1},
                                            {"meeting-gap", 5000},
                                            {"microphone-reopened", 1}}));
  recording.expect_equal_valid_tracks();
}

TEST(Recorder, AStopInTheFirstSecondStillLeavesValidTracks) {
  VirtualRecording recording(RecorderMode::Both);
  recording.openers->answer_for[kMicrophoneSource] = [](const OpenerAttempt&) { return live_capture(); };
  recording.openers->answer_for[kSystemSource] = [](const OpenerAttempt&) { return live_capture(); };
  recording.begin();
  // Shorter than the mixer's usual delay, so the audio reaches the files only because the stop
  // writes out what is still held back.
  recording.run_until(0.5);
  RecorderResult result = recording.stop();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->issues.empty());
  const std::uint64_t samples = recording.expect_equal_valid_tracks();
  // 0.5 s at 16,000 samples a second is 8,000 samples.
  EXPECT_GE(samples, 8000u) << "the tracks reach at least the stop time";
  for (const auto& source : recording.openers->sources) EXPECT_TRUE(source->released);
}

TEST(Recorder, ReleasesACaptureThatNeverStopsAfterFiveSeconds) {
  VirtualRecording recording(RecorderMode::Microphone);
  recording.openers->answer_for[kMicrophoneSource] = [](const OpenerAttempt&) {
    OpenerAnswer answer = live_capture();
    // The capture goes on after being asked to stop, so only the recorder's own time limit can end
    // the wait.
    answer.ignores_stop = true;
    return answer;
  };
  recording.begin();
  recording.run_until(1.0);
  const double stopped_at = recording.elapsed();
  RecorderResult result = recording.stop();
  // Five seconds of waiting, with room for two passes of 5 ms around the stop.
  EXPECT_NEAR(recording.elapsed() - stopped_at, 5.0, 0.011);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(recording.openers->sources.size(), 1u);
  EXPECT_TRUE(recording.openers->sources[0]->released);
  ASSERT_EQ(result->issues.size(), 1u);
  // The source never confirmed its end, so the recording succeeds but carries an outage that is
  // still open.
  EXPECT_TRUE(result->issues[0].open);
  EXPECT_TRUE(result->issues[0].message.starts_with("Microphone disconnected at 0:0")) << result->issues[0].message;
  EXPECT_NEAR(result->issues[0].start, 1.0, 0.03) << "the outage starts where the audio ended";
  recording.expect_equal_valid_tracks();
}

TEST(Recorder, AWriteFailingTwiceEndsTheRecordingWithTheWritersTextAndKeepsTheAudio) {
  VirtualRecording recording(RecorderMode::Microphone);
  recording.openers->answer_for[kMicrophoneSource] = [](const OpenerAttempt&) { return live_capture(); };
  // The microphone track's audio writes fail for good after the first two seconds of blocks;
  // its header rewrites (80 bytes) still go through.
  auto calls = std::make_shared<TrackFileCalls>(*system_track_file_calls());
  auto blocks = std::make_shared<int>(0);
  calls->write = [real = calls->write, blocks](const platform::UniqueFd& file,
                                               std::string_view bytes) -> platform::SystemResult<void> {
    // The size tells audio from header: the 80-byte header rewrites pass and are not counted.
    // Block 41 and each one after it fail, so a second try at the same block fails too.
    if (bytes.size() > 80 && ++*blocks > 40) return platform::system_failure(ENOSPC);
    return real(file, bytes);
  };
  // Only the microphone track is affected; one broken file is enough to end the whole recording.
  recording.inputs.mixer.microphone.calls = calls;
  recording.begin();
  recording.run_until(10.0);
  // The run returns well before 10 s, because run_until stops stepping once the recorder is done.
  ASSERT_TRUE(recording.done) << "the write failure ends the recording by itself";
  RecorderResult result = recording.stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Cannot write meeting audio ")) << result.error().message;
  EXPECT_EQ(read_capture_fault_text(*recording.fault), result.error().message);
  auto microphone = open_meeting_wav(testing::microphone_track_path(recording.dir.path()));
  ASSERT_TRUE(microphone);
  // The 40 blocks that got through hold two seconds: 32,000 samples of 2 bytes, or 64,000 bytes.
  // The header must still name them after the failure.
  EXPECT_GE(microphone->data_length, 2u * 32'000) << "the audio before the failure stays";
}

TEST(Recorder, RefusesSystemAudioWhereThisComputerCannotRecordIt) {
  VirtualRecording recording(RecorderMode::System);
  recording.inputs.permission_status = [] { return PermissionState::Unsupported; };
  recording.begin();
  // No clock step is needed here: the refusal comes before the loop's first sleep.
  auto ready = recording.readiness->recv();
  ASSERT_TRUE(ready);
  ASSERT_FALSE(*ready);
  EXPECT_EQ(ready->error().message, kSystemAudioUnsupportedText);
  auto result = recording.results->recv();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, kSystemAudioUnsupportedText);
  // The same text has to arrive in three places, as the readiness answer, as the result and in the
  // shared fault.
  EXPECT_EQ(read_capture_fault_text(*recording.fault), std::string(kSystemAudioUnsupportedText));
  EXPECT_TRUE(recording.openers->attempts.empty());
  // The recorder ends by itself, so the test joins it directly; the files are read only after
  // that, and the destructor then finds nothing to join.
  recording.thread.join();
  recording.expect_equal_valid_tracks();
}

TEST(Recorder, AnOpenerThreadThatCannotStartCountsAsAFailedAttempt) {
  VirtualRecording recording(RecorderMode::Microphone);
  // The opener itself never runs here, so the attempts have to be counted by their traces and not
  // by the openers' list.
  recording.inputs.start_opener_thread = [](std::move_only_function<void()>) -> Result<std::thread> {
    return fail("Resource temporarily unavailable");
  };
  recording.begin();
  recording.run_until(2.0);
  EXPECT_EQ(recording.traces.count("microphone-reopen-attempt"), 2u) << "at 0 s and 1.5 s after the first failure";
  EXPECT_EQ(recording.status_now().notices[kMicrophoneSource]->text, "Microphone lost — reconnecting…");
  EXPECT_FALSE(recording.stop());
}

// A recording of two scripted live sources in real time, until the process is killed.
MURMLET_CHILD_ROUTINE(recorder_killed_while_recording) {
  // The only argument is the folder for the tracks, passed by the test below after the routine's
  // name.
  if (argc < 1) return 2;
  RecorderInputs inputs;
  inputs.mixer = testing::make_track_mixer(argv[0], RecorderMode::Both);
  inputs.opener = [](SourceOpenRequest request) {
    const bool microphone = request.kind == CaptureSourceKind::Microphone;
    auto source = testing::make_scripted_source({});
    // Both sources deliver 10 ms chunks, 480 samples at 48,000 and 441 at 44,100, so the mixer has
    // to convert two different rates.
    source->live = LiveTone{.rate = microphone ? 48'000u : 44'100u,
                            .chunk_samples = microphone ? 480u : 441u,
                            .next_start = std::chrono::duration<double>(now(system_clock()) - request.start).count()};
    (void)request.answer.try_send(testing::scripted_capture(source));
  };
  inputs.start_opener_thread = [](std::move_only_function<void()> body) -> Result<std::thread> {
    body();
    return std::thread();
  };
  inputs.permission_status = [] { return PermissionState::Ready; };
  inputs.trace = [](std::string_view, std::uint64_t) {};
  // Nothing raises the stop flag, so this call returns only if the recorder fails; normally the
  // process is killed inside it.
  run_recorder(std::move(inputs));
  return 0;
}

TEST(RecorderCrashSafety, TheTracksStayReadableWhereverTheProcessIsKilled) {
  // A new seed for each run tries other moments; the trace below prints it, so that a failing
  // round can be repeated with the same targets.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    TempDir dir;
    // Killed once the mixed track holds a random amount of audio, up to three seconds: before
    // the first header rewrite as well as after several.
    const std::uint64_t target = 80 + 2 * std::uniform_int_distribution<std::uint64_t>(1, 48'000)(random);
    const auto mixed = testing::mixed_track_path(dir.path());
    auto child = testing::start_program(
        testing::test_binary_path(),
        {testing::test_binary_path(), "--child=recorder_killed_while_recording", dir.path().string()});
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::error_code error;
          // The file may not exist yet. file_size then returns the largest possible number, which
          // would pass the comparison, so the error has to be checked as well.
          return std::filesystem::file_size(mixed, error) >= target && !error;
        },
        testing::kProcessWaitBound))
        << "the child's mixed track reaching " << target << " bytes";
    // SIGKILL cannot be caught, so the child gets no chance to rewrite a header or close a file.
    child.send(SIGKILL);
    // Waits until the child is gone, so the sizes read below no longer change.
    ASSERT_TRUE(child.wait_for_exit(testing::kProcessWaitBound)) << "the killed child to be reaped";
    for (const auto& path :
         {mixed, testing::microphone_track_path(dir.path()), testing::system_track_path(dir.path())}) {
      auto layout = open_meeting_wav(path);
      ASSERT_TRUE(layout) << path << ": " << layout.error().message;
      const std::uint64_t named = layout->data_length / 2;
      // The division drops a last half sample, which a write cut short by the kill could leave.
      const std::uint64_t held = (std::filesystem::file_size(path) - 80) / 2;
      // A header that named more than the file holds would send a reader past its end, so the
      // audio has to be written before the header that counts it.
      EXPECT_LE(named, held) << path;
      // The header is rewritten every second; the audio mixed since then, 2 s at the most even
      // on a loaded machine, is on disk but not yet named.
      EXPECT_LE(held - named, 2u * kTrackSampleRate) << path;
    }
  }
}

}  // namespace
}  // namespace murmlet
