#pragma once
// The recognition audio filter: 16 kHz audio up to 48 kHz, through a noise suppressor on 10-ms
// frames, and back to 16 kHz; and the denoise gate around it, which keeps the recognizer's audio
// and the denoised gate copy aligned sample for sample.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.h"
#include "recognition/engines/rnnoise_binding.h"

namespace murmlet {

inline constexpr std::size_t kResamplingFirTaps = 97;
// The delay of the whole chain at 16 kHz: the 160 pre-filled output samples, the suppressor's
// one-frame delay (160 samples) and 16 samples for each of the two filters (48 each at 48 kHz).
inline constexpr std::uint32_t kDenoiseGateDelay = 352;
inline constexpr std::size_t kGateFrameOutputs = kRnnoiseFrameSamples / 3;  // 160 at 16 kHz

// A 97-tap low-pass filter with its circular history of the last 97 inputs.
struct ResamplingFir {
  std::uint32_t position = 0;
  std::array<float, kResamplingFirTaps> taps{};
  std::array<float, kResamplingFirTaps> history{};
};

// A first-in first-out queue of samples in one buffer, reused: it grows only when it must hold
// more than it ever held, so a steady stream allocates nothing.
struct SampleQueue {
  std::vector<float> buffer;
  std::size_t head = 0;
  std::size_t count = 0;
};

void push_sample(SampleQueue& queue, float sample);
float pop_sample(SampleQueue& queue);  // the queue must not be empty

// The noise suppressor the filter runs on each 480-sample frame at 48 kHz (samples in the 16-bit
// range): RNNoise in the program; tests may give another with the same framing.
struct FrameDenoiser {
  std::move_only_function<Result<void>(const RnnoiseFrame& in, RnnoiseFrame& out)> denoise;
};

// RNNoise with its standard model, one state of its own.
Result<FrameDenoiser> new_rnnoise_denoiser();

struct GateFilter {
  SampleQueue output_queue;  // at 16 kHz
  FrameDenoiser denoiser;
  ResamplingFir up_filter;    // 16 kHz to 48 kHz
  ResamplingFir down_filter;  // 48 kHz to 16 kHz
  RnnoiseFrame frame{};       // at 48 kHz, in the 16-bit sample range
  std::uint32_t frame_position = 0;
  RnnoiseFrame denoised{};  // the suppressor's output, reused frame after frame
};

struct DenoiseGate {
  SampleQueue source_ring;  // source samples still waiting for their filtered counterpart
  GateFilter filter;
  // When true the recognizer receives the unfiltered (delayed) samples and only the gate copy is
  // denoised; when false both receive the denoised samples.
  bool keep_source = true;
  std::uint32_t skip = kDenoiseGateDelay;  // filtered samples still to discard at the start
};

enum class GateChunk { more_follows, final_chunk };

struct GatedAudio {
  std::vector<float> recognizer_samples;
  std::vector<float> gate_samples;  // always as many as recognizer_samples
};

ResamplingFir design_resampling_fir();
float fir_filter_step(ResamplingFir& fir, float x);

// One output sample per input sample, delayed by 352 samples.
Result<std::vector<float>> run_asr_filter(std::span<const float> samples, GateFilter& filter);

// A gate on the real RNNoise.
Result<DenoiseGate> new_denoise_gate();
// A gate on the given suppressor.
DenoiseGate new_denoise_gate(FrameDenoiser denoiser);

// Before the final chunk the output lags the input by 352 samples; the final chunk flushes them.
// Any chunking of a stream gives the same output as one call.
Result<GatedAudio> denoise_gate_audio(DenoiseGate& gate, std::span<const float> samples, GateChunk chunk);

}  // namespace murmlet
