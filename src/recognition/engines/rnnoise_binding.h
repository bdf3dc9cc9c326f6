#pragma once
// RNNoise, the noise suppressor of the recognition audio filter: the package's WebAssembly build
// translated to C and compiled in (one module instance per process). Each state is made and
// destroyed through the module's own exports, with its frame buffers in the module's memory.

#include <array>
#include <cstdint>

#include "base/result.h"

namespace murmlet {

inline constexpr std::size_t kRnnoiseFrameSamples = 480;  // 10 ms at 48 kHz

using RnnoiseFrame = std::array<float, kRnnoiseFrameSamples>;

// Addresses in the module's memory: the state and its input and output frames.
struct RnnoiseState {
  std::uint32_t state = 0;
  std::uint32_t in_frame = 0;
  std::uint32_t out_frame = 0;
  bool live = false;
};

// A state with the standard model. Starts the module on first use and checks that its frame is
// 480 samples.
Result<RnnoiseState> create_rnnoise_state();

// Frees the state and its frames; a state already destroyed is left alone.
void destroy_rnnoise_state(RnnoiseState& state);

// Denoises one frame of samples in the 16-bit range. A trap inside the module fails the call
// ("Noise suppression failed.") and leaves the module usable for other states.
Result<void> process_rnnoise_frame(RnnoiseState& state, const RnnoiseFrame& in, RnnoiseFrame& out);

// The module's memory size in bytes now (0 before the module started).
std::uint64_t rnnoise_memory_bytes();

}  // namespace murmlet
