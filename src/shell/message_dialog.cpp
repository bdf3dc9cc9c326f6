#include "shell/message_dialog.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/core.h"

namespace murmlet::shell {

namespace {

using detail::HeadlessMessageDialogs;

// The answer a desktop dialog owes its waiter. The answer's carrier is destroyed unused when the
// run ends before the dialog was shown; the waiter then learns that at once.
struct DialogWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool abandoned = false;
  std::optional<std::string> answer;
};

class DialogAnswer {
 public:
  explicit DialogAnswer(std::shared_ptr<DialogWait> wait) : wait_(std::move(wait)) {}
  DialogAnswer(DialogAnswer&&) noexcept = default;
  DialogAnswer& operator=(DialogAnswer&&) = delete;
  ~DialogAnswer() {
    if (!wait_) return;
    std::scoped_lock hold(wait_->mutex);
    if (!wait_->answered) wait_->abandoned = true;
    wait_->changed.notify_all();
  }
  void operator()(std::optional<std::string> answer) {
    std::scoped_lock hold(wait_->mutex);
    wait_->answered = true;
    wait_->answer = std::move(answer);
    wait_->changed.notify_all();
  }

 private:
  std::shared_ptr<DialogWait> wait_;
};

Result<std::optional<std::string>> show_on_desktop(const App& app, detail::GtkLoop& loop,
                                                   MessageDialogRequest request) {
  auto wait = std::make_shared<DialogWait>();
  bool posted = detail::post_to_main_loop(
      detail::core_of(app), [&loop, request = std::move(request), answer = DialogAnswer(wait)]() mutable {
        detail::gtk_show_message_dialog(
            loop, request.title, request.message, request.buttons,
            [answer = std::move(answer)](std::optional<std::string> text) mutable { answer(std::move(text)); });
      });
  if (!posted) return std::unexpected(detail::stopped_error());
  std::unique_lock hold(wait->mutex);
  wait->changed.wait(hold, [&] { return wait->answered || wait->abandoned; });
  if (!wait->answered) return std::unexpected(detail::stopped_error());
  return std::move(wait->answer);
}

Result<std::optional<std::string>> show_headless(HeadlessMessageDialogs& dialogs, MessageDialogRequest request) {
  std::unique_lock hold(dialogs.mutex);
  if (dialogs.run_ended) return std::unexpected(detail::stopped_error());
  dialogs.shown.push_back(std::move(request));
  dialogs.changed.notify_all();
  if (const auto* press = std::get_if<PressButton>(&dialogs.script)) return std::optional<std::string>(press->text);
  if (std::holds_alternative<EndWithoutButton>(dialogs.script)) return std::optional<std::string>();
  const std::uint64_t generation = dialogs.release_generation;
  ++dialogs.held;
  dialogs.changed.notify_all();
  dialogs.changed.wait(hold, [&] { return dialogs.run_ended || dialogs.release_generation != generation; });
  --dialogs.held;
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
  core.message_dialogs.run_ended = true;
  core.message_dialogs.changed.notify_all();
}

}  // namespace detail

}  // namespace murmlet::shell
