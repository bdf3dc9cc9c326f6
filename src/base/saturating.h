#pragma once

#include <cstdint>
#include <limits>

namespace murmlet {

// Byte counts, frame positions and durations in unsigned 64 bits: a sum that would wrap stops at
// the largest value, and a difference that would go below zero stops at zero.
inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace murmlet
