#pragma once
// The SHA-256 digest of bytes held in memory, as the lower-case hexadecimal text that digests,
// policy hashes and identifiers are compared and shown in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace murmlet {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The 32 bytes of the digest themselves.
std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

}  // namespace murmlet
