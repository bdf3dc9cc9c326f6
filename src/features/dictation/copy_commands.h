#pragma once
// The five commands that put dictation text on the clipboard without pasting it: the current
// result or its original (copy_text), the current result's text before a model pass
// (copy_smart_original), the last finished text (copy_last_dictation), and a saved dictation,
// raw or published (copy_history) or before model cleanup (copy_history_pre_model); and the
// tray's task that copies the current result's original.
//
// Each one checks that its text still belongs to the current result or to a saved record, waits
// for the clipboard lock, takes a CopyGuard that marks the dictation slot as copying, writes the
// clipboard and lets go in reverse order. While the guard is held no dictation starts and no
// other copy begins. A refusal never leaves the slot marked and never holds the clipboard lock.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/result.h"
#include "dictation/dictation_history.h"
#include "dictation/dictation_slot.h"
#include "resources/resource_state.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kResultNotCurrentMessage =
    "This dictation is no longer current. Review it in Recent dictations.";
inline constexpr std::string_view kIncompleteStillRunningMessage =
    "Review the current incomplete dictation before copying it.";
inline constexpr std::string_view kNothingToCopyYetMessage = "There is no dictation to copy yet.";
inline constexpr std::string_view kResultNoLongerCopyableMessage =
    "This dictation is no longer available to copy. Review it in Recent dictations.";
inline constexpr std::string_view kCleanedResultNotCurrentMessage =
    "This cleaned dictation is no longer current. Review it in Recent dictations.";
inline constexpr std::string_view kNoOriginalCleanupTextMessage = "There is no original cleanup text to copy.";
inline constexpr std::string_view kOriginalCleanupTextChangedMessage =
    "The original cleanup text changed. Review it before copying.";
inline constexpr std::string_view kNoFinishedDictationMessage = "Finish a dictation before copying its text.";
inline constexpr std::string_view kLastDictationReplacedMessage = "This dictation is no longer available to copy.";
inline constexpr std::string_view kNoDictationTextMessage = "There is no dictation text to copy.";
inline constexpr std::string_view kHistoryCopyBusyMessage = "Finish dictation or copying before copying history.";
inline constexpr std::string_view kReviewIncompleteBeforeCopyMessage =
    "Open Dictation to review incomplete recognition before copying it.";

// The busy token of a copy and the mark it set in the dictation slot. Released by
// release_copy_guard, or when destroyed (a task dropped in the middle of its copy).
struct CopyGuard {
  std::shared_ptr<Runtime> runtime;
  std::optional<BusyToken> token;

  CopyGuard(std::shared_ptr<Runtime> runtime, BusyToken token);
  CopyGuard(CopyGuard&& other) noexcept;
  CopyGuard& operator=(CopyGuard&&) = delete;
  CopyGuard(const CopyGuard&) = delete;
  CopyGuard& operator=(const CopyGuard&) = delete;
  ~CopyGuard();
};

// Clears final_text_copying (left set when the slot's lock is poisoned) and gives the busy token
// back. Once only; later calls do nothing.
void release_copy_guard(CopyGuard& guard);

// Marks the slot as copying when no session is active, no copy runs, `result_session_id` is given,
// the state is idle or in error and its resultSessionId equals the one given; otherwise
// "This dictation is no longer available to copy. Review it in Recent dictations.".
Result<void> claim_result_copy(DictationSlot& slot, const AppState& state,
                               std::optional<std::uint64_t> result_session_id);

// The guard of a copy of the current result.
Result<CopyGuard> begin_result_copy(const std::shared_ptr<Runtime>& runtime,
                                    std::optional<std::uint64_t> result_session_id);

// The guard of a copy of the saved record `id`, which is read again first.
Result<CopyGuard> begin_history_copy(const std::shared_ptr<Runtime>& runtime, std::string_view id);

// The saved record `id`, read under the data-store lock.
Result<DictationRecord> read_history_record(const DataStore& store, std::string_view id);

// The current result's text before the model pass, from `snapshot`, for `result_session_id`.
Result<std::string> select_original_cleanup_text(const AppState& snapshot, std::uint64_t result_session_id);

// Replaces the last delivery trace; skipped when its lock is poisoned.
void set_last_delivery_trace(Runtime& runtime, std::string trace);

// The commands; each answers nothing or its one error text.
asio::awaitable<Result<void>> copy_text(shell::App app, std::shared_ptr<Runtime> runtime, bool original,
                                        std::optional<std::uint64_t> result_session_id);
asio::awaitable<Result<void>> copy_smart_original(shell::App app, std::shared_ptr<Runtime> runtime,
                                                  std::uint64_t result_session_id);
asio::awaitable<Result<void>> copy_last_dictation(shell::App app, std::shared_ptr<Runtime> runtime);
asio::awaitable<Result<void>> copy_history(shell::App app, std::shared_ptr<Runtime> runtime, std::string id,
                                           bool original);
asio::awaitable<Result<void>> copy_history_pre_model(shell::App app, std::shared_ptr<Runtime> runtime, std::string id);

// The tray's "Copy original dictation": copies the current result's original text; an incomplete
// recognition is not copied but sent to review, and a refusal becomes the application message.
asio::awaitable<void> copy_original_dictation_task(shell::App app, std::shared_ptr<Runtime> runtime);

}  // namespace murmlet
