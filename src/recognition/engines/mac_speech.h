#pragma once
// What the sectioning code of a recognition stream keeps and measures before a stretch of audio
// goes to a recognizer: the retained source and gate audio (two rings in lockstep, addressed by
// absolute sample index), the speech gate's per-frame statistics, the speech-run tracker and the
// window gate decision with its evidence record. All audio is mono 32-bit float at 16 kHz.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace murmlet {

using SampleRange = std::pair<std::uint64_t, std::uint64_t>;  // [start, end) in samples

// One window cut out of the retained audio.
struct QwenWindow {
  std::vector<float> source_samples;
  std::vector<float> gate_samples;  // as long as source_samples
  std::vector<SampleRange> source_sample_ranges;
  std::string boundary;  // "baseline", "stop", "gap", "hard_cap" or "target"
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool recovered_tail = false;
};

// The retained audio of one sectioned stream. The window planning fields belong to the Qwen
// window planner. Invariant after every append: end - retained_start == ring length <=
// maximum_retained.
struct RetainedAudioSectioner {
  std::deque<float> source_ring;
  std::deque<float> gate_ring;  // always exactly as long as source_ring
  std::vector<SampleRange> speech_spans;
  std::vector<QwenWindow> ready_windows;
  std::uint64_t retained_start = 0;
  std::uint64_t end = 0;
  std::uint64_t committed = 0;
  std::uint64_t target_window_length = 0;
  std::uint64_t maximum_retained = 0;
  std::uint64_t furthest_span_end = 0;
  bool recovered_tail = false;
};

inline constexpr std::uint64_t kMaximumRetainedSamples = 352'000;  // 22 s

// The sectioners of the three streams that use one: the Local Metal stream in mode
// "qwen_windows" (15 s windows), the Qwen window session (8 s for "qwen3-asr-1.7b-q4-cpu", else
// 15 s) and the Granite host (20 s).
RetainedAudioSectioner make_local_metal_sectioner();
RetainedAudioSectioner make_qwen_window_session_sectioner(std::string_view model_id);
RetainedAudioSectioner make_granite_host_sectioner();

// Appends both lists in lockstep and drops what exceeds the maximum retained from the front.
// Nothing is appended on failure: "Qwen audio/gate alignment changed." for lists of different
// length, "Qwen audio offset overflowed." when the end would pass 2^64.
Result<void> append_gate_audio(RetainedAudioSectioner& sectioner, std::span<const float> source,
                               std::span<const float> gate);

// Copies [start, end) of both rings as one "baseline" window; an end beyond the stream's end is
// lowered to it. "Qwen detector exceeded retained audio." for a start before the retained audio
// or after the end.
Result<QwenWindow> copy_retained_audio_range(const RetainedAudioSectioner& sectioner, std::uint64_t start,
                                             std::uint64_t end);

// "Transcription cancelled." when a flag is given and reads true.
Result<void> check_transcription_cancelled(const std::atomic<bool>* cancel_flag);

struct SpeechGateStats {
  std::optional<double> min_flatness;  // the three optional values stay empty until a frame is analysed
  std::optional<double> mean_flatness;
  std::optional<double> min_preemphasized_flatness;
  std::uint64_t frames = 0;
  std::uint64_t energetic_frames = 0;
  std::uint64_t positive_samples = 0;
  std::uint64_t longest_positive_run = 0;
  double max_rms = 0;
  double max_band_fraction = 0;
  double max_preemphasized_band_fraction = 0;
};

inline constexpr std::size_t kSpeechGateFrameSamples = 512;
inline constexpr std::size_t kSpeechGateMinimumAnalysedSamples = 256;
inline constexpr double kSpeechGateMinimumRms = 0.001;
inline constexpr double kSpeechGateMaximumFlatness = 0.35;
inline constexpr double kSpeechGateMinimumBandFraction = 0.15;

// Walks `samples` in 512-sample frames (the last one shorter) and folds each frame's energy and
// spectral shape into the statistics. "Speech gate received invalid audio." for a non-finite
// sample; the cancel flag is checked before every frame and once after the last.
Result<SpeechGateStats> evaluate_speech_gate(std::span<const float> samples, const std::atomic<bool>* cancel_flag);

enum class PreEmphasis { off, on };

struct SpectralShape {
  double flatness = 0;       // geometric over arithmetic mean power of the speech band, at most 1
  double band_fraction = 0;  // the speech band's share of the power of bins 1..256
};

// The spectral flatness and speech-band fraction of `frame` (at most 512 samples) taken about
// `mean`: Hann-windowed, zero-padded to 512 points, transformed in double precision.
SpectralShape measure_spectral_flatness(std::span<const float> frame, PreEmphasis pre_emphasis, double mean);

struct SpeechRunTracker {
  bool open = false;
  std::uint64_t run_start = 0;
  std::uint64_t processed = 0;
  std::uint64_t last_speech_end = 0;
  bool confirmed = false;
};

inline constexpr float kSpeechProbabilityThreshold = 0.5f;
inline constexpr std::uint64_t kSpeechRunConfirmSamples = 4'000;  // 0.25 s
inline constexpr std::uint64_t kSpeechRunCloseSamples = 8'000;    // 0.5 s

// Feeds one frame of `frame_samples` samples with its speech probability; returns the run
// (start, last speech end) that this frame closes.
std::optional<SampleRange> update_speech_run(SpeechRunTracker& tracker, std::uint64_t frame_samples, float probability);

// The gate mode a caller requests, in its JSON spelling's order.
enum class SpeechGateMode { silero, fallback, confirmation, off, not_applied };
std::string_view speech_gate_mode_name(SpeechGateMode mode);

struct SileroProbabilitySummary {
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  std::uint64_t positive_samples = 0;
  std::uint64_t longest_positive_run = 0;
  double min_probability = 0;
  double max_probability = 0;
  double mean_probability = 0;
};

struct SpeechGateEvidence {
  SpeechGateMode requested = SpeechGateMode::confirmation;
  std::string method;
  bool decode = false;
  std::string reason;
  std::optional<SileroProbabilitySummary> probabilities;
  std::optional<SpeechGateStats> fallback;
  std::optional<std::string> failure;
  float probability_threshold = kSpeechProbabilityThreshold;
  std::uint64_t min_positive_samples = 0;
  double fallback_min_rms = kSpeechGateMinimumRms;
  double fallback_max_flatness = kSpeechGateMaximumFlatness;
  double fallback_min_band_fraction = kSpeechGateMinimumBandFraction;
};

inline constexpr float kDigitalSilenceMagnitude = 0.000001f;
inline constexpr std::uint64_t kWindowMinimumVoicedRun = 1'024;
inline constexpr std::uint64_t kWindowMinimumVoicedRunUngated = 1'536;

// Whether a window's gate samples are decoded: digital silence never is, mode "off" always is
// otherwise, and every other mode needs a voiced run of at least 1,024 samples.
Result<SpeechGateEvidence> decide_window_speech_gate(std::span<const float> gate_samples, SpeechGateMode mode,
                                                     const std::atomic<bool>* cancel_flag);

// The evidence as one object in its declared key order; absent values are null.
json::Record write_speech_gate_config_json(const SpeechGateEvidence& evidence);

}  // namespace murmlet
