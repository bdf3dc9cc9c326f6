#pragma once
// Generated 16 kHz test audio.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace murmlet {

// `count` samples of a sine of `hz` at `amplitude`, starting at phase 0.
inline std::vector<float> sine(std::size_t count, double hz, double amplitude) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

// `count` samples of `value`.
inline std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

}  // namespace murmlet
