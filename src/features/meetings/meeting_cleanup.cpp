/*
 * Cleans a meeting's transcript piece by piece and stores the result beside the original. The task
 * loads settings and vocabulary, begins a meeting operation, and sends each passage or paragraph
 * through one engine call built from a shared context. The pieces are joined again in the layout
 * they came in, checked for size and emptiness, and handed to the meeting library to finish the
 * operation. The cancel flag of that operation is tested around each engine call, and an error in
 * one piece becomes the result of the whole cleanup.
 */
#include "features/meetings/meeting_cleanup.h"

#include <optional>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/ai_cancel.h"
#include "base/text_utf8.h"
#include "cleanup/cleanup_engine.h"
#include "dictation/vocabulary.h"
#include "meetings/meeting_operations.h"
#include "meetings/transcript_passages.h"
#include "meetings/transcript_text.h"
#include "models/model_manager.h"
#include "punctuation/punctuation_protocol.h"
#include "resources/resource_state.h"
#include "store/model_ids.h"
#include "store/settings.h"

namespace murmlet {

namespace {

constexpr std::string_view kPassageSeparator = "\n\n";
constexpr std::string_view kCleanedTranscriptLabel = "Cleaned transcript";

// The separator goes between pieces and not after the last: three pieces get two. An empty list
// gives an empty string, which the blank check below refuses.
std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (index > 0) joined.append(kPassageSeparator);
    joined.append(pieces[index]);
  }
  return joined;
}

// The cleaned transcript as the record may store it.
Result<std::string> checked_cleaned_transcript(Result<std::string> cleaned) {
  // An earlier failure or cancel passes through unchanged, so the finish step gets one result for
  // every kind of end.
  if (!cleaned) return cleaned;
  MURMLET_TRY_VOID(check_text_limit(*cleaned, kCleanedTranscriptLabel));
  if (is_unicode_blank(*cleaned)) return fail("Cleanup returned no text. The original was preserved.");
  return cleaned;
}

}  // namespace

// An enabled entry heard "jon", written "John" with scope " Sales " gives one correction and one
// scoped term with scope "Sales". Without a scope it gives the correction alone, and a disabled
// entry gives nothing.
CleanupVocabulary cleanup_vocabulary(std::span<const VocabularyEntry> entries) {
  CleanupVocabulary vocabulary;
  for (const VocabularyEntry& entry : entries) {
    if (!entry.enabled) continue;
    vocabulary.corrections.push_back(VocabularyRule{.heard = entry.heard, .written = entry.written, .enabled = true});
    if (!entry.scope || is_unicode_blank(*entry.scope)) continue;
    vocabulary.scoped_terms.push_back(ScopedVocabularyTerm{.written = entry.written,
                                                           .heard = {entry.heard},
                                                           .scope = std::string(trim_unicode_white_space(*entry.scope)),
                                                           .id = entry.id});
  }
  return vocabulary;
}

MeetingCleanupEngine real_meeting_cleanup_engine() {
  return [](const MeetingCleanupRequest& request) -> Result<std::string> {
    // Mode clean: structured clean and the written-form pass run, as a meeting's text is plain
    // speech that nobody has formatted yet.
    cleanup::CleanupDocument document = cleanup::clean_transcript(
        request.rewrite_model_folder, request.text, CleanupMode::Clean, request.corrections, request.scoped_terms,
        request.model_id, request.profile, request.cancel, request.stop, request.written_form_level);
    return std::move(document.text);
  };
}

Result<std::string> clean_transcript_text(const CleanupContext& context, std::string_view text) {
  MURMLET_TRY_VOID(ensure_not_cancelled(*context.cancel));
  // Kept in a local because the request holds only a reference to it, which has to stay valid
  // during the engine call.
  const std::filesystem::path folder = list_rewrite_model_dirs(context.store);
  // The conservative profile with its flags as they come (on, on, off, on) and no model pass.
  static const cleanup::CleanupProfile profile;
  const std::uint8_t written_form =
      static_cast<std::uint8_t>(context.written_form ? WrittenFormMode::model : WrittenFormMode::off);
  std::string cleaned = MURMLET_TRY(context.engine(MeetingCleanupRequest{
      .rewrite_model_folder = folder,
      .text = text,
      .corrections = context.vocabulary.corrections,
      .scoped_terms = context.vocabulary.scoped_terms,
      .model_id = kLocalRulesModelId,
      .profile = profile,
      .cancel = context.cancel,
      .stop = context.stop,
      .written_form_level = written_form,
  }));
  // The real engine returns text and no error, so a cancel during the call shows only in the flag.
  // Without this test the text of a cancelled piece would count as cleaned.
  MURMLET_TRY_VOID(ensure_not_cancelled(*context.cancel));
  return cleaned;
}

Result<std::string> clean_transcript_layout(const CleanupContext& context, std::string_view transcript) {
  auto clean_one = [&context](std::string_view piece) { return clean_transcript_text(context, piece); };
  if (std::optional<std::vector<TranscriptPassage>> passages = read_transcript_passages(transcript)) {
    std::vector<std::string> lines;
    lines.reserve(passages->size());
    for (TranscriptPassage& passage : *passages) {
      // Only the text goes to the engine; the passage keeps its time and label. A blank passage
      // skips the call but is still rendered below, so its line is not lost.
      if (!is_unicode_blank(passage.text)) passage.text = MURMLET_TRY(clean_one(passage.text));
      lines.push_back(render_passage_line(passage));
    }
    return join_pieces(lines);
  }
  return join_pieces(MURMLET_TRY(clean_paragraphs(transcript, clean_one)));
}

Result<MeetingDetail> clean_meeting_task(Runtime& runtime, const shell::EventSink& events, std::string_view id,
                                         const MeetingCleanupOptions& options) {
  // Declared outside the lambda so that it can be released before the last publish, which then no
  // longer counts this work. The lambda lets each early return still reach that release and
  // publish.
  std::optional<BusyToken> busy;
  Result<MeetingDetail> result = [&]() -> Result<MeetingDetail> {
    const Settings settings = MURMLET_TRY(load_settings(runtime.store));
    const std::vector<VocabularyEntry> entries = MURMLET_TRY(get_vocabulary(runtime.store));
    busy.emplace(MURMLET_TRY(begin_busy_work(BusyKind::AiWork)));
    const MeetingRecord record = MURMLET_TRY(load_meeting_record(runtime.meetings, id));
    // Checked before the operation begins, so a meeting without a transcript does not change its
    // status.
    if (is_unicode_blank(record.detail.transcript)) return fail("Transcribe this meeting before cleaning it.");

    BegunMeetingOperation begun =
        MURMLET_TRY(begin_meeting_operation(runtime.meetings, id, meeting_status::kProcessingNotes));
    publish_app_state(snapshot_sources(runtime), events);
    apply_resource_settings(settings);
    CleanupContext context{
        .cancel = begun.cancel,
        .store = runtime.store,
        .vocabulary = cleanup_vocabulary(entries),
        .written_form = settings.written_form,
        .engine = options.engine ? options.engine : real_meeting_cleanup_engine(),
    };
    // Takes the transcript from the record as the operation began with it; the one loaded above
    // served only the check for blank text.
    Result<std::string> cleaned =
        checked_cleaned_transcript(clean_transcript_layout(context, begun.record.detail.transcript));
    // Gets the failed or cancelled result as well as the good one. Returning early on an error
    // instead would leave the begun operation unfinished.
    MeetingRecord finished =
        MURMLET_TRY(finish_meeting_cleanup(runtime.meetings, id, begun.cancel, std::move(cleaned)));
    return std::move(finished.detail);
  }();
  busy.reset();
  publish_app_state(snapshot_sources(runtime), events);
  return result;
}

}  // namespace murmlet
