/*
 * Rewrites a text by applying address and vocabulary edits derived from it, and returns the text
 * with the edits used and the time taken. Each kind of edit is derived twice from the same input,
 * and every edit of the first run must fit the source and have an equal twin in the second before
 * anything is merged. The merge then splices both kinds into one string and refuses overlaps. A
 * hash of the text links the edits to the source they were derived from. Cancellation is polled
 * between stages and inside the loops, and every exit passes through one closure that stamps the
 * elapsed time.
 */
#include "structured_clean/structured_clean.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/sha256_hex.h"
#include "base/text_utf8.h"

namespace murmlet {

namespace {

// The stale messages report an edit that breaks order, bounds, revision or source text; the
// differs messages report one with no equal twin in the second derivation.
constexpr std::string_view kStaleAddressEdit = "Stale, overlapping, unsorted, or mismatched source edit.";
constexpr std::string_view kAddressEditDiffers = "Edit differs from the complete eligible source grammar/accounting.";
constexpr std::string_view kStaleVocabularyEdit = "Stale, overlapping, unsorted, or mismatched vocabulary edit.";
constexpr std::string_view kVocabularyEditDiffers =
    "Vocabulary edit lacks its complete confirmed mapping and local/active scope evidence.";
constexpr std::string_view kEditsOverlap = "Address and vocabulary edits overlap in the raw source.";

// The invariants of one accepted edit over the source, apart from the order against the edit
// before it.
bool edit_fits_source(std::string_view text, std::size_t start, std::size_t end, std::string_view source) {
  // The bounds come first because the later terms rely on them: substr throws when start lies past
  // the end, and end - start would wrap if start were larger. Empty ranges are refused, so an
  // accepted edit covers at least one byte. An edit from 3 to 8 must carry exactly the 5 source
  // bytes found there.
  return start < end && end <= text.size() && is_char_boundary(text, start) && is_char_boundary(text, end) &&
         end - start == source.size() && text.substr(start, end - start) == source;
}

// The walk of step c and d: every edit of the first derivation in order, then its twin in the
// second, searched for from where the last search stopped.
template <class Edit, class Extra>
Derived<void> check_derivations(std::string_view text, std::string_view source_revision, std::span<const Edit> first,
                                std::span<const Edit> second, const CancelSource& cancel, std::string_view stale,
                                std::string_view differs, Extra&& extra_check) {
  std::size_t cursor = 0;
  std::size_t search = 0;
  for (const Edit& edit : first) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    // Edits may touch but not overlap: after one covering 3 to 8 the cursor is 8, so a start of 8
    // passes and 7 is stale.
    if (edit.source_revision != source_revision || edit.start < cursor ||
        !edit_fits_source(text, edit.start, edit.end, edit.source)) {
      return derivation_failed(std::string(stale));
    }
    cursor = edit.end;
    while (search < second.size() && second[search].start < edit.start) ++search;
    // The search index stays on the matched twin; the next edit starts later, so the loop above
    // steps past it. Since it never moves back, the two lists are walked once in total.
    if (search == second.size() || second[search] != edit) return derivation_failed(std::string(differs));
    if (Result<void> checked = extra_check(edit); !checked)
      return derivation_failed(std::move(checked.error().message));
  }
  return {};
}

// Common form of both edit kinds for sorting. The replacement is borrowed, so the edits must
// outlive the merge.
struct MergeItem {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view replacement;
};

}  // namespace

std::string compute_structured_source_revision(std::string_view text) { return sha256_hex(text); }

Derived<void> check_address_derivations(std::string_view text, std::string_view source_revision,
                                        std::span<const AddressEdit> first, std::span<const AddressEdit> second,
                                        const CancelSource& cancel) {
  return check_derivations(text, source_revision, first, second, cancel, kStaleAddressEdit, kAddressEditDiffers,
                           [&](const AddressEdit& edit) { return check_component_accounting(text, edit); });
}

Derived<void> check_vocabulary_derivations(std::string_view text, std::string_view source_revision,
                                           std::span<const VocabularyEdit> first,
                                           std::span<const VocabularyEdit> second, const CancelSource& cancel) {
  // Vocabulary edits have no component accounting to verify, so the extra check always succeeds.
  return check_derivations(text, source_revision, first, second, cancel, kStaleVocabularyEdit, kVocabularyEditDiffers,
                           [](const VocabularyEdit&) { return ok(); });
}

Derived<std::string> merge_structured_edits(std::string_view text, std::span<const AddressEdit> addresses,
                                            std::span<const VocabularyEdit> vocabulary, const CancelSource& cancel) {
  std::vector<MergeItem> items;
  items.reserve(addresses.size() + vocabulary.size());
  for (const AddressEdit& edit : addresses) items.push_back({edit.start, edit.end, edit.replacement});
  for (const VocabularyEdit& edit : vocabulary) items.push_back({edit.start, edit.end, edit.replacement});
  // Each input list is ordered by itself, but the two interleave, so they are sorted together by
  // start.
  std::ranges::stable_sort(items, {}, &MergeItem::start);
  std::string merged;
  merged.reserve(text.size());
  std::size_t previous_end = 0;
  for (const MergeItem& item : items) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    // Must run before the subtraction below, which is unsigned and would wrap on an overlap.
    if (item.start < previous_end) return derivation_failed(std::string(kEditsOverlap));
    // Copies the untouched gap, then the replacement. With "a bb c" and an edit of 2 to 4 into
    // "X", this gives "a ", then "X", and the tail after the loop adds " c".
    merged.append(text.substr(previous_end, item.start - previous_end));
    merged.append(item.replacement);
    previous_end = item.end;
  }
  if (cancel_requested(cancel)) return derivation_cancelled();
  // With no edits this copies the whole text. An end beyond the text would make substr throw, so
  // edits need their bounds checked before merging.
  merged.append(text.substr(previous_end));
  return merged;
}

StructuredCleanResult run_structured_clean(std::string_view text, std::span<const ScopedVocabularyTerm> terms,
                                           const CancelSource& cancel, const Clock& clock) {
  const Instant started = now(clock);
  StructuredCleanResult result;
  auto finish = [&](StructuredCleanResult finished) {
    finished.elapsed_ms = std::chrono::duration<double, std::milli>(now(clock) - started).count();
    return finished;
  };
  std::string revision = compute_structured_source_revision(text);
  // Both early ends leave the text as it was and drop every edit.
  auto failed = [&](std::string message) {
    StructuredCleanResult failure;
    failure.text = std::string(text);
    failure.error = std::move(message);
    // Read when the failure is reported, so a result can carry both an error and the cancelled
    // flag.
    failure.cancelled = cancel_requested(cancel);
    return finish(std::move(failure));
  };
  auto cancelled = [&] {
    StructuredCleanResult stopped;
    stopped.text = std::string(text);
    stopped.source_revision = revision;
    stopped.cancelled = true;
    return finish(std::move(stopped));
  };
  // Turns a stop from any stage into a result: a held Error becomes a failure with its message,
  // anything else counts as cancellation.
  auto stopped_by = [&](const DerivationStop& stop) {
    if (const Error* error = std::get_if<Error>(&stop)) return failed(error->message);
    return cancelled();
  };

  Derived<std::vector<AddressEdit>> addresses = derive_address_edits(text, revision, cancel);
  if (!addresses) return stopped_by(addresses.error());
  Derived<std::vector<VocabularyEdit>> vocabulary = derive_vocabulary_edits(text, revision, terms, cancel);
  if (!vocabulary) return stopped_by(vocabulary.error());
  if (cancel_requested(cancel)) return cancelled();

  Derived<std::vector<AddressEdit>> addresses_again = derive_address_edits(text, revision, cancel);
  if (!addresses_again) return stopped_by(addresses_again.error());
  if (Derived<void> same = check_address_derivations(text, revision, *addresses, *addresses_again, cancel); !same) {
    return stopped_by(same.error());
  }
  Derived<std::vector<VocabularyEdit>> vocabulary_again = derive_vocabulary_edits(text, revision, terms, cancel);
  if (!vocabulary_again) return stopped_by(vocabulary_again.error());
  if (Derived<void> same = check_vocabulary_derivations(text, revision, *vocabulary, *vocabulary_again, cancel);
      !same) {
    return stopped_by(same.error());
  }

  Derived<std::string> merged = merge_structured_edits(text, *addresses, *vocabulary, cancel);
  if (!merged) return stopped_by(merged.error());
  // The edits are moved out only now, since the merge reads them through borrowed views.
  result.text = std::move(*merged);
  result.address_edits = std::move(*addresses);
  result.vocabulary_edits = std::move(*vocabulary);
  // The cancelled closure reads this string by reference, so it is given away only after the last
  // stage that can stop.
  result.source_revision = std::move(revision);
  return finish(std::move(result));
}

}  // namespace murmlet
