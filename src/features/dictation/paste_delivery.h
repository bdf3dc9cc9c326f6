#pragma once
// Paste delivery of a finished dictation: the text goes on the clipboard and, when automatic
// paste is on and it is safe, the application that was in front at the start gets the focus
// back and a synthetic paste. Keys go only to that application, never after the clipboard has
// changed and never while a modifier is held; whatever happens the text stays on the clipboard,
// one trace line records what happened and the dictation session is closed.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kDeliveryNotice = "Text ready. Copy it to paste in your editor.";
inline constexpr Duration kFocusDeadline = std::chrono::seconds(1);
inline constexpr Duration kFocusStability = std::chrono::milliseconds(60);
inline constexpr Duration kFocusPollInterval = std::chrono::milliseconds(10);
inline constexpr std::chrono::milliseconds kVKeyLookupWait{150};

// What the publisher hands over with one finished dictation.
struct DeliveryJob {
  std::string text;
  // The engine session number of the dictation.
  std::uint64_t engine_session = 0;
  // The application in front when the dictation started.
  std::optional<pid_t> target;
  bool auto_paste = false;
  bool incomplete = false;
  std::string cleanup_policy_version;
  std::string cleanup_policy_hash;
  std::size_t recognition_warnings = 0;
};

// "paste_sent", "disabled", "permission_missing", "target_missing", "clipboard_changed",
// "clipboard_payload_changed", "modifiers_held", "input_rejected", "restore_not_completed",
// "focus_not_ready", "external_focus_changed" or "target_invalid".
struct DeliveryOutcome {
  std::string_view code;
  bool sent = false;  // true only for "paste_sent"
};

enum class FocusState { TargetInFront, SelfInFront, NoneInFront, OtherInFront, TargetGone };

// Where the focus is with respect to `pid`: a target that no longer runs wins, then no
// application in front, then this process, then the target, else another one.
FocusState focus_state(pid_t pid);

// The outcome a focus state ends a delivery with.
DeliveryOutcome focus_outcome(FocusState state);

// Whether the clipboard exists and its change count is `expected`.
bool pasteboard_change_count(std::uint32_t expected);

// The paste chord with the key that types "v" now: looked up on the main loop (waited for at
// most 150 ms off it), else the last key found, else this machine's key of V. Whether the
// events were created and sent.
bool post_paste_keystroke(const shell::App& app);

// The delivery task of one finished dictation; its record is the trace it stores. Every path
// closes the dictation session. `clock` times the focus phase.
asio::awaitable<void> deliver_dictation_text(shell::App app, std::shared_ptr<Runtime> runtime, DeliveryJob job,
                                             Clock clock = system_clock());

}  // namespace murmlet
