/*
 * Deletes saved dictations, one or all, with the learning data and traces that came from them, and
 * also counts records and opens application folders. A delete holds the dictation slot from start
 * to finish, first empties the in-memory memory of the latest dictation, then takes the data-store
 * lock to rewrite the learning file and remove the record files last. Its locks are gone before
 * the command builds and publishes a fresh snapshot, which happens whether the delete succeeded or
 * not. The error of the delete takes precedence over one from the snapshot.
 */
#include "features/dictation/history_commands.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/dictation_history.h"
#include "dictation/learning.h"
#include "features/dictation/copy_commands.h"
#include "install/model_library.h"
#include "platform/url_opener.h"
#include "store/settings.h"

namespace murmlet {

namespace {

// The slot's lock, or the refusal while a copy or paste delivery of a dictation runs.
Result<LockGuard<DictationSlot>> lock_idle_delivery(Runtime& runtime) {
  // The guard is handed to the caller, which keeps it for the whole delete. Checking the flag and
  // then letting go would allow the flag to change before the files are removed.
  auto slot = MURMLET_TRY(lock_or_fail(runtime.dictation.slot));
  if (slot->final_text_copying) return fail(std::string(kDeleteWhileDeliveringMessage));
  return slot;
}

// Both deletes call this under the data-store lock and before their first write, so the revision
// has moved even when a later step fails halfway. A store without a counter is left alone.
void advance_store_revision(const DataStore& store) {
  if (store.revision) store.revision->fetch_add(1, std::memory_order_acq_rel);
}

// Learned memory without the deleted sources: an entry left with none goes, unless the user
// saved it by hand.
Result<void> forget_learning_source(const DataStore& store, std::string_view id) {
  std::vector<LearnedEntry> entries = MURMLET_TRY(read_learning_file(store));
  for (LearnedEntry& entry : entries) std::erase(entry.source_ids, id);
  // An entry with sources {a, b} loses a and stays when a is deleted; deleting b next empties it,
  // and it goes unless its type is kManualSource.
  std::erase_if(entries, [](const LearnedEntry& entry) {
    return entry.source_ids.empty() && entry.source_type != kManualSource;
  });
  return write_learning_file(store, entries);
}

Result<void> delete_one(Runtime& runtime, std::string_view id) {
  auto slot = MURMLET_TRY(lock_idle_delivery(runtime));
  // Reading the record first makes an id without a readable record fail before the latest
  // dictation is forgotten.
  MURMLET_TRY(read_history_record(runtime.store, id));
  MURMLET_TRY_VOID(forget_deleted_dictation(runtime, id));
  MURMLET_TRY_VOID(validate_record_id(id));
  auto held = MURMLET_TRY(lock_data_store(runtime.store));
  // Read again now that the store lock is held: the first read ran without it, so the record may
  // have changed or gone since.
  MURMLET_TRY(read_dictation_record(runtime.store, id));
  advance_store_revision(runtime.store);
  // The record file goes last. If rewriting the learning file or the traces fails, the record is
  // still there and the delete can be repeated.
  MURMLET_TRY_VOID(forget_learning_source(runtime.store, id));
  MURMLET_TRY_VOID(remove_dictation_traces(runtime.store));
  return remove_owned_data_file(runtime.store, dictation_record_path(runtime.store, id));
}

Result<std::size_t> delete_every_record(Runtime& runtime, const history_commands_detail::RemoveFile& remove) {
  auto slot = MURMLET_TRY(lock_idle_delivery(runtime));
  MURMLET_TRY_VOID(forget_deleted_dictation(runtime, std::nullopt));
  auto held = MURMLET_TRY(lock_data_store(runtime.store));
  advance_store_revision(runtime.store);
  // Listing comes before the learning file is rewritten, so a listing that fails leaves the
  // learned entries and the records untouched.
  std::vector<DictationFile> files = MURMLET_TRY(list_dictation_files(runtime.store));
  // Only what the user saved by hand, pointing at no dictation, outlives the whole history.
  std::vector<LearnedEntry> entries = MURMLET_TRY(read_learning_file(runtime.store));
  std::erase_if(entries, [](const LearnedEntry& entry) {
    return !entry.source_ids.empty() || entry.source_type != kManualSource;
  });
  MURMLET_TRY_VOID(write_learning_file(runtime.store, entries));
  MURMLET_TRY_VOID(remove_dictation_traces(runtime.store));
  // Stops at the first file that cannot be removed. With five files and a failure on the third,
  // removed is 2 and the text begins "Deleted 2 of 5 dictations."; the learned entries and traces
  // are already gone by then.
  for (std::size_t removed = 0; removed < files.size(); ++removed) {
    if (Result<void> gone = remove(runtime.store, files[removed].path); !gone) {
      return fail("Deleted " + std::to_string(removed) + " of " + std::to_string(files.size()) + " dictations. " +
                  gone.error().message);
    }
  }
  return files.size();
}

}  // namespace

Result<void> forget_deleted_dictation(Runtime& runtime, std::optional<std::string_view> id) {
  bool held_id = false;
  {
    // Let go of before the application state is taken, which comes first in the lock order; the
    // callers hold the dictation slot, so no other writer of the id runs in between.
    auto latest = MURMLET_TRY(lock_or_fail(runtime.dictation.latest_id));
    // With an id, a latest dictation that is another one, or none at all, ends the call here and
    // keeps the copy-last text and trace.
    if (id && (!latest->has_value() || **latest != *id)) return ok();
    held_id = latest->has_value();
    latest->reset();
  }
  {
    // Each cell is locked in its own block, so none of these locks is still held when the next one
    // or the application state is taken.
    auto last_text = MURMLET_TRY(lock_or_fail(runtime.dictation.last_text));
    last_text->reset();
  }
  {
    auto trace = MURMLET_TRY(lock_or_fail(runtime.dictation.last_delivery_trace));
    trace->reset();
  }
  auto state = MURMLET_TRY(lock_app_state(runtime.app_state));
  state->can_copy_last = false;
  // Without an id and with no latest dictation, the text, trace and can_copy_last are still
  // cleared, but the shown result stays as it is.
  if (held_id) clear_dictation_result(*state);
  return ok();
}

void emit_dictation_history_changed(const shell::EventSink& events) {
  (void)shell::emit_event(events, kDictationHistoryChangedEvent, "null");
}

Result<AppState> delete_dictation(const shell::EventSink& events, Runtime& runtime, std::string_view id,
                                  bool confirmed) {
  // An unconfirmed request takes no lock and deletes nothing, yet it still goes through the
  // publishing and the event below.
  Result<void> deleted =
      confirmed ? delete_one(runtime, id) : Result<void>(fail(std::string(kConfirmDeleteDictationMessage)));
  const SnapshotSources sources = snapshot_sources(runtime);
  Result<AppState> snapshot = build_app_snapshot(sources);
  if (snapshot) publish_app_snapshot(sources, *snapshot, events);
  emit_dictation_history_changed(events);
  if (!deleted) return std::unexpected(deleted.error());
  return snapshot;
}

Result<DeletedDictations> delete_all_dictations(const shell::EventSink& events, Runtime& runtime, bool confirmed) {
  return history_commands_detail::delete_all_dictations(events, runtime, confirmed, remove_owned_data_file);
}

namespace history_commands_detail {

Result<DeletedDictations> delete_all_dictations(const shell::EventSink& events, Runtime& runtime, bool confirmed,
                                                const RemoveFile& remove) {
  // The record count is kept apart from the snapshot, because the reply needs both. Should the
  // snapshot fail after a successful delete, the caller gets that error although the records are
  // gone.
  Result<std::size_t> deleted = confirmed ? delete_every_record(runtime, remove)
                                          : Result<std::size_t>(fail(std::string(kConfirmDeleteAllDictationsMessage)));
  const SnapshotSources sources = snapshot_sources(runtime);
  Result<AppState> snapshot = build_app_snapshot(sources);
  if (snapshot) publish_app_snapshot(sources, *snapshot, events);
  emit_dictation_history_changed(events);
  if (!deleted) return std::unexpected(deleted.error());
  if (!snapshot) return std::unexpected(snapshot.error());
  return DeletedDictations{std::move(*snapshot), *deleted};
}

}  // namespace history_commands_detail

Result<json::Record> write_delete_dictations_reply(const Result<DeletedDictations>& result) {
  if (!result) return std::unexpected(result.error());
  json::Value snapshot = MURMLET_TRY(app_snapshot_to_value(result->snapshot));
  json::Record reply = json::Record::object();
  reply["deletedCount"] = result->deleted_count;
  // The snapshot arrives as a json::Value and the reply is a json::Record, so it is carried across
  // as text.
  reply["snapshot"] = json::Record::parse(snapshot.dump());
  return reply;
}

Result<std::uint64_t> count_dictations(const DataStore& store) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  std::vector<DictationFile> files = MURMLET_TRY(list_dictation_files(store));
  return static_cast<std::uint64_t>(files.size());
}

Result<void> open_path(const Runtime& runtime, std::string_view kind) {
  std::filesystem::path folder;
  if (kind == "models") {
    folder = models_folder(runtime.store);
  } else if (kind == "data") {
    folder = data_root(runtime.store);
  } else if (kind == "logs") {
    folder = data_root(runtime.store) / "logs";
  } else {
    return fail(std::string(kUnknownAppFolderMessage));
  }
  std::error_code error;
  // The error_code overload does not throw. A folder whose existence cannot be determined gives
  // false and is reported as missing too.
  if (!std::filesystem::exists(folder, error)) return fail(std::string(kAppFolderMissingMessage));
  if (auto started = platform::start_url_opener(folder.string()); !started) {
    return fail("Cannot open the folder: " + platform::error_text(started.error()));
  }
  return ok();
}

}  // namespace murmlet
