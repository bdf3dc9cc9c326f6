#pragma once
// The floor that worker start-ups are measured against: starting a program that exits at once,
// and reaping it.
#include <chrono>
#include <optional>
#include <thread>

#include "platform/child_process.h"

namespace murmlet::bench {

// Seconds from the spawn of `spec` until it has exited and been reaped; nothing when it could
// not be spawned.
inline std::optional<double> seconds_to_spawn_and_reap(const platform::ChildSpec& spec) {
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::spawn_child(spec);
  if (!child) return std::nullopt;
  while (true) {
    auto ended = platform::poll_child(*child);
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace murmlet::bench
