#pragma once
// Waiting in real time, briefly, for what another thread or process does.

#include <chrono>
#include <thread>

namespace murmlet::testing {

// Whether `condition` holds within `limit`, asked every `every` and once more at the end.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return condition();
}

}  // namespace murmlet::testing
