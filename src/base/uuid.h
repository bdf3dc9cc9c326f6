#pragma once
// Bytes as lower-case hexadecimal text, and version-4 UUIDs in their two written forms: the
// identifiers, tokens, keys and temporary names of the program. The random bytes themselves come
// from the platform layer (platform/files.h: random_uuid_v4).

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace murmlet {

using UuidBytes = std::array<std::uint8_t, 16>;

// Two lower-case hexadecimal digits a byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// Sets the version-4 and variant bits of 16 random bytes.
void mark_uuid_v4(UuidBytes& bytes);

// 32 lower-case hexadecimal digits.
std::string uuid_hex(const UuidBytes& uuid);
// 36 characters, lower-case, hyphenated: 8-4-4-4-12.
std::string uuid_hyphenated(const UuidBytes& uuid);

}  // namespace murmlet
