#pragma once
// Unicode character properties and case mapping from ICU, and white-space splitting by code
// point, for the rules that read recognized text.
#include <string>
#include <string_view>
#include <vector>

namespace murmlet {

// Unicode's Alphabetic property, and the numeric general categories (Nd, Nl, No).
bool is_unicode_alphabetic(char32_t c);
bool is_unicode_numeric(char32_t c);
// Unicode's Lowercase and Uppercase properties.
bool is_unicode_lowercase(char32_t c);
bool is_unicode_uppercase(char32_t c);

// The full Unicode lower-case mapping in the root locale, so that no language's special rules
// apply ("İ" becomes "i̇"). ASCII text, and text too long for ICU, is lower-cased byte by byte.
std::string unicode_lowercase(std::string_view text);

// `text` without leading Unicode white space.
std::string_view trim_unicode_white_space_start(std::string_view text);

// The runs of `text` between runs of Unicode white space, in order.
std::vector<std::string_view> split_at_unicode_white_space(std::string_view text);

}  // namespace murmlet
