/*
 * Turns spoken forms in a text into written ones and then redoes the sentence casing. Words are
 * numbered by their order in the text, and proposals, context and replacements all refer to those
 * numbers until a byte range is needed. Candidates come from the rules alone or from the rules
 * merged with model tags, and the splice then drops those that touch user terms, addresses,
 * quotes, fences or URL-like pieces. A stop or a failed scan leaves the text unchanged, since
 * splicing without the protected ranges could alter a term.
 */
#include "punctuation/written_form_stage.h"

#include <algorithm>
#include <functional>
#include <unicode/uchar.h>

#include "base/overloaded.h"
#include "base/text_utf8.h"
#include "punctuation/sentence_casing.h"
#include "structured_clean/address_edits.h"
#include "structured_clean/source_scan.h"
#include "written_form/conversion.h"

namespace murmlet {
namespace {

// Words of context handed to the conversion on either side of a span; near an edge of the text
// there are fewer.
constexpr std::size_t kStageContextWords = 3;

// Relies on the order of the enum: the classes declared up to and including Measure count as
// numbers. A class inserted before Measure becomes a number class here and changes which pass of
// the merge handles it.
bool is_number_class(WrittenFormClass span_class) {
  return static_cast<std::uint8_t>(span_class) <= static_cast<std::uint8_t>(WrittenFormClass::Measure);
}

// Ranges are half-open, so neighbours that touch do not overlap: {0, 3} and {3, 5} give false, {0,
// 4} and {3, 5} give true.
bool overlaps(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

bool overlaps_any(ByteRange range, std::span<const ByteRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](ByteRange r) { return overlaps(range, r); });
}

// A range's position in the result is the word number that proposals use, so the splice has to
// split the same text in the same way for the numbers to fit.
std::vector<ByteRange> word_ranges_of(std::string_view text) {
  std::vector<ByteRange> words;
  PatternMatches matches = word_matches(text);
  while (std::optional<ByteRange> word = next_match(matches)) words.push_back(*word);
  return words;
}

// Byte ranges of the unbroken runs between white space: "ab  c" gives {0, 2} and {4, 5}. Empty or
// blank text gives none.
std::vector<ByteRange> white_space_pieces(std::string_view text) {
  constexpr std::size_t kNoPiece = std::string_view::npos;
  std::vector<ByteRange> pieces;
  std::size_t start = kNoPiece;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8_char(text, i);
    if (is_unicode_white_space(c.value)) {
      if (start != kNoPiece) pieces.push_back({start, i});
      start = kNoPiece;
    } else if (start == kNoPiece) {
      start = i;
    }
    i += c.length;
  }
  // A text that does not end in white space still has its last piece open here.
  if (start != kNoPiece) pieces.push_back({start, text.size()});
  return pieces;
}

// The view borrows from the text, so the text must outlive it. A start beyond the end of the text
// would make substr throw.
std::string_view slice_range(std::string_view text, ByteRange range) {
  return text.substr(range.start, range.end - range.start);
}

// The words first to end - 1, joined by single spaces.
std::string join_word_ranges(std::string_view text, std::span<const ByteRange> words, std::size_t first,
                             std::size_t end) {
  std::string joined;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) joined += ' ';
    joined += slice_range(text, words[i]);
  }
  return joined;
}

std::string context_before(std::string_view text, std::span<const ByteRange> words, std::size_t first) {
  // The comparison keeps the unsigned subtraction from wrapping: with first = 2 the context starts
  // at word 0, with first = 5 it is words 2 to 4.
  return join_word_ranges(text, words, first >= kStageContextWords ? first - kStageContextWords : 0, first);
}

std::string context_after(std::string_view text, std::span<const ByteRange> words, std::size_t end) {
  // With end equal to the number of words the range is empty, and so is the context.
  return join_word_ranges(text, words, end, std::min(words.size(), end + kStageContextWords));
}

// ---- model tags ---------------------------------------------------------------------------

struct TagClass {
  bool begins = false;
  // Empty for a word outside all spans.
  std::optional<WrittenFormClass> span_class;
};

TagClass tag_class(const WrittenFormTag& tag) {
  return std::visit(Overloaded{
                        [](const WrittenFormOutside&) { return TagClass{}; },
                        [](const WrittenFormBegin& begin) {
                          return TagClass{true, begin.span_class};
                        },
                        [](const WrittenFormInside& inside) {
                          return TagClass{false, inside.span_class};
                        },
                    },
                    tag);
}

// The class has to match too, so an Inside of another class ends a span instead of extending it.
bool is_inside_of(const WrittenFormTag& tag, WrittenFormClass span_class) {
  const auto* inside = std::get_if<WrittenFormInside>(&tag);
  return inside != nullptr && inside->span_class == span_class;
}

// One tag per white-space piece of the text from the tags of its source words, or nothing when
// the pieces do not use up exactly the tags given.
std::optional<std::vector<WrittenFormTag>> piece_tags(std::span<const ByteRange> pieces,
                                                      std::span<const ByteRange> words,
                                                      std::span<const WrittenFormTag> tags) {
  std::vector<WrittenFormTag> per_piece;
  per_piece.reserve(pieces.size());
  std::size_t w = 0;
  std::size_t t = 0;
  for (ByteRange piece : pieces) {
    // Word matches never hold white space, so each lies inside one piece.
    std::size_t first = w;
    while (w < words.size() && words[w].end <= piece.end) ++w;
    // Zero for a piece in which no word was matched, such as a lone dash; it stays Outside and
    // uses up no tag.
    std::size_t count = w - first;
    // Checked before the tags are read, because the iterators below would otherwise run past the
    // end.
    if (t + count > tags.size()) return std::nullopt;
    WrittenFormTag tag = WrittenFormOutside{};
    if (count == 1) {
      tag = tags[t];
    } else if (count > 1) {
      // Several words in one piece must share one span to keep a tag. Begin, Inside, Inside of one
      // class gives Begin; a Begin followed by an Outside, or by a second Begin, gives Outside.
      std::optional<WrittenFormClass> first_class = tag_class(tags[t]).span_class;
      bool one_span =
          first_class && std::all_of(tags.begin() + static_cast<std::ptrdiff_t>(t + 1),
                                     tags.begin() + static_cast<std::ptrdiff_t>(t + count),
                                     [&](const WrittenFormTag& next) { return is_inside_of(next, *first_class); });
      if (one_span) tag = tags[t];
    }
    per_piece.push_back(tag);
    t += count;
  }
  // Tags left over mean they were made for a different division into words, so none of them can be
  // placed reliably.
  if (t != tags.size()) return std::nullopt;
  return per_piece;
}

// Begin, Inside, Outside, Begin gives the spans {0, 2} and {3, 4}, with the end excluded. A second
// Begin straight after a first starts a new span even in the same class.
std::vector<WrittenFormProposal> model_spans(std::span<const WrittenFormTag> tags) {
  std::vector<WrittenFormProposal> spans;
  std::size_t i = 0;
  while (i < tags.size()) {
    const auto* begin = std::get_if<WrittenFormBegin>(&tags[i]);
    if (begin == nullptr) {
      ++i;  // an Inside word without its Begin starts nothing
      continue;
    }
    std::size_t end = i + 1;
    while (end < tags.size() && is_inside_of(tags[end], begin->span_class)) ++end;
    spans.push_back({i, end, begin->span_class});
    i = end;
  }
  return spans;
}

// The model's spans and the rule proposals merged: proposals of versions, model names and
// abbreviations first, then the model's number spans where those leave room, then number
// proposals that agree with the model's tags.
std::vector<WrittenFormProposal> merge_with_model_spans(std::string_view text, std::span<const ByteRange> words,
                                                        std::span<const std::string_view> word_texts,
                                                        std::span<const WrittenFormTag> tags) {
  // The caller comes here only when there are as many pieces, and so tags, as words, which lets
  // one index serve the vectors below.
  const std::size_t n = words.size();
  std::vector<std::optional<WrittenFormClass>> model_class(n);
  std::vector<bool> converted(n, false);
  std::vector<bool> covered(n, false);
  std::vector<WrittenFormProposal> spans = model_spans(tags);
  for (const WrittenFormProposal& span : spans) {
    for (std::size_t i = span.start; i < span.end; ++i) model_class[i] = span.span_class;
    // A trial run: only whether a conversion exists matters here, and the result is dropped. Words
    // the model's span can already convert are then closed to the number rules.
    if (to_written_form(join_word_ranges(text, words, span.start, span.end), span.span_class,
                        context_before(text, words, span.start), context_after(text, words, span.end))) {
      for (std::size_t i = span.start; i < span.end; ++i) converted[i] = true;
    }
  }
  std::vector<WrittenFormProposal> proposals = build_written_form_proposals(word_texts);
  std::vector<WrittenFormProposal> items;
  for (const WrittenFormProposal& proposal : proposals) {
    // Number proposals wait for the last pass, where the model has a say in them.
    if (is_number_class(proposal.span_class)) continue;
    items.push_back(proposal);
    for (std::size_t i = proposal.start; i < proposal.end; ++i) covered[i] = true;
  }
  for (const WrittenFormProposal& span : spans) {
    // Model spans of the other classes add no item of their own, but their class stays in
    // model_class and can still veto a number proposal below.
    if (!is_number_class(span.span_class)) continue;
    // One covered word is enough to drop the whole model span; it is not trimmed to fit.
    bool free = std::none_of(covered.begin() + static_cast<std::ptrdiff_t>(span.start),
                             covered.begin() + static_cast<std::ptrdiff_t>(span.end), [](bool c) { return c; });
    if (free) items.push_back(span);
  }
  for (const WrittenFormProposal& proposal : proposals) {
    if (!is_number_class(proposal.span_class)) continue;
    bool agrees = true;
    bool tagged = false;
    for (std::size_t i = proposal.start; i < proposal.end; ++i) {
      // Words without a model class raise no objection. A model span of the same class that failed
      // to convert raises none either, which lets the rule's range replace it.
      if (converted[i] || (model_class[i] && *model_class[i] != proposal.span_class)) agrees = false;
      // Reads the tags rather than model_class, so an Inside that has lost its Begin still counts
      // as a sign from the model.
      if (tag_class(tags[i]).span_class) tagged = true;
    }
    if (!agrees || !tagged) continue;
    // The proposal takes the place of whatever it touches: {2, 5} removes an item {4, 6} but keeps
    // {5, 6}. Leaving both would make the splice refuse all candidates.
    std::erase_if(
        items, [&](const WrittenFormProposal& item) { return item.start < proposal.end && proposal.start < item.end; });
    items.push_back(proposal);
  }
  // The splice compares neighbours only, so its overlap check depends on this order.
  std::stable_sort(items.begin(), items.end(),
                   [](const WrittenFormProposal& a, const WrittenFormProposal& b) { return a.start < b.start; });
  return items;
}

// ---- protected set A ------------------------------------------------------------------------

// The user's terms wherever they match and the spoken addresses; nothing when the terms do not
// compile or the scan was stopped.
std::optional<std::vector<ByteRange>> term_and_address_ranges(std::string_view text,
                                                              std::span<const PunctuationTerm> terms,
                                                              const std::atomic<bool>& stop) {
  auto set = compile_term_patterns(terms, stop);
  if (!set) return std::nullopt;
  // These ranges need not be sorted or disjoint, as the overlap test looks through them one by
  // one.
  std::vector<ByteRange> ranges = find_term_matches(**set, text);
  // The tokenizer's own address scan, so that the stage keeps the addresses the tokenizer keeps.
  const std::function<bool()> stopped = [&stop] { return stop.load(std::memory_order_acquire); };
  auto scan = scan_source_tokens(text, stopped);
  if (!scan) return std::nullopt;
  std::optional<std::vector<PreservedSpan>> addresses = find_preserved_address_spans(text, *scan, stopped);
  if (!addresses) return std::nullopt;
  for (const PreservedSpan& address : *addresses) ranges.push_back({address.start, address.end});
  return ranges;
}

// ---- protected set B ------------------------------------------------------------------------

bool is_word_character(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
  // U+00AA is the first alphabetic character after ASCII, so lower ones skip the ICU lookup.
  if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  // U+00B2, superscript two, is the first character after ASCII with a numeric type. Fractions and
  // Roman numeral characters count as well as plain digits.
  return c >= 0xB2 && u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// False at the end of the text, which lets a quote there close its span.
bool letter_or_digit_at(std::string_view text, std::size_t at) {
  return at < text.size() && is_word_character(decode_utf8_char(text, at).value);
}

// The quoted and fenced spans of the written-form stage. Unlike the tokenizer's, a quote without
// its closing mark protects nothing, a single quote closes only where no letter or digit follows,
// and backslashes escape nothing.
std::vector<ByteRange> quoted_and_fenced_spans(std::string_view text) {
  constexpr std::string_view kLeftSingle = "\xE2\x80\x98", kRightSingle = "\xE2\x80\x99";
  constexpr std::string_view kLeftDouble = "\xE2\x80\x9C", kRightDouble = "\xE2\x80\x9D";
  constexpr std::string_view kFence = "```";
  std::vector<ByteRange> spans;
  // The character just before i, empty at the start of the text. It tells the apostrophe in
  // "don't" from an opening single quote.
  std::optional<char32_t> previous;
  std::size_t i = 0;
  // Closes the span opened at i at the next `mark` from `from`; the mark is then the character
  // before the scan's position.
  auto close_at = [&](std::size_t from, std::string_view mark, char32_t closing) -> bool {
    std::size_t end = text.find(mark, from);
    if (end == std::string_view::npos) return false;
    // The span includes both marks, and it has to be stored before i moves past it.
    spans.push_back({i, end + mark.size()});
    i = end + mark.size();
    previous = closing;
    return true;
  };
  while (i < text.size()) {
    Utf8Char c = decode_utf8_char(text, i);
    std::string_view rest = text.substr(i);
    bool closed = false;
    if (c.value == U'"') {
      closed = close_at(i + 1, "\"", U'"');
    } else if (c.value == U'\'' && !(previous && is_word_character(*previous))) {
      // In 'don't go' the mark at byte 4 is followed by a letter and is passed over; the one at
      // byte 9 closes the span as {0, 10}.
      for (std::size_t end = text.find('\'', i + 1); end != std::string_view::npos; end = text.find('\'', end + 1)) {
        if (letter_or_digit_at(text, end + 1)) continue;
        closed = close_at(end, "'", U'\'');
        break;
      }
    } else if (rest.starts_with(kLeftSingle)) {
      closed = close_at(i + kLeftSingle.size(), kRightSingle, U'\u2019');
    } else if (rest.starts_with(kLeftDouble)) {
      closed = close_at(i + kLeftDouble.size(), kRightDouble, U'\u201D');
    } else if (c.value == U'`') {
      // A fence or a lone backtick left open protects the rest of the text.
      std::string_view mark = rest.starts_with(kFence) ? kFence : std::string_view("`");
      if (!close_at(i + mark.size(), mark, U'`')) {
        spans.push_back({i, text.size()});
        break;
      }
      // close_at has already moved i past the span, so the ordinary step below must not move it
      // again.
      closed = true;
    }
    // Reached as well by an opening quote that found no partner: it is stepped over like other
    // characters, and the scan looks for spans right after it.
    if (!closed) {
      previous = c.value;
      i += c.length;
    }
  }
  return spans;
}

// Judges a whole white-space piece, so one slash is enough: "and/or" is sheltered like a path. The
// domain pattern runs last, when the plain searches have found nothing.
bool is_url_like_piece(std::string_view piece) {
  if (piece.find("://") != std::string_view::npos || piece.starts_with("www.")) return true;
  if (piece.find_first_of("@\\/_") != std::string_view::npos) return true;
  return domain_pattern_finds(domain_pattern(), piece);
}

std::vector<ByteRange> shelter_ranges(std::string_view text) {
  std::vector<ByteRange> ranges = quoted_and_fenced_spans(text);
  for (ByteRange piece : white_space_pieces(text)) {
    if (is_url_like_piece(slice_range(text, piece))) ranges.push_back(piece);
  }
  return ranges;
}

// A stop or a failure at either step returns the text as it came in, with its replacements kept
// and its casing untouched.
std::string recased(std::string text, std::span<const PunctuationTerm> terms, const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_acquire)) return text;
  auto tokens = tokenize_for_punctuation(text, terms, stop);
  if (!tokens) return text;
  std::vector<std::string> gaps = token_texts_in_range(*tokens, 0, tokens->words.size());
  auto cased = apply_sentence_casing(*tokens, gaps, std::nullopt, stop, Capitalise::on);
  if (!cased) return text;
  return std::move(*cased);
}

}  // namespace

// Candidates must be sorted by start. Those that touch a protected range go first, before the rest
// are checked against each other, so a protected one cannot cause the others to be refused.
WrittenFormSplice splice_written_form_candidates(std::string_view text, std::span<const WrittenFormProposal> candidates,
                                                 std::span<const ByteRange> protected_ranges) {
  // Starts as an unchanged copy without replacements, which is what the early returns hand back.
  WrittenFormSplice splice{std::string(text), {}};
  std::vector<ByteRange> words = word_ranges_of(text);
  std::vector<WrittenFormProposal> kept;
  for (const WrittenFormProposal& candidate : candidates) {
    // Drops empty, reversed and out-of-range candidates before their numbers index the words; end
    // - 1 would wrap for an end of 0.
    if (candidate.start >= candidate.end || candidate.end > words.size()) continue;
    ByteRange range{words[candidate.start].start, words[candidate.end - 1].end};
    if (!overlaps_any(range, protected_ranges)) kept.push_back(candidate);
  }
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // Candidates that disagree about their ranges are not to be trusted with any of them.
    if (kept[i].start < kept[i - 1].end) return splice;
  }
  std::vector<ByteRange> shelters = shelter_ranges(text);
  std::string out;
  // How far the source has been carried over into out, as a byte offset.
  std::size_t copied = 0;
  for (const WrittenFormProposal& candidate : kept) {
    ByteRange range{words[candidate.start].start, words[candidate.end - 1].end};
    // A sheltered candidate is dropped alone, and the others still go ahead.
    if (range.start < copied || overlaps_any(range, shelters)) continue;
    std::string_view span = slice_range(text, range);
    // A span that runs over a line break stays as it is, since its replacement would join the two
    // lines.
    if (span.find_first_of("\r\n") != std::string_view::npos) continue;
    std::optional<std::string> written =
        to_written_form(span, candidate.span_class, context_before(text, words, candidate.start),
                        context_after(text, words, candidate.end));
    // A conversion that changes nothing is not recorded, so the replacements list real changes
    // only.
    if (!written || *written == span) continue;
    // If {2, 8} in "a twenty b" becomes "20", this adds "a ", the next line adds "20", copied
    // becomes 8, and the tail " b" follows after the loop.
    out += text.substr(copied, range.start - copied);
    out += *written;
    copied = range.end;
    // The range counts bytes of the source text, not of the result. The written form is moved away
    // here, so it has to be appended first.
    splice.replacements.push_back({range, candidate.span_class, std::move(*written)});
  }
  if (splice.replacements.empty()) return splice;
  out += text.substr(copied);
  splice.text = std::move(out);
  return splice;
}

// Returns nothing when the protected ranges could not be found, which is different from a splice
// without replacements.
std::optional<WrittenFormSplice> splice_written_forms(std::string_view text, std::span<const PunctuationTerm> terms,
                                                      const std::atomic<bool>& stop, WrittenFormMode mode,
                                                      std::optional<std::span<const WrittenFormTag>> span_tags) {
  std::vector<ByteRange> words = word_ranges_of(text);
  std::optional<std::vector<WrittenFormTag>> tags;
  std::vector<ByteRange> pieces;
  if (mode == WrittenFormMode::model && span_tags) {
    pieces = white_space_pieces(text);
    // Stays empty when the tags do not fit the text, and the rules then work alone.
    tags = piece_tags(pieces, words, *span_tags);
  }
  std::optional<std::vector<ByteRange>> protected_ranges = term_and_address_ranges(text, terms, stop);
  if (!protected_ranges) return std::nullopt;
  std::vector<std::string_view> word_texts;
  word_texts.reserve(words.size());
  for (ByteRange word : words) word_texts.push_back(slice_range(text, word));
  // Tags are per piece while proposals count words, so the merge needs equal numbers of both.
  // Where a piece holds two words and none is wordless, the counts differ and the rules decide
  // alone.
  std::vector<WrittenFormProposal> candidates = tags && words.size() == pieces.size()
                                                    ? merge_with_model_spans(text, words, word_texts, *tags)
                                                    : build_written_form_proposals(word_texts);
  return splice_written_form_candidates(text, candidates, *protected_ranges);
}

std::string apply_written_form_stage(std::string_view text, std::span<const PunctuationTerm> terms,
                                     const std::atomic<bool>& stop, WrittenFormMode mode,
                                     std::optional<std::span<const WrittenFormTag>> span_tags) {
  // Returns before recasing too, so a text with the stage off comes back byte for byte.
  if (mode == WrittenFormMode::off || stop.load(std::memory_order_acquire)) return std::string(text);
  std::optional<WrittenFormSplice> splice = splice_written_forms(text, terms, stop, mode, span_tags);
  if (!splice) return std::string(text);
  // Casing runs on the spliced text because the replacements may have changed its words. It runs
  // even when nothing was replaced.
  return recased(std::move(splice->text), terms, stop);
}

}  // namespace murmlet
