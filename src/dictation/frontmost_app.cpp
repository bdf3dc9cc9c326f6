/*
 * Keeps the process id of the last other application in front in one atomic, written through
 * remember_frontmost_app and read without a lock.
 */
#include "dictation/frontmost_app.h"

#include <atomic>
#include <mutex>

#include "platform/activation_watch.h"
#include "platform/process.h"
#include "platform/workspace.h"

namespace murmlet {

namespace {

// 0 for none: process ids start at 1.
std::atomic<pid_t> last_other_app{0};

}  // namespace

std::optional<pid_t> last_frontmost_other_app() {
  pid_t pid = last_other_app.load(std::memory_order_acquire);
  if (pid < 1) return std::nullopt;
  return pid;
}

void remember_frontmost_app(pid_t pid) {
  // Coming back to this application keeps the earlier id: after 500 and then our own id, the value
  // is still 500.
  if (pid < 1 || pid == platform::current_process_id()) return;
  last_other_app.store(pid, std::memory_order_release);
}

void start_frontmost_app_observer() {
  static std::once_flag started;
  std::call_once(started, [] {
    auto remember_front = [] {
      if (auto pid = platform::frontmost_app_pid()) remember_frontmost_app(*pid);
    };
    remember_front();
    if (auto watch = platform::activation_watcher_slot().get()) (void)watch(remember_front);
  });
}

}  // namespace murmlet
