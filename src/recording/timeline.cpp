/*
 * Turns each source's input into 16 kHz samples, queues them and mixes the two queues into three
 * tracks. resample_to_timeline yields samples with their first index, and place_on_timeline splits
 * them at the mixer position into the ring and the late list. mix_timeline flushes ended segments,
 * patches late audio, then takes equal blocks from both rings and writes them. The mixer position
 * ties this together: ring[0] stands for that index, so what is taken from a ring must be matched
 * by an equal advance of the position.
 */
#include "recording/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "audio/wav_header.h"
#include "platform/files.h"

namespace murmlet {

namespace {

// Half the width of the resampler's window, in input samples.
constexpr int kHalfTaps = 24;
constexpr double kTimelineRate = 16'000.0;

float sanitised(float sample) { return std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F; }

// The parts of the window weights that depend only on the tap's distance j from floor(p): with
// them each output needs four trigonometric calls instead of three per tap.
struct TapTables {
  std::array<double, 2 * kHalfTaps> sinc_cos{};    // cos(j c pi)
  std::array<double, 2 * kHalfTaps> sinc_sin{};    // sin(j c pi)
  std::array<double, 2 * kHalfTaps> window_cos{};  // cos(j pi / 24)
  std::array<double, 2 * kHalfTaps> window_sin{};  // sin(j pi / 24)
  double cutoff = 1.0;
};

// The cutoff is a fraction of half the input rate, kept below half the output rate so that
// downsampling does not fold high frequencies back. At 48,000 Hz it is 0.94 / 3, about 0.313; at
// 16,000 Hz or less it is 0.94.
TapTables tap_tables(std::uint32_t rate) {
  TapTables tables;
  tables.cutoff = 0.94 * std::min(1.0, kTimelineRate / static_cast<double>(rate));
  for (int slot = 0; slot < 2 * kHalfTaps; ++slot) {
    const double j = slot - (kHalfTaps - 1);
    tables.sinc_cos[slot] = std::cos(j * tables.cutoff * std::numbers::pi);
    tables.sinc_sin[slot] = std::sin(j * tables.cutoff * std::numbers::pi);
    tables.window_cos[slot] = std::cos(j * std::numbers::pi / kHalfTaps);
    tables.window_sin[slot] = std::sin(j * std::numbers::pi / kHalfTaps);
  }
  return tables;
}

// The input sample k; indices outside what the segment still holds take its first or last.
float input_sample(const TimelineSegment& segment, std::int64_t k) {
  // Signed arithmetic lets k lie before the segment, as it does for the first outputs. The input
  // must not be empty, because front() and back() need an element.
  const std::int64_t offset = k - static_cast<std::int64_t>(segment.base);
  if (offset < 0) return segment.input.front();
  if (offset >= static_cast<std::int64_t>(segment.input.size())) return segment.input.back();
  return segment.input[static_cast<std::size_t>(offset)];
}

// Output at input position p: the sum of w(k) x(k) over |p - k| < 24, divided by the sum of w(k),
// with w(k) = sin(c t) / t times the three-term window over t / 24, t = pi (p - k).
float interpolate(const TimelineSegment& segment, const TapTables& tables, double p) {
  const double whole = std::floor(p);
  const double fraction = p - whole;
  const auto floor_index = static_cast<std::int64_t>(whole);
  const double sinc_phase = tables.cutoff * std::numbers::pi * fraction;
  const double sin_a = std::sin(sinc_phase);
  const double cos_a = std::cos(sinc_phase);
  const double window_phase = std::numbers::pi * fraction / kHalfTaps;
  const double sin_b = std::sin(window_phase);
  const double cos_b = std::cos(window_phase);
  double weighted = 0.0;
  double weights = 0.0;
  for (int slot = 0; slot < 2 * kHalfTaps; ++slot) {
    const int j = slot - (kHalfTaps - 1);
    const double distance = fraction - j;  // p - k
    // This drops j = 24 when p is a whole number, as that tap then lies exactly 24 away; the other
    // 47 remain.
    if (std::abs(distance) >= kHalfTaps) continue;
    const double t = std::numbers::pi * distance;
    // sin(c t) = sin(c pi fraction - c pi j), cos(t / 24) likewise.
    const double sinc =
        std::abs(t) < 1e-12 ? tables.cutoff : (sin_a * tables.sinc_cos[slot] - cos_a * tables.sinc_sin[slot]) / t;
    const double window_cos = cos_b * tables.window_cos[slot] + sin_b * tables.window_sin[slot];
    // The last term is cos(2 t / 24) by the double-angle formula, which saves another cosine. The
    // window is 1 at the centre and 0.42 - 0.5 + 0.08 = 0 at distance 24, so taps fade in and out
    // without a jump.
    const double window = 0.42 + 0.5 * window_cos + 0.08 * (2.0 * window_cos * window_cos - 1.0);
    const double weight = sinc * window;
    weighted += weight * input_sample(segment, floor_index + j);
    weights += weight;
  }
  // Dividing by the sum of the weights lets a constant input come out unchanged wherever p falls
  // between samples. A sum near 0 would blow the quotient up, so it gives silence.
  if (std::abs(weights) <= 1e-12) return 0.0F;
  return static_cast<float>(weighted / weights);
}

// Index 16,000 is second 1 on the clock; in a segment that started at 0.5 s at 48,000 Hz it falls
// on input position 24,000. The result can be slightly below 0, because begin_timeline_segment
// allows for rounding.
double input_position(const TimelineSegment& segment, std::uint64_t output_index) {
  return (static_cast<double>(output_index) / kTimelineRate - segment.start_seconds) * segment.rate;
}

Result<void> keep_first_error(Result<void>& first, Result<void> next) {
  if (!next && first) first = next;
  return next;
}

// Reads `count` samples of `track` from `index` on as they were written, tried once more when the
// read fails; fewer where the file ends.
Result<std::vector<float>> read_track_samples(const TrackWriter& track, std::uint64_t index, std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 2);
  const std::uint64_t offset = kWavHeaderBytes + 2 * index;
  auto got = track.calls->read_at(track.file, offset, bytes.data(), bytes.size());
  if (!got) got = track.calls->read_at(track.file, offset, bytes.data(), bytes.size());
  if (!got) return fail("Cannot read saved meeting audio: " + platform::error_text(got.error()));
  std::vector<float> samples(*got / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Low byte first; the cast brings back the sign, so FE FF becomes -2. The division undoes the
    // scaling in track_sample_value.
    const auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    samples[i] = static_cast<float>(value / 32767.0);
  }
  return samples;
}

// A failed block does not stop the ones after it. If the other track cannot be read, the source's
// own samples are still written and the mixed track stays as it was there. Of several errors in
// one block, the own write's comes first, then the read's, then the mixed write's.
Result<void> patch_source(TimelineMixer& mixer, SourceTimeline& timeline, TrackWriter& own, TrackWriter& other,
                          bool own_is_microphone) {
  Result<void> first = ok();
  for (const LateAudioBlock& block : timeline.late) {
    auto other_samples = read_track_samples(other, block.index, block.samples.size());
    auto own_written = write_track_samples(own, block.index, block.samples);
    Result<void> block_error = own_written;
    if (block_error && !other_samples) block_error = fail(other_samples.error().message);
    if (other_samples) {
      const std::size_t count = std::min(other_samples->size(), block.samples.size());
      std::vector<float> remixed(count);
      for (std::size_t i = 0; i < count; ++i) {
        const float microphone = own_is_microphone ? block.samples[i] : (*other_samples)[i];
        const float system = own_is_microphone ? (*other_samples)[i] : block.samples[i];
        remixed[i] = mix_sample(mixer.mode, microphone, system);
      }
      auto mixed_written = write_track_samples(mixer.mixed, block.index, remixed);
      if (block_error && !mixed_written) block_error = mixed_written;
    }
    if (!block_error && first) first = block_error;
  }
  timeline.late.clear();
  return first;
}

}  // namespace

TimelineSegment begin_timeline_segment(double start_seconds, std::uint32_t rate) {
  TimelineSegment segment;
  segment.start_seconds = start_seconds;
  segment.rate = rate;
  // A start at 0.5 s gives index 8,000, and one at 0.50003 s gives ceil(8000.48) = 8,001. The
  // small subtraction keeps a product that rounding lifted just above a whole number from skipping
  // that index; a negative start gives 0.
  segment.next_output_index =
      static_cast<std::uint64_t>(std::max(std::ceil(start_seconds * kTimelineRate - 0.000001), 0.0));
  return segment;
}

ResampledAudio resample_to_timeline(SourceTimeline& timeline, std::span<const float> samples, bool final) {
  if (!timeline.segment) return {};
  TimelineSegment& segment = *timeline.segment;
  segment.input.reserve(segment.input.size() + samples.size());
  for (float sample : samples) segment.input.push_back(sanitised(sample));
  segment.input_count += samples.size();

  ResampledAudio result;
  result.first_index = segment.next_output_index;
  // At rate 0 every output would map to input position 0, so the loop below could run forever.
  if (segment.rate == 0) return result;
  const TapTables tables = tap_tables(segment.rate);
  // The margin treats a position within rounding of the end as past it. With 48,000 samples at
  // 48,000 Hz from second 0, output 16,000 maps to position 48,000 and is not produced, leaving
  // indexes 0 to 15,999.
  const double input_end = static_cast<double>(segment.input_count) - 0.0000001;
  std::uint64_t u = segment.next_output_index;
  while (!segment.input.empty()) {
    const double p = input_position(segment, u);
    if (!(p < input_end)) break;
    // With floor(p) = 100 the window can reach input 124, so the output waits until 125 samples
    // have been received.
    if (!final && std::floor(p) + kHalfTaps >= static_cast<double>(segment.input_count)) break;
    result.samples.push_back(interpolate(segment, tables, p));
    ++u;
  }
  segment.next_output_index = u;

  // The next output needs the input from floor(p) - 23 on; one sample always stays for the edges.
  const double keep_from = std::floor(input_position(segment, u)) - kHalfTaps;
  // Compared as doubles before the cast, because keep_from is negative early in a segment and must
  // not be turned into an unsigned number.
  if (keep_from > static_cast<double>(segment.base) && segment.input.size() > 1) {
    const auto drop =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(keep_from) - segment.base, segment.input.size() - 1);
    segment.input.erase(segment.input.begin(), segment.input.begin() + static_cast<std::ptrdiff_t>(drop));
    segment.base += drop;
  }
  return result;
}

// The checks come before the first change, so a refused block leaves ring, late list and watermark
// as they were. Blocks must arrive in order without overlap; gaps are allowed and become zeros in
// the ring.
Result<void> place_on_timeline(SourceTimeline& timeline, std::uint64_t first_index, std::span<const float> samples,
                               std::uint64_t mixer_position) {
  const std::uint64_t count = samples.size();
  if (count == 0) return ok();
  if (first_index < timeline.write_watermark) {
    return fail("Audio device buffers overlapped on the meeting timeline; partial files are preserved.");
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(first_index, count, &end)) return fail("Invalid audio buffer size.");

  // With the mixer at 1,000, a block of 300 from index 900 splits into 100 late samples and 200
  // for ring slots 0 to 199.
  const std::uint64_t late_count = first_index < mixer_position ? std::min(count, mixer_position - first_index) : 0;
  if (late_count > 0) {
    std::uint64_t waiting = 0;
    for (const LateAudioBlock& block : timeline.late) waiting += block.samples.size();
    if (waiting + late_count > kTimelineBufferSamples) return fail("Late audio exceeded the six-second timing buffer.");
  }
  if (late_count < count && end - mixer_position > kTimelineBufferSamples) {
    return fail("Meeting audio exceeded the six-second timing buffer; partial files are preserved.");
  }

  if (late_count > 0) {
    timeline.late.push_back(
        LateAudioBlock{first_index, std::vector<float>(samples.begin(), samples.begin() + late_count)});
  }
  if (late_count < count) {
    const std::uint64_t ring_end = end - mixer_position;
    const std::uint64_t ring_start = std::max(first_index, mixer_position) - mixer_position;
    if (ring_end - ring_start != count - late_count) return fail("Invalid audio buffer size.");
    if (timeline.ring.size() < ring_end) timeline.ring.resize(ring_end, 0.0F);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(late_count), samples.end(),
              timeline.ring.begin() + static_cast<std::ptrdiff_t>(ring_start));
  }
  timeline.write_watermark = end;
  return ok();
}

std::vector<float> take_timeline_block(SourceTimeline& timeline, std::uint64_t count) {
  std::vector<float> block(count, 0.0F);
  const auto held = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, timeline.ring.size()));
  std::copy(timeline.ring.begin(), timeline.ring.begin() + held, block.begin());
  // With 300 samples held and 800 asked for, the ring ends empty and the block ends in 500 zeros;
  // mix_timeline still advances by 800.
  timeline.ring.erase(timeline.ring.begin(), timeline.ring.begin() + held);
  return block;
}

Result<void> flush_source_timeline(SourceTimeline& timeline, std::uint64_t mixer_position) {
  if (!timeline.segment) return ok();
  auto rest = resample_to_timeline(timeline, {}, true);
  return place_on_timeline(timeline, rest.first_index, rest.samples, mixer_position);
}

// Without this, the outputs nearest the segment's end would keep waiting for lookahead. For 24,000
// samples at 48,000 Hz from second 1 the end is 1.5 s, so the flush happens once target is at
// least 24,000.
Result<void> flush_ended_source(SourceTimeline& timeline, std::uint64_t target, std::uint64_t mixer_position) {
  if (!timeline.segment) return ok();
  const TimelineSegment& segment = *timeline.segment;
  const double end_seconds =
      segment.start_seconds + static_cast<double>(segment.input_count) / static_cast<double>(segment.rate);
  if (static_cast<double>(target) < std::ceil(end_seconds * kTimelineRate)) return ok();
  auto flushed = flush_source_timeline(timeline, mixer_position);
  timeline.segment.reset();
  return flushed;
}

float block_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0F;
  double squares = 0.0;
  for (float sample : samples) {
    const double value = std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F;
    squares += value * value;
  }
  return std::min(1.0F, static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size()))));
}

float mix_sample(RecorderMode mode, float microphone, float system) {
  switch (mode) {
    case RecorderMode::Microphone: return microphone;
    case RecorderMode::System: return system;
    case RecorderMode::Both: break;
  }
  // For inputs in [-1, 1], y is at most 2.2 in size and the result at most 2.2 / 3.2 = 0.6875, so
  // loud sums bend instead of clipping.
  const float y = 1.65F * microphone + 0.55F * system;
  return y / (std::abs(y) + 1.0F);
}

Result<void> patch_late_audio(TimelineMixer& mixer) {
  Result<void> first = ok();
  // Where both sources were late at one place, this pass remixes with the old system samples; the
  // next one reads the microphone track just patched, so the last remix has both.
  keep_first_error(first, patch_source(mixer, mixer.microphone_timeline, mixer.microphone, mixer.system, true));
  keep_first_error(first, patch_source(mixer, mixer.system_timeline, mixer.system, mixer.microphone, false));
  return first;
}

Result<void> mix_timeline(TimelineMixer& mixer, std::uint64_t target, bool final) {
  Result<void> first = ok();
  // The order matters: flushing puts tails into the rings before they are mixed, and a part that
  // is already late is patched in the same call. One step runs per round, so without final a
  // failure stops the later ones.
  for (auto step : {0, 1, 2}) {
    auto done = step == 0   ? flush_ended_source(mixer.microphone_timeline, target, mixer.position)
                : step == 1 ? flush_ended_source(mixer.system_timeline, target, mixer.position)
                            : patch_late_audio(mixer);
    if (!keep_first_error(first, std::move(done)) && !final) return first;
  }

  while (mixer.position < target) {
    const std::uint64_t remaining = target - mixer.position;
    if (!final && remaining < kMixBlockSamples) break;
    const std::uint64_t count = std::min(remaining, kMixBlockSamples);
    const auto microphone = take_timeline_block(mixer.microphone_timeline, count);
    const auto system = take_timeline_block(mixer.system_timeline, count);
    std::vector<float> mixed(count);
    for (std::size_t i = 0; i < count; ++i) mixed[i] = mix_sample(mixer.mode, microphone[i], system[i]);
    mixer.source_levels->microphone.store(block_level(microphone), std::memory_order_relaxed);
    mixer.source_levels->system.store(block_level(system), std::memory_order_relaxed);

    Result<void> block_error = ok();
    keep_first_error(block_error, write_track_block(mixer.mixed, mixer.position, mixed));
    keep_first_error(block_error, write_track_block(mixer.microphone, mixer.position, microphone));
    keep_first_error(block_error, write_track_block(mixer.system, mixer.position, system));
    // Advances even when a write failed, because the block has already left both rings and ring[0]
    // must keep matching the position.
    mixer.position += count;
    mixer.mixed_level->store(block_level(mixed), std::memory_order_relaxed);
    keep_first_error(first, block_error);
    if (!first && !final) return first;
  }
  return first;
}

}  // namespace murmlet
