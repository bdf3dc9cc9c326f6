// The recognition audio filter and the denoise gate around a stand-in suppressor that delays each
// frame by exactly one frame and changes nothing else: the delay the gate's skip accounts for.
#include "recognition/engines/asr_filter.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// The tests here push samples through a denoise gate whose suppressor merely holds back one frame,
// so what comes out can be compared with the input index by index. filter_all runs the inner
// filter alone, and gate_in_chunks runs the whole gate in pieces, ends with a final call and joins
// the parts into one recognizer list and one gate list. Filter history, output queue and remaining
// skip live in the gate and carry over from call to call, so each run needs a fresh gate. The
// suppressor also keeps state: its first frame out is the value-initialised one it starts with.
FrameDenoiser one_frame_delay() {
  return FrameDenoiser{[previous = RnnoiseFrame{}](const RnnoiseFrame& in, RnnoiseFrame& out) mutable {
    out = previous;
    previous = in;
    return ok();
  }};
}

// Builds a new suppressor each time, so a frame held back in one run cannot turn up in the next.
DenoiseGate delay_gate() { return new_denoise_gate(one_frame_delay()); }

// Bypasses the gate's skip, so the result still carries the chain's delay. A failed run is
// recorded and gives an empty vector.
std::vector<float> filter_all(const std::vector<float>& samples) {
  DenoiseGate gate = delay_gate();
  Result<std::vector<float>> out = run_asr_filter(samples, gate.filter);
  EXPECT_TRUE(out.has_value());
  return out.value_or(std::vector<float>{});
}

// The whole stream through the gate in chunks of the given sizes (cycled), then a final call.
GatedAudio gate_in_chunks(DenoiseGate& gate, const std::vector<float>& samples, const std::vector<std::size_t>& sizes) {
  GatedAudio all;
  std::size_t at = 0;
  // Sizes must be non-empty and above zero, or the modulo divides by zero or the position stops
  // moving. With sizes 7, 160 and 333 the fourth turn takes 7 again.
  for (std::size_t turn = 0; at < samples.size(); ++turn) {
    // The last chunk shrinks to what is left: 12,000 samples at size 5,000 go in as 5,000, 5,000
    // and 2,000.
    const std::size_t size = std::min(sizes[turn % sizes.size()], samples.size() - at);
    Result<GatedAudio> part = denoise_gate_audio(gate, std::span(samples).subspan(at, size), GateChunk::more_follows);
    EXPECT_TRUE(part.has_value());
    if (!part) return all;
    // The two lists must stay paired within each part, not just in the total.
    EXPECT_EQ(part->recognizer_samples.size(), part->gate_samples.size());
    all.recognizer_samples.insert(all.recognizer_samples.end(), part->recognizer_samples.begin(),
                                  part->recognizer_samples.end());
    all.gate_samples.insert(all.gate_samples.end(), part->gate_samples.begin(), part->gate_samples.end());
    at += size;
  }
  // Brings out what the delay still holds back; without this call the joined lists would end short
  // of the input.
  Result<GatedAudio> last = denoise_gate_audio(gate, {}, GateChunk::final_chunk);
  EXPECT_TRUE(last.has_value());
  if (last) {
    all.recognizer_samples.insert(all.recognizer_samples.end(), last->recognizer_samples.begin(),
                                  last->recognizer_samples.end());
    all.gate_samples.insert(all.gate_samples.end(), last->gate_samples.begin(), last->gate_samples.end());
  }
  return all;
}

// The seed fixes the noise, so a failure can be repeated. The sine's peak of 0.4 lies twelve
// standard deviations below 1, so limiting to 1 practically never touches these samples.
std::vector<float> tones(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = 0.4f * std::sin(0.05f * static_cast<float>(i)) + noise(generator);
  return samples;
}

// A failed ASSERT leaves just the check it stands in, so the later cases still run.
struct EdgeCase {
  std::string name;
  std::function<void()> check;
};

TEST(AsrFilter, EdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"100 inputs give 100 outputs from the pre-filled zeros; nothing before input 161",
       [] {
         // With a constant 0.8 going in, an exact zero coming out shows that no input got through
         // yet.
         const std::vector<float> out = filter_all(std::vector<float>(100, 0.8f));
         ASSERT_EQ(out.size(), 100u);
         for (float y : out) EXPECT_EQ(y, 0.0f);
         // Even a suppressor without delay cannot bring the input out before the first frame.
         DenoiseGate undelayed = new_denoise_gate(FrameDenoiser{[](const RnnoiseFrame& in, RnnoiseFrame& out) {
           out = in;
           return ok();
         }});
         const std::vector<float> steady(1'000, 0.8f);
         Result<std::vector<float>> longer = run_asr_filter(steady, undelayed.filter);
         ASSERT_TRUE(longer.has_value());
         ASSERT_EQ(longer->size(), 1'000u);
         // The length stands for "no non-zero sample found"; it would then fail the upper bound
         // below.
         std::size_t first = longer->size();
         for (std::size_t i = 0; i < longer->size() && first == longer->size(); ++i)
           if ((*longer)[i] != 0.0f) first = i;
         EXPECT_GE(first, 160u);  // input 161, counted from 1
         EXPECT_LE(first, 170u);
       }},
      {"a first chunk of 300 is all skipped; the final call returns its 300 samples",
       [] {
         DenoiseGate gate = delay_gate();
         const std::vector<float> samples = tones(300, 1);
         Result<GatedAudio> first = denoise_gate_audio(gate, samples, GateChunk::more_follows);
         ASSERT_TRUE(first.has_value());
         EXPECT_TRUE(first->recognizer_samples.empty());
         EXPECT_TRUE(first->gate_samples.empty());
         // The 300 outputs were dropped and 52 are still to drop, so a new gate starts with 352 to
         // skip.
         EXPECT_EQ(gate.skip, 52u);
         Result<GatedAudio> last = denoise_gate_audio(gate, {}, GateChunk::final_chunk);
         ASSERT_TRUE(last.has_value());
         EXPECT_EQ(last->recognizer_samples, samples);
         EXPECT_EQ(last->gate_samples.size(), 300u);
       }},
      {"a NaN enters as 0 and 5.0 as 1.0",
       [] {
         std::vector<float> odd = tones(2'000, 2);
         std::vector<float> plain = odd;
         for (std::size_t i : {10u, 500u, 1'111u}) {
           odd[i] = std::numeric_limits<float>::quiet_NaN();
           plain[i] = 0.0f;
         }
         for (std::size_t i : {40u, 700u}) {
           odd[i] = 5.0f;
           plain[i] = 1.0f;
         }
         // Infinity becomes 0 and not -1, so the non-finite test has to come before the limiting.
         odd[900] = -std::numeric_limits<float>::infinity();
         plain[900] = 0.0f;
         EXPECT_EQ(filter_all(odd), filter_all(plain));
       }},
      {"keep source gives the input exactly; without it the recognizer gets the gate copy",
       [] {
         const std::vector<float> samples = tones(3'000, 3);
         DenoiseGate kept = delay_gate();
         const GatedAudio with_source = gate_in_chunks(kept, samples, {1'000});
         EXPECT_EQ(with_source.recognizer_samples, samples);
         EXPECT_EQ(with_source.gate_samples.size(), samples.size());
         DenoiseGate denoised = delay_gate();
         // Must be set before the first chunk, so that the whole run follows one rule.
         denoised.keep_source = false;
         const GatedAudio without = gate_in_chunks(denoised, samples, {1'000});
         EXPECT_EQ(without.recognizer_samples, without.gate_samples);
         EXPECT_EQ(without.gate_samples, with_source.gate_samples);
       }},
      {"the taps sum to 1 and are symmetric about tap 48",
       [] {
         const ResamplingFir fir = design_resampling_fir();
         double sum = 0;
         for (float tap : fir.taps) sum += tap;
         EXPECT_NEAR(sum, 1.0, 1e-6);
         // Pairs run from taps 0 and 96 to taps 47 and 49; tap 48 is its own mirror. This symmetry
         // gives the same 48-sample delay at each frequency.
         for (std::size_t i = 0; i < 48; ++i) EXPECT_FLOAT_EQ(fir.taps[i], fir.taps[96 - i]) << i;
         for (float h : fir.history) EXPECT_EQ(h, 0.0f);
         EXPECT_EQ(fir.position, 0u);
       }},
      {"the output queue holds at most 161 samples in the buffer it started with",
       [] {
         DenoiseGate gate = delay_gate();
         const std::size_t room = gate.filter.output_queue.buffer.size();
         const std::vector<float> samples = tones(2'000, 4);
         // Goes in one sample at a time, so the queue's count is seen after each step and not just
         // at the end.
         for (float x : samples) {
           ASSERT_TRUE(run_asr_filter(std::span(&x, 1), gate.filter).has_value());
           EXPECT_LE(gate.filter.output_queue.count, 161u);
         }
         EXPECT_EQ(gate.filter.output_queue.buffer.size(), room);
       }},
  };
  for (const EdgeCase& edge : cases) {
    SCOPED_TRACE(edge.name);
    edge.check();
  }
}

// An impulse train comes out at the same indices in the recognizer and gate lists, whatever the
// chunking: the chain's delay is exactly the skip.
TEST(AsrFilter, GateCopyIsAlignedWithTheSourceAtAnyChunking) {
  std::vector<float> samples(12'000, 0.0f);
  std::vector<std::size_t> impulses;
  // The impulses fall at 500, 1,737 and so on to 11,633, far enough apart that the 40-sample
  // windows below hold one each.
  for (std::size_t i = 500; i < samples.size(); i += 1'237) {
    samples[i] = 0.5f;
    impulses.push_back(i);
  }
  const std::vector<std::vector<std::size_t>> chunkings = {{12'000}, {1}, {7, 160, 333}, {480}, {159, 161}, {5'000}};
  std::vector<float> first_gate;
  for (const std::vector<std::size_t>& sizes : chunkings) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    DenoiseGate gate = delay_gate();
    const GatedAudio out = gate_in_chunks(gate, samples, sizes);
    ASSERT_EQ(out.recognizer_samples, samples);
    ASSERT_EQ(out.gate_samples.size(), samples.size());
    for (std::size_t at : impulses) {
      std::size_t peak = at - 40;
      // The strict comparison keeps the earliest of equal peaks, and the window's start cannot
      // underflow because the first impulse is at 500.
      for (std::size_t i = at - 40; i <= at + 40 && i < samples.size(); ++i)
        if (out.gate_samples[i] > out.gate_samples[peak]) peak = i;
      EXPECT_EQ(peak, at);
      // The product is 0.45, so 0.30 to 0.60 passes.
      EXPECT_NEAR(out.gate_samples[at], 0.5f * 0.3f * 3.0f, 0.15f);  // through both filters' peaks
    }
    // The first chunking sets the reference that the others must match exactly, without a
    // tolerance.
    if (first_gate.empty()) first_gate = out.gate_samples;
    EXPECT_EQ(out.gate_samples, first_gate);
  }
}

}  // namespace
}  // namespace murmlet
