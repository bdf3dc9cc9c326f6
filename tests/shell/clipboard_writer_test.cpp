#include "shell/clipboard_writer.h"

#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "shell/async_runtime.h"
#include "support/eventually.h"
#include "support/fake_clipboard.h"
#include "support/running_shell.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;

// Copies `text` as every caller does: under the clipboard lock.
asio::awaitable<void> locked_copy(shell::App app, std::string text, std::promise<Result<ClipboardCopy>>& done) {
  shell::AsyncMutex::Guard held = co_await clipboard_lock().lock();
  Result<ClipboardCopy> copied = co_await copy_text_to_clipboard(app, std::move(text));
  held.release();
  done.set_value(std::move(copied));
}

Result<ClipboardCopy> copy_now(const shell::App& app, std::string text) {
  std::promise<Result<ClipboardCopy>> done;
  auto answer = done.get_future();
  shell::spawn_task(app, locked_copy(app, std::move(text), done));
  if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return fail("no answer");
  return answer.get();
}

TEST(ClipboardWriter, HandsBackTheCountOfEachWriteAndWritesAnEmptyText) {
  testing::RunningShell shell;
  FakeClipboard clipboard;
  Result<ClipboardCopy> first = copy_now(shell.app(), "  spaced  ");
  Result<ClipboardCopy> empty = copy_now(shell.app(), "");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(first->attempts, 1);
  EXPECT_GT(empty->change_count, first->change_count);
  EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{"  spaced  ", ""}));
}

TEST(ClipboardWriter, SaysWhyTheTextWasNotCopied) {
  testing::RunningShell shell;
  FakeClipboard clipboard;
  struct Case {
    FakeClipboard::Mode mode;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {FakeClipboard::Mode::Accepts, std::string("a\0b", 3), "Clipboard text contains a NUL character."},
      {FakeClipboard::Mode::Unavailable, "text", "Could not copy text to the clipboard: The clipboard is unavailable."},
      {FakeClipboard::Mode::Refuses, "text",
       "Could not copy text to the clipboard: The desktop did not accept the clipboard text."},
      {FakeClipboard::Mode::Accepts, "caf\xE9",
       "Could not copy text to the clipboard: The text could not be prepared for the clipboard."},
      {FakeClipboard::Mode::Throws, "text", "Clipboard worker failed: the clipboard job broke"},
  };
  for (const Case& c : cases) {
    clipboard.set_mode(c.mode);
    Result<ClipboardCopy> copied = copy_now(shell.app(), c.text);
    ASSERT_FALSE(copied.has_value()) << c.error;
    EXPECT_EQ(copied.error().message, c.error);
  }
  EXPECT_TRUE(clipboard.texts().empty());
  // The NUL text and the Latin-1 text never reached the clipboard.
  EXPECT_EQ(clipboard.writes_started(), 3u);
  EXPECT_TRUE(clipboard_lock().try_lock().holds());
}

TEST(ClipboardWriter, TwoCopiesStartedTogetherRunOneAfterTheOther) {
  testing::RunningShell shell;
  FakeClipboard clipboard;
  clipboard.hold_writes();
  std::promise<Result<ClipboardCopy>> first_done;
  std::promise<Result<ClipboardCopy>> second_done;
  auto first = first_done.get_future();
  auto second = second_done.get_future();
  shell::spawn_task(shell.app(), locked_copy(shell.app(), "one", first_done));
  shell::spawn_task(shell.app(), locked_copy(shell.app(), "two", second_done));
  ASSERT_TRUE(clipboard.wait_for_writes_started(1));
  // The second waits for the lock, not in the clipboard.
  EXPECT_FALSE(clipboard.wait_for_writes_started(2, 200ms));
  clipboard.release_writes();
  ASSERT_EQ(first.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  Result<ClipboardCopy> a = first.get();
  Result<ClipboardCopy> b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->change_count, b->change_count);
  EXPECT_EQ(clipboard.most_writes_at_once(), 1u);
  EXPECT_EQ(clipboard.texts().size(), 2u);
}

}  // namespace
}  // namespace murmlet
