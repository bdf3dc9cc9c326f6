#include "recognition/engines/asr_filter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace murmlet {

namespace {

constexpr std::size_t kPrefilledOutputs = kGateFrameOutputs;  // one 10-ms frame at 16 kHz
// The queue peaks right after a frame lands, before its input's sample is taken.
constexpr std::size_t kOutputQueueRoom = kPrefilledOutputs + 1;

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// One RNNoise state, destroyed with the denoiser that holds it.
struct RnnoiseHolder {
  RnnoiseState state;
  RnnoiseHolder(const RnnoiseHolder&) = delete;
  RnnoiseHolder& operator=(const RnnoiseHolder&) = delete;
  explicit RnnoiseHolder(RnnoiseState made) : state(made) {}
  ~RnnoiseHolder() { destroy_rnnoise_state(state); }
};

// fir_filter_step without its output.
void skip_fir_filter_step(ResamplingFir& fir, float x) {
  fir.history[fir.position] = x;
  fir.position = (fir.position + 1) % kResamplingFirTaps;
}

// Feeds one 48 kHz frame through the suppressor and the down filter, keeping every third output.
Result<void> denoise_frame(GateFilter& filter) {
  MURMLET_TRY_VOID(filter.denoiser.denoise(filter.frame, filter.denoised));
  for (std::size_t i = 0; i < kRnnoiseFrameSamples; ++i) {
    float d = filter.denoised[i];
    d = std::isfinite(d) ? d / 32'768.0f : 0.0f;
    if (i % 3 != 0) {
      // Only every third output is kept: the other steps need their input in the history alone.
      skip_fir_filter_step(filter.down_filter, d);
      continue;
    }
    float y = fir_filter_step(filter.down_filter, d);
    if (filter.output_queue.count >= kOutputQueueRoom) return fail("RNNoise frame accounting");
    push_sample(filter.output_queue, y);
  }
  filter.frame_position = 0;
  return ok();
}

}  // namespace

void push_sample(SampleQueue& queue, float sample) {
  if (queue.count == queue.buffer.size()) {
    // Unwrap into a buffer twice the size.
    std::vector<float> grown(std::max<std::size_t>(16, queue.buffer.size() * 2));
    for (std::size_t i = 0; i < queue.count; ++i) grown[i] = queue.buffer[(queue.head + i) % queue.buffer.size()];
    queue.buffer = std::move(grown);
    queue.head = 0;
  }
  queue.buffer[(queue.head + queue.count) % queue.buffer.size()] = sample;
  ++queue.count;
}

float pop_sample(SampleQueue& queue) {
  float sample = queue.buffer[queue.head];
  queue.head = (queue.head + 1) % queue.buffer.size();
  --queue.count;
  return sample;
}

ResamplingFir design_resampling_fir() {
  ResamplingFir fir;
  const double pi = std::numbers::pi;
  double sum = 0;
  std::array<double, kResamplingFirTaps> taps{};
  for (std::size_t i = 0; i < kResamplingFirTaps; ++i) {
    const double m = static_cast<double>(i) - 48.0;
    // A cut-off at 0.15 of the 48 kHz rate (7.2 kHz), below the 8 kHz limit of 16 kHz audio.
    const double sinc = m == 0 ? 0.3 : std::sin(0.3 * pi * m) / (pi * m);
    const double window = 0.42 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / 96.0) +
                          0.08 * std::cos(4 * pi * static_cast<double>(i) / 96.0);
    taps[i] = sinc * window;
    sum += taps[i];
  }
  // Unit gain at 0 Hz.
  for (std::size_t i = 0; i < kResamplingFirTaps; ++i) fir.taps[i] = static_cast<float>(taps[i] / sum);
  return fir;
}

float fir_filter_step(ResamplingFir& fir, float x) {
  fir.history[fir.position] = x;
  float y = 0;
  // history[(position − k) mod 97] for k = 0..96, without a division per tap.
  std::size_t at = fir.position;
  for (std::size_t k = 0; k < kResamplingFirTaps; ++k) {
    y += fir.taps[k] * fir.history[at];
    at = at == 0 ? kResamplingFirTaps - 1 : at - 1;
  }
  fir.position = (fir.position + 1) % kResamplingFirTaps;
  return y;
}

Result<std::vector<float>> run_asr_filter(std::span<const float> samples, GateFilter& filter) {
  std::vector<float> output;
  output.reserve(samples.size());
  for (float x : samples) {
    // Zero-stuffing to 48 kHz keeps a third of the level; the gain of 3 restores it.
    x = std::clamp(finite_or_zero(x), -1.0f, 1.0f) * 3.0f;
    for (float fed : {x, 0.0f, 0.0f}) {
      float y = fir_filter_step(filter.up_filter, fed) * 32'768.0f;
      filter.frame[filter.frame_position++] = std::clamp(y, -32'768.0f, 32'767.0f);
    }
    if (filter.frame_position == kRnnoiseFrameSamples) MURMLET_TRY_VOID(denoise_frame(filter));
    if (filter.output_queue.count == 0) return fail("RNNoise frame accounting");
    output.push_back(pop_sample(filter.output_queue));
  }
  return output;
}

Result<FrameDenoiser> new_rnnoise_denoiser() {
  RnnoiseState made = MURMLET_TRY(create_rnnoise_state());
  auto holder = std::make_unique<RnnoiseHolder>(made);
  return FrameDenoiser{[holder = std::move(holder)](const RnnoiseFrame& in, RnnoiseFrame& out) {
    return process_rnnoise_frame(holder->state, in, out);
  }};
}

DenoiseGate new_denoise_gate(FrameDenoiser denoiser) {
  DenoiseGate gate;
  gate.filter.denoiser = std::move(denoiser);
  gate.filter.up_filter = design_resampling_fir();
  gate.filter.down_filter = gate.filter.up_filter;
  gate.filter.output_queue.buffer.resize(kOutputQueueRoom);
  for (std::size_t i = 0; i < kPrefilledOutputs; ++i) push_sample(gate.filter.output_queue, 0.0f);
  // Room for the chain's delay and a typical chunk, so a stream rarely grows it.
  gate.source_ring.buffer.resize(4'096);
  return gate;
}

Result<DenoiseGate> new_denoise_gate() { return new_denoise_gate(MURMLET_TRY(new_rnnoise_denoiser())); }

Result<GatedAudio> denoise_gate_audio(DenoiseGate& gate, std::span<const float> samples, GateChunk chunk) {
  for (float s : samples) push_sample(gate.source_ring, s);
  std::vector<float> filtered = MURMLET_TRY(run_asr_filter(samples, gate.filter));
  if (chunk == GateChunk::final_chunk) {
    // Flushes the last real samples out of the chain.
    static constexpr std::array<float, kDenoiseGateDelay> kFlush{};
    std::vector<float> tail = MURMLET_TRY(run_asr_filter(kFlush, gate.filter));
    filtered.insert(filtered.end(), tail.begin(), tail.end());
  }
  const std::size_t skipped = std::min<std::size_t>(gate.skip, filtered.size());
  gate.skip -= static_cast<std::uint32_t>(skipped);
  GatedAudio out;
  const std::size_t kept = std::min(filtered.size() - skipped, gate.source_ring.count);
  out.recognizer_samples.reserve(kept);
  out.gate_samples.reserve(kept);
  for (std::size_t i = skipped; i < skipped + kept; ++i) {
    const float h = filtered[i];
    const float s = pop_sample(gate.source_ring);
    out.recognizer_samples.push_back(gate.keep_source ? s : h);
    out.gate_samples.push_back(h);
  }
  return out;
}

}  // namespace murmlet
