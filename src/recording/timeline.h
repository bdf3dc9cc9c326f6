#pragma once
// One 16 kHz timeline for the audio of a recording. Each capture source delivers chunks at its own
// rate and time stamps; a windowed-sinc resampler turns a continuous run of them (a segment) into
// 16 kHz samples at their place on the recording clock, a ring holds what has not been mixed yet,
// and the mixer writes the three tracks block by block. Audio that arrives after the mixer has
// passed its place is kept aside and patched into the tracks at its own index.
//
// Only the recorder thread touches a mixer; the level cells are read by the device monitor.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "recording/active_recording.h"
#include "recording/track_writer.h"

namespace murmlet {

// Six seconds at 16 kHz: how far a source may run ahead of the mixer, and how much late audio
// may wait for the next patch.
inline constexpr std::uint64_t kTimelineBufferSamples = 96'000;
// 50 ms: the largest block the mixer writes at once.
inline constexpr std::uint64_t kMixBlockSamples = 800;

// The resampler state of one continuous run of a source's input.
struct TimelineSegment {
  std::vector<float> input;             // at the source rate, from input index `base` on
  std::uint64_t base = 0;               // input index of input[0]
  double start_seconds = 0.0;           // on the recording clock
  std::uint64_t input_count = 0;        // samples received in this segment
  std::uint64_t next_output_index = 0;  // the 16 kHz index of the next output sample
  std::uint32_t rate = 0;               // Hz
};

struct LateAudioBlock {
  std::uint64_t index = 0;
  std::vector<float> samples;
};

struct SourceTimeline {
  std::optional<TimelineSegment> segment;
  std::deque<float> ring;             // 16 kHz, starting at the mixer position
  std::uint64_t write_watermark = 0;  // just past the last placed block
  std::vector<LateAudioBlock> late;   // in arrival order
};

// A segment that starts at `start_seconds` at `rate`: its first output is the first 16 kHz sample
// that does not lie before the start.
TimelineSegment begin_timeline_segment(double start_seconds, std::uint32_t rate);

struct ResampledAudio {
  std::uint64_t first_index = 0;
  std::vector<float> samples;
};

// Appends `samples` to the segment's input and produces every 16 kHz sample whose 24 input
// samples of lookahead have arrived; with `final`, every sample up to the end of the input. A
// timeline without a segment produces nothing.
ResampledAudio resample_to_timeline(SourceTimeline& timeline, std::span<const float> samples, bool final);

// Puts 16 kHz `samples` from index `first_index` on the timeline; what lies before the mixer
// position goes to the late list.
Result<void> place_on_timeline(SourceTimeline& timeline, std::uint64_t first_index, std::span<const float> samples,
                               std::uint64_t mixer_position);

// The next `count` samples from the front of the ring, 0 where it holds none yet.
std::vector<float> take_timeline_block(SourceTimeline& timeline, std::uint64_t count);

// Resamples the rest of the segment's input and places it.
Result<void> flush_source_timeline(SourceTimeline& timeline, std::uint64_t mixer_position);

// Flushes and ends the segment once `target` has reached the end of its input.
Result<void> flush_ended_source(SourceTimeline& timeline, std::uint64_t target, std::uint64_t mixer_position);

// Root mean square of the samples clamped to [-1, 1], non-finite ones counted as 0; 0 when empty.
float block_level(std::span<const float> samples);

enum class RecorderMode : std::uint8_t { Microphone = 0, System = 1, Both = 2 };

struct TimelineMixer {
  TrackWriter mixed;
  TrackWriter microphone;
  TrackWriter system;
  SourceTimeline microphone_timeline;
  SourceTimeline system_timeline;
  RecorderMode mode = RecorderMode::Both;
  std::uint64_t position = 0;  // samples written to every track so far
  std::shared_ptr<std::atomic<float>> mixed_level = std::make_shared<std::atomic<float>>(0.0F);
  std::shared_ptr<SourceLevels> source_levels = std::make_shared<SourceLevels>();
};

// The mixed sample of a microphone and a system sample in `mode`; both sources are soft-clipped.
float mix_sample(RecorderMode mode, float microphone, float system);

// Writes the late audio of both sources into their tracks at its own index and re-mixes the
// mixed track there from the other source's track as written. The late lists end empty.
Result<void> patch_late_audio(TimelineMixer& mixer);

// Mixes up to `target` in blocks of at most 800 samples. Without `final`, only whole blocks, and
// the first error ends the call; with `final`, up to the target whatever fails, and the first
// error of the whole call comes back.
Result<void> mix_timeline(TimelineMixer& mixer, std::uint64_t target, bool final);

}  // namespace murmlet
