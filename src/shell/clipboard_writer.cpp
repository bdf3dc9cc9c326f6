/*
 * Rejects unsuitable text, then writes the rest on the blocking pool and folds both kinds of
 * failure into one error; it never takes clipboard_lock itself, so callers must.
 */
#include "shell/clipboard_writer.h"

#include <utility>

#include "platform/clipboard.h"
#include "shell/async_runtime.h"

namespace murmlet {

shell::AsyncMutex& clipboard_lock() {
  static shell::AsyncMutex lock;
  return lock;
}

asio::awaitable<Result<ClipboardCopy>> copy_text_to_clipboard(shell::App app, std::string text) {
  if (text.find('\0') != std::string::npos) co_return fail(std::string(platform::kClipboardNulText));
  // Built in a named variable: see run_blocking.
  auto write = [text = std::move(text)] { return platform::write_general_pasteboard(text); };
  // The outer Result says whether the job ran, the inner one what the clipboard answered, so the
  // outer must be tested first.
  Result<Result<std::uint32_t>> outcome = co_await shell::run_blocking(std::move(app), std::move(write));
  if (!outcome) co_return fail("Clipboard worker failed: " + outcome.error().message);
  if (!*outcome) co_return fail("Could not copy text to the clipboard: " + outcome->error().message);
  co_return ClipboardCopy{.change_count = **outcome, .attempts = 1};
}

}  // namespace murmlet
