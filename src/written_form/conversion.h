#pragma once
// The one way into the written-form conversion: the text of one span and its class in, the whole
// replacement out, or nothing when the spoken words stay. Quotes, brackets and trailing marks
// around the span are kept as they are; a span cut out of a larger number range is refused; every
// conversion must read back as the spoken words before it is given. A pure function.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/written_form_class.h"

namespace murmlet {

// Spans longer than this are never converted.
inline constexpr std::size_t kMaxWrittenFormSpanBytes = 2048;

// The written form of the whole span text, marks included, or nothing. `before` and `after` are
// the words around the span (empty when there are none).
std::optional<std::string> to_written_form(std::string_view span, WrittenFormClass span_class,
                                           std::string_view before, std::string_view after);

}  // namespace murmlet
