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
#include "written_form/numbers.h"

namespace murmlet {

// Spans longer than this are never converted.
inline constexpr std::size_t kMaxWrittenFormSpanBytes = 2048;

// The written form of the whole span text, marks included, or nothing. `before` and `after` are
// the words around the span (empty when there are none).
std::optional<std::string> to_written_form(std::string_view span, WrittenFormClass span_class, std::string_view before,
                                           std::string_view after);

// A span read once for trying several classes: the marks around it, its core and the core's span
// words. Views into the span text, which must outlive it.
struct PreparedWrittenFormSpan {
  std::string_view prefix;
  std::string_view core;
  std::string_view suffix;
  SpanWordList words;
};

// Nothing for a span that no class can convert: empty, too long, or without a word.
std::optional<PreparedWrittenFormSpan> prepare_written_form_span(std::string_view span);

// to_written_form of the span that was prepared.
std::optional<std::string> to_written_form(const PreparedWrittenFormSpan& span, WrittenFormClass span_class,
                                           std::string_view before, std::string_view after);

}  // namespace murmlet
