#pragma once
// The last stage of the punctuation pass: spoken numbers, amounts, dates, times, versions, model
// names and letter abbreviations in the punctuated text replaced by their written forms, then the
// text re-cased. The rule proposals choose the word ranges, merged with the punctuation model's
// span tags when it gave them; the user's terms, spoken addresses, quoted and fenced text and
// URL-like pieces stay out of reach, and nothing is converted across a line break.
//
// Pure apart from the term pattern cache of the tokenizer; any number of threads may run it.

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/punctuation_protocol.h"
#include "punctuation/punctuation_words.h"
#include "punctuation/source_tokens.h"
#include "written_form/proposals.h"

namespace murmlet {

// One conversion: the bytes of the input text it replaced, their class and what it wrote there.
struct WrittenFormReplacement {
  ByteRange source;
  WrittenFormClass span_class = WrittenFormClass::Cardinal;
  std::string written;
  bool operator==(const WrittenFormReplacement&) const = default;
};

// The text with its written forms spliced in, before casing, and the replacements in text order.
struct WrittenFormSplice {
  std::string text;
  std::vector<WrittenFormReplacement> replacements;
};

// The written-form stage over the punctuated `text`. `span_tags` are the model's tags, one per
// source word; they are read in mode `model` only, and a list that does not fit the text is
// dropped for the rules. Gives `text` itself when the mode is `off`, when stopped before the
// conversions, or when the terms do not compile; stopped after them, or when the re-casing
// fails, the converted text uncased.
std::string apply_written_form_stage(std::string_view text, std::span<const PunctuationTerm> terms,
                                     const std::atomic<bool>& stop, WrittenFormMode mode,
                                     std::optional<std::span<const WrittenFormTag>> span_tags);

// The stage without its final casing; nothing when the terms do not compile or the address scan
// was stopped.
std::optional<WrittenFormSplice> splice_written_forms(std::string_view text, std::span<const PunctuationTerm> terms,
                                                      const std::atomic<bool>& stop, WrittenFormMode mode,
                                                      std::optional<std::span<const WrittenFormTag>> span_tags);

// The candidates (word indices into the word-pattern matches of `text`) converted where they may
// be: a candidate over `protected_ranges` is dropped, and candidates that are out of order or
// overlap convert nothing at all.
WrittenFormSplice splice_written_form_candidates(std::string_view text, std::span<const WrittenFormProposal> candidates,
                                                 std::span<const ByteRange> protected_ranges);

}  // namespace murmlet
