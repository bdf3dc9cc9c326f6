/*
 * Asks a text model for spelling corrections and keeps only those that the cleanup rules can
 * reproduce. Dictation texts become trimmed excerpts within a byte budget, the excerpts are packed
 * into JSON arrays of bounded size, and each array is sent in its own model call. Each answer is
 * parsed, filtered against the vocabulary and the excerpts, and merged into a tally that drops
 * words on which answers disagree. The operation slot is held for the whole run, and the local
 * model needs further bookkeeping once its wait has succeeded. The size arithmetic relies on
 * json_char_bytes matching the JSON writer byte for byte.
 */
#include "dictation/vocabulary_suggestions.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "ai/ai.h"
#include "ai/local_model_wait.h"
#include "base/text_utf8.h"
#include "cleanup/cleanup_rules.h"
#include "install/model_library.h"
#include "json/json.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet {

namespace {

// The prompt's size is part of every request's budget, so a longer prompt leaves less room for
// excerpts in PartBuilder::room.
static_assert(kVocabularyReviewSystemPrompt.size() == 611);

constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kCodeFence = "```";

// A null flag counts as not cancelled.
bool review_cancelled(const AiCancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// Gives the slot back when the review ends, also when it ends by an exception.
struct ReviewSlotRelease {
  std::optional<AiOperationGuard> guard;
  explicit ReviewSlotRelease(AiOperationGuard held) : guard(std::move(held)) {}
  // Copying is ruled out so that one slot cannot be given back twice.
  ReviewSlotRelease(const ReviewSlotRelease&) = delete;
  ReviewSlotRelease& operator=(const ReviewSlotRelease&) = delete;
  ~ReviewSlotRelease() {
    if (guard) release_ai_operation(std::move(*guard));
  }
};

// Where the text before `limit` last holds a white-space character: the start of that character.
std::optional<std::size_t> last_white_space_before(std::string_view text, std::size_t limit) {
  // Characters are decoded forward from the start, and each white space found replaces the one
  // before. In "ab cd" with a limit of 4 the result is 2. The limit must lie on a character
  // boundary.
  std::optional<std::size_t> found;
  for (std::size_t offset = 0; offset < limit;) {
    const Utf8Char c = decode_utf8_char(text, offset);
    if (is_unicode_white_space(c.value)) found = offset;
    offset += c.length;
  }
  return found;
}

std::size_t json_char_bytes(const Utf8Char& c) {
  switch (c.value) {
    case U'"':
    case U'\\':
    case U'\b':
    case U'\t':
    case U'\n':
    case U'\f':
    case U'\r': return 2;
    default: return c.value < 0x20 ? 6 : c.length;
  }
}

// The longest prefix of `text` whose written form takes at most `room` bytes and that ends with
// a white-space character: its length in bytes and its written size, or none.
struct ExcerptPrefix {
  std::size_t bytes = 0;
  std::size_t written = 0;
};
// The white space is counted before the prefix is recorded, so it belongs to the prefix. For "ab
// cd" and a room of 4, the scan records 3 bytes after the space, then stops at "d", which would
// need 5.
std::optional<ExcerptPrefix> longest_prefix_ending_in_space(std::string_view text, std::size_t room) {
  std::optional<ExcerptPrefix> found;
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char c = decode_utf8_char(text, offset);
    written += json_char_bytes(c);
    if (written > room) break;
    offset += c.length;
    if (is_unicode_white_space(c.value)) found = ExcerptPrefix{offset, written};
  }
  return found;
}

// The part being filled and its JSON length as the writer will write it.
struct PartBuilder {
  std::vector<std::string> current;
  // Kept equal to the compact JSON size of `current`: the two brackets, plus each string with its
  // quotes and the commas between them.
  std::size_t length = 2;  // "[]"
  std::vector<std::string> parts;

  // Bytes left for the content of one more string, after setting aside its two quotes and, in a
  // part already begun, a comma. An empty part leaves 6,000 - (611 + 2 + 2) = 5,385. The
  // comparison keeps the unsigned subtraction from wrapping.
  std::size_t room() const {
    const std::size_t used = kVocabularyReviewSystemPrompt.size() + 2 + length + (current.empty() ? 0 : 1);
    return used >= kReviewRequestMaxBytes ? 0 : kReviewRequestMaxBytes - used;
  }
  // `written` must be the escaped size of `text` and at most room(). A single string of 5,385
  // bytes brings the length to 5,389, just below the limit in close_review_part.
  void add(std::string_view text, std::size_t written) {
    length += (current.empty() ? 0 : 1) + 2 + written;
    current.emplace_back(text);
  }
  Result<void> close() {
    // close_review_part empties `current`, so the length has to go back to that of an empty array
    // along with it.
    MURMLET_TRY_VOID(close_review_part(current, parts));
    length = 2;
    return ok();
  }
  bool full() const { return parts.size() >= kReviewMaxParts; }
};

bool is_suggestion_word(std::string_view word) {
  return word.size() >= 2 && word.size() <= 40 && std::ranges::all_of(word, is_ascii_letter);
}

// One element of the answer: an object with exactly heard, written and reason, or the array of
// those three strings in that order.
std::optional<VocabularySuggestion> read_answer_element(const json::Value& element) {
  if (element.is_array()) {
    if (element.size() != 3 || !std::ranges::all_of(element, [](const json::Value& v) { return v.is_string(); })) {
      return std::nullopt;
    }
    return VocabularySuggestion{element[0].get<std::string>(), element[1].get<std::string>(),
                                element[2].get<std::string>()};
  }
  // Exactly three members, with all three names found below, leaves no place for an additional
  // key.
  if (!element.is_object() || element.size() != 3) return std::nullopt;
  VocabularySuggestion suggestion;
  for (auto [key, member] : {std::pair{"heard", &suggestion.heard}, std::pair{"written", &suggestion.written},
                             std::pair{"reason", &suggestion.reason}}) {
    auto found = element.find(key);
    if (found == element.end() || !found->is_string()) return std::nullopt;
    *member = found->get<std::string>();
  }
  return suggestion;
}

// The minimum sizes, 7 + 3 and 3 + 3, keep the opening and closing fences from overlapping: five
// backticks both start and end with a fence but are left as they are. The longer fence is tried
// first, since the plain one would also match it and leave "json" in the text.
std::string_view strip_code_fence(std::string_view answer) {
  std::string_view text = trim_unicode_white_space(answer);
  if (text.size() >= 10 && text.starts_with(kJsonFence) && text.ends_with(kCodeFence)) {
    text = text.substr(kJsonFence.size(), text.size() - kJsonFence.size() - kCodeFence.size());
  } else if (text.size() >= 6 && text.starts_with(kCodeFence) && text.ends_with(kCodeFence)) {
    text = text.substr(kCodeFence.size(), text.size() - 2 * kCodeFence.size());
  }
  return trim_unicode_white_space(text);
}

// How one part's text reaches the chosen model.
struct ReviewModel {
  bool local = false;
  std::string id;
};

Result<std::string> call_review_model(const DataStore& store, const ReviewModel& model, std::string_view part,
                                      const AiCancelFlag& cancel) {
  if (model.local) {
    return generate_with_local_text_model(models_folder(store), model.id, kVocabularyReviewSystemPrompt, part,
                                          kReviewOutputTokens, cancel);
  }
  return complete_with_openrouter(store, model.id, kVocabularyReviewSystemPrompt, part, kReviewOutputTokens, *cancel);
}

// Steps from the parts on, once the model may run.
Result<std::vector<VocabularySuggestion>> review_parts(const DataStore& store, const ReviewModel& model,
                                                       std::span<const std::string> excerpts,
                                                       std::span<const VocabularyEntry> vocabulary,
                                                       const AiCancelFlag& cancel) {
  const std::vector<std::string> parts = MURMLET_TRY(build_review_parts(excerpts));
  ReviewTally tally;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    // One failed part ends the whole review, and suggestions from earlier parts are not returned.
    // The number shown counts from 1.
    auto part_failure = [&](std::string_view text) {
      return fail(fmt::format("Vocabulary review part {} of {} failed: {}", index + 1, parts.size(), text));
    };
    if (review_cancelled(cancel)) return fail(std::string(kReviewCancelledText));
    Result<std::string> answer = call_review_model(store, model, parts[index], cancel);
    if (!answer) return part_failure(answer.error().message);
    // An answer that arrives after a cancel is dropped before it is parsed.
    if (review_cancelled(cancel)) return fail(std::string(kReviewCancelledText));
    Result<std::vector<VocabularySuggestion>> proposed = read_vocabulary_answer(*answer);
    if (!proposed) return part_failure(proposed.error().message);
    // Suggestions are checked against all the excerpts, not just this part's text, so a word is
    // still confirmed in its full excerpt when that excerpt was split between parts.
    merge_part_suggestions(tally, accept_part_suggestions(*proposed, vocabulary, excerpts));
  }
  if (review_cancelled(cancel)) return fail(std::string(kReviewCancelledText));
  // Cutting waits until all parts are merged, because a later part can still remove an earlier
  // suggestion and so let another into the first twelve.
  if (tally.suggestions.size() > kReviewMaxSuggestions) tally.suggestions.resize(kReviewMaxSuggestions);
  return std::move(tally.suggestions);
}

// The local text job's bookkeeping once the wait for the model has admitted it.
void finish_local_review_job(const Result<std::vector<VocabularySuggestion>>& outcome, std::string_view model_id) {
  // Runs once for an admitted job, whether the review succeeded, failed or threw.
  // mark_inference_finished stays last, after the slots have been dealt with.
  if (outcome) {
    mark_inference_started(model_id);
  } else {
    const std::string& text = outcome.error().message;
    // The choice rests on the wording of the error. part_failure keeps the original message inside
    // its own, so these words survive the wrapping; rewording the messages would change what
    // happens here.
    if (contains_text(text, "not installed") || contains_text(text, "unavailable")) forget_local_text_model();
  }
  if (should_erase_text_slots()) erase_local_text_slots();
  mark_inference_finished();
}

Result<std::vector<VocabularySuggestion>> review_with_held_slot(const DataStore& store, const AiCancelFlag& cancel) {
  const std::vector<DictationRecord> dictations = MURMLET_TRY(scan_dictation_history(store, kReviewDictationCount));
  const std::vector<std::string> excerpts = collect_review_excerpts(dictations);
  // With nothing to review, the result is an empty list and not an error, and no model is needed.
  if (excerpts.empty()) return std::vector<VocabularySuggestion>{};

  // get_vocabulary releases the store lock on return, so this function does not hold it during the
  // model calls.
  const std::vector<VocabularyEntry> vocabulary = MURMLET_TRY(get_vocabulary(store));
  const NotesModelChoice choice = MURMLET_TRY(load_settings_and_ai_settings(store));
  if (choice.backend == AiBackend::OpenRouter) {
    return review_parts(store, ReviewModel{false, choice.ai_model}, excerpts, vocabulary, cancel);
  }

  if (text_model_install_state(models_folder(store), choice.notes_model, WaitForDigest::Yes) !=
      InstallCheck::Installed) {
    return fail(std::string(kReviewNotesModelMissingText));
  }
  mark_model_in_use(InferenceSide::Text);
  // Nothing stops a review but its cancel flag.
  static const std::atomic<bool> never_stopped{false};
  // A failure here returns without finish_local_review_job, which belongs only to a job that was
  // admitted.
  MURMLET_TRY_VOID(wait_for_local_text_model("notes", choice.notes_model, "vocabulary review", kReviewModelWaitSeconds,
                                             *cancel, never_stopped));
  // Starts as a failure so that, if review_parts throws, the bookkeeping takes its error branch.
  // This text contains neither of the phrases that make it forget the model.
  Result<std::vector<VocabularySuggestion>> outcome = fail(std::string(kReviewInterruptedText));
  try {
    outcome = review_parts(store, ReviewModel{true, choice.notes_model}, excerpts, vocabulary, cancel);
  } catch (...) {
    // Local inference is handed back even when the review unwinds.
    finish_local_review_job(outcome, choice.notes_model);
    throw;
  }
  finish_local_review_job(outcome, choice.notes_model);
  return outcome;
}

}  // namespace

std::vector<std::string> collect_review_excerpts(std::span<const DictationRecord> dictations) {
  std::vector<std::string> excerpts;
  // Counts the bytes of the trimmed excerpts; JSON quotes and escapes are accounted for later, in
  // build_review_parts.
  std::size_t budget = kReviewExcerptBudgetBytes;
  for (const DictationRecord& dictation : dictations) {
    for (std::string_view text : {std::string_view(dictation.raw), std::string_view(dictation.published)}) {
      if (is_unicode_blank(text) || std::ranges::find(excerpts, text) != excerpts.end()) continue;
      if (budget == 0) return excerpts;
      if (text.size() > budget) {
        // First steps back to the start of a UTF-8 character, then to a white space, so no word is
        // cut in half. With 8 bytes left, "hello world" gives "hello".
        std::size_t limit = budget;
        while (!is_char_boundary(text, limit)) --limit;
        std::optional<std::size_t> space = last_white_space_before(text, limit);
        // Goes on in place of stopping, since a later, shorter text may still fit.
        if (!space) continue;
        text = text.substr(0, *space);
      }
      const std::string_view excerpt = trim_unicode_white_space(text);
      if (excerpt.empty()) continue;
      // Cannot wrap below zero: the text was either within the budget or cut to fit it, and
      // trimming only shortens it.
      budget -= excerpt.size();
      excerpts.emplace_back(excerpt);
    }
  }
  return excerpts;
}

// For say "hi" the result is 10: eight characters, two of which are quotes that need a backslash.
std::size_t json_string_content_bytes(std::string_view text) {
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char c = decode_utf8_char(text, offset);
    written += json_char_bytes(c);
    offset += c.length;
  }
  return written;
}

Result<void> close_review_part(std::vector<std::string>& current, std::vector<std::string>& parts) {
  json::Record list = json::Record::array();
  for (const std::string& excerpt : current) list.push_back(excerpt);
  std::optional<std::string> text = json::write_compact(list);
  if (!text) return fail(std::string(kReviewCannotPrepareText));
  // Checks the size actually written. Parts from build_review_parts reach at most 5,389 bytes by
  // their own count, so this catches a count that differs from the writer's. On a refusal
  // `current` keeps its strings.
  if (text->size() >= kReviewPartLimitBytes) return fail(std::string(kReviewPartTooLargeText));
  parts.push_back(std::move(*text));
  current.clear();
  return ok();
}

Result<std::vector<std::string>> build_review_parts(std::span<const std::string> excerpts) {
  PartBuilder builder;
  for (const std::string& excerpt : excerpts) {
    std::string_view rest = excerpt;
    // Each turn adds all that is left, moves a prefix into a part, closes a part that has content,
    // or drops a word, so the loop ends.
    while (!rest.empty()) {
      const std::size_t room = builder.room();
      const std::size_t written = json_string_content_bytes(rest);
      if (written <= room) {
        builder.add(rest, written);
        break;
      }
      if (std::optional<ExcerptPrefix> prefix = longest_prefix_ending_in_space(rest, room)) {
        builder.add(rest.substr(0, prefix->bytes), prefix->written);
        rest.remove_prefix(prefix->bytes);
        MURMLET_TRY_VOID(builder.close());
        if (builder.full()) return std::move(builder.parts);
      } else if (!builder.current.empty()) {
        // Nothing up to a white space fits beside what is already there. The same text is tried
        // again with the full room of an empty part.
        MURMLET_TRY_VOID(builder.close());
        if (builder.full()) return std::move(builder.parts);
      } else {
        // A word too long for any part.
        std::size_t word_end = 0;
        // The part is empty here and no prefix fitted, so `rest` begins with a character that is
        // not white space. At least one character is therefore removed, and the text after the
        // word stays in line.
        while (word_end < rest.size()) {
          const Utf8Char c = decode_utf8_char(rest, word_end);
          if (is_unicode_white_space(c.value)) break;
          word_end += c.length;
        }
        rest.remove_prefix(word_end);
      }
    }
  }
  // A third part closed inside the loop returns at once, so at most two exist here and this last
  // one keeps the total within three.
  if (!builder.current.empty()) MURMLET_TRY_VOID(builder.close());
  return std::move(builder.parts);
}

Result<std::vector<VocabularySuggestion>> read_vocabulary_answer(std::string_view answer) {
  // Size is tested before parsing, so an oversized answer costs no parsing work.
  if (answer.size() > kReviewAnswerMaxBytes) return fail(std::string(kReviewTooManyText));
  auto parsed = json::parse_document(strip_code_fence(answer), json::DuplicateKeys::Refuse);
  if (!parsed || !parsed->is_array()) return fail(std::string(kReviewInvalidListText));
  std::vector<VocabularySuggestion> suggestions;
  suggestions.reserve(parsed->size());
  for (const json::Value& element : *parsed) {
    std::optional<VocabularySuggestion> suggestion = read_answer_element(element);
    // One malformed element refuses the whole answer, while an empty array is a valid answer
    // without suggestions.
    if (!suggestion) return fail(std::string(kReviewInvalidListText));
    suggestions.push_back(std::move(*suggestion));
  }
  if (suggestions.size() > kReviewAnswerMaxElements) return fail(std::string(kReviewTooManyText));
  return suggestions;
}

bool rules_confirm_suggestion(std::string_view heard, std::string_view written, std::span<const std::string> excerpts) {
  // The pair is tried as the only vocabulary rule, so no saved entry can affect the outcome.
  const cleanup::VocabularyRule rule{.heard = std::string(heard), .written = std::string(written), .enabled = true};
  for (const std::string& excerpt : excerpts) {
    Result<cleanup::CleanupDocument> cleaned = cleanup::apply_local_cleanup_rules(
        excerpt, cleanup::kRulesModeClean, std::span(&rule, 1), {}, cleanup::TargetedRules::off);
    // An excerpt on which the rules fail gets a fresh document, and the search goes on with the
    // next excerpt.
    const cleanup::CleanupDocument document =
        cleaned ? std::move(*cleaned) : cleanup::new_cleanup_document(excerpt, cleanup::kSafeFormattingOutcome);
    // The comparison is case-sensitive on both sides, and the origin must be the vocabulary rule:
    // the same change made by another cleanup rule does not count.
    const bool confirmed = std::ranges::any_of(document.edits, [&](const cleanup::CleanupEdit& edit) {
      return edit.origin == cleanup::kVocabularyOccurrenceRule && edit.source == heard && edit.replacement == written;
    });
    if (confirmed) return true;
  }
  return false;
}

std::vector<VocabularySuggestion> accept_part_suggestions(std::span<const VocabularySuggestion> proposed,
                                                          std::span<const VocabularyEntry> vocabulary,
                                                          std::span<const std::string> excerpts) {
  std::vector<VocabularySuggestion> accepted;
  std::set<std::string> accepted_words;
  for (const VocabularySuggestion& suggestion : proposed) {
    // The limit counts accepted suggestions, so rejected ones take up no place.
    if (accepted.size() >= kReviewAcceptedPerPart) break;
    if (!is_suggestion_word(suggestion.heard) || !is_suggestion_word(suggestion.written)) continue;
    if (suggestion.heard == suggestion.written) continue;
    // Disabled entries count as known too, so a correction the user has switched off is not
    // proposed again.
    const bool known = std::ranges::any_of(vocabulary, [&](const VocabularyEntry& entry) {
      return equals_ignoring_ascii_case(entry.heard, suggestion.heard);
    });
    if (known) continue;
    const std::string word = ascii_lowercase(suggestion.heard);
    if (accepted_words.contains(word)) continue;
    // Comes last because it runs the cleanup rules over the excerpts, while the tests above only
    // compare words. The word is recorded after it, so a rejected spelling does not block a later
    // one for the same word.
    if (!rules_confirm_suggestion(suggestion.heard, suggestion.written, excerpts)) continue;
    accepted_words.insert(word);
    // The model's own reason is discarded. "api" to "API" differs only in case and gets the casing
    // reason; "grock" to "Grok" gets the spelling one.
    const bool casing = equals_ignoring_ascii_case(suggestion.heard, suggestion.written);
    accepted.push_back(VocabularySuggestion{suggestion.heard, suggestion.written,
                                            std::string(casing ? kCasingReason : kModelSpellingReason)});
  }
  return accepted;
}

void merge_part_suggestions(ReviewTally& tally, std::span<const VocabularySuggestion> accepted) {
  for (const VocabularySuggestion& suggestion : accepted) {
    std::string word = ascii_lowercase(suggestion.heard);
    // If one part gives "grock" as "Grok" and the next as "Grock", the word is removed and barred.
    // Without this test a third part could bring it back.
    if (tally.barred.contains(word)) continue;
    auto earlier = std::ranges::find_if(tally.suggestions, [&](const VocabularySuggestion& kept) {
      return equals_ignoring_ascii_case(kept.heard, suggestion.heard);
    });
    // A word on which parts agree keeps its first place and is not added twice.
    if (earlier == tally.suggestions.end()) {
      tally.suggestions.push_back(suggestion);
    } else if (earlier->written != suggestion.written) {
      // Two parts disagree on the spelling: neither is offered.
      tally.suggestions.erase(earlier);
      tally.barred.insert(std::move(word));
    }
  }
}

Result<std::vector<VocabularySuggestion>> run_vocabulary_review(const DataStore& store, AiOperationGuard guard) {
  // Copied before the guard is moved into `release`, whose destructor gives the slot back only
  // after the review has returned or thrown.
  const AiCancelFlag cancel = guard.cancel_flag;
  ReviewSlotRelease release(std::move(guard));
  return review_with_held_slot(store, cancel);
}

}  // namespace murmlet
