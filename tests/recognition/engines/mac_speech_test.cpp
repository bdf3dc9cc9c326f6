// The retained-audio rings, the speech gate's frame statistics against a plain DFT written here,
// the speech-run tracker, the window gate decision and its evidence record.
#include "recognition/engines/mac_speech.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tones.h"

namespace murmlet {
namespace {

// Uniform white noise with the given RMS (uniform on [-a, a] has RMS a / sqrt(3)).
std::vector<float> white_noise(std::size_t count, double rms, unsigned seed = 7) {
  // The fixed seed makes each run see the same noise. The standard fixes the generator's sequence
  // but not how the distribution uses it, so tests on this noise should rely on bounds and not on
  // exact values.
  std::mt19937 generator(seed);
  const double half_width = rms * std::sqrt(3.0);
  std::uniform_real_distribution<double> uniform(-half_width, half_width);
  std::vector<float> out(count);
  for (float& x : out) x = static_cast<float>(uniform(generator));
  return out;
}

// Each sample equals its own position in the stream, so a copied range shows where it came from. A
// float holds whole numbers exactly up to 16,777,216, far above the 400,000 used here.
std::vector<float> counting(std::size_t count, std::size_t from) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(from + i);
  return out;
}

// The measure as a plain O(n^2) DFT in long double: the window, the zero padding, the bins and
// the floors restated independently of FFTW.
SpectralShape reference_shape(const std::vector<float>& frame, bool pre_emphasis, double mean) {
  // Always 512 points: a shorter frame fills only the front, and the zeros behind it are the
  // padding.
  std::vector<long double> e(512, 0.0L);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    long double centred = static_cast<long double>(frame[i]) - mean;
    // The first sample has no predecessor and becomes zero. The mean is taken from both samples of
    // the difference, so a constant offset leaves nothing behind.
    if (pre_emphasis) centred = i == 0 ? 0.0L : centred - 0.97L * (static_cast<long double>(frame[i - 1]) - mean);
    // A Hann window laid over 512 points whatever the frame length. A frame of 300 samples is
    // therefore weighted by the first 300 points and not by a window shrunk to fit it.
    const long double w = 0.5L - 0.5L * std::cos(2.0L * std::numbers::pi_v<long double> * i / 511.0L);
    e[i] = centred * w;
  }
  std::vector<long double> power(257, 0.0L);
  // Bins 1 to 256 are enough for real input. Bin 0, the constant part, is left at zero and counts
  // neither in the band nor in the total.
  for (std::size_t k = 1; k <= 256; ++k) {
    std::complex<long double> sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      sum += e[i] * std::polar(1.0L, -2.0L * std::numbers::pi_v<long double> * k * i / 512.0L);
    }
    power[k] = std::norm(sum);
  }
  // At 16 kHz one bin is 31.25 Hz wide: the band starts at bin 4 (125 Hz), or at bin 8 (250 Hz)
  // with pre-emphasis, and ends at bin 128 (4,000 Hz).
  const std::size_t first = pre_emphasis ? 8 : 4;
  long double total = 0, band = 0, logs = 0;
  for (std::size_t k = 1; k <= 256; ++k) total += power[k];
  for (std::size_t k = first; k <= 128; ++k) {
    band += power[k];
    // The floor keeps the logarithm finite for a bin without power.
    logs += std::log(std::max(power[k], 1e-20L));
  }
  // Both ends of the band count: 129 - 4 = 125 bins, or 129 - 8 = 121 with pre-emphasis.
  const long double bins = 129.0L - first;
  SpectralShape shape;
  // Flatness is the geometric mean of the band's powers over their arithmetic mean: near 0 for a
  // tone, higher for noise. If all powers lie at the floor both means are 1e-20 and the result is
  // about 1. The limit of 1 takes off rounding above it.
  shape.flatness = static_cast<double>(std::min(std::exp(logs / bins) / std::max(band / bins, 1e-20L), 1.0L));
  shape.band_fraction = static_cast<double>(band / std::max(total, 1e-20L));
  return shape;
}

// The production measure and the slow reference get the same frame and the same given mean, so the
// mean need not be the exact average of the samples. The mixed frame has noise, a tone and an
// offset at once, so no single part of the formula decides the result.
TEST(SpectralFlatness, MatchesAPlainFourierTransformForEveryFrameLengthAndPreEmphasis) {
  struct Case {
    std::vector<float> frame;
    double mean;
  };
  std::vector<float> mixed = white_noise(512, 0.05, 3);
  const std::vector<float> tone = sine(512, 440.0, 0.3);
  // The offset of 0.1 matches the mean passed with this frame, so a measure that ignored the mean
  // would differ from the reference.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += tone[i] + 0.1f;
  const std::vector<Case> cases = {
      {mixed, 0.1},
      {std::vector<float>(mixed.begin(), mixed.begin() + 300), 0.1},  // zero-padded to 512 points
      {white_noise(256, 0.2, 11), 0.0},
      {sine(512, 1000.0, 0.1), 0.0},
      {std::vector<float>(400, 0.25f), 0.25},  // silent about its mean: every power at the floor
  };
  for (const Case& c : cases) {
    for (bool pre_emphasis : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "length " << c.frame.size() << " pre-emphasis " << pre_emphasis);
      const SpectralShape got =
          measure_spectral_flatness(c.frame, pre_emphasis ? PreEmphasis::on : PreEmphasis::off, c.mean);
      const SpectralShape want = reference_shape(c.frame, pre_emphasis, c.mean);
      // The tolerance has a fixed part for tones, whose flatness is close to zero, and a relative
      // part for noise.
      EXPECT_NEAR(got.flatness, want.flatness, 1e-9 + 1e-6 * want.flatness);
      EXPECT_NEAR(got.band_fraction, want.band_fraction, 1e-9);
    }
  }
}

// The gate walks frames of 512 samples. A last frame counts in the total at any length, but it is
// analysed only from 256 samples up and from an RMS of 0.001 about its mean. So 767 samples give
// two frames, one of them analysed, and 512 voiced samples.
TEST(SpeechGate, AnalysesFramesLongAndLoudEnoughAndFindsTheVoicedOnes) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint64_t frames;
    std::uint64_t energetic_frames;
    std::uint64_t positive_samples;
  };
  // A sine's RMS is its amplitude over the square root of two, here about 0.0707. Noise of the
  // same RMS then shows that the spectrum and not the loudness makes the difference.
  const double sine_rms = 0.1 / std::sqrt(2.0);
  const std::vector<Case> cases = {
      {"255 loud samples are counted but never analysed", sine(255, 1000.0, 0.1), 1, 0, 0},
      {"256 loud samples are analysed", sine(256, 1000.0, 0.1), 1, 1, 256},
      {"a 1 kHz sine at 0.1 is voiced", sine(2048, 1000.0, 0.1), 4, 4, 2048},
      {"white noise of the sine's RMS is not", white_noise(2048, sine_rms), 4, 4, 0},
      {"a DC offset of 0.5 is silent about its mean", std::vector<float>(1024, 0.5f), 2, 0, 0},
      {"a sine just under the RMS floor is not analysed", sine(1024, 1000.0, 0.00099 * std::sqrt(2.0)), 2, 0, 0},
      {"a last frame of 255 after a full one", sine(767, 1000.0, 0.1), 2, 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SpeechGateStats> stats = evaluate_speech_gate(c.samples, nullptr);
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(stats->frames, c.frames);
    EXPECT_EQ(stats->energetic_frames, c.energetic_frames);
    EXPECT_EQ(stats->positive_samples, c.positive_samples);
    // The flatness values exist exactly when at least one frame was analysed, so a reader can tell
    // "nothing measured" from a flatness of zero.
    EXPECT_EQ(stats->min_flatness.has_value(), c.energetic_frames > 0);
    EXPECT_EQ(stats->mean_flatness.has_value(), c.energetic_frames > 0);
    EXPECT_EQ(stats->min_preemphasized_flatness.has_value(), c.energetic_frames > 0);
  }

  const SpeechGateStats tone = evaluate_speech_gate(sine(2048, 1000.0, 0.1), nullptr).value();
  // A pure tone is far below the flatness limit of 0.35 and has nearly all of its power in the
  // band, with and without pre-emphasis.
  EXPECT_LT(*tone.min_flatness, 0.05);
  EXPECT_GT(tone.max_band_fraction, 0.95);
  EXPECT_GT(tone.max_preemphasized_band_fraction, 0.95);
  EXPECT_EQ(tone.longest_positive_run, 2048u);
  EXPECT_NEAR(tone.max_rms, 0.1 / std::sqrt(2.0), 1e-3);

  const SpeechGateStats noise = evaluate_speech_gate(white_noise(2048, sine_rms), nullptr).value();
  // Even the least flat noise frame is above the 0.35 limit, so no single frame can pass as voiced
  // by chance.
  EXPECT_GT(*noise.min_flatness, 0.35);
  EXPECT_GT(*noise.mean_flatness, 0.35);
  EXPECT_EQ(noise.longest_positive_run, 0u);

  const SpeechGateStats dc = evaluate_speech_gate(std::vector<float>(1024, 0.5f), nullptr).value();
  // All samples are equal and 0.5 is exact in binary, so the RMS about the mean is exactly zero
  // and the comparison needs no tolerance. The band fraction keeps its starting value because no
  // frame was analysed.
  EXPECT_EQ(dc.max_rms, 0.0);
  EXPECT_EQ(dc.max_band_fraction, 0.0);
}

// Six of the eight frames are voiced, 6 × 512 = 3,072 samples, but noise and silence split them
// into runs of two, one and three frames. The longest run is therefore 3 × 512 = 1,536.
TEST(SpeechGate, KeepsTheRunningMeanAndTheLongestRunAcrossUnvoicedFrames) {
  // voiced, voiced, noise, voiced, silence, voiced x3
  std::vector<float> samples;
  auto add = [&](const std::vector<float>& part) { samples.insert(samples.end(), part.begin(), part.end()); };
  add(sine(1024, 1000.0, 0.1));
  add(white_noise(512, 0.07));
  add(sine(512, 1000.0, 0.1));
  add(std::vector<float>(512, 0.0f));
  add(sine(1536, 1000.0, 0.1));
  const SpeechGateStats stats = evaluate_speech_gate(samples, nullptr).value();
  EXPECT_EQ(stats.frames, 8u);
  EXPECT_EQ(stats.energetic_frames, 7u);
  EXPECT_EQ(stats.positive_samples, 3072u);
  EXPECT_EQ(stats.longest_positive_run, 1536u);

  double mean = 0;
  double minimum = std::numeric_limits<double>::infinity();
  std::uint64_t analysed = 0;
  // The parts add up to 4,096 samples, a multiple of 512, so the end of each copied frame stays
  // inside the vector.
  for (std::size_t offset = 0; offset < samples.size(); offset += 512) {
    const std::vector<float> frame(samples.begin() + offset, samples.begin() + offset + 512);
    // Looks at two samples, since a tone can be zero at one of them. The silent frame must be left
    // out because the gate does not analyse it and its flatness would change the mean.
    if (frame[1] == 0.0f && frame[100] == 0.0f) continue;  // the silent frame
    double sum = 0;
    for (float x : frame) sum += x;
    const double flatness = measure_spectral_flatness(frame, PreEmphasis::off, sum / 512).flatness;
    ++analysed;
    // The incremental form of the mean, counted over analysed frames only. Dividing by all eight
    // frames would give a lower value.
    mean += (flatness - mean) / static_cast<double>(analysed);
    minimum = std::min(minimum, flatness);
  }
  EXPECT_NEAR(*stats.mean_flatness, mean, 1e-12);
  // Exact equality holds only while the gate gives the measure the same frame and the same mean,
  // bit for bit, as the loop above.
  EXPECT_EQ(*stats.min_flatness, minimum);
}

// Bad audio and a cancel are both errors and never statistics, so a caller cannot take either for
// a window without speech.
TEST(SpeechGate, RefusesNonFiniteAudioAndStopsWhenCancelled) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    std::vector<float> samples = sine(1024, 1000.0, 0.1);
    // Position 700 lies in the second frame, so a valid first frame must not be enough for the
    // call to succeed.
    samples[700] = bad;
    Result<SpeechGateStats> stats = evaluate_speech_gate(samples, nullptr);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().message, "Speech gate received invalid audio.");
  }

  std::atomic<bool> cancelled{true};
  std::atomic<bool> running{false};
  struct Case {
    const char* name;
    std::vector<float> samples;
    const std::atomic<bool>* flag;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"set before the first frame", sine(1024, 1000.0, 0.1), &cancelled, true},
      // With no frame at all only the check after the last frame can see the flag.
      {"set with nothing to walk", {}, &cancelled, true},
      {"clear", sine(1024, 1000.0, 0.1), &running, false},
      {"no flag", {}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SpeechGateStats> stats = evaluate_speech_gate(c.samples, c.flag);
    EXPECT_EQ(stats.has_value(), !c.fails);
    if (!stats) {
      EXPECT_EQ(stats.error().message, "Transcription cancelled.");
    }
    // The shared check is tested with the same flags: it fails only for a flag that exists and is
    // set, so a null flag means that nothing can cancel.
    Result<void> checked = check_transcription_cancelled(c.flag);
    EXPECT_EQ(checked.has_value(), c.flag == nullptr || !c.flag->load());
  }
  // No samples is a valid input: zero frames, zero RMS and no flatness, and not an error.
  const SpeechGateStats empty = evaluate_speech_gate({}, &running).value();
  EXPECT_EQ(empty.frames, 0u);
  EXPECT_EQ(empty.max_rms, 0.0);
  EXPECT_FALSE(empty.min_flatness.has_value());
}

// The window table and the transform plan are shared; every call keeps its buffers to itself.
TEST(SpeechGate, GivesEveryThreadTheSameStatistics) {
  // A tone mixed with noise gives every statistic a value that depends on many samples, so buffers
  // shared by mistake would be likely to show.
  std::vector<float> samples = sine(8192, 700.0, 0.2);
  const std::vector<float> noise = white_noise(8192, 0.05);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += noise[i];
  const SpeechGateStats alone = evaluate_speech_gate(samples, nullptr).value();
  // Sized before the threads start and never resized, so the reference each thread holds stays
  // valid and each thread writes only its own element.
  std::vector<SpeechGateStats> results(6);
  std::vector<std::thread> threads;
  for (SpeechGateStats& result : results) {
    threads.emplace_back([&samples, &result] {
      // Twenty rounds make the calls of the six threads overlap. Each round overwrites the last,
      // so the final one is what gets compared.
      for (int round = 0; round < 20; ++round) result = evaluate_speech_gate(samples, nullptr).value();
    });
  }
  // Joining first makes the results complete and visible to this thread before they are read.
  for (std::thread& thread : threads) thread.join();
  for (const SpeechGateStats& result : results) {
    // Compared without tolerance: the same arithmetic on the same samples has to give the same
    // bits, whichever thread runs it.
    EXPECT_EQ(result.min_flatness, alone.min_flatness);
    EXPECT_EQ(result.mean_flatness, alone.mean_flatness);
    EXPECT_EQ(result.max_band_fraction, alone.max_band_fraction);
    EXPECT_EQ(result.max_preemphasized_band_fraction, alone.max_preemphasized_band_fraction);
    EXPECT_EQ(result.positive_samples, alone.positive_samples);
  }
}

// A run is confirmed from 4,000 samples: seven frames are 3,584 and too short, eight are 4,096. It
// closes after 8,000 samples of low probability, which takes sixteen frames, since fifteen are
// only 7,680. The range returned ends with the last speech frame and leaves the silence out.
TEST(SpeechRun, ConfirmsAfterAQuarterSecondAndClosesAfterHalfASecondOfSilence) {
  struct Case {
    const char* name;
    int leading_low_frames;
    int speech_frames;
    float low;
    // The expected range, or empty for a run that is never confirmed; the checks below use it for
    // both outcomes. Positions count from the first update, quiet frames included.
    std::optional<SampleRange> closed;
  };
  const std::vector<Case> cases = {
      {"seven frames never confirm", 0, 7, 0.1f, std::nullopt},
      {"eight frames confirm and close", 0, 8, 0.1f, SampleRange{0, 4096}},
      {"a run after two quiet frames starts where its first frame does", 2, 8, 0.1f, SampleRange{1024, 5120}},
      {"NaN counts as no speech", 0, 8, std::numeric_limits<float>::quiet_NaN(), SampleRange{0, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechRunTracker tracker;
    for (int i = 0; i < c.leading_low_frames; ++i) EXPECT_FALSE(update_speech_run(tracker, 512, c.low));
    // While speech goes on the tracker only records it; a range comes back from a low frame alone.
    for (int i = 0; i < c.speech_frames; ++i) EXPECT_FALSE(update_speech_run(tracker, 512, 0.9f));
    EXPECT_TRUE(tracker.open);
    EXPECT_EQ(tracker.confirmed, c.closed.has_value());
    for (int i = 0; i < 15; ++i) {
      EXPECT_FALSE(update_speech_run(tracker, 512, c.low)) << "low frame " << i;
      if (!c.closed) {
        EXPECT_FALSE(tracker.open) << "an unconfirmed run is forgotten at once";
      }
    }
    // The sixteenth low frame returns the range once. For the unconfirmed case it returns nothing,
    // since that run was dropped at the first low frame.
    EXPECT_EQ(update_speech_run(tracker, 512, c.low), c.closed);  // 16 x 512 = 8,192 >= 8,000
    EXPECT_FALSE(tracker.open);
    EXPECT_FALSE(tracker.confirmed);
    // More silence must not report the closed run a second time.
    EXPECT_FALSE(update_speech_run(tracker, 512, c.low));
  }

  // Speech that returns before the silence is long enough keeps the run and moves its end.
  SpeechRunTracker tracker;
  for (int i = 0; i < 8; ++i) update_speech_run(tracker, 512, 0.9f);
  // Ten low frames are 5,120 samples, short of the 8,000 that would close the run, so the next
  // speech frame clears the silence counted so far.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(update_speech_run(tracker, 512, 0.2f));
  EXPECT_FALSE(update_speech_run(tracker, 512, 0.5f));  // the threshold itself is speech
  std::optional<SampleRange> closed;
  // Stops at the first range, because another call would overwrite it with an empty result.
  for (int i = 0; i < 16 && !closed; ++i) closed = update_speech_run(tracker, 512, 0.2f);
  // Eight speech frames, ten low ones and one more speech frame: the end is 19 × 512 = 9,728, so
  // the short pause is part of the run.
  EXPECT_EQ(closed, (SampleRange{0, 19 * 512}));
}

// Of 400,000 samples pushed the last 352,000 (22 s) stay, so the oldest one kept is at 48,000.
// Both rings must drop the same number from the front, since one start position serves them both.
TEST(RetainedAudio, KeepsTheLastMaximumInLockstepAndCopiesRangesOfIt) {
  RetainedAudioSectioner sectioner = make_local_metal_sectioner();
  for (std::size_t from = 0; from < 400'000; from += 100'000) {
    const std::vector<float> source = counting(100'000, from);
    std::vector<float> gate = source;
    // The gate copy is the negative of the source, so a range read from the wrong ring shows at
    // once.
    for (float& x : gate) x = -x;
    ASSERT_TRUE(append_gate_audio(sectioner, source, gate).has_value());
  }
  EXPECT_EQ(sectioner.end, 400'000u);
  EXPECT_EQ(sectioner.retained_start, 48'000u);
  EXPECT_EQ(sectioner.source_ring.size(), 352'000u);
  EXPECT_EQ(sectioner.gate_ring.size(), 352'000u);
  EXPECT_EQ(sectioner.source_ring.front(), 48'000.0f);
  EXPECT_EQ(sectioner.gate_ring.front(), -48'000.0f);

  // One sample before the oldest kept one is enough to fail. The call does not quietly return a
  // shorter range, whose times would no longer fit its samples.
  Result<QwenWindow> before = copy_retained_audio_range(sectioner, 47'999, 50'000);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "Qwen detector exceeded retained audio.");
  // Unlike the end, a start beyond the stream is an error and is not lowered.
  Result<QwenWindow> after = copy_retained_audio_range(sectioner, 400'001, 500'000);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "Qwen detector exceeded retained audio.");

  // The end is exclusive: 48,000 to 48,003 gives three samples, and the same bounds are recorded
  // as the only source range.
  QwenWindow window = copy_retained_audio_range(sectioner, 48'000, 48'003).value();
  EXPECT_EQ(window.source_samples, (std::vector<float>{48'000, 48'001, 48'002}));
  EXPECT_EQ(window.gate_samples, (std::vector<float>{-48'000, -48'001, -48'002}));
  EXPECT_EQ(window.source_sample_ranges, (std::vector<SampleRange>{{48'000, 48'003}}));
  EXPECT_EQ(window.boundary, "baseline");
  EXPECT_EQ(window.start, 48'000u);
  EXPECT_EQ(window.end, 48'003u);
  EXPECT_FALSE(window.recovered_tail);

  // An end beyond the stream is lowered to its end; an empty range at the end is allowed.
  QwenWindow tail = copy_retained_audio_range(sectioner, 399'998, 1'000'000).value();
  EXPECT_EQ(tail.source_samples, (std::vector<float>{399'998, 399'999}));
  EXPECT_EQ(tail.end, 400'000u);
  EXPECT_TRUE(copy_retained_audio_range(sectioner, 400'000, 400'000).value().source_samples.empty());
}

// Both checks have to come before the first change, otherwise a refused call would leave the rings
// or the end position out of step with each other.
TEST(RetainedAudio, AppendsNothingWhenTheListsDifferOrTheOffsetWouldOverflow) {
  RetainedAudioSectioner sectioner = make_granite_host_sectioner();
  ASSERT_TRUE(append_gate_audio(sectioner, counting(10, 0), counting(10, 0)).has_value());

  Result<void> misaligned = append_gate_audio(sectioner, counting(5, 10), counting(4, 10));
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().message, "Qwen audio/gate alignment changed.");
  EXPECT_EQ(sectioner.end, 10u);
  EXPECT_EQ(sectioner.source_ring.size(), 10u);
  EXPECT_EQ(sectioner.gate_ring.size(), 10u);

  // The end is moved close to the 64-bit limit by hand, and the start goes along with it, so the
  // distance of 10 still equals the number of samples in the rings.
  sectioner.end = std::numeric_limits<std::uint64_t>::max() - 1;
  sectioner.retained_start = sectioner.end - 10;
  Result<void> overflow = append_gate_audio(sectioner, counting(2, 0), counting(2, 0));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "Qwen audio offset overflowed.");
  EXPECT_EQ(sectioner.end, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(sectioner.source_ring.size(), 10u);
  // One sample brings the end to exactly the largest value, which is still allowed; only going
  // past it is refused.
  EXPECT_TRUE(append_gate_audio(sectioner, counting(1, 0), counting(1, 0)).has_value());
  EXPECT_EQ(sectioner.end, std::numeric_limits<std::uint64_t>::max());
}

// The window lengths are 15 s for the stream and the general session, 8 s for the small CPU model
// and 20 s for Granite. The 22 s kept are longer than each of them, so a whole window can still be
// copied out.
TEST(RetainedAudio, EachUserHasItsWindowLengthAndTwentyTwoSecondsRetained) {
  struct Case {
    const char* name;
    RetainedAudioSectioner sectioner;
    std::uint64_t target;
  };
  const std::vector<Case> cases = {
      {"Local Metal stream", make_local_metal_sectioner(), 240'000},
      {"Qwen window session, small CPU model", make_qwen_window_session_sectioner("qwen3-asr-1.7b-q4-cpu"), 128'000},
      {"Qwen window session, other model", make_qwen_window_session_sectioner("qwen3-asr-0.6b-q8-cpu"), 240'000},
      {"Granite host", make_granite_host_sectioner(), 320'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sectioner.target_window_length, c.target);
    EXPECT_EQ(c.sectioner.maximum_retained, 352'000u);
    EXPECT_EQ(c.sectioner.end, 0u);
    EXPECT_TRUE(c.sectioner.source_ring.empty());
  }
}

TEST(WindowSpeechGate, SkipsDigitalSilenceInEveryModeAndBypassesEvaluationWhenOff) {
  std::vector<float> whisper(4096);
  // Alternating between 0.000001 and its negative gives samples that are not zero and yet count as
  // digital silence, so the rule works by level and not by equality with zero.
  for (std::size_t i = 0; i < whisper.size(); ++i) whisper[i] = (i % 2 == 0 ? 1 : -1) * 0.000001f;
  const std::vector<std::vector<float>> silences = {{}, std::vector<float>(4096, 0.0f), whisper};
  for (SpeechGateMode mode : {SpeechGateMode::silero, SpeechGateMode::fallback, SpeechGateMode::confirmation,
                              SpeechGateMode::off, SpeechGateMode::not_applied}) {
    for (const std::vector<float>& silence : silences) {
      SCOPED_TRACE(::testing::Message() << speech_gate_mode_name(mode) << ", " << silence.size() << " samples");
      const SpeechGateEvidence evidence = decide_window_speech_gate(silence, mode, nullptr).value();
      EXPECT_EQ(evidence.method, "digital_silence");
      EXPECT_EQ(evidence.reason, "digital_silence");
      EXPECT_FALSE(evidence.decode);
      // No statistics are attached, because silence is decided before the spectral gate runs.
      EXPECT_FALSE(evidence.fallback.has_value());
      // The evidence knows only two requests: off stays off, and each of the other modes is
      // reported as confirmation. The minimum of voiced samples depends on this as well, 1,536 for
      // off and 1,024 otherwise.
      EXPECT_EQ(evidence.requested, mode == SpeechGateMode::off ? SpeechGateMode::off : SpeechGateMode::confirmation);
      EXPECT_EQ(evidence.min_positive_samples, mode == SpeechGateMode::off ? 1536u : 1024u);
    }
  }

  // Noise is bypassed when off, and judged (and refused) otherwise.
  const std::vector<float> noise = white_noise(4096, 0.07);
  // Turning the gate off decodes whatever is not digital silence, without analysing it, so even
  // noise goes through and no statistics exist.
  const SpeechGateEvidence off = decide_window_speech_gate(noise, SpeechGateMode::off, nullptr).value();
  EXPECT_EQ(off.method, "evaluation_bypass");
  EXPECT_EQ(off.reason, "evaluation_bypass");
  EXPECT_TRUE(off.decode);
  EXPECT_FALSE(off.fallback.has_value());
  const SpeechGateEvidence judged = decide_window_speech_gate(noise, SpeechGateMode::silero, nullptr).value();
  EXPECT_EQ(judged.method, "energy_spectral_flatness");
  EXPECT_EQ(judged.reason, "no_speech_like_energy");
  EXPECT_FALSE(judged.decode);
  ASSERT_TRUE(judged.fallback.has_value());
  // A refusal carries the statistics it rests on: 4,096 / 512 = 8 frames.
  EXPECT_EQ(judged.fallback->frames, 8u);
}

// What decides is the longest unbroken run and not the total. The third case has three voiced
// frames, 1,536 samples in all, but no two of them touch, so its run is 512 and the window is not
// decoded.
TEST(WindowSpeechGate, DecodesAVoicedRunOfAtLeast1024Samples) {
  enum Frame { voiced, noise, silent };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::uint64_t longest_run;
    bool decode;
  };
  const std::vector<Case> cases = {
      {"exactly two voiced frames", {voiced, voiced, silent, silent}, 1024, true},
      {"one voiced frame", {voiced, silent, silent, silent}, 512, false},
      {"voiced frames apart", {voiced, noise, voiced, silent, voiced}, 512, false},
      {"three voiced frames after noise", {noise, voiced, voiced, voiced}, 1536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> window;
    for (Frame frame : c.frames) {
      // Each part is exactly one frame of 512 samples, so the frames listed in a case are the
      // frames the gate sees.
      const std::vector<float> part = frame == voiced  ? sine(512, 1000.0, 0.1)
                                      : frame == noise ? white_noise(512, 0.07)
                                                       : std::vector<float>(512, 0.0f);
      window.insert(window.end(), part.begin(), part.end());
    }
    const SpeechGateEvidence evidence =
        decide_window_speech_gate(window, SpeechGateMode::confirmation, nullptr).value();
    EXPECT_EQ(evidence.decode, c.decode);
    EXPECT_EQ(evidence.method, "energy_spectral_flatness");
    EXPECT_EQ(evidence.reason, c.decode ? "speech_like_energy" : "no_speech_like_energy");
    EXPECT_EQ(evidence.min_positive_samples, 1024u);
    ASSERT_TRUE(evidence.fallback.has_value());
    EXPECT_EQ(evidence.fallback->longest_positive_run, c.longest_run);
  }

  std::vector<float> broken = sine(2048, 1000.0, 0.1);
  // A NaN must neither pass for silence nor count as an unvoiced frame: the whole decision fails
  // with the gate's own message.
  broken[3] = std::numeric_limits<float>::quiet_NaN();
  Result<SpeechGateEvidence> refused = decide_window_speech_gate(broken, SpeechGateMode::confirmation, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Speech gate received invalid audio.");
  std::atomic<bool> cancelled{true};
  // The window would be decoded if it were judged, so the error can only come from the flag.
  Result<SpeechGateEvidence> stopped =
      decide_window_speech_gate(sine(2048, 1000.0, 0.1), SpeechGateMode::confirmation, &cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "Transcription cancelled.");
}

// The text is compared whole, so the order of keys, their names and the nulls all belong to the
// format. A new or moved field has to be changed here too.
TEST(WindowSpeechGate, WritesItsEvidenceInDeclaredOrderWithNullForWhatIsAbsent) {
  // Only four fields are set. The thresholds still appear in the text, and probabilities, fallback
  // and failure are written as null and not left out.
  SpeechGateEvidence silence;
  silence.requested = SpeechGateMode::off;
  silence.method = "digital_silence";
  silence.reason = "digital_silence";
  silence.min_positive_samples = 1536;
  EXPECT_EQ(json::write_compact(write_speech_gate_config_json(silence)).value(),
            R"({"requested":"off","method":"digital_silence","decode":false,"reason":"digital_silence",)"
            R"("probabilities":null,"fallback":null,"failure":null,"probability_threshold":0.5,)"
            R"("min_positive_samples":1536,"fallback_min_rms":0.001,"fallback_max_flatness":0.35,)"
            R"("fallback_min_band_fraction":0.15})");

  // The requested mode is not set here and comes out as confirmation, its default.
  SpeechGateEvidence full;
  full.method = "energy_spectral_flatness";
  full.decode = true;
  full.reason = "speech_like_energy";
  // The fractions are sums of powers of two, so they are exact in binary and print without
  // rounding digits.
  full.probabilities = SileroProbabilitySummary{.frames = 3,
                                                .samples = 1536,
                                                .positive_samples = 1024,
                                                .longest_positive_run = 1024,
                                                .min_probability = 0.25,
                                                .max_probability = 0.75,
                                                .mean_probability = 0.5};
  // One flatness is left empty among others that are set, to show null inside the nested object.
  // The output order is not that of the members: frames come first there, and the longest run gets
  // the suffix _samples.
  full.fallback = SpeechGateStats{.min_flatness = 0.125,
                                  .mean_flatness = std::nullopt,
                                  .min_preemphasized_flatness = 0.0625,
                                  .frames = 4,
                                  .energetic_frames = 2,
                                  .positive_samples = 1024,
                                  .longest_positive_run = 1024,
                                  .max_rms = 0.5,
                                  .max_band_fraction = 0.875,
                                  .max_preemphasized_band_fraction = 0.75};
  full.failure = "Silero returned an invalid speech probability.";
  full.min_positive_samples = 1024;
  EXPECT_EQ(json::write_compact(write_speech_gate_config_json(full)).value(),
            R"({"requested":"confirmation","method":"energy_spectral_flatness","decode":true,)"
            R"("reason":"speech_like_energy","probabilities":{"frames":3,"samples":1536,"positive_samples":1024,)"
            R"("longest_positive_run_samples":1024,"min_probability":0.25,"max_probability":0.75,)"
            R"("mean_probability":0.5},"fallback":{"frames":4,"energetic_frames":2,"positive_samples":1024,)"
            R"("longest_positive_run_samples":1024,"max_rms":0.5,"min_flatness":0.125,"mean_flatness":null,)"
            R"("max_band_fraction":0.875,"min_preemphasized_flatness":0.0625,)"
            R"("max_preemphasized_band_fraction":0.75},"failure":"Silero returned an invalid speech probability.",)"
            R"("probability_threshold":0.5,"min_positive_samples":1024,"fallback_min_rms":0.001,)"
            R"("fallback_max_flatness":0.35,"fallback_min_band_fraction":0.15})");
}

}  // namespace
}  // namespace murmlet
