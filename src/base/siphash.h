#pragma once
// SipHash-1-3: the 64-bit keyed hash with one compression and three finalisation rounds. It is
// not a MAC; it gives a content hash that stays the same from run to run for a fixed key.
#include <cstdint>
#include <string_view>

namespace murmlet {

std::uint64_t siphash13(std::uint64_t key0, std::uint64_t key1, std::string_view bytes);

}  // namespace murmlet
