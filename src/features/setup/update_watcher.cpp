/*
 * Polls in one coroutine that holds the runtime only weakly, so the loop ends by itself on the
 * first pass after the runtime is gone.
 */
#include "features/setup/update_watcher.h"

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "features/setup/update_check.h"
#include "setup/updater.h"
#include "shell/async_runtime.h"

namespace murmlet {

asio::awaitable<void> watch_for_updates(shell::App app, std::weak_ptr<Runtime> weak_runtime, Clock clock) {
  // The reason at the start counts as known; only a later difference is published.
  std::optional<std::string> cached = restart_block_reason();
  for (;;) {
    co_await shell::sleep_for(app, clock, kUpdateWatcherPeriod);
    // This strong reference lasts for one pass, so the task does not keep the runtime alive while
    // it sleeps.
    std::shared_ptr<Runtime> runtime = weak_runtime.lock();
    if (!runtime) co_return;
    std::optional<std::string> reason = restart_block_reason();
    if (reason != cached) {
      cached = std::move(reason);
      publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
    }
    if (update_check_due(runtime->updater, UpdateTrigger::schedule, read_update_clocks(clock),
                         fresh_update_check_random())) {
      // A check that cannot start now is tried again when it is next due.
      (void)start_update_check(app, runtime);
    }
  }
}

}  // namespace murmlet
