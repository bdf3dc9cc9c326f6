#pragma once
// The cleanup of a meeting's transcript: the recognized transcript is read into its labelled
// passages (or, when it has none, its paragraphs), each one goes through the transcript cleanup
// engine with the conservative rules-only profile, and the pieces are put back in the same
// layout as the meeting's cleaned transcript. The recognized transcript is never changed; a
// failed or cancelled cleanup keeps the cleaned transcript the meeting had.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cleanup/cleanup_prompts.h"
#include "cleanup/cleanup_rules.h"
#include "meetings/meeting_record.h"
#include "shell/events.h"
#include "store/store.h"
#include "structured_clean/vocabulary_edits.h"

namespace murmlet {

struct Runtime;
struct VocabularyEntry;

using CleanupFlag = std::shared_ptr<std::atomic<bool>>;

// The vocabulary in the two forms the engine takes, as a dictation builds them: every enabled
// entry is a correction from what was heard to what is written; an enabled entry with a scope
// that is not blank is also a scoped term.
struct CleanupVocabulary {
  std::vector<VocabularyRule> corrections;
  std::vector<ScopedVocabularyTerm> scoped_terms;
};
CleanupVocabulary cleanup_vocabulary(std::span<const VocabularyEntry> entries);

// One call of the cleanup engine, with the arguments in the engine's order.
struct MeetingCleanupRequest {
  const std::filesystem::path& rewrite_model_folder;
  std::string_view text;
  std::span<const VocabularyRule> corrections;
  std::span<const ScopedVocabularyTerm> scoped_terms;
  std::string_view model_id;
  const cleanup::CleanupProfile& profile;
  const CleanupFlag& cancel;
  const CleanupFlag& stop;
  std::uint8_t written_form_level;
};
// The engine's output text; the real engine never fails.
using MeetingCleanupEngine = std::function<Result<std::string>(const MeetingCleanupRequest& request)>;
MeetingCleanupEngine real_meeting_cleanup_engine();

// What every engine call of one meeting cleanup shares.
struct CleanupContext {
  CleanupFlag cancel;  // the meeting operation's flag
  DataStore store;
  CleanupVocabulary vocabulary;
  // Made cleared and never raised: only the cancel flag stops a meeting cleanup.
  CleanupFlag stop = std::make_shared<std::atomic<bool>>(false);
  bool written_form = true;
  MeetingCleanupEngine engine = real_meeting_cleanup_engine();
};

// One passage or paragraph through the engine, with the cancel flag checked before and after;
// the engine's text exactly as it came (not trimmed).
Result<std::string> clean_transcript_text(const CleanupContext& context, std::string_view text);

// The whole transcript cleaned in its own layout: passages rendered back as "[time] Label: text"
// joined by one blank line, or else paragraph by paragraph; blank pieces stay as they are. The
// first failure ends the run.
Result<std::string> clean_transcript_layout(const CleanupContext& context, std::string_view transcript);

struct MeetingCleanupOptions {
  MeetingCleanupEngine engine = real_meeting_cleanup_engine();
};

// The job of `clean_meeting`, on the blocking pool: settings, vocabulary, a busy token of AI
// work, the meeting operation in "processingNotes", the cleanup and its finish; the state is
// published when the operation begins and once more at the end, whatever the outcome.
Result<MeetingDetail> clean_meeting_task(Runtime& runtime, const shell::EventSink& events, std::string_view id,
                                         const MeetingCleanupOptions& options = {});

}  // namespace murmlet
