/*
 * Carries a local-model cleanup pass from taking the runtime slot to the finished document. A
 * caller holds the server, sends it chunk requests built here, and passes each validated answer to
 * tally_validated_chunk, which runs guard_chunk_edits and gathers the survivors in a
 * ModelPassTally. Edits are chunk-relative until the guard and text-relative after it. They all
 * refer to the unchanged document text, so nothing is applied until finish_model_pass. Job
 * interrupts are checked between steps and end the earlier stages as errors, but in the finish
 * they change just the outcome tag.
 */
#include "cleanup/model_pass.h"

#include <chrono>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include "base/text_utf8.h"
#include "cleanup/source_words.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::cleanup {

namespace {

using namespace std::chrono_literals;

constexpr auto kWorkerLockPollInterval = 10ms;

// Matches exactly one mark, so "", "..." and "?!" are all false.
bool is_single_sentence_mark(std::string_view text) { return text == "." || text == "!" || text == "?"; }

// Looser than the test above: one mark anywhere in the text is enough, so "?!" counts too.
bool holds_sentence_mark(std::string_view text) { return text.find_first_of(".?!") != std::string_view::npos; }

// "a, no, b": the comma before a spoken "no" that both sit between commas, which a model must not
// turn into a sentence end ("a. No, b") since that reverses what was said.
bool turns_spoken_no_into_sentence_end(std::string_view chunk, std::span<const SourceWord> words,
                                       const CleanupEdit& edit) {
  // Written as k + 1 < size because size() - 1 would wrap around for an empty word list.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    const SourceWord& first = words[k];
    const SourceWord& second = words[k + 1];
    if (first.literal || second.literal) continue;
    if (!equals_ignoring_ascii_case(word_core(chunk, second), "no")) continue;
    if (word_trailing(chunk, first) != "," || word_trailing(chunk, second) != ",") continue;
    // In "a, no, b" the first word has core_end 1 and end 2, so an edit of bytes 1 to 2 to "."
    // matches, while one to ";" does not.
    if (edit.start_byte == first.core_end && edit.end_byte == first.end && holds_sentence_mark(edit.replacement)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<LockGuard<TextRuntimeSlot>> acquire_cleanup_worker_lock(const LocalJobControl& job) {
  for (;;) {
    MURMLET_TRY_VOID(check_local_job_interrupt(job));
    // A blocking lock could not notice a cancel while another job holds the slot, hence try and
    // sleep.
    auto taken = try_lock_text_runtime();
    if (taken) return std::move(*taken);
    // Poisoning ends the wait at once; any other failure to lock is retried.
    if (taken.error() == TryLockFailure::Poisoned) return fail(std::string(kCleanupLockFailedMessage));
    std::this_thread::sleep_for(kWorkerLockPollInterval);
  }
}

Result<HeldCleanupServer> hold_cleanup_server(const std::filesystem::path& folder, std::string_view model_id,
                                              const LocalJobControl& job) {
  HeldCleanupServer held{.slot = MURMLET_TRY(acquire_cleanup_worker_lock(job))};
  TextRuntimeSlot& place = held.place();
  MURMLET_TRY_VOID(reuse_or_start_local_text_server(
      place, folder, model_id, [&] { return ensure_local_cleanup_server(folder, model_id, job); }));
  // Catches a cancel that arrived while the server was starting; the early return destroys `held`
  // and so frees the slot.
  MURMLET_TRY_VOID(check_local_job_interrupt(job));
  // An empty slot is no error here: the hold is returned with its address and key left empty.
  if (place) {
    held.base_url = place->base_url;
    held.api_key = place->api_key;
    held.accelerator = place->accelerator_label;
  }
  return held;
}

json::Record build_cleanup_request_body(std::string_view system, std::string_view user, std::uint32_t max_tokens) {
  json::Record body = json::Record::object();
  body["messages"] = json::Record::array({
      json::Record{{"role", "system"}, {"content", std::string(system)}},
      json::Record{{"role", "user"}, {"content", std::string(user)}},
  });
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  // Lets the server reuse the evaluated prefix a request shares with the one before, such as the
  // same system message placed first.
  body["cache_prompt"] = true;
  return body;
}

std::uint32_t cleanup_reply_tokens(std::size_t chunk_bytes) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Compares before adding so the sum cannot wrap: 1000 bytes give 1256, and anything from
  // 4294967039 up gives the 32-bit maximum.
  if (chunk_bytes >= kMax - kReplyReserveTokens) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(chunk_bytes + kReplyReserveTokens);
}

Result<void> tally_validated_chunk(ModelPassTally& tally, const Result<std::vector<CleanupEdit>>& accepted,
                                   std::string_view text, std::size_t chunk_start, std::size_t chunk_end,
                                   const CleanupPassFlags& flags, std::string_view document_revision,
                                   const LocalJobControl& job) {
  if (!accepted) {
    // The validator also fails when interrupted, so the job is asked first; otherwise a cancel
    // would be tallied as a rejected rewrite.
    MURMLET_TRY_VOID(check_local_job_interrupt(job));
    tally.rejected = true;
    return ok();
  }
  GuardedChunk guarded =
      MURMLET_TRY(guard_chunk_edits(text, chunk_start, chunk_end, *accepted, flags, document_revision, job));
  if (guarded.refused) {
    tally.rejected = true;
    return ok();
  }
  MURMLET_TRY_VOID(check_local_job_interrupt(job));
  tally.collected.insert(tally.collected.end(), std::make_move_iterator(guarded.kept.begin()),
                         std::make_move_iterator(guarded.kept.end()));
  // Counts a chunk even when no edit survived the guards.
  ++tally.accepted;
  return ok();
}

Result<GuardedChunk> guard_chunk_edits(std::string_view text, std::size_t chunk_start, std::size_t chunk_end,
                                       std::span<const CleanupEdit> edits, const CleanupPassFlags& flags,
                                       std::string_view document_revision, const LocalJobControl& job) {
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  const std::string_view chunk = text.substr(chunk_start, chunk_end - chunk_start);
  const std::vector<SourceWord> words = MURMLET_TRY(split_source_words(chunk, interrupt));

  if (flags.preserve_input_punctuation) {
    for (const CleanupEdit& edit : edits) {
      if (turns_spoken_no_into_sentence_end(chunk, words, edit)) return GuardedChunk{.refused = true};
    }
  }

  const bool starts_inside = chunk_start != 0;
  const bool ends_inside = chunk_end < text.size();
  GuardedChunk guarded;
  for (const CleanupEdit& edit : edits) {
    MURMLET_TRY_VOID(interrupt());
    // An edge word is seen without the words beyond it, so the neighbouring chunk decides it.
    if (starts_inside && !words.empty() && edit.start_byte == words.front().core_start) continue;
    // Just the last word's trailing mark is left alone; a case edit on that word starts at its
    // core_start and is kept.
    if (ends_inside && !words.empty() && edit.start_byte == words.back().core_end) continue;
    if (!ends_inside && flags.preserve_terminal_punctuation && !words.empty()) {
      const SourceWord& last = words.back();
      const bool on_final_mark = edit.start_byte == last.core_end && edit.end_byte == last.end && !last.literal &&
                                 is_single_sentence_mark(word_trailing(chunk, last));
      // With a final "done.", an edit to "!" stays, while one to "," or to nothing is dropped and
      // the "." remains.
      if (on_final_mark && !is_single_sentence_mark(edit.replacement)) continue;
    }
    // For a chunk starting at byte 100, an edit of bytes 4 to 5 becomes 104 to 105.
    CleanupEdit moved = edit;
    moved.start_byte += chunk_start;
    moved.end_byte += chunk_start;
    moved.source_revision = std::string(document_revision);
    guarded.kept.push_back(std::move(moved));
  }
  return guarded;
}

CleanupDocument finish_model_pass(CleanupDocument document, ModelPassTally tally, HeldCleanupServer server,
                                  const LocalJobControl& job) {
  bool applied = true;
  if (!tally.collected.empty()) {
    // Applied in one call because all offsets refer to the original text; applying edits singly
    // would shift the later ones.
    auto rewritten = apply_cleanup_edits(document.text, tally.collected);
    if (!rewritten) {
      applied = false;
      document.outcome = std::string(kValidationFailedOutcome);
    } else {
      document.text = std::move(*rewritten);
      // Must come before the insert below, which moves the edits out of the tally.
      document.model_edits_json = write_cleanup_edits_json(tally.collected);
      document.edits.insert(document.edits.end(), std::make_move_iterator(tally.collected.begin()),
                            std::make_move_iterator(tally.collected.end()));
    }
  }
  // The first match wins, so a pass with accepted and rejected chunks is tagged partial even if it
  // also hit the chunk limit. The text may already be rewritten when an interrupt sets the tag.
  if (applied) {
    if (auto interrupted = check_local_job_interrupt(job); !interrupted) {
      document.outcome = cleanup_error_tag(interrupted.error().message);
    } else if (tally.ended_with) {
      document.outcome = cleanup_error_tag(*tally.ended_with);
    } else if (tally.accepted > 0 && tally.rejected) {
      document.outcome = std::string(kModelPartialOutcome);
    } else if (tally.chunk_limit) {
      document.outcome = std::string(kChunkLimitOutcome);
    } else if (tally.rejected) {
      // Reached with no accepted chunk, since the partial case above takes the rest.
      document.outcome = std::string(kValidationFailedOutcome);
    } else {
      document.outcome = std::string(kModelValidatedOutcome);
    }
  }
  // No transcript text stays cached in the server once the pass is over; a server that cannot
  // be wiped is stopped by the erase itself.
  erase_llama_server_slots(server.place());
  return document;
}

}  // namespace murmlet::cleanup
