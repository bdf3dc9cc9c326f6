#pragma once
// Every copy of text to the clipboard goes through copy_text_to_clipboard: the write itself runs
// on the blocking pool, and the clipboard's change count after it comes back, so that a paste
// can tell whether anybody changed the clipboard since.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "shell/app.h"
#include "shell/async_mutex.h"

namespace murmlet {

struct ClipboardCopy {
  std::uint32_t change_count = 0;
  std::uint8_t attempts = 1;
};

// The one process-wide clipboard lock. Every caller of copy_text_to_clipboard holds it around
// the call, and paste delivery from before its copy to the end of its paste, so no copy and no
// delivery ever interleave.
shell::AsyncMutex& clipboard_lock();

// Refuses a text with a NUL byte before the clipboard is touched; otherwise writes it on the
// blocking pool and answers the change count. Failures: "Clipboard text contains a NUL
// character.", "Could not copy text to the clipboard: " + the clipboard's reason, or
// "Clipboard worker failed: " + the failure of the job itself.
asio::awaitable<Result<ClipboardCopy>> copy_text_to_clipboard(shell::App app, std::string text);

}  // namespace murmlet
