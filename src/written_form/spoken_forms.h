#pragma once
// Spoken forms by class: the written form of one written-form span in the form its class calls for
// (digits, "$5", "5%", "5K", "May 5, 2020", "5:30 PM", "21st", "20 milliseconds", "Python 3.12",
// "R&D"). Each class has a small grammar over the spoken-number readers; anything outside it
// answers nothing and the span stays as spoken.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/written_form_class.h"
#include "written_form/numbers.h"

namespace murmlet {

// The abbreviations written with "&", in their order.
inline constexpr std::array<std::string_view, 18> kAmpersandAbbreviations = {
    "R&D", "Q&A",  "P&L", "M&A", "B&B", "AT&T", "S&P", "H&M", "T&C",
    "R&R", "PB&J", "A&W", "D&D", "B&W", "G&A",  "L&D", "O&M", "F&B",
};

// The words after which "a billion" is read as one billion.
inline constexpr std::array<std::string_view, 6> kCountWords = {
    "bytes", "tokens", "shares", "records", "requests", "parameters",
};

// The written form of a span core: `words` are its span words, `before` and `after` the texts
// around the span (empty when there is none), `core` the core as written. MODEL gives nothing here.
std::optional<std::string> convert_spoken_numbers(SpanWordsView words, WrittenFormClass span_class,
                                                  std::string_view before, std::string_view after,
                                                  std::string_view core);

// The money grammar, also applied to each side of a money range.
std::optional<std::string> convert_money_words(SpanWordsView words);

// One component of a spoken version number: "12" for "twelve", "05" for "oh five".
std::optional<std::string> version_component(SpanWordsView words);

// The letters in capitals and "and" as "&", without spaces: "R&D" for "r" "and" "d".
std::string join_amp_letters(SpanWordsView words);

}  // namespace murmlet
