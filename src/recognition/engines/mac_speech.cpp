/*
 * Keeps recent audio for recognition and judges whether a stretch of it sounds like speech. A
 * sectioner holds two parallel rings, source and gate, addressed by absolute sample offsets:
 * append_gate_audio fills and trims them, and copy_retained_audio_range cuts windows out.
 * decide_window_speech_gate rules on gate samples by testing for digital silence and then running
 * evaluate_speech_gate, which measures loudness and two spectra per frame. Separately,
 * update_speech_run turns a stream of per-frame probabilities into speech ranges. The gate's
 * evidence can be written out as JSON. The Hann window and the FFT plan are shared by the whole
 * process, while rings and trackers belong to the caller.
 */
#include "recognition/engines/mac_speech.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace murmlet {

namespace {

constexpr std::size_t kTransformPoints = 512;
constexpr std::size_t kTopBin = 256;         // bins 1..256; bin 0 (DC) is left out
constexpr std::size_t kSpeechBandTop = 128;  // 4 kHz at 31.25 Hz per bin
// The share of the previous sample that is subtracted. Slowly changing signals nearly cancel,
// which weakens low frequencies against high ones.
constexpr double kPreEmphasis = 0.97;
// Keeps logarithms and divisions finite when a bin or a whole band has no power.
constexpr double kPowerFloor = 1e-20;

// The Hann window of the gate's frames, computed once per process and shared by every thread.
const std::array<double, kTransformPoints>& hann_window() {
  static const std::array<double, kTransformPoints> window = [] {
    std::array<double, kTransformPoints> w{};
    for (std::size_t i = 0; i < kTransformPoints; ++i) {
      // Dividing by 511 rather than 512 makes the window symmetric, with 0 at both index 0 and
      // index 511.
      w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kTransformPoints - 1));
    }
    return w;
  }();
  return window;
}

// The one 512-point real transform plan. FFTW's planner is not thread-safe, so it is made once;
// executing a plan is, and FFTW_UNALIGNED lets each call run it on its own stack buffers.
fftw_plan real_transform_plan() {
  static const fftw_plan plan = [] {
    std::array<double, kTransformPoints> in{};
    std::array<fftw_complex, kTransformPoints / 2 + 1> out{};
    // These arrays serve only for planning and vanish afterwards, so the plan may only be run
    // through the call that takes new buffers, as measure_spectral_flatness does.
    return fftw_plan_dft_r2c_1d(static_cast<int>(kTransformPoints), in.data(), out.data(),
                                FFTW_ESTIMATE | FFTW_UNALIGNED);
  }();
  return plan;
}

RetainedAudioSectioner sectioner_with(std::uint64_t target_window_length) {
  RetainedAudioSectioner sectioner;
  sectioner.target_window_length = target_window_length;
  sectioner.maximum_retained = kMaximumRetainedSamples;
  return sectioner;
}

}  // namespace

// 240,000 samples are 15 seconds at 16 kHz.
RetainedAudioSectioner make_local_metal_sectioner() { return sectioner_with(240'000); }

RetainedAudioSectioner make_qwen_window_session_sectioner(std::string_view model_id) {
  // The smaller CPU model decodes long windows too slowly to keep up with live audio.
  return sectioner_with(model_id == "qwen3-asr-1.7b-q4-cpu" ? 128'000 : 240'000);
}

// 320,000 samples are 20 seconds.
RetainedAudioSectioner make_granite_host_sectioner() { return sectioner_with(320'000); }

// Appends equally long source and gate chunks and drops the oldest samples over the limit. It
// keeps two rules that the copying relies on: both rings have the same length, and retained_start
// plus that length equals end. The checks come before the first change, so a refused chunk leaves
// the sectioner untouched.
Result<void> append_gate_audio(RetainedAudioSectioner& sectioner, std::span<const float> source,
                               std::span<const float> gate) {
  if (source.size() != gate.size()) return fail("Qwen audio/gate alignment changed.");
  const std::uint64_t length = source.size();
  // Written as a subtraction because end + length could itself wrap around and pass the test.
  if (length > std::numeric_limits<std::uint64_t>::max() - sectioner.end) {
    return fail("Qwen audio offset overflowed.");
  }
  sectioner.end += length;
  sectioner.source_ring.insert(sectioner.source_ring.end(), source.begin(), source.end());
  sectioner.gate_ring.insert(sectioner.gate_ring.end(), gate.begin(), gate.end());
  // With a limit of 10, 8 samples held from offset 0 and 5 appended, the excess is 3: both rings
  // lose their first 3, retained_start becomes 3 and the rings cover 3 to 13. Both erases and the
  // shift of retained_start must stay together, or offsets would point at the wrong audio.
  if (sectioner.source_ring.size() > sectioner.maximum_retained) {
    const std::size_t excess = sectioner.source_ring.size() - sectioner.maximum_retained;
    sectioner.source_ring.erase(sectioner.source_ring.begin(), sectioner.source_ring.begin() + excess);
    sectioner.gate_ring.erase(sectioner.gate_ring.begin(), sectioner.gate_ring.begin() + excess);
    sectioner.retained_start += excess;
  }
  return ok();
}

// Copies the absolute range [start, end) from both rings. An end beyond the received audio is
// shortened, but a start that has already been dropped, or lies past the shortened end, is an
// error. Equal bounds give an empty window.
Result<QwenWindow> copy_retained_audio_range(const RetainedAudioSectioner& sectioner, std::uint64_t start,
                                             std::uint64_t end) {
  end = std::min(end, sectioner.end);
  if (start < sectioner.retained_start || start > end) return fail("Qwen detector exceeded retained audio.");
  // The check above keeps these unsigned subtractions from wrapping. With audio 3 to 13 retained,
  // a request for 5 to 20 becomes 5 to 13 and copies ring positions 2 to 10, 8 samples.
  const std::size_t first = start - sectioner.retained_start;
  const std::size_t last = end - sectioner.retained_start;
  QwenWindow window;
  window.source_samples.assign(sectioner.source_ring.begin() + first, sectioner.source_ring.begin() + last);
  window.gate_samples.assign(sectioner.gate_ring.begin() + first, sectioner.gate_ring.begin() + last);
  window.source_sample_ranges = {{start, end}};
  window.boundary = "baseline";
  window.start = start;
  window.end = end;
  return window;
}

// A null flag means the work cannot be cancelled.
Result<void> check_transcription_cancelled(const std::atomic<bool>* cancel_flag) {
  if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_acquire)) return fail("Transcription cancelled.");
  return ok();
}

// Flatness is the geometric mean of the band's bin powers over their arithmetic mean: powers 1 and
// 4 give 2 / 2.5 = 0.8, while 1 and 100 give 10 / 50.5, about 0.2. Noise therefore lies nearer 1
// and tonal sound nearer 0. band_fraction is the band's share of the power in bins 1 to 256.
// Samples after the 512th are ignored, and a shorter frame is padded with zeros.
SpectralShape measure_spectral_flatness(std::span<const float> frame, PreEmphasis pre_emphasis, double mean) {
  const std::array<double, kTransformPoints>& window = hann_window();
  const std::size_t n = std::min(frame.size(), kTransformPoints);
  std::array<double, kTransformPoints> in{};
  std::array<fftw_complex, kTransformPoints / 2 + 1> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double centred = static_cast<double>(frame[i]) - mean;
    double e = centred;
    if (pre_emphasis == PreEmphasis::on) {
      // The first sample has no predecessor, so it is set to 0 instead of leaving a jump.
      e = i == 0 ? 0.0 : centred - kPreEmphasis * (static_cast<double>(frame[i - 1]) - mean);
    }
    in[i] = e * window[i];
  }
  fftw_execute_dft_r2c(real_transform_plan(), in.data(), out.data());

  const std::size_t band_first = pre_emphasis == PreEmphasis::on ? 8 : 4;  // 250 Hz or 125 Hz
  // Both band edges are included: 125 bins without pre-emphasis, 121 with it.
  const double band_bins = static_cast<double>(kSpeechBandTop + 1 - band_first);
  double total = 0;
  double band_sum = 0;
  double band_log_sum = 0;
  for (std::size_t k = 1; k <= kTopBin; ++k) {
    const double power = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    total += power;
    if (k >= band_first && k <= kSpeechBandTop) {
      band_sum += power;
      // Without the floor one empty bin would give a logarithm of minus infinity and pull the
      // flatness to 0.
      band_log_sum += std::log(std::max(power, kPowerFloor));
    }
  }
  SpectralShape shape;
  // Averaging logarithms gives the geometric mean without multiplying over a hundred powers, which
  // could overflow or underflow. A frame with no power comes out with a flatness of about 1 and a
  // band fraction of 0.
  shape.flatness = std::exp(band_log_sum / band_bins) / std::max(band_sum / band_bins, kPowerFloor);
  // The floor and rounding can lift the ratio slightly above its mathematical maximum.
  if (shape.flatness > 1.0) shape.flatness = 1.0;
  shape.band_fraction = band_sum / std::max(total, kPowerFloor);
  return shape;
}

// Walks the samples frame by frame, the last of which may be shorter, and counts a frame as voiced
// only if it is long enough, loud enough and passes the spectral limits both with and without
// pre-emphasis. Empty input returns the initial statistics. One non-finite sample fails the whole
// call.
Result<SpeechGateStats> evaluate_speech_gate(std::span<const float> samples, const std::atomic<bool>* cancel_flag) {
  SpeechGateStats stats;
  std::uint64_t current_run = 0;
  for (std::size_t offset = 0; offset < samples.size(); offset += kSpeechGateFrameSamples) {
    MURMLET_TRY_VOID(check_transcription_cancelled(cancel_flag));
    const std::span<const float> frame =
        samples.subspan(offset, std::min(kSpeechGateFrameSamples, samples.size() - offset));
    if (!std::all_of(frame.begin(), frame.end(), [](float x) { return std::isfinite(x); })) {
      return fail("Speech gate received invalid audio.");
    }
    const double n = static_cast<double>(frame.size());
    double sum = 0;
    for (float x : frame) sum += x;
    const double mean = sum / n;
    double squares = 0;
    // Deviations from the mean are used, so a constant offset does not count as loudness.
    for (float x : frame) squares += (x - mean) * (x - mean);
    const double rms = std::sqrt(squares / n);

    bool voiced = false;
    // Quiet or very short frames skip both transforms and leave the flatness figures alone.
    if (frame.size() >= kSpeechGateMinimumAnalysedSamples && rms >= kSpeechGateMinimumRms) {
      const SpectralShape plain = measure_spectral_flatness(frame, PreEmphasis::off, mean);
      const SpectralShape emphasized = measure_spectral_flatness(frame, PreEmphasis::on, mean);
      ++stats.energetic_frames;
      stats.min_flatness = stats.min_flatness ? std::min(*stats.min_flatness, plain.flatness) : plain.flatness;
      // A running mean, which needs energetic_frames to be already counted up: after 0.2, a second
      // frame of 0.4 gives 0.2 + 0.2 / 2 = 0.3.
      stats.mean_flatness = stats.mean_flatness ? *stats.mean_flatness + (plain.flatness - *stats.mean_flatness) /
                                                                             static_cast<double>(stats.energetic_frames)
                                                : plain.flatness;
      stats.min_preemphasized_flatness = stats.min_preemphasized_flatness
                                             ? std::min(*stats.min_preemphasized_flatness, emphasized.flatness)
                                             : emphasized.flatness;
      stats.max_band_fraction = std::max(stats.max_band_fraction, plain.band_fraction);
      stats.max_preemphasized_band_fraction = std::max(stats.max_preemphasized_band_fraction, emphasized.band_fraction);
      // Written as comparisons that a NaN fails, so a NaN measure leaves the frame unvoiced.
      voiced = plain.flatness <= kSpeechGateMaximumFlatness && plain.band_fraction >= kSpeechGateMinimumBandFraction &&
               emphasized.flatness <= kSpeechGateMaximumFlatness &&
               emphasized.band_fraction >= kSpeechGateMinimumBandFraction;
    }
    if (voiced) {
      stats.positive_samples += frame.size();
      current_run += frame.size();
      stats.longest_positive_run = std::max(stats.longest_positive_run, current_run);
    } else {
      // One unvoiced frame ends the run but not the total: two voiced frames, an unvoiced one and
      // a voiced one leave three frames in positive_samples and two in longest_positive_run.
      current_run = 0;
    }
    ++stats.frames;
    stats.max_rms = std::max(stats.max_rms, rms);
  }
  // Catches a cancellation that arrived during the last frame, or with empty input.
  MURMLET_TRY_VOID(check_transcription_cancelled(cancel_flag));
  return stats;
}

// Takes one frame's probability and returns a range only when a confirmed run closes. Before
// confirmation a single frame below the threshold discards the run; afterwards shorter gaps are
// bridged and run_start is kept. Frames must arrive in order and without holes, because positions
// come from adding up frame_samples. A run still open when the audio ends stays in the tracker.
std::optional<SampleRange> update_speech_run(SpeechRunTracker& tracker, std::uint64_t frame_samples,
                                             float probability) {
  const std::uint64_t frame_start = tracker.processed;
  tracker.processed += frame_samples;
  if (probability >= kSpeechProbabilityThreshold) {
    if (!tracker.open) {
      tracker.open = true;
      tracker.run_start = frame_start;
    }
    tracker.last_speech_end = tracker.processed;
    if (tracker.processed - tracker.run_start >= kSpeechRunConfirmSamples) tracker.confirmed = true;
    return std::nullopt;
  }
  if (tracker.confirmed) {
    // The silence is measured from the end of the last speech frame and includes the present
    // frame.
    if (tracker.processed - tracker.last_speech_end < kSpeechRunCloseSamples) return std::nullopt;
    const bool was_open = tracker.open;
    tracker.open = false;
    tracker.confirmed = false;
    // The range ends at the last speech, not at the frame that closed it: a confirmed run from
    // 1,000 whose last speech ended at 9,000 is returned as 1,000 to 9,000, without the silence
    // after it.
    if (was_open) return SampleRange{tracker.run_start, tracker.last_speech_end};
    return std::nullopt;
  }
  // Too short to be speech: forgotten.
  tracker.open = false;
  return std::nullopt;
}

std::string_view speech_gate_mode_name(SpeechGateMode mode) {
  switch (mode) {
    case SpeechGateMode::silero: return "silero";
    case SpeechGateMode::fallback: return "fallback";
    case SpeechGateMode::confirmation: return "confirmation";
    case SpeechGateMode::off: return "off";
    case SpeechGateMode::not_applied: return "not_applied";
  }
  // Reached only by a value that is none of the enumerators.
  return "not_applied";
}

// Digital silence is tested first, so it ends the decision even when the gate is off. After that,
// off lets the window through unmeasured, and every other mode is handled as confirmation.
Result<SpeechGateEvidence> decide_window_speech_gate(std::span<const float> gate_samples, SpeechGateMode mode,
                                                     const std::atomic<bool>* cancel_flag) {
  const bool ungated = mode == SpeechGateMode::off;
  SpeechGateEvidence evidence;
  evidence.requested = ungated ? SpeechGateMode::off : SpeechGateMode::confirmation;
  evidence.method = "digital_silence";
  evidence.reason = "digital_silence";
  evidence.min_positive_samples = ungated ? kWindowMinimumVoicedRunUngated : kWindowMinimumVoicedRun;
  // Empty input also counts as digital silence, since all_of holds for an empty range. A NaN fails
  // the comparison, so in a gated mode it goes on to evaluate_speech_gate, which refuses it.
  const bool digital_silence = std::all_of(gate_samples.begin(), gate_samples.end(), [](float x) {
    return std::fabs(static_cast<double>(x)) <= static_cast<double>(kDigitalSilenceMagnitude);
  });
  if (digital_silence) return evidence;
  if (ungated) {
    evidence.method = "evaluation_bypass";
    evidence.reason = "evaluation_bypass";
    evidence.decode = true;
    return evidence;
  }
  const SpeechGateStats stats = MURMLET_TRY(evaluate_speech_gate(gate_samples, cancel_flag));
  // The longest unbroken run decides, not the total, so scattered voiced frames do not add up to
  // speech.
  evidence.decode = stats.longest_positive_run >= kWindowMinimumVoicedRun;
  evidence.method = "energy_spectral_flatness";
  evidence.reason = evidence.decode ? "speech_like_energy" : "no_speech_like_energy";
  // Kept for refused windows too, so the record shows the measures behind the refusal.
  evidence.fallback = stats;
  return evidence;
}

namespace {

// Empty when no frame was energetic; written as null so that it cannot be taken for a measured 0.
json::Record optional_double(const std::optional<double>& value) {
  return value ? json::Record(*value) : json::Record(nullptr);
}

}  // namespace

// The set of top-level keys is the same for every result: an absent summary, fallback or failure
// is written as null rather than left out. The limits are written next to the measures, so a
// decision can be checked from the record alone.
json::Record write_speech_gate_config_json(const SpeechGateEvidence& evidence) {
  json::Record out = json::Record::object();
  out["requested"] = std::string(speech_gate_mode_name(evidence.requested));
  out["method"] = evidence.method;
  out["decode"] = evidence.decode;
  out["reason"] = evidence.reason;
  if (evidence.probabilities) {
    const SileroProbabilitySummary& p = *evidence.probabilities;
    json::Record probabilities = json::Record::object();
    probabilities["frames"] = p.frames;
    probabilities["samples"] = p.samples;
    probabilities["positive_samples"] = p.positive_samples;
    probabilities["longest_positive_run_samples"] = p.longest_positive_run;
    probabilities["min_probability"] = p.min_probability;
    probabilities["max_probability"] = p.max_probability;
    probabilities["mean_probability"] = p.mean_probability;
    out["probabilities"] = std::move(probabilities);
  } else {
    out["probabilities"] = nullptr;
  }
  if (evidence.fallback) {
    const SpeechGateStats& s = *evidence.fallback;
    json::Record fallback = json::Record::object();
    fallback["frames"] = s.frames;
    fallback["energetic_frames"] = s.energetic_frames;
    fallback["positive_samples"] = s.positive_samples;
    fallback["longest_positive_run_samples"] = s.longest_positive_run;
    fallback["max_rms"] = s.max_rms;
    fallback["min_flatness"] = optional_double(s.min_flatness);
    fallback["mean_flatness"] = optional_double(s.mean_flatness);
    fallback["max_band_fraction"] = s.max_band_fraction;
    fallback["min_preemphasized_flatness"] = optional_double(s.min_preemphasized_flatness);
    fallback["max_preemphasized_band_fraction"] = s.max_preemphasized_band_fraction;
    out["fallback"] = std::move(fallback);
  } else {
    out["fallback"] = nullptr;
  }
  out["failure"] = evidence.failure ? json::Record(*evidence.failure) : json::Record(nullptr);
  out["probability_threshold"] = json::float32_number(evidence.probability_threshold);
  out["min_positive_samples"] = evidence.min_positive_samples;
  out["fallback_min_rms"] = evidence.fallback_min_rms;
  out["fallback_max_flatness"] = evidence.fallback_max_flatness;
  out["fallback_min_band_fraction"] = evidence.fallback_min_band_fraction;
  return out;
}

}  // namespace murmlet
