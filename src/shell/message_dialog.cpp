/*
 * Shows a message dialog and blocks the calling thread until it is answered, on a path picked from
 * the backend variant in the core. With GTK the request is posted to the main loop and the answer
 * returns through an OwedAnswer shared by both threads. Headless, the script stored in the core
 * decides, and the caller waits only when the script holds dialogs open. One mutex guards all the
 * headless state, and every wait there ends through a release or the end of the run.
 */
#include "shell/message_dialog.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/core.h"

namespace murmlet::shell {

namespace {

using detail::HeadlessMessageDialogs;

// The button a desktop dialog owes its waiter, or none when it was closed without one.
using DialogAnswer = std::optional<std::string>;

// The ticket travels from the posted closure into the dialog's callback, so the answer can arrive
// long after the closure has run, while this thread waits on the shared state.
Result<std::optional<std::string>> show_on_desktop(const App& app, detail::GtkLoop& loop,
                                                   MessageDialogRequest request) {
  auto wait = std::make_shared<detail::OwedAnswer<DialogAnswer>>();
  bool posted = detail::post_to_main_loop(
      detail::core_of(app),
      [&loop, request = std::move(request), ticket = detail::AnswerTicket<DialogAnswer>(wait)]() mutable {
        detail::gtk_show_message_dialog(
            loop, request.title, request.message, request.buttons,
            [ticket = std::move(ticket)](DialogAnswer text) mutable { ticket.redeem(std::move(text)); });
      });
  // A post that was refused will never show a dialog, so the wait below must not be entered.
  if (!posted) return std::unexpected(detail::stopped_error());
  std::unique_lock hold(wait->mutex);
  wait->changed.wait(hold, [&] { return wait->settled(); });
  // There are two levels of optional here: no outer value means the wait was settled without an
  // answer, while an outer value holding none is a dialog closed without a button, which is a
  // success.
  if (!wait->answer) return std::unexpected(detail::stopped_error());
  return std::move(*wait->answer);
}

Result<std::optional<std::string>> show_headless(HeadlessMessageDialogs& dialogs, MessageDialogRequest request) {
  std::unique_lock hold(dialogs.mutex);
  if (dialogs.run_ended) return std::unexpected(detail::stopped_error());
  dialogs.shown.push_back(std::move(request));
  dialogs.changed.notify_all();
  if (const auto* press = std::get_if<PressButton>(&dialogs.script)) return std::optional<std::string>(press->text);
  if (std::holds_alternative<EndWithoutButton>(dialogs.script)) return std::optional<std::string>();
  // Read under the same lock as the wait, so only a later release frees this dialog. One held at
  // generation 3 wakes when a release makes it 4; a dialog opened after that starts from 4 and
  // needs the next release.
  const std::uint64_t generation = dialogs.release_generation;
  ++dialogs.held;
  dialogs.changed.notify_all();
  dialogs.changed.wait(hold, [&] { return dialogs.run_ended || dialogs.release_generation != generation; });
  --dialogs.held;
  // The generation is tested rather than run_ended, so a dialog that was released just before the
  // run ended still returns its answer.
  if (dialogs.release_generation == generation) return std::unexpected(detail::stopped_error());
  return dialogs.released_answer;
}

}  // namespace

Result<std::optional<std::string>> show_message_dialog(const App& app, MessageDialogRequest request) {
  if (is_main_thread(app)) return fail("A message dialog cannot be awaited on the main thread.");
  detail::ShellCore& core = detail::core_of(app);
  return std::visit(detail::Overloaded{
                        [&](detail::HeadlessLoop&) { return show_headless(core.message_dialogs, std::move(request)); },
                        [&](detail::GtkLoop& loop) { return show_on_desktop(app, loop, std::move(request)); },
                    },
                    core.backend);
}

void script_message_dialogs(const App& app, MessageDialogScript script) {
  HeadlessMessageDialogs& dialogs = detail::core_of(app).message_dialogs;
  std::scoped_lock hold(dialogs.mutex);
  // Dialogs already held have made their choice and keep waiting; the script is consulted once,
  // when a dialog is shown.
  dialogs.script = std::move(script);
}

std::vector<MessageDialogRequest> shown_message_dialogs(const App& app) {
  HeadlessMessageDialogs& dialogs = detail::core_of(app).message_dialogs;
  std::scoped_lock hold(dialogs.mutex);
  return dialogs.shown;
}

std::size_t open_message_dialogs(const App& app) {
  HeadlessMessageDialogs& dialogs = detail::core_of(app).message_dialogs;
  std::scoped_lock hold(dialogs.mutex);
  return dialogs.held;
}

void release_message_dialogs(const App& app, std::optional<std::string> answer) {
  HeadlessMessageDialogs& dialogs = detail::core_of(app).message_dialogs;
  std::scoped_lock hold(dialogs.mutex);
  dialogs.released_answer = std::move(answer);
  ++dialogs.release_generation;
  dialogs.changed.notify_all();
}

namespace detail {

void end_message_dialogs(ShellCore& core) {
  std::scoped_lock hold(core.message_dialogs.mutex);
  // The flag is set under the lock and before the notification, so a held dialog cannot miss it,
  // and a dialog requested later fails before it is recorded.
  core.message_dialogs.run_ended = true;
  core.message_dialogs.changed.notify_all();
}

}  // namespace detail

}  // namespace murmlet::shell
