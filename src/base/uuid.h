#pragma once
// Bytes as lower-case hexadecimal text, and version-4 UUIDs in their two written forms: the
// identifiers, tokens, keys and temporary names of the program. The random bytes themselves come
// from the platform layer (platform/files.h: random_uuid_v4).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// A UUID in any of the four forms that UUID parsers accept: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" followed by it; digits in
// either letter case. Nothing for any other text. Version and variant are not checked.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// The version number in the top four bits of byte 6.
constexpr int uuid_version(const UuidBytes& uuid) { return uuid[6] >> 4; }
// Whether the top two bits of byte 8 are 1 and 0, the variant of RFC 4122.
constexpr bool has_rfc4122_variant(const UuidBytes& uuid) { return (uuid[8] & 0xC0) == 0x80; }

}  // namespace murmlet
