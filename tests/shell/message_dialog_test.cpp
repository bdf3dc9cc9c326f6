// The headless backend's message dialogs: each answers as scripted, a held one waits for its
// release or for the end of the run, and none may be awaited on the main thread.
#include "shell/message_dialog.h"

#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "support/eventually.h"
#include "support/running_shell.h"

namespace murmlet::shell {
namespace {

using testing::eventually;

// The wording and buttons stay fixed so that tests tell dialogs apart by title. Scripts and
// releases must use one of these button texts exactly.
MessageDialogRequest request(std::string title) {
  return MessageDialogRequest{std::move(title), "Recording laws vary.", {"Got it", "Cancel"}};
}

// Folds three outcomes into one comparable string. The first check concerns the Result, while
// value_or concerns the optional inside it, which is empty when the dialog ended without a button.
std::string answer_text(const Result<std::optional<std::string>>& answer) {
  if (!answer) return "error: " + answer.error().message;
  return answer->value_or("(no button)");
}

TEST(HeadlessMessageDialog, EachDialogAnswersAsScriptedAndIsRecorded) {
  testing::RunningShell shell;
  struct Case {
    MessageDialogScript script;
    std::string answer;
  };
  const Case cases[] = {
      {EndWithoutButton{}, "(no button)"},
      {PressButton{"Cancel"}, "Cancel"},
      {PressButton{"Got it"}, "Got it"},
  };
  // Incremented before use, so the titles run from "Dialog 1" to "Dialog 3", the last being
  // seen[2].
  int shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    script_message_dialogs(shell.app(), c.script);
    EXPECT_EQ(answer_text(show_message_dialog(shell.app(), request("Dialog " + std::to_string(++shown)))), c.answer);
  }
  std::vector<MessageDialogRequest> seen = shown_message_dialogs(shell.app());
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[2].title, "Dialog 3");
  EXPECT_EQ(seen[2].message, "Recording laws vary.");
  EXPECT_EQ(seen[2].buttons, (std::vector<std::string>{"Got it", "Cancel"}));
}

TEST(HeadlessMessageDialog, AHeldDialogWaitsForItsReleaseAndTheMainThreadIsRefused) {
  testing::RunningShell shell;
  script_message_dialogs(shell.app(), HoldUntilReleased{});
  // The async policy is required: a deferred task would start only at get(), and no dialog would
  // ever open.
  auto held = std::async(std::launch::async, [&] { return show_message_dialog(shell.app(), request("Held")); });
  ASSERT_TRUE(eventually([&] { return open_message_dialogs(shell.app()) == 1; })) << "the dialog was never held open";
  // A zero wait only polls, and timeout means that the dialog is still unanswered.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release_message_dialogs(shell.app(), "Cancel");
  EXPECT_EQ(answer_text(held.get()), "Cancel");
  EXPECT_EQ(open_message_dialogs(shell.app()), 0U);

  // The script still holds dialogs, so the refusal must come before any waiting or the main thread
  // would block. The outer result tells whether the call ran there, the inner one how the dialog
  // ended.
  auto on_main = run_on_main_and_wait(shell.app(), [&] { return show_message_dialog(shell.app(), request("Main")); });
  ASSERT_TRUE(on_main.has_value()) << on_main.error().message;
  EXPECT_EQ(answer_text(*on_main), "error: A message dialog cannot be awaited on the main thread.");
}

TEST(HeadlessMessageDialog, TheEndOfTheRunEndsAHeldDialog) {
  // Declared outside the block so that the future outlives the shell.
  std::future<Result<std::optional<std::string>>> held;
  {
    testing::RunningShell shell;
    script_message_dialogs(shell.app(), HoldUntilReleased{});
    // Copies the app handle, because the shell object may be gone while this thread is still
    // returning.
    held = std::async(std::launch::async, [app = shell.app()] { return show_message_dialog(app, request("Held")); });
    ASSERT_TRUE(eventually([&] { return open_message_dialogs(shell.app()) == 1; })) << "the dialog was never held open";
  }
  // Checked before get(), which would wait without limit.
  ASSERT_EQ(held.wait_for(testing::kThreadWaitBound), std::future_status::ready) << "the held dialog outlived the run";
  EXPECT_EQ(answer_text(held.get()), "error: The application has stopped.");
}

}  // namespace
}  // namespace murmlet::shell
