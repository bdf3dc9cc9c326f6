/*
 * Checks the arithmetic of capture times and the rules by which a capture is stopped, handed over
 * and summed up. A capture's state lives in a CaptureShared that the CaptureControl and the
 * MicrophoneCapture handle both point to, so a stop recorded through one is seen through the
 * other. The stop tests move a manual clock by hand and read the recorded time, which is the
 * elapsed nanoseconds plus one: zero is left to mean that no stop was recorded. The summary tests
 * write the shared fields directly and read them back through describe_microphone_stop_outcome,
 * without a device.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/saturating.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// The fraction of a second is cut, not rounded: 16,001 frames at 16,000 are one second and one
// frame of 62,500 ns, and one frame at 48,000 is 20,833.33 ns, kept as 20,833. The largest count
// at a rate of 1 checks that scaling to nanoseconds does not overflow on the way.
TEST(CaptureTimes, FramesToDurationUsesIntegerArithmetic) {
  struct Case {
    std::uint64_t frames;
    std::uint32_t rate;
    CaptureTime expected;
  };
  const std::vector<Case> cases = {
      {0, 16'000, {0, 0}},           {160, 16'000, {0, 10'000'000}},
      {16'001, 16'000, {1, 62'500}}, {441, 44'100, {0, 10'000'000}},
      {1, 48'000, {0, 20'833}},      {kMaxU64, 1, {kMaxU64, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frames_to_duration(c.frames, c.rate), c.expected) << c.frames << " at " << c.rate;
  }
}

// Frames elapsed since the anchor are added to its count, and part of a frame is dropped: 99,999
// ns at 16,000 is 1.6 frames, so the answer is 32,001. A time before the anchor subtracts, half a
// second giving 32,000 - 8,000 = 24,000. Results clamp at 0 and at kMaxU64.
TEST(CaptureTimes, FrameAtTimeCountsFromTheAnchorAndNeverWraps) {
  const FrameAnchor anchor{{2, 0}, 32'000, 16'000};
  struct Case {
    const char* name;
    FrameAnchor anchor;
    CaptureTime time;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"at the anchor", anchor, {2, 0}, 32'000},
      {"after it", anchor, {2, 10'000'000}, 32'160},
      {"part of a frame after it", anchor, {2, 99'999}, 32'001},
      {"before it", anchor, {1, 500'000'000}, 24'000},
      {"far in the past", anchor, {0, 0}, 0},
      {"before a frame-zero anchor", FrameAnchor{{5, 0}, 0, 48'000}, {4, 0}, 0},
      {"far in the future saturates", FrameAnchor{{0, 0}, kMaxU64 - 5, 48'000}, {10, 0}, kMaxU64},
      {"the largest time", FrameAnchor{{0, 0}, 0, 48'000}, kMaxCaptureTime, kMaxU64},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_at_time(c.anchor, c.time), c.expected) << c.name;
}

TEST(CaptureTimes, AdditionSaturatesAndSubtractionRefusesNegatives) {
  EXPECT_EQ(add_capture_times({1, 600'000'000}, {2, 500'000'000}), (CaptureTime{4, 100'000'000}));
  EXPECT_EQ(add_capture_times({kMaxU64, 0}, {0, 999'999'999}), (CaptureTime{kMaxU64, 999'999'999}));
  // The nanoseconds add up to 1.1 s and the carry has no room in the seconds, so the result is the
  // largest time. The line above has no carry and keeps its exact nanoseconds.
  EXPECT_EQ(add_capture_times({kMaxU64, 500'000'000}, {0, 600'000'000}), kMaxCaptureTime);
  // Borrows a second: 100 - 200 ns becomes 999,999,900 ns, and the seconds drop from 2 to 1.
  EXPECT_EQ(subtract_capture_times({3, 100}, {1, 200}), (CaptureTime{1, 999'999'900}));
  // One nanosecond below zero gives no value, whereas converting a negative duration, as below,
  // clamps to zero.
  EXPECT_EQ(subtract_capture_times({1, 0}, {1, 1}), std::nullopt);
  EXPECT_EQ(capture_time_from(-5ms), (CaptureTime{0, 0}));
}

TEST(CaptureStop, MarkingRecordsTheFirstStopTimeThenRaisesTheStopFlag) {
  ManualClock manual = make_manual_clock();
  Clock clock = manual;
  CaptureControl control;
  control.start = now(clock);
  advance(manual, 250ms);
  mark_capture_stopped(control, clock);
  EXPECT_TRUE(control.stop_flag->load());
  // 250 ms is 250,000,000 ns; the extra one keeps a stop at the very start apart from the zero of
  // an unrecorded stop.
  EXPECT_EQ(control.shared->stop_time.load(), 250'000'001u);
  // A later mark, as after the handle's release recorded its own time, keeps the first.
  advance(manual, 1s);
  mark_capture_stopped(control, clock);
  EXPECT_EQ(control.shared->stop_time.load(), 250'000'001u);
  // It never touches the stopped flag: post-roll still runs after an orderly stop.
  EXPECT_FALSE(control.shared->stopped.load());
  EXPECT_FALSE(control.shared->abort_flag->load());
}

// Without a start there is nothing to measure the elapsed time from, so the stop time stays 0
// while the flag is raised all the same.
TEST(CaptureStop, AControlWithoutAStartOnlyRaisesTheStopFlag) {
  CaptureControl control;
  mark_capture_stopped(control);
  EXPECT_TRUE(control.stop_flag->load());
  EXPECT_EQ(control.shared->stop_time.load(), 0u);
}

TEST(CaptureStop, StopTimesSaturateAndTheFirstWriterWins) {
  CaptureShared shared;
  // One more than the largest value would wrap to 0 and read as no stop, so it stays at kMaxU64.
  // The call returns the time in force, not the one it was given: the later 5 gets kMaxU64 back.
  EXPECT_EQ(record_capture_stop_time_ns(shared, kMaxU64), kMaxU64);
  EXPECT_EQ(record_capture_stop_time_ns(shared, 5), kMaxU64);
  CaptureShared negative;
  // A stop before the start counts as no time elapsed and is stored as 0 + 1.
  EXPECT_EQ(record_capture_stop_time(negative, -3ms), 1u);
}

TEST(CaptureHandle, ReleaseRaisesBothFlagsRecordsTheStopAndDropsTheReceiver) {
  ManualClock manual = make_manual_clock();
  auto channel = make_bounded_channel<CaptureEvent>(4);
  CaptureControl control;  // the dictation's view of the same capture
  MicrophoneCapture capture;
  capture.clock = manual;
  capture.start = now(capture.clock);
  // Both views must point to the same cells; with separate ones, the checks on control would see
  // nothing of the release.
  capture.shared = control.shared;
  capture.stop_flag = control.stop_flag;
  // Moved, so that the handle holds the receiver and dropping it there is what disconnects the
  // sender.
  capture.receiver = std::move(channel.second);
  control.start = capture.start;
  advance(manual, 40ms);

  stop_capture_session(capture);
  EXPECT_TRUE(control.shared->abort_flag->load());
  EXPECT_TRUE(control.stop_flag->load());
  EXPECT_EQ(control.shared->stop_time.load(), 40'000'001u);
  EXPECT_FALSE(capture.receiver.has_value());
  EXPECT_TRUE(channel.first.is_disconnected());

  // mark_capture_stopped after the release keeps the release's stop time.
  advance(manual, 100ms);
  mark_capture_stopped(control, manual);
  EXPECT_EQ(control.shared->stop_time.load(), 40'000'001u);
}

TEST(CaptureHandle, TheReceiverIsTakenOnceAndOutlivesTheHandle) {
  auto channel = make_bounded_channel<CaptureEvent>(4);
  auto shared = std::make_shared<CaptureShared>();
  std::optional<Receiver<CaptureEvent>> taken;
  {
    // The handle ends with this block, and its destruction does the release. The shared state, the
    // sender and the taken receiver are declared outside so that they can be checked afterwards.
    MicrophoneCapture capture;
    capture.start = now(system_clock());
    capture.shared = shared;
    capture.stop_flag = std::make_shared<std::atomic<bool>>(false);
    capture.receiver = std::move(channel.second);
    auto first = take_audio_receiver(capture);
    ASSERT_TRUE(first);
    taken = std::move(*first);
    auto second = take_audio_receiver(capture);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Audio receiver was already taken.");
  }
  // Dropping the handle aborted the capture, yet the taken receiver still reads what comes.
  EXPECT_TRUE(shared->abort_flag->load());
  // This test runs on the system clock, so the exact time is unknown, but a recorded stop is at
  // least 1.
  EXPECT_NE(shared->stop_time.load(), 0u);
  ASSERT_TRUE(channel.first.send(CaptureEvent(CaptureEnd{})));
  auto event = taken->recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<CaptureEnd>(*event));
}

TEST(CaptureSummary, ReadsACaptureThatNeverStopped) {
  CaptureShared shared;
  CaptureStopSummary summary = describe_microphone_stop_outcome(shared);
  EXPECT_EQ(summary.post_roll_reason, "not_stopped");
  EXPECT_EQ(summary.post_roll_frames, 0u);
  EXPECT_EQ(summary.post_roll_ms, 0.0);
  EXPECT_FALSE(summary.cue_start_frame.has_value());
  EXPECT_FALSE(summary.cue_end_frame.has_value());
}

TEST(CaptureSummary, ReportsPostRollAndTheCueEvenFromAPoisonedRecord) {
  CaptureShared shared;
  shared.outcome = 1;
  // 1,920 frames at 16,000 per second are 120 ms of audio. The wait of 130 ms is a separate figure
  // that the summary passes on unchanged.
  shared.post_roll_frames = 1'920;
  shared.post_roll_wait_ms = 130;
  shared.sample_rate = 16'000;
  {
    auto cue = lock(shared.cue);
    ASSERT_TRUE(cue);
    (*cue)->cue_marked = true;
    (*cue)->cue_start_frame = 800;
    (*cue)->cue_end_frame = 3'280;
    (*cue)->suppressed_frames = 2'480;
  }
  // The exception unwinds through the held lock, which poisons the record. The summary must still
  // read the cue from it, or a failure in one holder would lose the marked frames.
  try {
    auto cue = lock(shared.cue);
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {}
  ASSERT_TRUE(is_poisoned(shared.cue));
  CaptureStopSummary summary = describe_microphone_stop_outcome(shared);
  EXPECT_EQ(summary.post_roll_reason, "quiet");
  EXPECT_EQ(summary.post_roll_ms, 120.0);
  EXPECT_EQ(summary.post_roll_wait_ms, 130u);
  EXPECT_EQ(summary.cue_start_frame, 800u);
  EXPECT_EQ(summary.cue_end_frame, 3'280u);
  EXPECT_EQ(summary.cue_suppressed_frames, 2'480u);
  EXPECT_EQ(summary.sample_rate, 16'000u);
}

// With a sample rate of 0 the divisor becomes 1, so 7 frames give 7 * 1,000 / 1 ms instead of a
// division by zero.
TEST(CaptureSummary, PostRollMillisecondsDivideByOneWithoutARate) {
  CaptureShared shared;
  shared.post_roll_frames = 7;
  EXPECT_EQ(describe_microphone_stop_outcome(shared).post_roll_ms, 7'000.0);
}

TEST(CaptureSummary, NamesEveryOutcome) {
  // Codes 6 and 99 match no outcome and read like 0, so an unknown number still gets a valid text.
  const std::vector<std::pair<std::uint32_t, std::string_view>> cases = {
      {0, "not_stopped"}, {1, "quiet"},         {2, "maximum"},     {3, "wall_timeout"},
      {4, "cancelled"},   {5, "capture_error"}, {6, "not_stopped"}, {99, "not_stopped"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(post_roll_reason(code), text) << code;
}

}  // namespace
}  // namespace murmlet
