#pragma once
// Text helpers: UTF-8 for text that comes from the file system or the environment, and the ASCII
// rules of file formats and protocols.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code points of `bytes`; each byte of an invalid sequence gives U+FFFD.
std::u32string code_points(std::string_view bytes);

// The character that starts at byte `offset` of `bytes` (offset < size) and its length in bytes;
// an invalid byte is U+FFFD of length 1.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 1;
};
Utf8Char decode_utf8_char(std::string_view bytes, std::size_t offset);

// Whether byte `offset` of `bytes` is where a character starts, or the end of the text: within
// the text and not a UTF-8 continuation byte.
bool is_char_boundary(std::string_view bytes, std::size_t offset);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

// Whether `text` is empty or only Unicode white space; an invalid byte is not white space.
bool is_unicode_blank(std::string_view text);

// `text` with A-Z turned into a-z and every other byte as it is.
std::string ascii_lowercase(std::string_view text);
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_letter_or_digit(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Whether `part` occurs in `text`.
constexpr bool contains_text(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
// Whether every byte of `text` is ASCII (below 0x80); true for an empty text.
bool is_ascii_text(std::string_view text);
// Whether `text` is one or more ASCII digits.
bool all_ascii_digits(std::string_view text);

// The lines of `text`, each without its line break: LF, or CR LF. A last line without a break
// counts; an empty text has none.
std::vector<std::string_view> split_line_views(std::string_view text);

// `text` with each `from`, left to right, replaced by `to`; a `to` put in is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Whether `word` is an entry of `list`, byte for byte.
template <std::size_t N>
constexpr bool is_one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view entry : list) {
    if (entry == word) return true;
  }
  return false;
}

// `c` turned into a-z when it is A-Z.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds a character of Unicode's White_Space property; an invalid byte is not one.
bool contains_unicode_white_space(std::string_view text);

// Whether the two texts are equal once their ASCII letters are lower-cased; other bytes compare
// as they are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` without leading, trailing or both kinds of ASCII white space (space, tab, line feed,
// carriage return, vertical tab, form feed), as C's isspace in the "C" locale.
std::string_view trim_ascii_white_space_start(std::string_view text);
std::string_view trim_ascii_white_space_end(std::string_view text);
std::string_view trim_ascii_white_space(std::string_view text);

// C0 and C1 controls and DEL: U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t c);
// Whether `text` holds a character that is_control_character names.
bool has_control_character(std::string_view text);

// Appends the first `max_chars` characters (Unicode scalar values) of `source` to `destination`,
// each control character (line feeds and tabs too) as a space and nothing trimmed: the form of
// an error text that a worker leaves for its owner. An invalid UTF-8 byte counts as one
// character and is appended as U+FFFD.
void append_sanitized_text(std::string& destination, std::string_view source, std::size_t max_chars);

}  // namespace murmlet
