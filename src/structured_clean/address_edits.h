#pragma once
// Spoken e-mail addresses and URLs as edits against the immutable source: each rewritten address
// with the grammar's account of every byte of its span, and the spans of the addresses that were
// declined, which later stages must leave as they are.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "structured_clean/derivation.h"
#include "structured_clean/source_scan.h"
#include "structured_clean/spoken_address.h"

namespace murmlet {

inline constexpr std::string_view kSpokenEmailRule = "host.spoken_email.v1";
inline constexpr std::string_view kSpokenUrlRule = "host.spoken_url.v1";

struct AddressEdit {
  std::string source_revision;
  std::string source;       // the exact source text of the span
  std::string replacement;  // the written address
  std::string rule_id;      // kSpokenEmailRule or kSpokenUrlRule
  std::vector<AddressComponent> components;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const AddressEdit&, const AddressEdit&) = default;
};

// A byte range of the source that holds an address left as spoken (or half-parsed).
struct PreservedSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const PreservedSpan&, const PreservedSpan&) = default;
};

// A cleanup stage's interrupt check: success to go on, or the message to stop with. An empty
// function is never asked.
using InterruptCheck = std::function<Result<void>()>;

// Every address that follows an announcing phrase, parses, ends cleanly and carries no
// protective cue, in source order, each checked by `check_component_accounting`; a failed check
// ends the derivation with its text.
Derived<std::vector<AddressEdit>> derive_address_edits(std::string_view text, std::string_view source_revision,
                                                       const CancelSource& cancel);

// Whether the components partition the edit's span exactly and their written parts join into
// its replacement.
Result<void> check_component_accounting(std::string_view text, const AddressEdit& edit);

// The spans of the addresses that structured clean declines: announced and parsed but not
// ending cleanly or carrying a protective cue (from the announcing phrase on), and e-mail
// addresses whose parse failed after its "@" (from the first address token on). A stop of the
// check gives "Scan cancelled."; an empty check never stops.
Result<std::vector<PreservedSpan>> find_preserved_address_spans(std::string_view text,
                                                                const InterruptCheck& stop_check);

// The same over a scan the caller already has; none when `stop_requested` answers true.
std::optional<std::vector<PreservedSpan>> find_preserved_address_spans(std::string_view text,
                                                                       std::span<const ScanToken> tokens,
                                                                       const std::function<bool()>& stop_requested);

// True for the empty text and for exactly one of ! , . : ; ?
bool is_bare_punctuation(std::string_view text);

}  // namespace murmlet
