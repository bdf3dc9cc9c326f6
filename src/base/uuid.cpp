/*
 * Writes bytes as hexadecimal text and converts 16-byte UUIDs to and from their written forms.
 * Both writers go through lower_hex. parse_uuid picks the form by length or prefix and leaves the
 * digits and hyphens to parse_uuid_digits, which checks each character.
 */
#include "base/uuid.h"

namespace murmlet {

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Overwrites six of the 128 bits and keeps the rest: FF in byte 6 becomes 4F, and FF in byte 8
// becomes BF.
void mark_uuid_v4(UuidBytes& bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

std::string uuid_hex(const UuidBytes& uuid) { return lower_hex(uuid); }

std::string uuid_hyphenated(const UuidBytes& uuid) {
  const std::string hex = uuid_hex(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, with hyphens exactly after the 8th, 12th, 16th and 20th when `hyphenated`.
std::optional<UuidBytes> parse_uuid_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  UuidBytes bytes{};
  std::size_t digit = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Positions in the text, where each earlier hyphen shifts the next one by one: 8, 12 + 1, 16 +
    // 2 and 20 + 3.
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_digit_value(text[at]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair fills the high half: "a7" gives A0, then A0 | 07.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return bytes;
}

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 32) return parse_uuid_digits(text, false);
  if (text.size() == 36) return parse_uuid_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_uuid_digits(text.substr(1, 36), true);
  // The prefix must be in lower case, and the rest must be the hyphenated form of 36 characters.
  if (text.starts_with(kUrnPrefix)) return parse_uuid_digits(text.substr(kUrnPrefix.size()), true);
  return std::nullopt;
}

}  // namespace murmlet
