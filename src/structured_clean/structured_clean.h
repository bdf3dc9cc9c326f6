#pragma once
// Structured clean, the first stage of a cleanup run: spoken addresses and scoped vocabulary
// rewritten by deterministic, reproducible edits against the immutable source. Every edit is
// derived twice and both derivations must agree exactly; every address edit accounts for its
// whole span. The stage never fails by its return value: a failure is the result's `error`, a
// cancellation its `cancelled`, and either leaves the text as it was.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "structured_clean/address_edits.h"
#include "structured_clean/derivation.h"
#include "structured_clean/vocabulary_edits.h"

namespace murmlet {

struct StructuredCleanResult {
  std::string text;  // the rewritten text, or a copy of the source
  std::vector<AddressEdit> address_edits;
  std::vector<VocabularyEdit> vocabulary_edits;
  std::optional<std::string> source_revision;
  std::optional<std::string> error;
  double elapsed_ms = 0;
  bool cancelled = false;
};

// The revision that structured-clean edits carry: the SHA-256 of the text's bytes as 64
// lower-case hexadecimal digits. Not the shorter revision of cleanup edits: an edit made for
// another text, or by another stage, never passes for current.
std::string compute_structured_source_revision(std::string_view text);

// The checks of the first derivation against the second: each edit of `first` must carry
// `source_revision`, keep the order and span invariants over `text`, find an identical edit in
// `second`, and (addresses) account for its span.
Derived<void> check_address_derivations(std::string_view text, std::string_view source_revision,
                                        std::span<const AddressEdit> first, std::span<const AddressEdit> second,
                                        const CancelSource& cancel);
Derived<void> check_vocabulary_derivations(std::string_view text, std::string_view source_revision,
                                           std::span<const VocabularyEdit> first,
                                           std::span<const VocabularyEdit> second, const CancelSource& cancel);

// The source with every edit's replacement in place of its span, the edits taken in order of
// their starts; edits that overlap fail with "Address and vocabulary edits overlap in the raw
// source.".
Derived<std::string> merge_structured_edits(std::string_view text, std::span<const AddressEdit> addresses,
                                            std::span<const VocabularyEdit> vocabulary, const CancelSource& cancel);

StructuredCleanResult run_structured_clean(std::string_view text, std::span<const ScopedVocabularyTerm> terms,
                                           const CancelSource& cancel, const Clock& clock = system_clock());

}  // namespace murmlet
