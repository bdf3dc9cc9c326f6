#pragma once
// The general clipboard. On Linux it is the X server's CLIPBOARD selection: the process keeps
// one connection of its own and a thread "clipboard" that owns the selection and hands the text
// it last put there to every client that asks. Without a display there is no clipboard. Tests
// put a fake in place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_slot.h"
#include "base/result.h"

namespace murmlet::platform {

inline constexpr std::string_view kClipboardNulText = "Clipboard text contains a NUL character.";
inline constexpr std::string_view kClipboardUnavailable = "The clipboard is unavailable.";
inline constexpr std::string_view kClipboardTextUnprepared = "The text could not be prepared for the clipboard.";
inline constexpr std::string_view kClipboardRefused = "The desktop did not accept the clipboard text.";
inline constexpr std::string_view kClipboardTextTooLarge =
    "The text is larger than the clipboard of this display can hold.";

struct ClipboardBackend {
  // Blocking: makes `text` (valid UTF-8 without NUL) the clipboard's content and answers the
  // change count after the write, or the reason the clipboard did not take it.
  std::function<Result<std::uint32_t>(const std::string& text)> write_text;
  // The change count now; none when there is no clipboard.
  std::function<std::optional<std::uint32_t>()> change_count;
  // The clipboard's text now, as UTF-8 bytes, whoever holds it; none when nobody offers text.
  std::function<std::optional<std::string>()> read_text;
};

// The X server of $DISPLAY. The change count is our own: it rises by one with every write, and
// by one when another client takes the selection away (the clipboard changed under us).
ClipboardBackend x11_clipboard_backend();

// The backend in force: the X server's unless a test replaced it.
ProcessSlot<ClipboardBackend>& clipboard_backend_slot();

// Blocking: refuses a text with a NUL byte and a text that is not UTF-8 before the clipboard is
// touched, then writes it through the backend in force. The change count after the write.
Result<std::uint32_t> write_general_pasteboard(std::string_view text);

// The change count of the backend in force; none when there is no clipboard.
std::optional<std::uint32_t> pasteboard_change_count_now();

// The clipboard's text through the backend in force; none when nobody offers text.
std::optional<std::string> read_general_pasteboard();

// Stops the X clipboard's thread and closes its connection; what it held is no longer offered.
// The next write starts them again. Also done when the process ends.
void stop_clipboard_owner();

}  // namespace murmlet::platform
