/*
 * Replaces a saved dictation's published text with the user's edit, may turn the edit into a
 * learned entry, and refreshes the application state when the edited record is the latest one. The
 * public function hands over to the detail one, which does the work in save_under_slot while it
 * holds the dictation slot. Locks are taken in the order slot, data store, latest id, application
 * state, last text; the data store and latest id locks are let go before the application state is
 * taken. The state and the history event go out once the slot is free.
 */
#include "features/dictation/correction_commands.h"

#include <algorithm>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/text_utf8.h"
#include "dictation/learning.h"
#include "features/dictation/history_commands.h"
#include "store/settings.h"

namespace murmlet {

namespace {

// The trimmed scope, none when absent or blank, or the refusal of one too long or holding a
// control character.
Result<std::optional<std::string>> read_scope(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*scope);
  if (is_unicode_blank(trimmed)) return std::nullopt;
  // The limit counts bytes after trimming: 160 ASCII letters pass, while 81 two-byte letters make
  // 162 bytes and are refused.
  if (trimmed.size() > kLearningScopeMaxBytes) return fail(std::string(kLearningScopeMessage));
  for (char32_t c : code_points(trimmed)) {
    // Tested on code points, not bytes, so a continuation byte between 0x80 and 0x9F inside a
    // longer character is not taken for a control character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail(std::string(kLearningScopeMessage));
  }
  return std::optional<std::string>(trimmed);
}

// Learns `derived` into `entries`; 1 when a new entry was made.
std::uint64_t learn_into(std::vector<LearnedEntry>& entries, const DerivedCorrection& derived, const std::string& scope,
                         const std::string& id) {
  // The written text is left out of the match, so one heard phrase has one correction per scope:
  // "Foo" in "Mail" finds "foo" in "mail".
  auto matches = [&](const LearnedEntry& entry) {
    return entry.kind == LearnedEntryKind::Correction && entry.heard && entry.scope &&
           equals_ignoring_ascii_case(*entry.heard, derived.heard) && equals_ignoring_ascii_case(*entry.scope, scope);
  };
  auto found = std::ranges::find_if(entries, matches);
  if (found == entries.end()) {
    entries.push_back(LearnedEntry{.id = new_random_id(),
                                   .kind = LearnedEntryKind::Correction,
                                   .text = derived.written,
                                   .heard = derived.heard,
                                   .scope = scope,
                                   .source_ids = {id},
                                   .source_type = std::string(kDictationCorrectionSource),
                                   .enabled = true,
                                   .user_pinned = false});
    return 1;
  }
  // An entry that writes something else, is disabled or came from another source stays as it is; a
  // correction never overwrites it. The id check keeps a record saved twice from counting as two
  // sources.
  if (found->enabled && found->text == derived.written && found->source_type == kDictationCorrectionSource &&
      std::ranges::find(found->source_ids, id) == found->source_ids.end() &&
      found->source_ids.size() < kLearnedMaxSources) {
    found->source_ids.push_back(id);
  }
  return 0;
}

Result<SavedCorrection> save_under_slot(Runtime& runtime, std::string_view id, std::string_view text,
                                        const std::optional<std::string>& scope_argument,
                                        const std::function<void()>& before_store_lock) {
  MURMLET_TRY_VOID(validate_record_id(id));
  MURMLET_TRY_VOID(check_text_limit(text, "Corrected dictation"));
  const std::uint64_t revision = runtime.store.revision ? runtime.store.revision->load() : 0;
  if (before_store_lock) before_store_lock();

  SavedCorrection saved;
  {
    auto held = MURMLET_TRY(lock_data_store(runtime.store));
    DictationRecord record = MURMLET_TRY(read_dictation_record(runtime.store, id));
    Settings settings = MURMLET_TRY(read_settings_file(runtime.store));
    std::optional<std::string> scope = MURMLET_TRY(read_scope(scope_argument));
    std::vector<LearnedEntry> entries = MURMLET_TRY(read_learning_file(runtime.store));

    // A moved revision costs only the learning; the edit itself is still saved below.
    const bool unchanged = (runtime.store.revision ? runtime.store.revision->load() : 0) == revision;
    if (unchanged && settings.learn_from_corrections && scope && !settings.do_not_save_dictations &&
        record.recognition_completeness != RecognitionCompleteness::Incomplete) {
      // Compares with the published text from before the edit, so it must run before that text is
      // replaced. The heard phrase must also stand in the raw text, and a full list learns
      // nothing, not even a new source for an existing entry.
      std::optional<DerivedCorrection> derived = derive_learned_corrections(record.published, text);
      if (derived && contains_whole_phrase(record.raw, derived->heard) && entries.size() < kLearnedMaxEntries) {
        saved.learned_count = learn_into(entries, *derived, *scope, record.id);
      }
    }

    record.published = std::string(text);
    if (record.publication_stage) record.publication_stage = "edited";
    // The reads and the scope check are done by now, so a refusal from them leaves both files
    // unwritten.
    MURMLET_TRY_VOID(write_dictation_record(runtime.store, dictation_record_path(runtime.store, id), record));
    saved.record = std::move(record);
    MURMLET_TRY_VOID(write_learning_file(runtime.store, entries));
  }

  bool latest_edited = false;
  {
    // Let go of before the application state is taken, which comes first in the lock order; the
    // dictation slot, held throughout, keeps every other writer of the id out.
    auto latest = MURMLET_TRY(lock_or_fail(runtime.dictation.latest_id));
    latest_edited = latest->has_value() && **latest == id;
  }
  if (latest_edited) {
    auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
    state->output_text = saved.record.published;
    state->pre_model_text = saved.record.pre_model_text;
    state->publication_stage = saved.record.publication_stage;
    state->guard_reason = saved.record.guard_reason;
    state->cleanup_status = saved.record.cleanup_status;
    // An edit can switch copying of the last text off, when the new text is blank, but never on.
    if (state->can_copy_last) {
      auto last_text = MURMLET_TRY(lock_or_fail(runtime.dictation.last_text));
      *last_text = saved.record.published;
      state->can_copy_last = !is_unicode_blank(saved.record.published);
    }
  }
  return saved;
}

}  // namespace

Result<SavedCorrection> save_dictation_correction(const shell::EventSink& events, Runtime& runtime, std::string_view id,
                                                  std::string_view text, const std::optional<std::string>& scope) {
  return correction_commands_detail::save_dictation_correction(events, runtime, id, text, scope, {});
}

namespace correction_commands_detail {

Result<SavedCorrection> save_dictation_correction(const shell::EventSink& events, Runtime& runtime, std::string_view id,
                                                  std::string_view text, const std::optional<std::string>& scope,
                                                  const std::function<void()>& before_store_lock) {
  Result<SavedCorrection> saved;
  {
    auto slot = lock_or_fail(runtime.dictation.slot);
    if (!slot) return std::unexpected(slot.error());
    if ((*slot)->final_text_copying) return fail(std::string(kEditWhileDeliveringMessage));
    saved = save_under_slot(runtime, id, text, scope, before_store_lock);
  }
  if (!saved) return saved;
  // The edit is already on disk, so the result of the event is dropped and cannot turn a saved
  // edit into an error.
  publish_app_state(snapshot_sources(runtime), events);
  (void)shell::emit_event(events, kDictationHistoryChangedEvent, json::Value(saved->record.id).dump());
  return saved;
}

}  // namespace correction_commands_detail

}  // namespace murmlet
