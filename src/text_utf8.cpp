/*
 * Checks and repairs UTF-8 with one shared step that measures the valid sequence at the front of
 * the remaining bytes. The strict check stops at the first zero length, while the lossy copy
 * writes a replacement and carries on.
 */
#include "text_utf8.h"

#include <cstdint>

namespace murmlet {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view bytes) {
  // Callers pass at least one byte, since the lead is read before the size is checked.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // These bounds apply to the second byte only. Narrowing them rejects overlong forms and values
  // above U+10FFFF: E0 80 80 fails because 80 is below A0.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut-off E2 82 yields two replacement characters.
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

}  // namespace murmlet
