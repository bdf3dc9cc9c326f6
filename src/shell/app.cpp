/*
 * Builds the application, runs its main loop once and carries work from other threads onto it.
 * build_app moves the Builder's parts into a shared core; run_app claims the single instance,
 * queues the set-up, runs the loop until it is told to quit and then tears down in a fixed order.
 * Other threads reach the loop through post_to_main_loop, and run_on_main_waiting adds a bounded
 * wait for the job to finish. The core's mutex guards the windows and managed values, while the
 * headless queue has a mutex of its own.
 */
#include "shell/app.h"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>

#include "platform/activation_guard.h"
#include "shell/core.h"
#include "shell/tray.h"

namespace murmlet::shell {
namespace detail {

ShellCore& core_of(const App& app) { return *app.core; }

Error stopped_error() { return Error{"The application has stopped."}; }

Error window_not_open(std::string_view label) { return Error{fmt::format("The window {} is not open.", label)}; }

// Answers whether the job was accepted. The headless queue is first in, first out, and callers
// rely on that order; a refused job is destroyed without running.
bool post_to_main_loop(ShellCore& core, std::move_only_function<void()> job) {
  return std::visit(Overloaded{
                        [&](HeadlessLoop& loop) {
                          std::unique_lock hold(loop.mutex);
                          if (loop.quitting) {
                            hold.unlock();
                            job = nullptr;  // destroyed outside the lock: a waiter's ticket takes its own lock
                            return false;
                          }
                          loop.jobs.push_back(std::move(job));
                          loop.wakeup.notify_one();
                          return true;
                        },
                        [&](GtkLoop& loop) { return gtk_post(loop, std::move(job)); },
                    },
                    core.backend);
}

void run_main_loop(ShellCore& core) {
  std::visit(Overloaded{
                 [](HeadlessLoop& loop) {
                   for (;;) {
                     std::move_only_function<void()> job;
                     {
                       std::unique_lock hold(loop.mutex);
                       // The condition is checked before sleeping, so jobs posted before the loop
                       // started are not missed.
                       loop.wakeup.wait(hold, [&] { return loop.quitting || !loop.jobs.empty(); });
                       // Quitting wins over waiting jobs: whatever is still queued stays there for
                       // drain_main_loop to drop.
                       if (loop.quitting) return;
                       job = std::move(loop.jobs.front());
                       loop.jobs.pop_front();
                     }
                     // Runs with the queue unlocked, so a job may itself post another job or quit
                     // the loop without deadlocking on the mutex.
                     job();
                   }
                 },
                 [](GtkLoop& loop) { gtk_run(loop); },
             },
             core.backend);
}

void quit_main_loop(ShellCore& core) {
  std::visit(Overloaded{
                 [](HeadlessLoop& loop) {
                   std::scoped_lock hold(loop.mutex);
                   // Set under the queue's mutex so that a loop about to sleep cannot miss it. A
                   // job already running finishes first.
                   loop.quitting = true;
                   loop.wakeup.notify_all();
                 },
                 [](GtkLoop& loop) { gtk_quit(loop); },
             },
             core.backend);
}

void drain_main_loop(ShellCore& core) {
  std::visit(Overloaded{
                 [](HeadlessLoop& loop) {
                   // Declared outside the locked block so that the unrun jobs are destroyed after
                   // the mutex is released. Destroying them settles their tickets, which wakes
                   // threads waiting in run_on_main_waiting.
                   std::deque<std::move_only_function<void()>> dropped;
                   {
                     std::scoped_lock hold(loop.mutex);
                     loop.quitting = true;
                     dropped.swap(loop.jobs);
                   }
                 },
                 [](GtkLoop& loop) { gtk_drain(loop); },
             },
             core.backend);
}

Result<void> run_on_main_waiting(const App& app, std::move_only_function<void()> job, std::chrono::milliseconds timeout,
                                 const Clock& clock) {
  // Waiting here would block the one thread that can run the job, so it runs directly and the
  // timeout plays no part.
  if (is_main_thread(app)) {
    job();
    return ok();
  }
  // Shared between the waiter and the ticket, because the job may still run after the waiter has
  // timed out and left. For the same reason the job must not refer to locals of the waiting
  // caller.
  auto wait = std::make_shared<OwedAnswer<std::monostate>>();
  bool posted = post_to_main_loop(core_of(app), [job = std::move(job), ticket = AnswerTicket(wait)]() mutable {
    job();
    // Redeemed only after the job returns, so a woken waiter finds whatever the job wrote
    // complete.
    ticket.redeem({});
  });
  if (!posted) return std::unexpected(stopped_error());
  std::unique_lock hold(wait->mutex);
  if (!wait_until(clock, wait->changed, hold, now(clock) + timeout, [&] { return wait->settled(); })) {
    return fail(fmt::format("The desktop shell did not answer within {} ms.", timeout.count()));
  }
  // Settled without an answer means that the job was destroyed before it ran, as happens when the
  // queue is drained.
  if (!wait->answer) return std::unexpected(stopped_error());
  return ok();
}

bool manage_value(const App& app, std::type_index type, std::shared_ptr<void> value) {
  ShellCore& core = core_of(app);
  std::unique_lock hold(core.mutex);
  // The first value of a type stays; try_emplace leaves an existing entry alone. It is given a
  // copy of the pointer, so on success the reset below only drops a spare reference.
  auto [entry, inserted] = core.managed.try_emplace(type, value);
  hold.unlock();
  // A refused value is released outside the lock: its destructor may call into the shell.
  value.reset();
  return inserted;
}

std::shared_ptr<void> managed_value(const App& app, std::type_index type) {
  ShellCore& core = core_of(app);
  std::scoped_lock hold(core.mutex);
  auto found = core.managed.find(type);
  // The pointer is copied under the lock, so the caller shares ownership of the value after the
  // lock is gone.
  return found == core.managed.end() ? nullptr : found->second;
}

}  // namespace detail

namespace {

using detail::ShellCore;

// With no handler set the answer is Proceed, so an exit request then goes through.
RunEventResponse deliver_run_event(ShellCore& core, const App& app, const RunEvent& event) {
  if (!core.run_event_handler) return RunEventResponse::Proceed;
  return core.run_event_handler(app, event);
}

void fill_event_sink(const std::shared_ptr<ShellCore>& core) {
  // The sink is stored in the core itself, so a strong pointer in its functions would keep the
  // core alive for ever. Copies of the sink may outlive the application, and their calls then fail
  // with the stopped error.
  std::weak_ptr<ShellCore> weak = core;
  core->sink.emit_to_windows = [weak](std::string_view event, std::string_view payload) -> Result<void> {
    auto alive = weak.lock();
    if (!alive) return std::unexpected(detail::stopped_error());
    // Held through the whole delivery so that the window list cannot change under the loop. With
    // no windows open this still succeeds, unlike the call for one label.
    std::scoped_lock hold(alive->mutex);
    for (detail::WindowRecord& record : alive->windows) detail::deliver_to_page(*alive, record, event, payload);
    return ok();
  };
  core->sink.emit_to_window = [weak](std::string_view label, std::string_view event,
                                     std::string_view payload) -> Result<void> {
    auto alive = weak.lock();
    if (!alive) return std::unexpected(detail::stopped_error());
    // Lookup and delivery share one lock, which keeps the record pointer valid between them.
    std::scoped_lock hold(alive->mutex);
    detail::WindowRecord* record = detail::find_record(*alive, label);
    if (record == nullptr) return std::unexpected(detail::window_not_open(label));
    detail::deliver_to_page(*alive, *record, event, payload);
    return ok();
  };
  core->sink.set_tray_tooltip = [weak](std::string_view item_id, std::string_view text) -> Result<void> {
    auto alive = weak.lock();
    if (!alive) return std::unexpected(detail::stopped_error());
    return set_tray_item_tooltip(App{std::move(alive)}, item_id, std::string(text));
  };
}

}  // namespace

void register_service(Builder& builder, ShellService service) { builder.services.push_back(std::move(service)); }

Result<App> build_app(Builder builder, ApplicationContext context, ShellBackend backend) {
  auto core = std::make_shared<ShellCore>(std::move(context));
  switch (backend) {
    case ShellBackend::Headless: core->backend.emplace<detail::HeadlessLoop>(); break;
    case ShellBackend::Gtk: {
      // A failure to open the loop returns from build_app here, before any hook or service has
      // been moved into the core.
      detail::GtkLoop loop = MURMLET_TRY(detail::open_gtk_loop(core));
      core->backend = std::move(loop);
      break;
    }
  }
  core->services = std::move(builder.services);
  core->command_handler = std::move(builder.command_handler);
  core->set_up = std::move(builder.set_up);
  core->window_event_handler = std::move(builder.window_event_handler);
  core->external_link_opener = std::move(builder.external_link_opener);
  core->exit_signals = builder.exit_signals;
  fill_event_sink(core);
  return App{std::move(core)};
}

namespace {

enum class InstanceOutcome { Primary, HandedOver, Failed };

// The default, Primary without an owner, is the answer when no instance is claimed: the run goes
// ahead with no listener.
struct InstanceClaimResult {
  InstanceOutcome outcome = InstanceOutcome::Primary;
  std::optional<platform::InstanceOwner> owner;  // set when this run owns the instance
};

// The last registered service decides. If it has an empty folder, nothing is claimed, even when an
// earlier one names a folder.
const SingleInstanceService* single_instance_service(const ShellCore& core) {
  const SingleInstanceService* service = nullptr;
  for (const ShellService& entry : core.services) {
    if (const auto* found = std::get_if<SingleInstanceService>(&entry)) service = found;
  }
  if (service == nullptr || service->folder.empty()) return nullptr;
  return service;
}

// Claims the single instance when the service asks for it; a later launch that arrives before
// the listener runs waits in the socket's backlog.
InstanceClaimResult claim_instance(const ShellCore& core) {
  const SingleInstanceService* service = single_instance_service(core);
  if (service == nullptr) return {};
  // An unreadable working folder gives an empty path instead of an exception, and the launch
  // continues.
  std::error_code ignored;
  platform::LaunchRequest request{service->arguments, std::filesystem::current_path(ignored)};
  auto claim = platform::claim_single_instance(service->folder, request, std::chrono::seconds(5));
  if (!claim) {
    std::fprintf(stderr, "Murmlet could not start: %s\n", claim.error().message.c_str());
    return {InstanceOutcome::Failed, std::nullopt};
  }
  if (std::holds_alternative<platform::HandedOver>(*claim)) return {InstanceOutcome::HandedOver, std::nullopt};
  return {InstanceOutcome::Primary, std::get<platform::InstanceOwner>(std::move(*claim))};
}

// Answers later launches on the main thread. Started only once the set-up is queued there, so a
// launch handed over early is handled after the set-up, never before it.
bool listen_for_later_launches(ShellCore& core, const App& app, platform::InstanceOwner owner) {
  const SingleInstanceService* service = single_instance_service(core);
  // The listener is stored in the core, so its callback holds the core weakly to keep the two from
  // owning each other.
  std::weak_ptr<ShellCore> weak = app.core;
  SecondLaunchHandler on_second_launch = service != nullptr ? service->on_second_launch : SecondLaunchHandler{};
  auto listener =
      platform::start_instance_listener(std::move(owner), [weak, on_second_launch](platform::LaunchRequest launch) {
        auto alive = weak.lock();
        if (!alive || !on_second_launch) return;
        App shared{std::move(alive)};
        (void)run_on_main(shared, [shared, on_second_launch, launch = std::move(launch)]() mutable {
          on_second_launch(shared, std::move(launch.arguments), std::move(launch.working_folder));
        });
      });
  if (!listener) {
    std::fprintf(stderr, "Murmlet could not start: %s\n", listener.error().message.c_str());
    return false;
  }
  core.single_instance = std::move(*listener);
  return true;
}

}  // namespace

int run_app(const App& app, RunEventHandler handler) {
  ShellCore& core = detail::core_of(app);
  auto expected = detail::RunPhase::Built;
  // The exchange lets one call through, even if two threads call at once. A stopped application
  // cannot be run again.
  if (!core.phase.compare_exchange_strong(expected, detail::RunPhase::Running)) {
    std::fprintf(stderr, "The application has already run.\n");
    return 1;
  }
  // Claimed before the runtimes start, so the early returns below have no threads to stop.
  InstanceClaimResult claim = claim_instance(core);
  switch (claim.outcome) {
    case InstanceOutcome::Primary: break;
    // The running instance has the launch: nothing of this one starts, and its final exit (which
    // would take the running one's clean-exit marker) never comes.
    case InstanceOutcome::HandedOver: core.phase = detail::RunPhase::Stopped; return 0;
    case InstanceOutcome::Failed: core.phase = detail::RunPhase::Stopped; return 1;
  }
  // The handler and the main thread's identity are set before the runtimes start, so work running
  // there already finds both.
  core.run_event_handler = std::move(handler);
  core.main_thread = std::this_thread::get_id();
  detail::start_runtimes(core, app);

  bool set_up_failed = false;
  bool listener_failed = false;
  // Capturing locals by reference is sound because the loop runs inside this call, and a job that
  // never ran is dropped by the drain before the function returns.
  detail::post_to_main_loop(core, [&] {
    if (listener_failed) {
      // A listener failure is treated as a failed set-up: the hook never runs, no Exit event is
      // sent and the result is 1.
      set_up_failed = true;
      detail::quit_main_loop(core);
      return;
    }
    if (core.set_up) {
      // Moved into a local so that the hook and all it captured are released before Ready is
      // delivered.
      SetUpHook set_up = std::move(core.set_up);
      if (auto done = set_up(app); !done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().message.c_str());
        set_up_failed = true;
        detail::quit_main_loop(core);
        return;
      }
    }
    deliver_run_event(core, app, RunEvent{RunEventKind::Ready, std::nullopt});
  });
  // The set-up is queued first: it runs on the main loop, so the flag is known by then.
  if (claim.owner) listener_failed = !listen_for_later_launches(core, app, std::move(*claim.owner));
  detail::run_main_loop(core);

  // Delivered after the loop has ended but before anything is torn down, so the handler still has
  // the runtimes.
  if (!set_up_failed) deliver_run_event(core, app, RunEvent{RunEventKind::Exit, std::nullopt});
  core.phase = detail::RunPhase::Stopped;
  if (core.single_instance) platform::stop_instance_listener(*core.single_instance);
  // Must come before the runtimes are stopped: a pool thread waiting for a main-thread job is
  // released here, and joining it would otherwise last until its wait timed out.
  detail::drain_main_loop(core);
  detail::end_message_dialogs(core);
  detail::stop_runtimes(core);
  // From here this thread no longer counts as the main one, so a later run_on_main_waiting on it
  // reports the stopped error instead of running its job.
  core.main_thread = std::thread::id{};
  std::fflush(stderr);
  return set_up_failed ? 1 : core.exit_code;
}

void request_exit(const App& app, std::optional<int> exit_code) {
  (void)run_on_main(app, [app, exit_code] {
    ShellCore& core = detail::core_of(app);
    if (core.phase != detail::RunPhase::Running) return;
    RunEvent event{RunEventKind::ExitRequested, exit_code};
    // A prevented exit leaves both the loop and the stored exit code untouched.
    if (deliver_run_event(core, app, event) == RunEventResponse::PreventExit) return;
    // The handler saw the missing code as missing; only the process result turns it into 0.
    core.exit_code = exit_code.value_or(0);
    detail::quit_main_loop(core);
  });
}

void request_reopen(const App& app) {
  (void)run_on_main(app, [app] {
    // The handler's response is ignored, since there is nothing to prevent.
    deliver_run_event(detail::core_of(app), app, RunEvent{RunEventKind::Reopen, std::nullopt});
  });
}

const ApplicationContext& app_context(const App& app) { return detail::core_of(app).context; }

const std::vector<ShellService>& registered_services(const App& app) { return detail::core_of(app).services; }

EventSink event_sink(const App& app) { return detail::core_of(app).sink; }

bool is_main_thread(const App& app) { return detail::core_of(app).main_thread.load() == std::this_thread::get_id(); }

// Success means that the job was queued, not that it will run: a job still waiting when the loop
// quits is dropped.
Result<void> run_on_main(const App& app, std::move_only_function<void()> job) {
  if (!detail::post_to_main_loop(detail::core_of(app), std::move(job))) {
    return std::unexpected(detail::stopped_error());
  }
  return ok();
}

Result<void> run_on_main_without_activation(const App& app, std::move_only_function<void()> job) {
  // Raised before the job is queued, because the main thread may run it before run_on_main returns
  // here.
  platform::raise_activation_guard();
  if (auto queued = run_on_main(app, std::move(job)); !queued) {
    platform::lower_activation_guard();
    return queued;
  }
  // Behind the job on the same queue: the guard drops only once the job has run.
  if (!run_on_main(app, [] { platform::lower_activation_guard(); })) platform::lower_activation_guard();
  // Reports on the job alone, which was accepted, whichever way the guard gets lowered.
  return ok();
}

}  // namespace murmlet::shell
