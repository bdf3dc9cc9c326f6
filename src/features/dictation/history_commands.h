#pragma once
// The commands that remove saved dictations (one, or all of them) together with the learning data
// and traces that point at them, and the command that opens one of the application's folders.
//
// A delete is refused while a copy or paste delivery runs, so a delivery never refers to a record
// that is gone. Whatever a delete does, the state is published and "dictation-history-changed"
// goes out afterwards, so the front end always reloads what is really there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/result.h"
#include "json/json.h"
#include "shell/events.h"
#include "store/store.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kDictationHistoryChangedEvent = "dictation-history-changed";
inline constexpr std::string_view kConfirmDeleteDictationMessage = "Confirm deletion of this dictation first.";
inline constexpr std::string_view kConfirmDeleteAllDictationsMessage =
    "Confirm deletion of all saved dictations first.";
inline constexpr std::string_view kDeleteWhileDeliveringMessage =
    "Wait for the current copy or delivery to finish before deleting.";
inline constexpr std::string_view kUnknownAppFolderMessage = "Unknown app folder.";
inline constexpr std::string_view kAppFolderMissingMessage = "The app folder does not exist yet.";

struct DeletedDictations {
  AppState snapshot;
  std::size_t deleted_count = 0;
};

// Forgets the latest dictation when it is `id` (or whatever it is, without an id): empties the
// latest-dictation id, the copy-last text and the last delivery trace, and clears canCopyLast and,
// when there was a latest dictation, the shown result. Another id changes nothing.
Result<void> forget_deleted_dictation(Runtime& runtime, std::optional<std::string_view> id);

// "dictation-history-changed" with a null payload; a failed emission is dropped.
void emit_dictation_history_changed(const shell::EventSink& events);

Result<AppState> delete_dictation(const shell::EventSink& events, Runtime& runtime, std::string_view id,
                                  bool confirmed);
Result<DeletedDictations> delete_all_dictations(const shell::EventSink& events, Runtime& runtime, bool confirmed);

// {"deletedCount": n, "snapshot": the snapshot's value form}; an error passes through.
Result<json::Record> write_delete_dictations_reply(const Result<DeletedDictations>& result);

// How many dictation records the history folder holds, listed under the data-store lock so that no
// writer of the folder runs meanwhile. Files that are not `.json` are not records; a record the
// listing refuses fails the count with the listing's text.
Result<std::uint64_t> count_dictations(const DataStore& store);

// Opens the folder of `kind` ("models", "data" or "logs") in the file manager, without waiting.
Result<void> open_path(const Runtime& runtime, std::string_view kind);

// Not part of the interface: deleting all with the removal of each record file as an argument,
// so that tests can make the k-th removal fail (removals are not refused to root).
namespace history_commands_detail {
using RemoveFile = std::function<Result<void>(const DataStore&, const std::filesystem::path&)>;
Result<DeletedDictations> delete_all_dictations(const shell::EventSink& events, Runtime& runtime, bool confirmed,
                                                const RemoveFile& remove);
}  // namespace history_commands_detail

}  // namespace murmlet
