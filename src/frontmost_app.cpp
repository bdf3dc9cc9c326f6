/*
 * Keeps the process id of the last application in front other than this one, written by the
 * platform's activation callback and read through one atomic.
 */
#include "frontmost_app.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/frontmost_app.h"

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
  // Bringing this application forward leaves the earlier id in place.
  if (pid < 1 || pid == ::getpid()) return;
  last_other_app.store(pid, std::memory_order_release);
}

void start_frontmost_app_observer() {
  static std::once_flag started;
  std::call_once(started, [] {
    platform::FrontmostBackend backend = platform::current_frontmost_backend();
    if (backend.frontmost_pid) {
      // Without this first value the answer would stay empty until an activation is reported.
      if (auto pid = backend.frontmost_pid()) remember_frontmost_app(*pid);
    }
    if (backend.watch_activations) (void)backend.watch_activations(remember_frontmost_app);
  });
}

}  // namespace murmlet
