#pragma once
// The SHA-256 digest of bytes held in memory, as the lower-case hexadecimal text that digests,
// policy hashes and identifiers are compared and shown in.

#include <string>
#include <string_view>

namespace murmlet {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace murmlet
