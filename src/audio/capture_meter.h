#pragma once
// Level metering and post-roll of a capture: every mono chunk that the input callback or the
// test-audio player produces passes through measure_capture_levels, which places it on the
// capture's timeline, measures it in 10 ms windows, ends post-roll on silence or at its limit
// after a stop request, and delivers it to the capture's channel without ever blocking.
//
// Silence is judged against a noise threshold learned from the capture's own audio before the
// stop, fixed once when the stop is first seen.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio.h"

namespace murmlet {

// The cells of one capture that its stream writes.
struct CaptureCells {
  Sender<CaptureEvent> events;
  std::shared_ptr<std::atomic<std::uint32_t>> error;
  std::shared_ptr<TrailingGapCell> trailing_gap;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<CaptureShared> shared;
  Instant start;
};

// Chunks dropped since the last delivered one.
struct PendingGap {
  CaptureTime start;
  CaptureTime end;
  std::uint64_t missed_frames = 0;
  std::uint32_t rate = 0;
};

inline constexpr std::size_t kRecentWindowCount = 20;  // 200 ms of windows
inline constexpr std::size_t kHistogramBins = 81;      // 1 dB bins from -80 dB to 0 dB
inline constexpr double kMinimumSilenceThreshold = 0.000001;

// The meter of one stream. Only the stream's callback (or the test player) touches it, one call
// at a time.
struct CaptureState {
  bool stopping = false;  // the stop has been seen; threshold and stop position are fixed
  std::uint64_t stop_position = 0;
  // Mean energies of the last complete windows, oldest first from recent_next once full.
  std::array<double, kRecentWindowCount> recent_energies{};
  std::size_t recent_count = 0;
  std::size_t recent_next = 0;
  std::uint64_t frames_measured = 0;
  double window_energy = 0.0;
  std::uint32_t window_count = 0;
  std::array<std::uint64_t, kHistogramBins> histogram{};
  std::uint64_t histogram_total = 0;
  double threshold = kMinimumSilenceThreshold;
  std::optional<CaptureOutcome> end_label;  // Quiet or Maximum once post-roll has ended
  std::uint32_t rate = 0;
  std::uint64_t frames_delivered = 0;
  std::optional<CaptureTime> first_start;
  std::optional<PendingGap> pending_gap;
  CaptureMode mode = CaptureMode::Standard;
  CaptureCells cells;
};

// A meter at `rate` (never 0); also records the rate in the capture's shared state.
CaptureState init_capture_state(std::uint32_t rate, CaptureCells cells, CaptureMode mode);

// `elapsed`: time since the capture's start at the callback; `duration`: the chunk's length by the
// audio system's clock (0 from the test player); `offset`: time since the first chunk's capture,
// absent when the callback has none.
void measure_capture_levels(CaptureState& state, std::vector<float> samples, CaptureTime elapsed, CaptureTime duration,
                            std::optional<CaptureTime> offset);

// Runs when the stream is released: a pending gap becomes the capture's trailing gap.
void store_trailing_gap(CaptureState& state);

}  // namespace murmlet
