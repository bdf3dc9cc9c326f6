/*
 * Decides whether a pending meeting start is still valid and wraps the blocking reminder in that
 * check, once before the dialog and once after. The check changes nothing itself, so callers
 * repeat it wherever time has passed.
 */
#include "features/meetings/meeting_consent.h"

#include <atomic>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "dictation/dictation_state.h"
#include "meetings/consent_copy.h"
#include "shell/message_dialog.h"
#include "windows/overlay_window.h"

namespace murmlet {

Result<bool> meeting_start_still_allowed(Runtime& runtime, std::uint64_t start_number) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  // Read after the snapshot, so a session claimed while that was being built still counts. If the
  // start noted 7 and a dictation has since made it 8, the answer is false.
  if (runtime.dictation.session_counter.load(std::memory_order_acquire) != start_number) return false;
  if (snapshot.meeting_recording) return false;
  return snapshot.state == DictationState::Idle || snapshot.state == DictationState::Error;
}

Result<std::optional<std::string>> show_meeting_consent_dialog(const shell::App& app,
                                                               const std::shared_ptr<Runtime>& runtime,
                                                               std::string title, std::string message,
                                                               std::vector<std::string> buttons,
                                                               std::uint64_t start_number) {
  if (!MURMLET_TRY(meeting_start_still_allowed(*runtime, start_number)))
    return fail(std::string(kMeetingStartCancelled));
  // The screen tab floats above everything; it leaves the screen while the dialog is up.
  MURMLET_TRY_VOID(refresh_overlay_visibility(runtime, app, TabMenuRequest{}));
  // Blocks this thread until the dialog closes, so the earlier check is out of date by the time it
  // returns.
  std::optional<std::string> answer = MURMLET_TRY(shell::show_message_dialog(
      app, shell::MessageDialogRequest{std::move(title), std::move(message), std::move(buttons)}));
  // A dictation or recording that began meanwhile owns the tab now: it stays as that left it.
  if (MURMLET_TRY(meeting_start_still_allowed(*runtime, start_number))) {
    MURMLET_TRY_VOID(refresh_overlay_visibility(runtime, app, TabMenuRequest{.show = true, .keep_focus = true}));
  }
  // Returned even if the start was overtaken meanwhile; store_consent checks again and cancels
  // there.
  return answer;
}

}  // namespace murmlet
