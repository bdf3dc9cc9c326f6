#pragma once
// Written-form proposals: the spans of a text worth converting to written form when no model has
// marked them. The words are walked from left to right; at each position a few cues (a model
// name's start, a version, a date, a number, a letter abbreviation) decide whether spans are tried
// at all, and the longest span that the conversion accepts is proposed. Proposals never overlap.
// Pure functions over their input and shared read-only data.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/written_form_class.h"

namespace murmlet {

// Words `start` to `end` - 1 of the text, to be written as `span_class`.
struct WrittenFormProposal {
  std::size_t start = 0;
  std::size_t end = 0;
  WrittenFormClass span_class = WrittenFormClass::Cardinal;
  bool operator==(const WrittenFormProposal&) const = default;
};

// The proposals over the words of a text, in increasing start order.
std::vector<WrittenFormProposal> build_written_form_proposals(std::span<const std::string_view> words);

// A domain-like piece of text ("notes.md", "main.rs", "example.com"), which no written form may
// touch. Compiled once, on first use, and shared.
struct DomainPattern;
const DomainPattern& domain_pattern();
// Whether the pattern matches anywhere in `text`.
bool domain_pattern_finds(const DomainPattern& pattern, std::string_view text);

}  // namespace murmlet
