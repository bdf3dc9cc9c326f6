#pragma once
// The native message dialog: a title, a message and buttons of the caller's own, answered with
// the text of the button the person pressed. On the desktop backend it is the toolkit's message
// dialog, shown on the main thread while the caller waits; without a display the headless backend
// answers as a test has scripted it.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace murmlet::shell {

struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in the order they are shown
};

// Shows an informational dialog without a parent window and waits, for as long as the person
// takes, for the text of the pressed button; none when the dialog ended another way. Fails when
// the run ends first, and on the main thread, which would have to wait on itself.
Result<std::optional<std::string>> show_message_dialog(const App& app, MessageDialogRequest request);

// ---- The headless backend's scripted answers -----------------------------------------------

// The next dialogs answer with this button text.
struct PressButton {
  std::string text;
};
// The next dialogs end without a button, as the headless backend's own dialogs always do.
struct EndWithoutButton {};
// The next dialogs stay open until release_message_dialogs.
struct HoldUntilReleased {};
using MessageDialogScript = std::variant<PressButton, EndWithoutButton, HoldUntilReleased>;

// Sets how every later dialog of the headless backend ends.
void script_message_dialogs(const App& app, MessageDialogScript script);
// The dialogs shown so far, oldest first.
std::vector<MessageDialogRequest> shown_message_dialogs(const App& app);
// How many held dialogs wait to be released.
std::size_t open_message_dialogs(const App& app);
// Ends every held dialog with `answer`.
void release_message_dialogs(const App& app, std::optional<std::string> answer);

}  // namespace murmlet::shell
