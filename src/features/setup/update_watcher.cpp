#include "features/setup/update_watcher.h"

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "setup/updater.h"
#include "shell/async_runtime.h"

namespace murmlet {

asio::awaitable<void> watch_for_updates(shell::App app, std::weak_ptr<Runtime> weak_runtime, Clock clock) {
  std::optional<std::string> cached = restart_block_reason();
  for (;;) {
    co_await shell::sleep_for(app, clock, kUpdateWatcherPeriod);
    std::shared_ptr<Runtime> runtime = weak_runtime.lock();
    if (!runtime) co_return;
    std::optional<std::string> reason = restart_block_reason();
    if (reason == cached) continue;
    cached = std::move(reason);
    publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
  }
}

}  // namespace murmlet
