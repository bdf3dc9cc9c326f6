#include "written_form/conversion.h"

#include <algorithm>

#include "base/text_utf8.h"
#include "written_form/models.h"
#include "written_form/numbers.h"
#include "written_form/spoken_forms.h"

namespace murmlet {
namespace {

bool is_opening_mark(char32_t c) { return c == U'"' || c == U'(' || c == U'[' || c == U'\u201C'; }

bool is_closing_mark(char32_t c) {
  switch (c) {
    case U'.':
    case U',':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U'"':
    case U')':
    case U']':
    case U'\u201D': return true;
    default: return false;
  }
}

// The start of the character that ends at byte `end` (end > 0).
std::size_t previous_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  return start;
}

struct SpanCore {
  std::size_t start = 0;
  std::size_t end = 0;
};

std::optional<SpanCore> find_core(std::string_view span) {
  std::size_t start = 0;
  while (start < span.size()) {
    Utf8Char c = decode_utf8_char(span, start);
    if (!is_unicode_white_space(c.value) && !is_opening_mark(c.value)) break;
    start += c.length;
  }
  std::size_t end = span.size();
  while (end > start) {
    std::size_t at = previous_char_start(span, end);
    Utf8Char c = decode_utf8_char(span, at);
    // A byte that does not end a whole character is never a mark.
    if (at + c.length != end || (!is_unicode_white_space(c.value) && !is_closing_mark(c.value))) break;
    end = at;
  }
  if (end <= start) return std::nullopt;
  return SpanCore{start, end};
}

bool is_range_guarded(WrittenFormClass span_class) {
  switch (span_class) {
    case WrittenFormClass::Cardinal:
    case WrittenFormClass::Decimal:
    case WrittenFormClass::Money:
    case WrittenFormClass::Percent:
    case WrittenFormClass::Magnitude:
    case WrittenFormClass::Measure: return true;
    default: return false;
  }
}

bool reads_alone_as_decimal(const std::string& word) {
  return parse_decimal_words(SpanWordsView(&word, 1), ArticleAsOne::No).has_value();
}

// The span is one end of a range whose other end lies outside it ("from five to [ten dollars]").
bool cuts_a_range(const SpanWordList& words, std::string_view before, std::string_view after) {
  SpanWordList b = span_words(before);
  if (b.size() >= 2 && b.back() == "to" && is_decimal_or_scale_word(b[b.size() - 2])) return true;
  SpanWordList a = span_words(after);
  return a.size() >= 2 && a[0] == "to" && reads_alone_as_decimal(a[1]) && is_decimal_or_scale_word(words.back());
}

}  // namespace

std::optional<PreparedWrittenFormSpan> prepare_written_form_span(std::string_view span) {
  if (span.empty() || span.size() > kMaxWrittenFormSpanBytes) return std::nullopt;
  std::optional<SpanCore> found = find_core(span);
  if (!found) return std::nullopt;
  PreparedWrittenFormSpan prepared{
      span.substr(0, found->start), span.substr(found->start, found->end - found->start), span.substr(found->end), {}};
  prepared.words = span_words(prepared.core);
  if (prepared.words.empty()) return std::nullopt;
  return prepared;
}

std::optional<std::string> to_written_form(const PreparedWrittenFormSpan& span, WrittenFormClass span_class,
                                           std::string_view before, std::string_view after) {
  const SpanWordList& words = span.words;
  if (span_class == WrittenFormClass::Model && words.back() == "extra") {
    // "extra high" is an effort phrase that the span's end cut in two, not the tier it sounds like.
    SpanWordList next = span_words(after);
    if (!next.empty() && next.front() == "high") return std::nullopt;
  }
  std::optional<std::string> written = span_class == WrittenFormClass::Model
                                           ? normalize_model_names(span.core, before, after)
                                           : convert_spoken_numbers(words, span_class, before, after, span.core);
  // Everything here is pure, so the range guard may wait until there is a form to refuse: most
  // spans the proposals try give none.
  if (!written || (is_range_guarded(span_class) && cuts_a_range(words, before, after))) return std::nullopt;
  if (!confirm_written_form(before, after, span.core, *written, span_class)) return std::nullopt;
  std::string result(span.prefix);
  result += *written;
  result += span.suffix;
  return result;
}

std::optional<std::string> to_written_form(std::string_view span, WrittenFormClass span_class, std::string_view before,
                                           std::string_view after) {
  std::optional<PreparedWrittenFormSpan> prepared = prepare_written_form_span(span);
  if (!prepared) return std::nullopt;
  return to_written_form(*prepared, span_class, before, after);
}

}  // namespace murmlet
