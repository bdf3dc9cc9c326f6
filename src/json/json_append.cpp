#include "json/json_append.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json.h"

namespace murmlet::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each zero byte of `word` (exact for the lowest zero byte).
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// One high bit per byte of `word` that cannot be copied as it is: non-ASCII, a control, '"' or
// '\\'. Borrows in the subtractions can only mark bytes above a truly marked one, so the lowest
// mark is always exact.
std::uint64_t special_bytes(std::uint64_t word) {
  return (word & kHighBits) | ((word - 0x20 * kOnes) & ~word & kHighBits) | zero_bytes(word ^ (0x22 * kOnes)) |
         zero_bytes(word ^ (0x5C * kOnes));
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

// The first byte at or after `at` that is not plain printable ASCII other than '"' and '\\', or
// `end`.
const unsigned char* find_special_byte(const unsigned char* at, const unsigned char* end) {
#if defined(__SSE2__)
  // Sixteen bytes per step: a signed compare with 0x20 marks controls and every non-ASCII byte.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - at >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i marked = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                  _mm_cmplt_epi8(chunk, space));
    if (int mask = _mm_movemask_epi8(marked)) return at + std::countr_zero(static_cast<unsigned>(mask));
    at += 16;
  }
#endif
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if (std::uint64_t special = special_bytes(word)) return at + std::countr_zero(special) / 8;
    at += 8;
  }
  while (at < end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') ++at;
  return at;
}

}  // namespace

void write_string(SpanWriter& w, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  // Room for the quotes and every byte copied as it is; each escape checks for its extra bytes.
  if (static_cast<std::size_t>(w.limit - w.at) < text.size() + 2) return mark_overflow(w);
  char* out = w.at;
  *out++ = '"';
  // Bytes from `run` up to `at` are copied as they are when an escape or the end is reached;
  // valid multi-byte sequences stay inside the run.
  const unsigned char* run = at;
  while ((at = find_special_byte(at, end)) < end) {
    unsigned char byte = *at;
    if (byte >= 0x80) {
      // Text in other scripts is non-ASCII almost throughout: stay here while it lasts.
      do {
        std::size_t length = utf8_sequence_length(at, end);
        if (length == 0) {
          w.invalid_text = true;
          return;
        }
        at += length;
      } while (at < end && *at >= 0x80);
      continue;
    }
    std::size_t copied = static_cast<std::size_t>(at - run);
    std::memcpy(out, run, copied);
    out += copied;
    // The rest of the input, the closing quote, and at most six bytes for this escape.
    if (static_cast<std::size_t>(w.limit - out) < static_cast<std::size_t>(end - at) + 7) return mark_overflow(w);
    *out++ = '\\';
    switch (byte) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[byte >> 4];
        *out++ = kHex[byte & 0x0F];
    }
    run = ++at;
  }
  std::size_t copied = static_cast<std::size_t>(end - run);
  std::memcpy(out, run, copied);
  out += copied;
  *out++ = '"';
  w.at = out;
}

void write_unsigned(SpanWriter& w, std::uint64_t value) {
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  write_raw(w, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void write_float32(SpanWriter& w, float value) {
  if (!std::isfinite(value)) return write_null(w);
  // The longest form: a sign, nine digits, a point, "e-45"; or a sign, "0.000" and nine digits.
  constexpr std::size_t kMaxBytes = 16;
  if (static_cast<std::size_t>(w.limit - w.at) < kMaxBytes) return mark_overflow(w);
  char* out = w.at;
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    w.at = out + 3;
    return;
  }
  // The float's own shortest digits, which std::to_chars guarantees; nlohmann writes a double's
  // digits, and for the double nearest a float's digits it sometimes adds a few more.
  char scientific[24];
  char* scientific_end =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  char digits[12];
  int count = 0;
  const char* at = scientific;
  digits[count++] = *at++;
  if (*at == '.') {
    for (++at; *at != 'e'; ++at) digits[count++] = *at;
  }
  ++at;  // 'e'
  int exponent = 0;
  std::from_chars(*at == '+' ? at + 1 : at, scientific_end, exponent);
  // The notation of nlohmann's number writer: the value is 0.<digits> times 10^point. Plain
  // decimals while -4 < point <= 15, always with a digit after the point; otherwise one digit,
  // the rest after a point, and an exponent of at least two digits with its sign.
  const int point = exponent + 1;
  if (count <= point && point <= 15) {
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    out += count;
    std::memset(out, '0', static_cast<std::size_t>(point - count));
    out += point - count;
    *out++ = '.';
    *out++ = '0';
  } else if (0 < point && point <= 15) {
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
    out += count - point;
  } else if (-4 < point && point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    out += count;
  } else {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    int power = point - 1;
    *out++ = power < 0 ? '-' : '+';
    power = power < 0 ? -power : power;
    if (power < 10) *out++ = '0';
    out = std::to_chars(out, out + 3, power).ptr;
  }
  w.at = out;
}

bool append_string(std::string& out, std::string_view text) {
  return append_with(out, text.size() + text.size() / 8 + 2, [&](SpanWriter& w) { write_string(w, text); });
}

}  // namespace murmlet::json
