#pragma once
// Verbalised numbers: the ways a written form can be said. "$5.25" can be *five dollars and
// twenty five cents* or *five point two five dollars*; "1905" can be *nineteen oh five*. The
// read-back check accepts a conversion only when one of these readings is the spoken span.
// Readings are plain word strings, compared without regard to case.

#include <string>
#include <string_view>
#include <vector>

#include "written_form/numbers.h"

namespace murmlet {

// An ordered list of readings without repeats.
using ReadingList = std::vector<std::string>;

// Every way the written text can be said (empty text: no reading).
ReadingList verbalize_written_numbers(std::string_view text);
// Every way one digit token ("1,905", "-3", "0.05") can be said; nothing when it is not a number.
ReadingList verbalize_number_token(std::string_view token);
// The cardinal words, without "and": *one hundred five*, *minus twelve*.
std::string number_to_words(NumberValue n);
// *twenty first*, *one hundredth*, *one trillionth*.
std::string ordinal_words(NumberValue n);
// A leading *one hundred*, *one thousand*, … *one trillion* said with "a"; otherwise the text.
std::string a_hundred_variant(std::string_view text);
// The list without repeated strings, first occurrences kept in order.
ReadingList dedup_keep_first(const ReadingList& list);
// Every combination of one string from each list, joined by spaces (empty strings leave no
// space), at most 512 per step, without repeats.
ReadingList combine_alternatives(const std::vector<ReadingList>& lists);

}  // namespace murmlet
