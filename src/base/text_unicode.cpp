/*
 * Classifies single code points through ICU's property tables and lower-cases, trims and splits
 * UTF-8 text. The white-space functions walk the bytes with decode_utf8_char, which gives an
 * invalid byte as U+FFFD of length 1, so the walk moves forward on any input. The views they
 * return point into the caller's text, which must outlive them.
 */
#include "base/text_unicode.h"

#include <climits>
#include <cstdint>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text_utf8.h"

namespace murmlet {

bool is_unicode_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_unicode_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0; }

bool is_unicode_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }

bool is_unicode_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::string unicode_lowercase(std::string_view text) {
  // ASCII maps the same through either, and ICU takes no text past 32-bit lengths.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) || is_ascii_text(text)) {
    return ascii_lowercase(text);
  }
  // ICU turns ill-formed bytes into U+FFFD here, whereas the byte-by-byte path above keeps them as
  // they are.
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string lowered;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

std::string_view trim_unicode_white_space_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char c = decode_utf8_char(text, begin);
    if (!is_unicode_white_space(c.value)) break;
    begin += c.length;
  }
  return text.substr(begin);
}

std::vector<std::string_view> split_at_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    bool space = is_unicode_white_space(c.value);
    // A word is closed by the first white space after it: in " ab c" the word "ab" starts at 1 and
    // is cut at 3, and "c" is pushed after the loop.
    if (space && in_word) words.push_back(text.substr(word_start, i - word_start));
    if (!space && !in_word) word_start = i;
    in_word = !space;
    i += c.length;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace murmlet
