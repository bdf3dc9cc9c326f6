/*
 * Walks the token scan of a text, looks at each step for an announcing phrase and runs the URL or
 * e-mail grammar on the tokens after it. One walk turns what it accepts into edits with byte
 * spans, the other collects the spans of what it declines. Both put the same questions in the same
 * order: does the address parse, does it end cleanly, does a protective cue stand near it. Offsets
 * count bytes of the source text, which is not changed here.
 */
#include "structured_clean/address_edits.h"

#include <algorithm>
#include <optional>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

constexpr std::string_view kNotPartitioned = "Component accounting does not partition the exact source span.";
constexpr std::string_view kNotReproduced = "Component accounting does not reproduce the entire edit.";

// Needs start <= end and start <= text.size(): a smaller end would wrap the length, and a start
// past the text makes substr throw.
std::string_view between(std::string_view text, std::size_t start, std::size_t end) {
  return text.substr(start, end - start);
}

// On success `parser.pos` is one past the last address token. On failure it stays where the
// grammar stopped, which the preserving walk uses.
bool parse_announced_address(AddressParser& parser, AddressKind kind) {
  return kind == AddressKind::url ? parse_spoken_url(parser) : parse_spoken_email(parser);
}

}  // namespace

Derived<std::vector<AddressEdit>> derive_address_edits(std::string_view text, std::string_view source_revision,
                                                       const CancelSource& cancel) {
  if (cancel_requested(cancel)) return derivation_cancelled();
  auto scanned = scan_tokens_for(text, cancel);
  if (!scanned) return derivation_cancelled();
  const std::vector<ScanToken>& tokens = *scanned;
  // Built at the first announced address: most texts hold none.
  std::optional<TokenContextIndex> context;
  std::vector<AddressEdit> edits;
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (cancel_requested(cancel)) return derivation_cancelled();
    std::optional<AddressContextMatch> match = match_address_context_phrase(text, tokens, i);
    if (!match) {
      ++i;
      continue;
    }
    const std::size_t a = match->first_address_token;
    AddressParser parser = new_address_parser(text, tokens, a);
    // A failed parse moves on by one token, not to `parser.pos`, because the failed stretch may
    // hold the real announcement. In "email contact jane at example dot com" the parse after
    // "email" stops at "jane", and the next step matches "contact" and reads the address.
    if (!parse_announced_address(parser, match->kind) || !address_ends_cleanly(parser)) {
      ++i;
      continue;
    }
    if (!context) context = index_token_context(text, tokens);
    // The cue range begins at the announcing phrase `i`, not at the address, so words around the
    // phrase count too.
    if (has_protective_cue(*context, i, parser.pos)) {
      ++i;
      continue;
    }
    if (cancel_requested(cancel)) return derivation_cancelled();
    AddressEdit edit;
    edit.source_revision = std::string(source_revision);
    edit.start = tokens[a].trimmed_start;
    // The span runs between trimmed edges, so outer punctuation survives the edit. In "email jane
    // at example dot com." it is bytes 6 to 29 and the full stop at 29 stays. A successful parse
    // has consumed at least one token, so `pos - 1` is valid.
    edit.end = tokens[parser.pos - 1].trimmed_end;
    edit.source = std::string(between(text, edit.start, edit.end));
    edit.replacement = std::move(parser.written);
    edit.rule_id = std::string(match->kind == AddressKind::url ? kSpokenUrlRule : kSpokenEmailRule);
    edit.components = std::move(parser.components);
    // One failed check discards the edits found so far as well; no partial list is returned.
    if (Result<void> accounted = check_component_accounting(text, edit); !accounted) {
      return derivation_failed(std::move(accounted.error().message));
    }
    edits.push_back(std::move(edit));
    // Jumping past the address keeps the edits in ascending order and free of overlap.
    i = parser.pos;
  }
  return edits;
}

Result<void> check_component_accounting(std::string_view text, const AddressEdit& edit) {
  std::size_t cursor = edit.start;
  std::string written;
  for (const AddressComponent& component : edit.components) {
    // The order of the tests matters: `between` is reached only once the range is known to be
    // non-empty and inside the text. Each component must start where the last one ended, so "jane
    // at" at byte 6 moves the cursor 6, 10, 11, 13.
    if (component.start != cursor || component.end <= cursor || component.end > edit.end ||
        component.end > text.size() || !is_char_boundary(text, component.start) ||
        !is_char_boundary(text, component.end) || component.source != between(text, component.start, component.end)) {
      return fail(std::string(kNotPartitioned));
    }
    cursor = component.end;
    written += component.written;
  }
  // With no components this passes only for an empty span and an empty replacement.
  if (cursor != edit.end || written != edit.replacement) return fail(std::string(kNotReproduced));
  return ok();
}

std::optional<std::vector<PreservedSpan>> find_preserved_address_spans(std::string_view text,
                                                                       std::span<const ScanToken> tokens,
                                                                       const std::function<bool()>& stop_requested) {
  std::optional<TokenContextIndex> context;
  std::vector<PreservedSpan> spans;
  auto preserve = [&](std::size_t first, std::size_t end) {
    // The guard skips an empty token range, for which `end - 1` would lie before `first`.
    if (end > first) spans.push_back({tokens[first].trimmed_start, tokens[end - 1].trimmed_end});
  };
  std::size_t k = 0;
  while (k < tokens.size()) {
    if (stop_requested && stop_requested()) return std::nullopt;
    std::optional<AddressContextMatch> match = match_address_context_phrase(text, tokens, k);
    if (!match) {
      ++k;
      continue;
    }
    const std::size_t a = match->first_address_token;
    AddressParser parser = new_address_parser(text, tokens, a);
    if (!parse_announced_address(parser, match->kind)) {
      // A half-read e-mail address that already has its "@" is still an address to keep.
      if (match->kind == AddressKind::email && parser.written.find('@') != std::string::npos) {
        preserve(a, parser.pos);
        // At least one step forward, so the loop ends whatever the parser consumed.
        k = std::max(k + 1, parser.pos);
      } else {
        ++k;
      }
      continue;
    }
    bool declined = !address_ends_cleanly(parser);
    if (!declined) {
      if (!context) context = index_token_context(text, tokens);
      declined = has_protective_cue(*context, k, parser.pos);
    }
    if (declined) {
      preserve(k, parser.pos);
      k = std::max(k + 1, parser.pos);
    } else {
      ++k;
    }
  }
  return spans;
}

Result<std::vector<PreservedSpan>> find_preserved_address_spans(std::string_view text,
                                                                const InterruptCheck& stop_check) {
  constexpr std::string_view kScanCancelled = "Scan cancelled.";
  // The two conventions are opposite: the interrupt check succeeds to go on, while the scan
  // expects true to stop. The check's own message is dropped in favour of the fixed text.
  std::function<bool()> stop_requested = [&stop_check] { return stop_check && !stop_check(); };
  auto tokens = scan_source_tokens(text, stop_requested);
  if (!tokens) return fail(std::string(kScanCancelled));
  std::optional<std::vector<PreservedSpan>> spans = find_preserved_address_spans(text, *tokens, stop_requested);
  if (!spans) return fail(std::string(kScanCancelled));
  return std::move(*spans);
}

bool is_bare_punctuation(std::string_view text) {
  return text.empty() || (text.size() == 1 && std::string_view("!,.:;?").find(text[0]) != std::string_view::npos);
}

}  // namespace murmlet
