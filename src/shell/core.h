#pragma once
// Inside the shell: the record behind an App. Only src/shell/ includes this header.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/single_instance.h"
#include "shell/app.h"
#include "shell/app_config.h"
#include "shell/events.h"
#include "shell/gtk_backend.h"
#include "shell/headless.h"
#include "shell/message_dialog.h"
#include "shell/tray.h"
#include "shell/windows.h"

namespace murmlet::shell::detail {

// For std::visit over the backends.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The headless backend's main loop: a queue of jobs that the main thread runs in order.
struct HeadlessLoop {
  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<std::move_only_function<void()>> jobs;
  bool quitting = false;
};

// Each alternative owns its main loop and native windows.
using BackendState = std::variant<HeadlessLoop, GtkLoop>;

struct WindowRecord {
  std::uint64_t id = 0;
  std::string label;
  WindowState state;
  // Event name to the listener ids that the current page registered.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> page_listeners;
  std::uint64_t next_page_listener_id = 1;
  std::vector<DeliveredEvent> delivered;  // what reached the page (headless record)
};

struct TrayRecord {
  TrayItemRecord item;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

struct PopupRecord {
  PopupMenuRecord menu;
  TrayMenuHandler on_choice;
};

// The headless backend's message dialogs: how they end, what they showed, and the ones held
// open. The end of the run releases the held ones, so no pool thread waits past it.
struct HeadlessMessageDialogs {
  std::mutex mutex;
  std::condition_variable changed;
  MessageDialogScript script = EndWithoutButton{};
  std::vector<MessageDialogRequest> shown;
  std::size_t held = 0;
  std::uint64_t release_generation = 0;
  std::optional<std::string> released_answer;
  bool run_ended = false;
};

// What a job queued for the main thread owes the thread waiting on it. The job carries the
// ticket; a ticket destroyed before it was redeemed (the run ended with the job still queued, or
// with the dialog it showed unanswered) tells the waiter at once instead of letting it sit out its
// wait.
template <typename T>
struct OwedAnswer {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<T> answer;
  bool abandoned = false;

  bool settled() const { return answer.has_value() || abandoned; }
};

template <typename T>
class AnswerTicket {
 public:
  explicit AnswerTicket(std::shared_ptr<OwedAnswer<T>> owed) : owed_(std::move(owed)) {}
  AnswerTicket(AnswerTicket&&) noexcept = default;
  AnswerTicket& operator=(AnswerTicket&&) = delete;
  ~AnswerTicket() {
    if (!owed_) return;
    std::scoped_lock hold(owed_->mutex);
    if (!owed_->answer) owed_->abandoned = true;
    owed_->changed.notify_all();
  }
  void redeem(T value) {
    std::scoped_lock hold(owed_->mutex);
    owed_->answer = std::move(value);
    owed_->changed.notify_all();
  }

 private:
  std::shared_ptr<OwedAnswer<T>> owed_;
};

enum class RunPhase { Built, Running, Stopped };

struct BlockingPool {
  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<std::move_only_function<void()>> jobs;
  std::vector<std::thread> threads;
  std::size_t idle = 0;                  // threads waiting for a job
  std::size_t starting = 0;              // threads started that have not yet begun to wait
  std::condition_variable_any sleepers;  // manual-clock sleeps, woken when the pool stops
  bool running = false;                  // threads may be started
  bool stopping = false;
};

struct AsyncRuntime {
  std::mutex mutex;  // guards `context` against its destruction at the end of the run
  std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> workers;
  std::unique_ptr<asio::signal_set> exit_signals;
};

struct ShellCore {
  explicit ShellCore(ApplicationContext app_context) : context(std::move(app_context)) {}

  const ApplicationContext context;
  std::vector<ShellService> services;
  CommandHandler command_handler;
  SetUpHook set_up;
  WindowEventHandler window_event_handler;
  ExternalLinkOpener external_link_opener;
  ExitSignals exit_signals = ExitSignals::Ignore;
  RunEventHandler run_event_handler;  // main thread only

  BackendState backend;

  std::atomic<RunPhase> phase = RunPhase::Built;
  std::atomic<std::thread::id> main_thread{};
  int exit_code = 0;  // main thread only

  // Windows and managed state. Never held while a handler or listener runs.
  std::mutex mutex;
  std::vector<WindowRecord> windows;
  std::uint64_t next_window_id = 1;
  std::map<std::type_index, std::shared_ptr<void>> managed;
  std::vector<TrayRecord> trays;
  std::optional<PopupRecord> popup;
  HeadlessMessageDialogs message_dialogs;

  EventSink sink;  // its core listeners; the window functions are filled by build_app

  AsyncRuntime async;
  BlockingPool blocking;
  std::unique_ptr<platform::InstanceListener> single_instance;
};

ShellCore& core_of(const App& app);

// The sentences the shell's operations share: "The application has stopped." and "The window
// main is not open.".
Error stopped_error();
Error window_not_open(std::string_view label);

// Backend operations, dispatched on the backend alternative.
bool post_to_main_loop(ShellCore& core, std::move_only_function<void()> job);
void run_main_loop(ShellCore& core);
void quit_main_loop(ShellCore& core);
// Drops every job still queued (their waiters learn that the run ended).
void drain_main_loop(ShellCore& core);

// Called with `core.mutex` held.
WindowRecord* find_record(ShellCore& core, std::string_view label);
WindowRecord* find_record(ShellCore& core, std::uint64_t id);

// Delivers an event to the page of one window when the page listens to it (headless: records
// it). Called with `core.mutex` held.
void deliver_to_page(ShellCore& core, WindowRecord& record, std::string_view event, std::string_view payload);

// The backend's side of the status-bar items and popup menus (tray.cpp); the headless backend
// keeps only the records. Main thread only, without `core.mutex`.
Result<void> apply_native_tray_item(ShellCore& core, const App& app, const TrayItemRecord& item);
void remove_native_tray_item(ShellCore& core, std::string_view item_id);
Result<void> popup_native_menu(ShellCore& core, const App& app, std::uint64_t window_id, const TrayMenu& menu);

// What the desktop backend reports of its native windows (windows.cpp). Main thread only.
void native_close_requested(const App& app, std::uint64_t window_id);
void native_focus_changed(const App& app, std::uint64_t window_id, bool focused);
void native_state_changed(const App& app, std::uint64_t window_id, bool minimized, bool maximized);
void native_geometry_changed(const App& app, std::uint64_t window_id, LogicalSize size, LogicalPosition position);
// The page of the window has gone elsewhere (or was reloaded): its listeners end with it.
void native_page_replaced(const App& app, std::uint64_t window_id);

// Ends the wait of every held headless message dialog (message_dialog.cpp).
void end_message_dialogs(ShellCore& core);

// Starts and stops the async runtime and the blocking pool (async_runtime.cpp).
void start_runtimes(ShellCore& core, const App& app);
void stop_runtimes(ShellCore& core);

}  // namespace murmlet::shell::detail
