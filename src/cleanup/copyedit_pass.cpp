/*
 * Cuts the transcript into segments, has the local text model rewrite one at a time, and gathers
 * the validated edits in a tally that finish_model_pass receives with the document and the server.
 * A segment goes through pause-hint removal, the model call and validation in that order. The
 * document's own text is left alone during the loop, so segment offsets stay good from the first
 * segment to the last. An error ends the loop, while a segment over the limit is only marked and
 * skipped.
 */
#include "cleanup/copyedit_pass.h"

#include <optional>
#include <string>
#include <utility>

#include "base/text_utf8.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/model_edit_validation.h"
#include "cleanup/model_pass.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet::cleanup {

namespace {

// The word pieces segments are gathered from: each word with the space after it, a run of
// literal words as one piece; the first piece starts at byte 0, so that it holds any white space
// before the first word.
Result<std::vector<CopyeditSegment>> copyedit_pieces(std::string_view text, std::span<const SourceWord> words,
                                                     const InterruptCheck& interrupt) {
  std::vector<CopyeditSegment> pieces;
  if (words.empty()) {
    // White space without a word still becomes one piece, so the pieces cover the text to its last
    // byte.
    if (!text.empty()) pieces.push_back({0, text.size()});
    return pieces;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    MURMLET_TRY_VOID(interrupt());
    const bool joins_literal_run = k > 0 && words[k].literal && words[k - 1].literal;
    if (joins_literal_run) continue;
    if (!pieces.empty()) pieces.back().end = words[k].start;
    // The end is provisional: the next piece moves it back to its own start, and the last piece
    // keeps the end of the text. With "go home", the first piece is first [0, 7) and then [0, 3).
    pieces.push_back({pieces.empty() ? 0 : words[k].start, text.size()});
  }
  return pieces;
}

bool closes_sentence_or_line(std::string_view segment) {
  // Asked before trimming, which would take the line break away.
  if (!segment.empty() && segment.back() == '\n') return true;
  const std::string_view trimmed = trim_unicode_white_space(segment);
  if (trimmed.empty()) return false;
  const char last = trimmed.back();
  return last == '.' || last == '?' || last == '!';
}

struct CopyeditRun {
  std::string_view text;
  std::span<const VocabularyRule> rules;
  const CleanupPassFlags& flags;
  const LocalJobControl& job;
  const HeldCleanupServer& server;
  std::string_view revision;
};

// One segment: its kept edits are appended to the tally, or it is marked rejected;
// the error is the message that ends the loop.
Result<void> copyedit_one_segment(const CopyeditRun& run, const CopyeditSegment& segment, ModelPassTally& tally) {
  const InterruptCheck interrupt = [&run] { return check_local_job_interrupt(run.job); };
  MURMLET_TRY_VOID(interrupt());
  const std::size_t length = segment.end - segment.start;
  if (length > kCopyeditSegmentLimitBytes) {
    tally.rejected = true;
    tally.chunk_limit = true;
    return ok();
  }
  MURMLET_TRY_VOID(interrupt());
  const std::string_view source = run.text.substr(segment.start, length);
  const std::string input =
      run.flags.preserve_input_punctuation ? std::string(source) : MURMLET_TRY(remove_pause_hints(source, run.job));

  if (run.server.base_url.empty() || run.server.api_key.empty()) {
    return fail(std::string(kCleanupModelUnavailableMessage));
  }
  const std::string output = MURMLET_TRY(run_local_chat_completion(
      run.server.base_url, run.server.api_key,
      build_cleanup_request_body(kCopyeditorSystemPrompt, input, cleanup_reply_tokens(length)), run.job));

  MURMLET_TRY_VOID(interrupt());
  // The answer is compared with the segment as spoken, so a sentence end the model puts back
  // where a pause hint was is an ordinary punctuation edit.
  const std::string segment_revision = MURMLET_TRY(compute_source_revision(source, interrupt));
  // Edits come back in offsets of the segment, hence segment.start in the tally call. The revision
  // is the segment's own, since the validator recomputes it from the text it is given, whereas
  // run.revision belongs to the whole text. A refusal is handed to the tally, not returned from
  // here.
  auto accepted = validate_model_rewrite(source, segment_revision, output, run.rules, interrupt);
  return tally_validated_chunk(tally, accepted, run.text, segment.start, segment.end, run.flags, run.revision, run.job);
}

}  // namespace

// Pieces join while the total stays within the limit, and the latest good cut past the lower mark
// is remembered. With sentence ends at 700 and 1,100 bytes and a later piece that would end at
// 1,210, the segment stops at 1,100, and the pieces behind the cut are gathered again for the
// following segment.
Result<std::vector<CopyeditSegment>> segment_for_copyedit(std::string_view text, std::span<const SourceWord> words,
                                                          const LocalJobControl& job) {
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  const std::vector<CopyeditSegment> pieces = MURMLET_TRY(copyedit_pieces(text, words, interrupt));
  std::vector<CopyeditSegment> segments;
  for (std::size_t first = 0; first < pieces.size();) {
    MURMLET_TRY_VOID(interrupt());
    const std::size_t start = pieces[first].start;
    std::optional<std::size_t> cut_after;
    std::size_t next = first;
    while (next < pieces.size()) {
      MURMLET_TRY_VOID(interrupt());
      const std::size_t end = pieces[next].end;
      // The first piece is exempt, so next always ends past first: an oversized piece gets its own
      // segment and the outer loop moves forward.
      if (next > first && end - start > kCopyeditSegmentLimitBytes) break;
      if (end - start >= kCopyeditSegmentCutBytes && closes_sentence_or_line(text.substr(start, end - start))) {
        cut_after = next;
      }
      ++next;
    }
    // The remembered cut counts only when the limit stopped the gathering; once the text is used
    // up, the rest stays one segment.
    const std::size_t last = next < pieces.size() && cut_after ? *cut_after : next - 1;
    segments.push_back({start, pieces[last].end});
    first = last + 1;
  }
  return segments;
}

Result<std::string> remove_pause_hints(std::string_view segment, const LocalJobControl& job) {
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  const std::vector<SourceWord> words = MURMLET_TRY(split_source_words(segment, interrupt));
  const std::string revision = MURMLET_TRY(compute_source_revision(segment, interrupt));
  std::vector<CleanupEdit> hints;
  for (const SourceWord& word : words) {
    MURMLET_TRY_VOID(interrupt());
    if (word.is_protected || is_abbreviation(word_core(segment, word))) continue;
    // Only a lone period is a hint: "..." or a period with a closing quote after it stays.
    if (word_trailing(segment, word) != ".") continue;
    hints.push_back(new_cleanup_edit(segment, word.core_end, word.end, "", kPauseHintOrigin, revision));
  }
  return apply_cleanup_edits(segment, hints, interrupt);
}

CleanupDocument run_chunked_copyedit_pass(const std::filesystem::path& folder, std::string_view model_id,
                                          CleanupDocument document, std::span<const VocabularyRule> vocabulary_rules,
                                          CleanupPassFlags flags, const LocalJobControl& job) {
  auto held = hold_cleanup_server(folder, model_id, job);
  if (!held) {
    document.outcome = cleanup_error_tag(held.error().message);
    return document;
  }
  HeldCleanupServer server = std::move(*held);
  document.accelerator = server.accelerator;

  const std::string text = document.text;
  const InterruptCheck interrupt = [&job] { return check_local_job_interrupt(job); };
  ModelPassTally tally;
  // An error in one step is carried through the later ones, so the single check on segments covers
  // them, and revision and words may be dereferenced after it.
  auto revision = compute_source_revision(text, interrupt);
  auto words = revision ? split_source_words(text, interrupt)
                        : Result<std::vector<SourceWord>>(std::unexpected(revision.error()));
  auto segments = words ? segment_for_copyedit(text, *words, job)
                        : Result<std::vector<CopyeditSegment>>(std::unexpected(words.error()));
  if (!segments) {
    tally.ended_with = segments.error().message;
    return finish_model_pass(std::move(document), std::move(tally), std::move(server), job);
  }

  const CopyeditRun run{
      .text = text, .rules = vocabulary_rules, .flags = flags, .job = job, .server = server, .revision = *revision};
  for (const CopyeditSegment& segment : *segments) {
    if (auto edited = copyedit_one_segment(run, segment, tally); !edited) {
      tally.ended_with = edited.error().message;
      break;
    }
  }
  return finish_model_pass(std::move(document), std::move(tally), std::move(server), job);
}

}  // namespace murmlet::cleanup
