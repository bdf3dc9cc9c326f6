/*
 * Counts overlapping raises in one process-wide atomic, so the guard stays up until each has been
 * lowered.
 */
#include "platform/activation_guard.h"

#include <atomic>

namespace murmlet::platform {

namespace {

std::atomic<unsigned> activation_guard{0};

}  // namespace

void raise_activation_guard() { activation_guard.fetch_add(1); }

void lower_activation_guard() {
  unsigned current = activation_guard.load();
  // A failed exchange reloads current, so zero is tested again and the unsigned count cannot wrap.
  while (current > 0 && !activation_guard.compare_exchange_weak(current, current - 1)) {}
}

bool activation_guard_raised() { return activation_guard.load() > 0; }

}  // namespace murmlet::platform
