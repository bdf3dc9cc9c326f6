/*
 * Runs a pass in which a local model proposes edits, each a passage copied from the source with
 * its replacement. run_targeted_cleanup sends one request for each usable scope and gives the
 * reply to apply_targeted_reply, which checks every proposal alone, rejects those in conflict and
 * commits the rest in order. `committed` gathers edits against the unchanged source, so offsets
 * stay valid from scope to scope. An unusable reply or proposal raises the rejection count and the
 * pass goes on; an interrupt, a failed request or an exceeded token budget ends it, with earlier
 * commits still in the list.
 */
#include "cleanup/targeted_pass.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/text_utf8.h"
#include "cleanup/cleanup_engine.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/model_edit_validation.h"
#include "cleanup/model_pass.h"
#include "cleanup/token_count.h"
#include "json/json_decode.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::cleanup {

namespace {

constexpr std::string_view kInvalidResponseMessage = "Invalid anchored response JSON.";
constexpr std::string_view kStaleRevisionMessage = "Cleanup returned a stale source revision.";
constexpr std::string_view kTooManyGroupsMessage = "Cleanup returned too many edit groups.";
constexpr std::string_view kInvalidFieldsMessage = "Invalid anchored edit fields.";
constexpr std::string_view kUnofferedScopeMessage = "Cleanup selected an unoffered scope.";
constexpr std::string_view kScopeOutOfBoundsMessage = "Cleanup scope is out of bounds.";
constexpr std::string_view kAnchorLimitMessage = "Cleanup anchor or replacement exceeds its limit.";
constexpr std::string_view kAnchorAbsentMessage = "Cleanup source anchor is absent.";
constexpr std::string_view kAnchorAmbiguousMessage = "Cleanup source anchor is ambiguous.";
constexpr std::string_view kAnchorSplitsTokenMessage = "Cleanup anchor splits a source token.";
constexpr std::string_view kSpacingChangeMessage = "Cleanup replacement contains unsupported spacing changes.";
constexpr std::string_view kEscapesAnchorMessage = "Cleanup edit escapes its source anchor or owned scope.";
constexpr std::string_view kReadOnlyBoundaryMessage = "Cleanup edit changes a read-only chunk boundary.";
constexpr std::string_view kTerminalPunctuationMessage = "Cleanup removed terminal punctuation.";
constexpr std::string_view kDetachedCorrectionMessage = "Cleanup detached an explicit spoken correction.";
constexpr std::string_view kInvalidAtomicScopeMessage = "Invalid atomic correction scope.";
constexpr std::string_view kCorrectionNotAnchoredMessage = "Cleanup correction is not anchored as one complete group.";
constexpr std::string_view kConflictMessage = "Overlapping or related edit groups must be submitted atomically.";
constexpr std::string_view kUnwritableRequestMessage = "Cannot prepare the targeted cleanup request.";

// Compares before adding, since a sum that wrapped would come out small and slip under the token
// budget.
std::size_t add_saturating_count(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

bool starts_a_character(std::string_view text, std::size_t at) {
  // UTF-8 continuation bytes have 10 as their top two bits, which the mask singles out. The end of
  // the text counts as a character start, and anything past it does not.
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

std::size_t next_character_start(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && !starts_a_character(text, at)) ++at;
  return at;
}

// The ranges are half-open, so 3 to 5 and 5 to 8 do not overlap. An empty range overlaps one that
// it lies strictly inside: 4 to 4 overlaps 3 to 5, while 3 to 3 does not.
bool byte_ranges_overlap(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

bool is_lone_final_mark(std::string_view text) { return text == "." || text == "?" || text == "!"; }

bool ends_a_sentence_inside(std::string_view text) { return text.find_first_of(".?!") != std::string_view::npos; }

bool is_blank_to_absorb(char c) { return c == ' ' || c == '\t'; }

std::vector<ByteRange> atomic_spans_of(std::span<const SourceWord> words,
                                       std::span<const NumericCorrection> corrections) {
  std::vector<ByteRange> spans;
  for (const NumericCorrection& correction : corrections) {
    // Corrections that do not fit the word list are skipped. The first test also rules out an end
    // of zero, for which `end - 1` would wrap.
    if (correction.first >= correction.end || correction.end > words.size()) continue;
    spans.push_back({words[correction.first].start, words[correction.end - 1].end});
  }
  return spans;
}

// An atomic span that reaches into the scope without lying inside it: the model would see only
// part of a correction it may only retire whole.
bool crossed_by_atomic_span(const CleanupChunk& chunk, std::span<const ByteRange> spans) {
  // For a scope of 0 to 20, a span of 10 to 30 crosses it, whereas 5 to 15 lies inside and can be
  // handled whole.
  const ByteRange scope{chunk.start, chunk.end};
  return std::ranges::any_of(spans, [&](ByteRange span) {
    return byte_ranges_overlap(span, scope) && !(span.start >= scope.start && span.end <= scope.end);
  });
}

// The reply as the model wrote it: the revision it was given and its proposals, each still a
// JSON value that the proposal checks read one by one.
struct AnchoredResponse {
  std::string source_revision;
  std::vector<json::Value> edits;
};

// Checks only that the value is an array. The elements are judged later, so a malformed proposal
// costs itself and not the whole reply.
json::Decoded<std::vector<json::Value>> decode_json_values(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::DecodeError{json::Pointer(), "expected an array"});
  return std::vector<json::Value>(value.begin(), value.end());
}

std::optional<AnchoredResponse> read_anchored_response(std::string_view reply) {
  auto parsed = json::parse_document(reply, json::DuplicateKeys::Refuse);
  if (!parsed) return std::nullopt;
  AnchoredResponse response;
  // Two shapes are read: a bare pair of revision and proposals, and the object that the request's
  // schema describes. The pair's size is tested before its elements are touched.
  if (parsed->is_array()) {
    if (parsed->size() != 2 || !(*parsed)[0].is_string() || !(*parsed)[1].is_array()) return std::nullopt;
    response.source_revision = (*parsed)[0].get<std::string>();
    response.edits.assign((*parsed)[1].begin(), (*parsed)[1].end());
    return response;
  }
  if (!parsed->is_object()) return std::nullopt;
  json::ObjectReader reader(*parsed);
  reader.required("source_revision", response.source_revision);
  reader.required("edits", response.edits, decode_json_values);
  // The members count as read only once finish has reported no error. A reply with additional
  // members is refused as a whole.
  if (reader.finish(json::UnknownMembers::Refuse)) return std::nullopt;
  return response;
}

// One anchored edit: the scope it names, the anchor copied from the scope and its replacement.
struct Proposal {
  std::string scope_id;
  std::string source;
  std::string replacement;
};

// Accepts the same two shapes as the reply. In the array form the position gives the meaning:
// scope id, source, replacement.
std::optional<Proposal> read_proposal(const json::Value& value) {
  Proposal proposal;
  if (value.is_array()) {
    if (value.size() != 3 || !std::ranges::all_of(value, [](const json::Value& v) { return v.is_string(); })) {
      return std::nullopt;
    }
    proposal.scope_id = value[0].get<std::string>();
    proposal.source = value[1].get<std::string>();
    proposal.replacement = value[2].get<std::string>();
    return proposal;
  }
  if (!value.is_object()) return std::nullopt;
  json::ObjectReader reader(value);
  reader.required("scope_id", proposal.scope_id);
  reader.required("source", proposal.source);
  reader.required("replacement", proposal.replacement);
  if (reader.finish(json::UnknownMembers::Refuse)) return std::nullopt;
  return proposal;
}

TargetedProposalResult rejected_with(std::string_view message) {
  return TargetedProposalResult{.rejection = std::string(message)};
}

// The one occurrence of `anchor` wholly inside the scope, found by trying every character
// position from the scope's start; overlapping occurrences count, so "aa" in "aaa" is two.
Result<std::size_t> find_unique_anchor(std::string_view source, ByteRange scope, std::string_view anchor) {
  std::optional<std::size_t> first;
  // The bound keeps the whole match inside the scope. The caller has already refused an empty
  // anchor, which would match at every position.
  for (std::size_t at = scope.start; at + anchor.size() <= scope.end; at = next_character_start(source, at)) {
    if (source.compare(at, anchor.size(), anchor) != 0) continue;
    // The proposal carries no offset, so with a second match there is no telling which passage the
    // model meant.
    if (first) return fail(std::string(kAnchorAmbiguousMessage));
    first = at;
  }
  if (!first) return fail(std::string(kAnchorAbsentMessage));
  return *first;
}

// This binary search and the ones below need the words in text order, as split_source_words
// returns them; starts and ends then both rise.
bool some_word_starts_at(std::span<const SourceWord> words, std::size_t at) {
  auto word = std::ranges::lower_bound(words, at, {}, &SourceWord::start);
  return word != words.end() && word->start == at;
}

bool some_word_ends_at(std::span<const SourceWord> words, std::size_t at) {
  auto word = std::ranges::lower_bound(words, at, {}, &SourceWord::end);
  return word != words.end() && word->end == at;
}

// The word whose trailing punctuation is exactly [start, end), if any.
const SourceWord* word_with_trailing(std::span<const SourceWord> words, std::size_t start, std::size_t end) {
  // A word without trailing punctuation matches as well when start and end both equal its end, so
  // an insertion right behind a word is found too.
  auto word = std::ranges::lower_bound(words, end, {}, &SourceWord::end);
  if (word == words.end() || word->end != end || word->core_end != start) return nullptr;
  return &*word;
}

// Check 10 on one validated edit: it stays in its anchor and scope, away from the scope's
// read-only edge words, keeps the text's final sentence mark, and does not end a sentence
// before a spoken ", no,".
std::optional<std::string_view> edit_escapes_its_place(const TargetedScopeView& view, ByteRange anchor,
                                                       const CleanupEdit& edit) {
  const ByteRange scope{view.scope.start, view.scope.end};
  const std::span<const SourceWord> words = view.words;
  // The validator is given the whole candidate text but not the anchor, so the place of each edit
  // it returns has to be tested here.
  if (edit.start_byte < anchor.start || edit.end_byte > anchor.end || edit.start_byte < scope.start ||
      edit.end_byte > scope.end) {
    return kEscapesAnchorMessage;
  }
  // A scope that begins at offset 0 has no neighbour on the left. For any other scope, an edit may
  // not start at the core of its first word.
  if (scope.start != 0) {
    auto first = std::ranges::lower_bound(words, scope.start, {}, &SourceWord::start);
    if (first != words.end() && edit.start_byte == first->core_start) return kReadOnlyBoundaryMessage;
  }
  const SourceWord* last = nullptr;
  // Finds the first word that ends beyond the scope and steps back one. With word ends 4, 9 and 15
  // and a scope end of 10, it lands on 15 and takes the word ending at 9.
  auto after_last = std::ranges::upper_bound(words, scope.end, {}, &SourceWord::end);
  if (after_last != words.begin()) last = &*std::prev(after_last);
  if (scope.end != view.source.size()) {
    // With text after the scope, an edit may neither change the punctuation behind its last word
    // nor insert anything directly after that word's core.
    if (last != nullptr && edit.start_byte == last->core_end) return kReadOnlyBoundaryMessage;
  } else if (last != nullptr && !last->literal && edit.start_byte == last->core_end && edit.end_byte == last->end &&
             is_lone_final_mark(word_trailing(view.source, *last)) && !is_lone_final_mark(edit.replacement)) {
    // At the end of the text, a final mark standing alone may be exchanged but not dropped: "." to
    // "?" passes, while "." to "," or to nothing is refused.
    return kTerminalPunctuationMessage;
  }
  if (const SourceWord* word = word_with_trailing(words, edit.start_byte, edit.end_byte);
      word != nullptr && ends_a_sentence_inside(edit.replacement)) {
    // The pointer leads into `words`, so the difference is the word's index, needed to look at its
    // successor.
    const auto k = static_cast<std::size_t>(word - words.data());
    if (k + 1 < words.size()) {
      const SourceWord& next = words[k + 1];
      // In "twenty, no, thirty" an edit that turns the first comma into a full stop would cut
      // "no," off from the value it corrects.
      if (!word->literal && !next.literal && word_trailing(view.source, *word) == "," &&
          equals_ignoring_ascii_case(word_core(view.source, next), "no") && word_trailing(view.source, next) == ",") {
        return kDetachedCorrectionMessage;
      }
    }
  }
  return std::nullopt;
}

// Check 11: an edit that retires words of a numeric correction must have the whole correction
// (the old value and its marker) inside its anchor.
std::optional<std::string_view> correction_cut_apart(const TargetedScopeView& view, ByteRange anchor,
                                                     std::span<const CleanupEdit> edits) {
  for (const NumericCorrection& correction : view.corrections) {
    // A correction with impossible indices refuses the proposal here, unlike in atomic_spans_of,
    // which passes over it. The test must precede the look-up of the words.
    if (correction.first >= correction.marker_end || correction.marker_end > view.words.size()) {
      return kInvalidAtomicScopeMessage;
    }
    // `marker_end` is exclusive: with first 3 and marker_end 5, the range runs from the start of
    // word 3 to the end of word 4.
    const ByteRange retired{view.words[correction.first].start, view.words[correction.marker_end - 1].end};
    const bool touched = std::ranges::any_of(edits, [&](const CleanupEdit& edit) {
      // Only deletions count as retiring words; an edit that puts other text in place of a word
      // does not trigger this check.
      return edit.replacement.empty() && byte_ranges_overlap({edit.start_byte, edit.end_byte}, retired);
    });
    if (touched && (retired.start < anchor.start || retired.end > anchor.end)) return kCorrectionNotAnchoredMessage;
  }
  return std::nullopt;
}

struct CheckedProposal {
  TargetedProposalResult result;
  bool interrupted = false;  // the job stopped it; the core's next check ends the pass
};

// Judges a proposal by its effect on the whole text: the anchor is replaced in a copy of the
// source, and the edits handed back are those the validator returns for that copy. The tests on
// the fields and sizes come first, so that a malformed proposal is refused before the text is
// searched or validated.
CheckedProposal check_proposal(const TargetedScopeView& view, const json::Value& value) {
  const InterruptCheck interrupt = [&view] { return check_local_job_interrupt(view.job); };
  auto stopped = [](const Error& error) { return CheckedProposal{rejected_with(error.message), true}; };
  auto refused = [](std::string_view message) { return CheckedProposal{rejected_with(message)}; };

  const std::optional<Proposal> proposal = read_proposal(value);
  if (!proposal) return refused(kInvalidFieldsMessage);
  if (auto go_on = interrupt(); !go_on) return stopped(go_on.error());
  if (proposal->scope_id != targeted_scope_id(view.scope)) return refused(kUnofferedScopeMessage);
  const std::string_view source = view.source;
  const ByteRange scope{view.scope.start, view.scope.end};
  // The anchor search steps through the source from the scope's start, so the scope must lie
  // within the text and begin on a character.
  if (scope.start > scope.end || scope.end > source.size() || !starts_a_character(source, scope.start) ||
      !starts_a_character(source, scope.end)) {
    return refused(kScopeOutOfBoundsMessage);
  }
  // These limits count bytes, whereas maxLength in the reply schema counts characters. A passage
  // with many accented letters can therefore satisfy the schema and still be refused here.
  if (proposal->source.empty() || proposal->source.size() > kTargetedMaxAnchorBytes ||
      proposal->replacement.size() > kTargetedMaxReplacementBytes) {
    return refused(kAnchorLimitMessage);
  }
  auto found = find_unique_anchor(source, scope, proposal->source);
  if (!found) return refused(found.error().message);
  if (auto go_on = interrupt(); !go_on) return stopped(go_on.error());

  ByteRange anchor{*found, *found + proposal->source.size()};
  // An anchor must begin where a word begins, and end at a word's end, at the next word's start or
  // at the end of the text. In "red fox ran", both "fox" and "fox " are accepted, while "ox" and
  // "fo" are refused.
  if (!some_word_starts_at(view.words, anchor.start) ||
      !(anchor.end == source.size() || some_word_starts_at(view.words, anchor.end) ||
        some_word_ends_at(view.words, anchor.end))) {
    return refused(kAnchorSplitsTokenMessage);
  }
  // A deleted word takes the blank after it along, or, at the very end of the text, the blank
  // before it, so that no stray space is left where it stood.
  if (proposal->replacement.empty()) {
    while (anchor.end < scope.end && is_blank_to_absorb(source[anchor.end])) ++anchor.end;
    // Deleting "two" from "one two" moves the anchor from 4 to 7 back to 3 to 7 and leaves "one".
    // The anchor itself is widened, so the blank counts as inside it when edits are placed and
    // conflicts are sought. The walk stops at the scope's start.
    if (anchor.end == source.size() && anchor.start > scope.start) {
      while (anchor.start > scope.start && is_blank_to_absorb(source[anchor.start - 1])) --anchor.start;
    }
  }

  std::string candidate;
  candidate.reserve(source.size() + proposal->replacement.size());
  candidate.append(source.substr(0, anchor.start));
  candidate.append(proposal->replacement);
  candidate.append(source.substr(anchor.end));
  auto edits = validate_daily_clean(source, view.revision, candidate, view.rules, view.job, CorrectionFinder::numeric);
  if (!edits) {
    const bool by_job = !interrupt();
    return CheckedProposal{rejected_with(edits.error().message), by_job};
  }
  auto applied = apply_cleanup_edits(source, *edits, interrupt);
  if (!applied) return CheckedProposal{rejected_with(applied.error().message), !interrupt()};
  // The edits must rebuild the candidate byte for byte. If they do not, some change in the
  // proposal is missing from them, and accepting them would give a text other than the one
  // proposed.
  if (*applied != candidate) return refused(kSpacingChangeMessage);

  // One misplaced edit refuses the whole proposal; its other edits are not kept.
  for (const CleanupEdit& edit : *edits) {
    if (auto go_on = interrupt(); !go_on) return stopped(go_on.error());
    if (auto message = edit_escapes_its_place(view, anchor, edit)) return refused(*message);
  }
  if (auto message = correction_cut_apart(view, anchor, *edits)) return refused(*message);
  // A proposal that changes nothing can be accepted with an empty edit list; later steps neither
  // commit it nor count it as rejected. The anchor returned is the widened one.
  return CheckedProposal{TargetedProposalResult{.accepted = true, .edits = std::move(*edits), .anchor = anchor}};
}

// The two ranges need not touch each other: with a span of 10 to 30, the anchors 5 to 12 and 25 to
// 28 both reach into it.
bool intersect_one_atomic_span(ByteRange a, ByteRange b, std::span<const ByteRange> spans) {
  return std::ranges::any_of(
      spans, [&](ByteRange span) { return byte_ranges_overlap(a, span) && byte_ranges_overlap(b, span); });
}

// Both members of every pair of accepted proposals with edits whose anchors overlap, or that
// both reach into one numeric correction, are rejected: the model must send such a change as
// one proposal.
void reject_conflicts(std::vector<TargetedProposalResult>& results, std::span<const ByteRange> atomic_spans) {
  // Conflicts are marked first and carried out afterwards. If b conflicts with both a and c,
  // rejecting b at once would hide its conflict with c and let c through.
  std::vector<bool> conflicting(results.size(), false);
  for (std::size_t a = 0; a < results.size(); ++a) {
    // An accepted proposal without edits changes nothing, so it cannot conflict with another.
    if (!results[a].accepted || results[a].edits.empty()) continue;
    for (std::size_t b = a + 1; b < results.size(); ++b) {
      if (!results[b].accepted || results[b].edits.empty()) continue;
      if (byte_ranges_overlap(results[a].anchor, results[b].anchor) ||
          intersect_one_atomic_span(results[a].anchor, results[b].anchor, atomic_spans)) {
        conflicting[a] = conflicting[b] = true;
      }
    }
  }
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (conflicting[k]) results[k] = rejected_with(kConflictMessage);
  }
}

// Commits one accepted proposal after everything committed before it: the whole list must still
// apply and the text it gives must still pass the daily-clean validation.
std::optional<std::string> commit_proposal(const TargetedScopeView& view, const TargetedProposalResult& result,
                                           std::vector<CleanupEdit>& committed) {
  const InterruptCheck interrupt = [&view] { return check_local_job_interrupt(view.job); };
  // Works on a copy, so `committed` stays as it was when either check fails.
  std::vector<CleanupEdit> together = committed;
  together.insert(together.end(), result.edits.begin(), result.edits.end());
  // This also catches an overlap with edits committed for earlier scopes, which reject_conflicts
  // does not see.
  auto text = apply_cleanup_edits(view.source, together, interrupt);
  if (!text) return text.error().message;
  // Edits that pass one by one may not pass together, so the combined text is validated again from
  // the unchanged source.
  auto valid = validate_daily_clean(view.source, view.revision, *text, view.rules, view.job, CorrectionFinder::numeric);
  if (!valid) return valid.error().message;
  for (CleanupEdit edit : result.edits) {
    // The loop variable is a copy, so the prefix goes on the committed edit and not on the result.
    // It is added here, once for each edit.
    edit.origin = std::string(kTargetedOriginPrefix) + edit.origin;
    committed.push_back(std::move(edit));
  }
  // An empty optional means the edits were added; a message means none were.
  return std::nullopt;
}

// A user message's token count, by the server when it can count, else estimated.
std::size_t tokens_of(const LocalTextServer& server, std::string_view text, std::size_t fallback) {
  auto counted = count_text_tokens(server, text);
  return counted ? *counted : fallback;
}

}  // namespace

// The request text, the reply schema and the check of each proposal all use this id, so they have
// to agree on its form.
std::string targeted_scope_id(const CleanupChunk& chunk) { return "s" + std::to_string(chunk.index); }

Result<std::vector<ByteRange>> find_atomic_correction_spans(std::string_view source, std::span<const SourceWord> words,
                                                            const InterruptCheck& interrupt) {
  const std::vector<NumericCorrection> corrections =
      MURMLET_TRY(find_explicit_numeric_corrections(source, words, interrupt));
  return atomic_spans_of(words, corrections);
}

// Gives the model the scope together with its surroundings. Anchors are searched for in the scope
// alone, so a passage that stands only in the context is refused as absent.
std::optional<std::string> build_targeted_user_message(std::string_view source, const CleanupChunk& chunk,
                                                       std::string_view revision) {
  auto range = [&](std::size_t start, std::size_t end) { return std::string(source.substr(start, end - start)); };
  json::Record scope = json::Record::object();
  scope["scope_id"] = targeted_scope_id(chunk);
  scope["text"] = range(chunk.start, chunk.end);
  json::Record message = json::Record::object();
  message["left_context_read_only"] = range(chunk.left_start, chunk.left_end);
  message["right_context_read_only"] = range(chunk.right_start, chunk.right_end);
  message["scope"] = std::move(scope);
  message["source_revision"] = std::string(revision);
  return json::write_compact(message);
}

json::Record targeted_response_format(std::string_view scope_id, std::string_view revision) {
  // Members are added in byte order of their keys: the schema the model is held to is the same
  // text for every request but the revision and the scope id.
  auto only = [](std::string_view value) {
    json::Record field = json::Record::object();
    // A list with one permitted value pins the field to exactly this text. The reply is compared
    // with the same values again when it is read.
    field["enum"] = json::Record::array({std::string(value)});
    field["type"] = "string";
    return field;
  };
  json::Record replacement = json::Record::object();
  replacement["maxLength"] = kTargetedMaxReplacementBytes;
  replacement["type"] = "string";
  json::Record anchor = json::Record::object();
  anchor["maxLength"] = kTargetedMaxAnchorBytes;
  // Matches the refusal of empty anchors in check_proposal. The replacement has no minimum,
  // because an empty one is a deletion.
  anchor["minLength"] = 1;
  anchor["type"] = "string";
  json::Record edit_properties = json::Record::object();
  edit_properties["replacement"] = std::move(replacement);
  edit_properties["scope_id"] = only(scope_id);
  edit_properties["source"] = std::move(anchor);
  json::Record edit = json::Record::object();
  // Corresponds to the readers above, which refuse unknown members.
  edit["additionalProperties"] = false;
  edit["properties"] = std::move(edit_properties);
  edit["required"] = json::Record::array({"scope_id", "source", "replacement"});
  edit["type"] = "object";
  json::Record edits = json::Record::object();
  edits["items"] = std::move(edit);
  // apply_targeted_reply enforces the same limit, and a reply with more proposals is rejected
  // whole.
  edits["maxItems"] = kTargetedMaxProposals;
  edits["type"] = "array";
  json::Record properties = json::Record::object();
  properties["edits"] = std::move(edits);
  properties["source_revision"] = only(revision);
  json::Record schema = json::Record::object();
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = json::Record::array({"source_revision", "edits"});
  schema["type"] = "object";

  json::Record named = json::Record::object();
  named["name"] = "anchored_cleanup";
  named["strict"] = true;
  named["schema"] = std::move(schema);
  json::Record format = json::Record::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(named);
  return format;
}

TargetedProposalResult check_targeted_proposal(const TargetedScopeView& view, const json::Value& proposal) {
  return check_proposal(view, proposal).result;
}

Result<void> apply_targeted_reply(const TargetedScopeView& view, std::string_view reply,
                                  std::vector<CleanupEdit>& committed, TargetedCounters& counters) {
  const InterruptCheck interrupt = [&view] { return check_local_job_interrupt(view.job); };
  const std::optional<AnchoredResponse> response = read_anchored_response(reply);
  // An unreadable reply, one for another revision and one with too many proposals are treated
  // alike: nothing in it is used, it counts as a single rejection, and the caller goes on to the
  // next scope.
  if (!response || response->source_revision != view.revision || response->edits.size() > kTargetedMaxProposals) {
    // Asked before counting, so a stopped job ends the pass and is not recorded as a rejection.
    MURMLET_TRY_VOID(interrupt());
    ++counters.rejections;
    return ok();
  }

  std::vector<TargetedProposalResult> results;
  results.reserve(response->edits.size());
  for (const json::Value& value : response->edits) results.push_back(check_proposal(view, value).result);
  // An interrupt during a check comes back looking like a rejected proposal. Asking the job again
  // here ends the pass before such results are counted or anything is committed.
  MURMLET_TRY_VOID(interrupt());
  // Must run before the commits; otherwise the first of two conflicting proposals would already be
  // in the list.
  reject_conflicts(results, view.atomic_spans);

  std::size_t rejections = 0;
  // Commits in reply order, so each proposal is validated together with those before it. A failed
  // commit counts as a rejection and does not stop the ones after it.
  for (const TargetedProposalResult& result : results) {
    if (!result.accepted) {
      ++rejections;
    } else if (!result.edits.empty() && commit_proposal(view, result, committed)) {
      ++rejections;
    }
  }
  // Counts replies that could be read, even when each of their proposals was rejected.
  ++counters.processed;
  counters.rejections = add_saturating_count(counters.rejections, rejections);
  return ok();
}

Result<void> run_targeted_cleanup(std::string_view source, const LocalJobControl& job, const LocalTextServer& server,
                                  std::span<const VocabularyRule> vocabulary_rules, std::vector<CleanupEdit>& committed,
                                  TargetedCounters& counters) {
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  // The revision, the words and the corrections are computed once over the whole source. Offsets
  // and word indices therefore mean the same in every scope.
  const std::string revision = MURMLET_TRY(compute_source_revision(source, interrupt));
  const std::vector<CleanupChunk> chunks =
      MURMLET_TRY(plan_cleanup_chunks(source, job, kTargetedScopeBytes, kTargetedContextBytes));
  const std::vector<SourceWord> words = MURMLET_TRY(split_source_words(source, interrupt));
  const std::vector<NumericCorrection> corrections =
      MURMLET_TRY(find_explicit_numeric_corrections(source, words, interrupt));
  const std::vector<ByteRange> atomic_spans = atomic_spans_of(words, corrections);

  for (const CleanupChunk& chunk : chunks) {
    MURMLET_TRY_VOID(interrupt());
    // A chunk above the size limit, or one that cuts through a numeric correction, is not sent to
    // the model. It counts as one rejection, and the loop moves on.
    if (chunk.end - chunk.start > kTargetedScopeBytes || crossed_by_atomic_span(chunk, atomic_spans)) {
      ++counters.rejections;
      continue;
    }
    const std::optional<std::string> user = build_targeted_user_message(source, chunk, revision);
    if (!user) return fail(std::string(kUnwritableRequestMessage));
    const std::string scope_id = targeted_scope_id(chunk);

    MURMLET_TRY_VOID(interrupt());
    // Each count may go to the server and take time, which is why the job is asked again between
    // these steps.
    const std::size_t prompt_tokens = tokens_of(server, kEditSchemaSystemPrompt, kTargetedPromptFallbackTokens);
    MURMLET_TRY_VOID(interrupt());
    // If the server cannot count, the message is taken as one token for each byte plus a fixed
    // extra. For ordinary prose that is well above the real number, so the estimate leans towards
    // refusing.
    const std::size_t message_tokens =
        tokens_of(server, *user, add_saturating_count(user->size(), kTargetedMessageFallbackExtraTokens));
    MURMLET_TRY_VOID(interrupt());
    // Unlike an unusable chunk, a request over the budget fails the whole run, and the remaining
    // chunks are not tried.
    if (add_saturating_count(prompt_tokens, message_tokens) > kTargetedTokenBudget) {
      return fail(std::string(kTargetedBudgetMessage));
    }

    json::Record body = build_cleanup_request_body(kEditSchemaSystemPrompt, *user, kTargetedReplyTokens);
    body["response_format"] = targeted_response_format(scope_id, revision);
    const std::string reply = MURMLET_TRY(run_local_chat_completion(server.base_url, server.api_key, body, job));
    MURMLET_TRY_VOID(interrupt());

    const TargetedScopeView view{.source = source,
                                 .revision = revision,
                                 .words = words,
                                 .scope = chunk,
                                 .corrections = corrections,
                                 .atomic_spans = atomic_spans,
                                 .rules = vocabulary_rules,
                                 .job = job};
    // The same list goes into every round, so proposals for a later scope are validated on top of
    // what earlier scopes committed.
    MURMLET_TRY_VOID(apply_targeted_reply(view, reply, committed, counters));
  }
  // Asked once more so that a job stopped during the last round, or one whose text gave no chunks,
  // does not end as a success.
  return interrupt();
}

CleanupDocument run_targeted_cleanup_pass(const std::filesystem::path& rewrite_model_folder, std::string_view model_id,
                                          CleanupDocument document, std::span<const VocabularyRule> vocabulary_rules,
                                          const LocalJobControl& job) {
  auto held = hold_cleanup_server(rewrite_model_folder, model_id, job);
  // Without a server the document goes back with its text as it came; only the outcome tells what
  // happened.
  if (!held) {
    document.outcome = cleanup_error_tag(held.error().message);
    return document;
  }
  HeldCleanupServer server = std::move(*held);
  // Has to be read before the server is moved into finish_model_pass.
  document.accelerator = server.accelerator;

  std::vector<CleanupEdit> committed;
  TargetedCounters counters;
  ModelPassTally tally;
  if (!server.place()) {
    // Even with no server to talk to, the run goes through the shared finish, which receives this
    // message in the tally.
    tally.ended_with = std::string(kCleanupModelUnavailableMessage);
  } else if (auto done =
                 run_targeted_cleanup(document.text, job, *server.place(), vocabulary_rules, committed, counters);
             !done) {
    // Edits committed before the error are kept and handed to the finish along with the message.
    tally.ended_with = done.error().message;
  }

  // The shared finish applies the committed edits once and tags the run; its tally speaks of
  // chunks, so the counters are put in its terms: anything committed counts as accepted, any
  // rejection marks the run rejected. What it would call validated without a committed edit is
  // a run in which the model changed nothing.
  const bool nothing_committed = committed.empty();
  tally.accepted = nothing_committed ? 0 : 1;
  tally.rejected = counters.rejections > 0;
  // nothing_committed was taken before this move, since the content of a moved-from vector is
  // unspecified and could not be asked afterwards.
  tally.collected = std::move(committed);
  document = finish_model_pass(std::move(document), std::move(tally), std::move(server), job);
  // Only the validated outcome is renamed; any other tag set by the finish stays, even when
  // nothing was committed.
  if (nothing_committed && document.outcome == kModelValidatedOutcome)
    document.outcome = std::string(kModelNoopOutcome);
  return document;
}

}  // namespace murmlet::cleanup
