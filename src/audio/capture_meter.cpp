/*
 * Puts each chunk on the capture's timeline, measures its energy in windows, cuts it where
 * post-roll ends and sends what is left to the event channel. Until a stop is seen, window
 * energies fill a histogram; the stop fixes a silence threshold from it, and later windows are
 * compared with that threshold. CaptureState carries partial windows, counters and gaps from one
 * chunk to the next, while the atomics in its cells share the level, error and outcome with other
 * threads. Frames that the channel had no room for either end delivery with an error or travel as
 * a gap on the next chunk that gets through.
 */
#include "audio/capture_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/saturating.h"

namespace murmlet {
namespace {

// ⌈rate × numerator / denominator⌉ in integers.
std::uint64_t frames_ceil(std::uint32_t rate, std::uint64_t numerator, std::uint64_t denominator) {
  // Rounding up keeps a window at one frame or more for a nonzero rate, which the block loop and
  // the energy division need. At 22050 Hz a 10 ms window is 221 frames, not 220.
  return (std::uint64_t{rate} * numerator + denominator - 1) / denominator;
}

void set_error_once(std::atomic<std::uint32_t>& error, CaptureErrorCode code) {
  std::uint32_t expected = 0;
  // Zero means no error, so the exchange succeeds for the first code and leaves it standing
  // against later ones.
  error.compare_exchange_strong(expected, static_cast<std::uint32_t>(code), std::memory_order_acq_rel);
}

void push_recent_energy(CaptureState& state, double energy) {
  state.recent_energies[state.recent_next] = energy;
  state.recent_next = (state.recent_next + 1) % kRecentWindowCount;
  state.recent_count = std::min(state.recent_count + 1, kRecentWindowCount);
}

bool recent_energies_at_most(const CaptureState& state, double threshold) {
  for (std::size_t i = 0; i < state.recent_count; ++i) {
    // The negated comparison makes a NaN energy count as loud. An empty ring would pass as quiet,
    // so the caller first checks that enough windows are present.
    if (!(state.recent_energies[i] <= threshold)) return false;
  }
  return true;
}

void count_in_histogram(CaptureState& state, double energy) {
  // std::max would pass a NaN through, and converting it to an integer is undefined, so it counts
  // as the lowest level. An energy of 0.0001 is -40 dB and lands in bin 40.
  if (std::isnan(energy)) energy = 1e-8;
  double decibels = 10.0 * std::log10(std::max(energy, 1e-8)) + 80.0;
  auto bin = static_cast<std::int64_t>(std::floor(decibels));
  bin = std::clamp<std::int64_t>(bin, 0, kHistogramBins - 1);
  state.histogram[static_cast<std::size_t>(bin)] += 1;
  state.histogram_total += 1;
}

// The energy of the bin holding the k-th smallest window (from 0), or 0 for an empty histogram.
double energy_at_rank(const CaptureState& state, std::uint64_t k) {
  std::uint64_t cumulative = 0;
  for (std::size_t bin = 0; bin < kHistogramBins; ++bin) {
    cumulative += state.histogram[bin];
    // With 3 windows in bin 20 and 2 in bin 50, rank 2 gives bin 20 (0.000001) and rank 3 gives
    // bin 50 (0.001). The result is the bin's lower edge.
    if (cumulative > k) return std::pow(10.0, (static_cast<double>(bin) - 80.0) / 10.0);
  }
  return 0.0;
}

// Quiet lies well above the capture's quietest windows (4 × the 5th percentile) but well below its
// speech (0.1 × the 80th percentile); the smaller of the two wins.
void fix_silence_threshold(CaptureState& state) {
  // The maximum with 1 prevents an underflow when no window was completed; both ranks then read 0
  // and the minimum threshold applies. With 101 windows, last is 100 and the ranks are 5 and 80.
  std::uint64_t last = std::max<std::uint64_t>(state.histogram_total, 1) - 1;
  double low = 4.0 * energy_at_rank(state, last / 20);
  double high = 0.1 * energy_at_rank(state, last * 4 / 5);
  state.threshold = std::max(std::min(low, high), kMinimumSilenceThreshold);
}

void grow_pending_gap(CaptureState& state, CaptureTime start, std::uint64_t frames) {
  CaptureTime end = add_capture_times(start, frames_to_duration(frames, state.rate));
  if (!state.pending_gap) {
    state.pending_gap = PendingGap{start, end, frames, state.rate};
    return;
  }
  PendingGap& gap = *state.pending_gap;
  gap.start = std::min(gap.start, start);
  gap.end = std::max(gap.end, end);
  gap.missed_frames = saturating_add(gap.missed_frames, frames);
}

}  // namespace

CaptureState init_capture_state(std::uint32_t rate, CaptureCells cells, CaptureMode mode) {
  // Must come before cells is moved into the returned state.
  cells.shared->sample_rate.store(rate, std::memory_order_release);
  return CaptureState{.rate = rate, .mode = mode, .cells = std::move(cells)};
}

void measure_capture_levels(CaptureState& state, std::vector<float> samples, CaptureTime elapsed, CaptureTime duration,
                            std::optional<CaptureTime> offset) {
  CaptureShared& shared = *state.cells.shared;
  const std::uint64_t n = samples.size();
  const std::uint32_t rate = state.rate;

  // Placing the chunk on the timeline.
  std::optional<CaptureTime> callback_start = subtract_capture_times(elapsed, duration);
  // The first chunk fixes the origin for all later ones; if the subtraction yields nothing, the
  // origin is zero.
  if (!state.first_start) state.first_start = callback_start.value_or(CaptureTime{});
  // Without an offset, the position follows from the frames of earlier chunks, so this must
  // precede the addition below: 8000 frames at 16000 Hz give 0.5 s.
  CaptureTime chunk_offset = offset.value_or(frames_to_duration(state.frames_delivered, rate));
  state.frames_delivered = saturating_add(state.frames_delivered, n);
  CaptureTime chunk_start = add_capture_times(*state.first_start, chunk_offset);
  const std::uint64_t frames_before_chunk = state.frames_measured;
  if (auto cue = lock(shared.cue)) {
    (*cue)->anchor_start = chunk_start;
    (*cue)->anchor_frames = frames_before_chunk;
    (*cue)->anchor_rate = rate;
  }

  // The window loop, in blocks of one window.
  const std::uint64_t window = frames_ceil(rate, 1, 100);
  const std::uint64_t maximum_post_roll = frames_ceil(rate, 600, 1000);
  const std::uint64_t minimum_quiet_post_roll = frames_ceil(rate, 120, 1000);
  // At 16000 Hz these are 160, 9600, 1920 and 3200 frames. Because the window is rounded up, 20
  // full windows reach the quiet span at any rate; at 22050 Hz, 220-frame windows would give 4400
  // of the 4410 needed.
  const std::uint64_t quiet_span = frames_ceil(rate, 1, 5);
  std::uint64_t processed = 0;
  // Flags are checked once per block. Blocks need not line up with energy windows, since a partial
  // window carries over from the previous chunk.
  for (std::uint64_t block = 0; block < n && !state.end_label; block += window) {
    if (shared.stopped.load(std::memory_order_acquire) || shared.abort_flag->load(std::memory_order_acquire)) break;
    if (state.cells.stop_flag->load(std::memory_order_acquire)) {
      std::uint64_t standing = record_capture_stop_time_ns(shared, capture_time_ns(elapsed));
      CaptureTime stop_time = capture_time_from_ns(standing - 1);
      if (!state.stopping) {
        state.stopping = true;
        // The stop position is on the same scale as frames_measured. It is set once, together with
        // the threshold, so later blocks cannot move the end of post-roll.
        state.stop_position = frame_at_time(FrameAnchor{chunk_start, frames_before_chunk, rate}, stop_time);
        fix_silence_threshold(state);
      }
    }
    std::uint64_t block_end = std::min(n, block + window);
    for (std::uint64_t i = block; i < block_end; ++i) {
      if (state.end_label) break;
      double x = samples[i];
      state.frames_measured += 1;
      state.window_energy += x * x;
      state.window_count += 1;
      bool window_completed = false;
      if (state.window_count == window) {
        double energy = state.window_energy / static_cast<double>(window);
        push_recent_energy(state, energy);
        if (!state.stopping) count_in_histogram(state, energy);
        state.window_energy = 0.0;
        state.window_count = 0;
        window_completed = true;
      }
      if (state.stopping) {
        // The stop position can lie ahead of the frames measured so far; the saturating
        // subtraction then gives 0.
        std::uint64_t past = saturating_sub(state.frames_measured, state.stop_position);
        if (past >= maximum_post_roll) {
          // The limit is tested on every sample, quiet only when a window completes. The ring is
          // not cleared at the stop, so quiet windows from before it count too, and post-roll can
          // end after 120 ms although 200 ms of quiet are needed.
          state.end_label = CaptureOutcome::Maximum;
        } else if (window_completed && past >= minimum_quiet_post_roll && state.recent_count * window >= quiet_span &&
                   recent_energies_at_most(state, state.threshold)) {
          state.end_label = CaptureOutcome::Quiet;
        }
      }
      // The sample that sets the end label is still counted; the break comes with the next one.
      processed += 1;
    }
  }

  // After the loop: the chunk ends with the sample that ended post-roll, or before the block in
  // which the capture was found stopped.
  samples.resize(processed);
  shared.post_roll_frames.store(state.stopping ? saturating_sub(state.frames_measured, state.stop_position) : 0,
                                std::memory_order_release);
  if (state.end_label) {
    std::uint32_t expected = 0;
    // The outcome is written before stopped is raised with release order, so a thread that sees
    // this raise also sees an outcome.
    shared.outcome.compare_exchange_strong(expected, static_cast<std::uint32_t>(*state.end_label),
                                           std::memory_order_acq_rel);
    shared.stopped.store(true, std::memory_order_release);
  }
  // Nothing is left to send, and the mean below would divide by zero.
  if (samples.empty()) return;

  float sum_of_squares = 0.0f;
  for (float x : samples) sum_of_squares += x * x;
  float level = std::sqrt(sum_of_squares / static_cast<float>(samples.size()));
  store_capture_level(*state.cells.level, level);
  // After an error no further chunk is sent, though the level keeps updating.
  if (state.cells.error->load(std::memory_order_acquire) != 0) return;

  // Read before the samples are moved into the chunk.
  const std::uint64_t delivered = samples.size();
  std::uint64_t missed = state.pending_gap ? state.pending_gap->missed_frames : 0;
  CaptureChunk chunk{std::move(samples), chunk_start, missed, rate, level, missed != 0};
  auto sent = state.cells.events.try_send(CaptureEvent(std::move(chunk)));
  if (sent) {
    // Cleared only after a successful send, because that chunk carried the count: two dropped
    // chunks of 480 frames reach the receiver as 960 missed.
    state.pending_gap.reset();
  } else if (sent.error().reason == TrySendFailure::Disconnected) {
    set_error_once(*state.cells.error, CaptureErrorCode::ReceiverGone);
  } else if (state.mode == CaptureMode::Meeting) {
    grow_pending_gap(state, chunk_start, delivered);
  } else {
    set_error_once(*state.cells.error, CaptureErrorCode::ChannelFull);
  }
}

void store_trailing_gap(CaptureState& state) {
  if (!state.pending_gap) return;
  if (auto gap = lock(*state.cells.trailing_gap)) {
    **gap = TrailingGap{state.pending_gap->start, state.pending_gap->end, state.pending_gap->missed_frames,
                        state.pending_gap->rate};
  }
  // Cleared even if the lock was not obtained, so a second call does nothing.
  state.pending_gap.reset();
}

}  // namespace murmlet
