#pragma once
// The record one cleanup run carries from stage to stage and hands back to its caller, and the
// edit every stage expresses its changes as: a byte range of the immutable source text, the exact
// bytes it covers, what replaces them, who proposed it and the revision of the source it was
// made against. Building and applying edits is in source_words.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmlet::cleanup {

// The outcome tag of a run ("punctuation_rules", "local_model_validated", ...); later steps
// append their traces to it.
using CleanupOutcome = std::string;

// Offsets are bytes of the source, half-open and on UTF-8 character boundaries; an empty range is
// an insertion. `source` is the source's bytes in [start_byte, end_byte).
struct CleanupEdit {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::string source;
  std::string replacement;
  std::string origin;           // the rule or model pass that proposed it
  std::string source_revision;  // compute_source_revision of the source
  friend bool operator==(const CleanupEdit&, const CleanupEdit&) = default;
};

struct CleanupDocument {
  std::optional<double> punctuation_ms;
  std::string text;
  CleanupOutcome outcome;
  std::vector<CleanupEdit> edits;  // accepted so far, in the order the stages appended them
  std::string profile;             // the cleanup profile version the engine used
  std::optional<std::string> model_edits_json;
  std::optional<std::string> accelerator;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> punctuation_source;
  std::optional<std::string> guard_reason;
  std::uint64_t structured_edit_count = 0;
  friend bool operator==(const CleanupDocument&, const CleanupDocument&) = default;
};

// A document holding copies of `text` and `outcome` and nothing else.
CleanupDocument new_cleanup_document(std::string_view text, std::string_view outcome);

// The edits as one compact JSON array, members in the record's order and the offsets as numbers;
// "[]" for none. Nothing when a text is not valid UTF-8: the caller then leaves
// `model_edits_json` absent.
std::optional<std::string> write_cleanup_edits_json(std::span<const CleanupEdit> edits);

}  // namespace murmlet::cleanup
