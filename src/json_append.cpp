#include "json_append.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json.h"

namespace murmlet::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when some byte of `word` is zero (the classic bit trick; exact, no false positives
// once combined with ~word).
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// A byte that the eight-byte fast path must not copy as it is: non-ASCII, a control, '"' or '\'.
bool needs_care(std::uint64_t word) {
  std::uint64_t special = (word & kHighBits) | ((word - 0x20 * kOnes) & ~word & kHighBits) |
                          zero_bytes(word ^ (0x22 * kOnes)) | zero_bytes(word ^ (0x5C * kOnes));
  return special != 0;
}

// Length of the valid UTF-8 sequence that starts with the non-ASCII byte at `at`, or 0. Refuses
// what nlohmann refuses: overlong forms, surrogates and code points above U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* at, const unsigned char* end) {
  auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  std::size_t left = static_cast<std::size_t>(end - at);
  unsigned char lead = at[0];
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(at[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(at[1]) || !continuation(at[2])) return 0;
    if (lead == 0xE0 && at[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && at[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(at[1]) || !continuation(at[2]) || !continuation(at[3])) return 0;
    if (lead == 0xF0 && at[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && at[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    // Copy the longest run of plain ASCII at once, eight bytes per step.
    const unsigned char* run = at;
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      if (needs_care(word)) break;
      at += 8;
    }
    while (at < end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') ++at;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
    if (at == end) break;

    unsigned char byte = *at;
    if (byte >= 0x80) {
      std::size_t length = utf8_sequence_length(at, end);
      if (length == 0) return false;
      out.append(reinterpret_cast<const char*>(at), length);
      at += length;
      continue;
    }
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
        out.append(escape, sizeof escape);
      }
    }
    ++at;
  }
  out.push_back('"');
  return true;
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_float32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Few numbers per record: the JSON layer's own number writer keeps the notation identical.
  out.append(Value(float32_number(value)).dump());
}

}  // namespace murmlet::json
