/*
 * Keeps one process-wide flag, true at first, stored with release and loaded with acquire order.
 */
#include "platform/accessibility_trust.h"

#include <atomic>

namespace murmlet {

namespace {
std::atomic<bool> trusted_answer{true};
}

bool accessibility_trusted() { return trusted_answer.load(std::memory_order_acquire); }

void set_accessibility_trusted(bool trusted) { trusted_answer.store(trusted, std::memory_order_release); }

}  // namespace murmlet
