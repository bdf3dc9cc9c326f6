// The denoise gate on the real RNNoise (the package's WebAssembly build translated to C and
// compiled in), with white noise and with speech spoken by espeak-ng.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "recognition/engines/asr_filter.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

// The fixed seed makes the samples repeatable, so separate calls can be compared.
std::vector<float> white_noise(std::size_t count, float sigma, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, sigma);
  std::vector<float> samples(count);
  for (float& s : samples) s = noise(generator);
  return samples;
}

void append(GatedAudio& all, const GatedAudio& part) {
  all.recognizer_samples.insert(all.recognizer_samples.end(), part.recognizer_samples.begin(),
                                part.recognizer_samples.end());
  all.gate_samples.insert(all.gate_samples.end(), part.gate_samples.begin(), part.gate_samples.end());
}

// A fresh RNNoise gate over the whole stream: chunk sizes from `next_size`, then a final call.
template <class NextSize>
GatedAudio gate_stream(const std::vector<float>& samples, NextSize next_size) {
  // A gate carries state from chunk to chunk, so a new one per stream keeps the runs comparable.
  Result<DenoiseGate> gate = new_denoise_gate();
  EXPECT_TRUE(gate.has_value()) << (gate ? "" : gate.error().message);
  if (!gate) return {};
  GatedAudio all;
  for (std::size_t at = 0; at < samples.size();) {
    // The last chunk is cut to what is left. next_size must not return 0, or the loop would stand
    // still.
    const std::size_t size = std::min(next_size(), samples.size() - at);
    Result<GatedAudio> part = denoise_gate_audio(*gate, std::span(samples).subspan(at, size), GateChunk::more_follows);
    EXPECT_TRUE(part.has_value());
    if (!part) return all;
    append(all, *part);
    at += size;
  }
  // The empty final chunk lets the gate hand out what it still holds back; the full lengths that
  // the tests compare count on it.
  Result<GatedAudio> last = denoise_gate_audio(*gate, {}, GateChunk::final_chunk);
  EXPECT_TRUE(last.has_value());
  if (last) append(all, *last);
  return all;
}

GatedAudio gate_in_one_call(const std::vector<float>& samples) {
  return gate_stream(samples, [&] { return samples.size(); });
}

// Summed in double so that small squares are not lost in a large total. It is a total and not a
// mean, so it suits stretches of equal length.
double energy(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

TEST(RnnoiseGate, AnyChunkingGivesBitIdenticalOutput) {
  const std::vector<float> samples = white_noise(16'000 * 4, 0.05f, 11);
  const GatedAudio whole = gate_in_one_call(samples);
  ASSERT_EQ(whole.gate_samples.size(), samples.size());
  // The recognizer copy must be the input itself; the denoising shows in the gate copy alone.
  EXPECT_EQ(whole.recognizer_samples, samples);
  std::mt19937 generator(12);
  std::uniform_int_distribution<std::size_t> size(1, 5'000);
  const GatedAudio chunked = gate_stream(samples, [&] { return size(generator); });
  EXPECT_EQ(chunked.recognizer_samples, whole.recognizer_samples);
  // Bit for bit, not merely close.
  ASSERT_EQ(chunked.gate_samples.size(), whole.gate_samples.size());
  // Comparing floats with == would take 0.0 and -0.0 for equal; memcmp does not. The 4 is the size
  // of a float in bytes.
  EXPECT_EQ(std::memcmp(chunked.gate_samples.data(), whole.gate_samples.data(), whole.gate_samples.size() * 4), 0);
}

TEST(RnnoiseGate, WhiteNoiseLosesAtLeastTenDecibelsAfterTheFirstSecond) {
  const std::vector<float> samples = white_noise(16'000 * 5, 0.1f, 21);
  const GatedAudio out = gate_in_one_call(samples);
  ASSERT_EQ(out.gate_samples.size(), samples.size());
  // The first 16,000 samples are one second and are left out on both sides. A loss of 10 dB means
  // that at most a tenth of the energy remains.
  const double before = energy(std::span(samples).subspan(16'000));
  const double after = energy(std::span(out.gate_samples).subspan(16'000));
  const double loss_db = 10 * std::log10(before / after);
  EXPECT_GE(loss_db, 10.0);
}

TEST(RnnoiseGate, SpeechKeepsMostOfItsEnergyAndStaysAligned) {
  testing::TempDir folder;
  const auto wav = folder / "speech.wav";
  testing::write_speech_wav(
      wav, {"The quick brown fox jumps over the lazy dog.", "Please call me back this afternoon."}, 0.5);
  const std::vector<float> samples = testing::read_speech_wav(wav);
  ASSERT_GT(samples.size(), 16'000u);
  const GatedAudio out = gate_in_one_call(samples);
  ASSERT_EQ(out.gate_samples.size(), samples.size());
  EXPECT_EQ(out.recognizer_samples, samples);
  const double kept = energy(out.gate_samples) / energy(samples);
  EXPECT_GT(kept, 0.5) << kept;
  // The cross-correlation of the gate copy with the source peaks at lag 0.
  int best_lag = 1'000;
  double best = -1e300;
  for (int lag = -400; lag <= 400; ++lag) {
    double sum = 0;
    // Starting at 400 and stopping 400 before the end keeps i + lag inside the samples for lags
    // from -400 to 400: the lowest index is 0, the highest size - 1. It also gives the lags the
    // same number of products to sum.
    for (std::size_t i = 400; i + 400 < samples.size(); ++i)
      sum += static_cast<double>(samples[i]) * out.gate_samples[static_cast<std::size_t>(static_cast<long>(i) + lag)];
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, 0);
}

// A state address past the end of the module's memory makes RNNoise itself trap on its first
// access: the push fails with its sentence and the module serves the next gate as before.
TEST(RnnoiseGate, TrapInsideTheModuleFailsThePushAndTheProcessGoesOn) {
  const std::vector<float> samples = white_noise(16'000, 0.05f, 31);
  const GatedAudio before = gate_in_one_call(samples);

  Result<RnnoiseState> made = create_rnnoise_state();
  ASSERT_TRUE(made.has_value());
  RnnoiseState broken = *made;
  // Just the copy gets the bad address; made keeps the real one, which is needed to destroy the
  // state below.
  broken.state = static_cast<std::uint32_t>(rnnoise_memory_bytes());
  // The lambda holds broken by reference, so broken must outlive the gate.
  DenoiseGate gate = new_denoise_gate(FrameDenoiser{
      [&broken](const RnnoiseFrame& in, RnnoiseFrame& out) { return process_rnnoise_frame(broken, in, out); }});
  Result<GatedAudio> failed = denoise_gate_audio(gate, samples, GateChunk::more_follows);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Noise suppression failed.");
  RnnoiseState real = *made;
  destroy_rnnoise_state(real);

  // The same for a state already destroyed: refused without entering the module.
  RnnoiseFrame frame{};
  RnnoiseFrame out{};
  ASSERT_FALSE(process_rnnoise_frame(real, frame, out).has_value());

  // The same output as before the trap and the refused call shows that neither disturbed the
  // module for later gates.
  EXPECT_EQ(gate_in_one_call(samples).gate_samples, before.gate_samples);
}

TEST(RnnoiseGate, GatesOnSeveralThreadsMatchTheSameGatesRunInTurn) {
  constexpr std::size_t kGates = 4;
  std::vector<std::vector<float>> inputs;
  // Loudness rises from 0.02 to 0.08 and the seeds differ, so output mixed up between gates would
  // not match.
  for (unsigned i = 0; i < kGates; ++i) inputs.push_back(white_noise(16'000 * 2, 0.02f + 0.02f * i, 40 + i));
  std::vector<GatedAudio> in_turn;
  for (const std::vector<float>& input : inputs) in_turn.push_back(gate_in_one_call(input));
  // Sized beforehand, so that each thread writes to its own element and the vector is not resized
  // while they run.
  std::vector<GatedAudio> together(kGates);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kGates; ++i)
    threads.emplace_back([&, i] {
      std::size_t turn = 0;
      // Chunk sizes go from 100 to 100 + 37 * 49 = 1913 and then start over; the results are still
      // compared with one-call runs, which relies on chunking not changing the output.
      together[i] = gate_stream(inputs[i], [&] { return 100 + 37 * (turn++ % 50); });
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < kGates; ++i) {
    EXPECT_EQ(together[i].recognizer_samples, in_turn[i].recognizer_samples) << i;
    EXPECT_EQ(together[i].gate_samples, in_turn[i].gate_samples) << i;
  }
}

}  // namespace
}  // namespace murmlet
