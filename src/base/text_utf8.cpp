/*
 * Checks, decodes, repairs, trims and splits text held as UTF-8 bytes. Most decoding rests on
 * valid_sequence_length: a result of 0 makes its callers give up or take one byte as U+FFFD, and
 * any other result is the number of bytes to step over. trim_unicode_white_space walks with ICU's
 * macros instead, since it must also read backwards. The trimming and line functions return views
 * into the caller's text, so that text must outlive them.
 */
#include "base/text_utf8.h"

#include <algorithm>
#include <cstdint>
#include <unicode/utf8.h>

namespace murmlet {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view bytes) {
  // The cast matters because char may be signed, and then bytes from 0x80 up would compare as
  // negative. The first byte is read without a check, so callers pass at least one byte.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // The range allowed for the second byte. Some lead bytes narrow it below; later bytes always use
  // the full 80 to BF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A smaller second byte would be an overlong form: E0 80 80 would spell U+0000 in three bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 followed by less than 90 would also be overlong, and F4 followed by more than 8F would
    // pass U+10FFFF, the last code point.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 and up
    // cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test must come before the reads
  // of the later bytes.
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

Utf8Char decode_utf8_char(std::string_view bytes, std::size_t offset) {
  std::string_view rest = bytes.substr(offset);
  std::size_t length = valid_sequence_length(rest);
  if (length == 0) return {U'\uFFFD', 1};
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(rest[i])); };
  // The lead byte gives its low bits and each continuation byte six more: E2 82 AC gives 0x2000 |
  // 0x80 | 0x2C, which is U+20AC.
  switch (length) {
    case 1: return {byte(0), 1};
    case 2: return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    case 3: return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    default:
      return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD, so the text may
  // become longer than its source.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string points;
  // Enough for any input, since each code point uses up at least one byte.
  points.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = valid_sequence_length(bytes);
    if (length == 0) {
      points.push_back(U'\uFFFD');
      bytes.remove_prefix(1);
      continue;
    }
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i])); };
    char32_t point;
    switch (length) {
      case 1: point = byte(0); break;
      case 2: point = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
      case 3: point = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
      default: point = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
    points.push_back(point);
    bytes.remove_prefix(length);
  }
  return points;
}

namespace {
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

bool has_control_character(std::string_view text) {
  for (char32_t c : code_points(text)) {
    if (is_control_character(c)) return true;
  }
  return false;
}

bool is_ascii_text(std::string_view text) {
  // Whole blocks are read without an early exit, so that the loop over a block vectorizes: the
  // texts asked about are mostly long and ASCII.
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    // The OR of all bytes has its top bit set exactly when one of them does, so one comparison
    // settles the block.
    unsigned char bits = 0;
    for (std::size_t j = 0; j < kBlock; ++j) bits |= static_cast<unsigned char>(text[i + j]);
    if (bits >= 0x80) return false;
  }
  unsigned char bits = 0;
  // The fewer than 64 bytes left over are gathered the same way; with none left, `bits` stays 0
  // and the answer is true.
  for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  return bits < 0x80;
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the text put in, so a `to` that contains `from` cannot loop: "a" to
  // "aa" turns "aa" into "aaaa" in two steps.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    if (is_unicode_white_space(c.value)) return true;
    i += c.length;
  }
  return false;
}

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The ranges form also compares the lengths, so a text never equals its own prefix.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ascii_white_space_start(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_ascii_white_space_end(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_ascii_white_space(std::string_view text) {
  return trim_ascii_white_space_end(trim_ascii_white_space_start(text));
}

bool is_char_boundary(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) return offset == bytes.size();
  // Continuation bytes have the top bits 10. In C3 A9, offset 0 is a boundary and offset 1 is not.
  return (static_cast<unsigned char>(bytes[offset]) & 0xC0) != 0x80;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    // U8_NEXT moves `next` past the character and gives a negative value for an ill-formed
    // sequence, which ends the trimming. `begin` moves only once the character is known to be
    // white space.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // Reading backwards stops at `begin`, so the two trims cannot cross; a text of white space
    // alone ends up empty.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_unicode_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void append_sanitized_text(std::string& destination, std::string_view source, std::size_t max_chars) {
  // `taken` counts characters of the source, not bytes appended, so the output can be longer than
  // `max_chars` bytes but is never cut inside a character.
  for (std::size_t taken = 0; taken < max_chars && !source.empty(); ++taken) {
    std::size_t length = valid_sequence_length(source);
    if (length == 0) {
      destination += "\xEF\xBF\xBD";
      source.remove_prefix(1);
      continue;
    }
    // The controls are U+0000 to U+001F and U+007F (one byte) and U+0080 to U+009F (C2 80 to C2 9F).
    auto lead = static_cast<std::uint8_t>(source[0]);
    bool control = length == 1 ? (lead < 0x20 || lead == 0x7F)
                               : length == 2 && lead == 0xC2 && static_cast<std::uint8_t>(source[1]) <= 0x9F;
    if (control) {
      destination += ' ';
    } else {
      destination.append(source.substr(0, length));
    }
    source.remove_prefix(length);
  }
}

std::vector<std::string_view> split_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only one CR is dropped, and also from a last line that has no LF after it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, the prefix removal would work on npos. Text that ends in a line break
    // leaves the loop through its condition instead, so "a\n" gives one line and no empty one
    // after it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace murmlet
