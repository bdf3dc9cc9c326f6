/*
 * Holds one process-wide ResourceState behind a mutex and counts running work by kind.
 * begin_busy_work hands out a BusyToken, which raises its kind's counter when made and lowers it
 * when destroyed or overwritten.
 */
#include "resource_state.h"

#include <utility>

namespace murmlet {

namespace {

PoisonableMutex<ResourceState>& resource_state_mutex() {
  // Made on first use and kept for the whole process: every model user shares it.
  static PoisonableMutex<ResourceState> mutex(new_resource_state());
  return mutex;
}

}  // namespace

ResourceState new_resource_state() {
  ResourceState state;
  for (auto& counter : state.busy_counters) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return state;
}

Result<LockGuard<ResourceState>> lock_resource_state() {
  auto guard = lock(resource_state_mutex());
  if (!guard) return fail(std::string(kResourceStateLockFailedMessage));
  return std::move(*guard);
}

std::expected<LockGuard<ResourceState>, TryLockFailure> try_lock_resource_state() {
  return try_lock(resource_state_mutex());
}

BusyToken::BusyToken(BusyCounter counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_acq_rel);
}

BusyToken& BusyToken::operator=(BusyToken&& other) noexcept {
  if (this != &other) {
    // The old count must be given back before the pointer is replaced, or that counter would stay
    // raised.
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

BusyToken::~BusyToken() { release(); }

void BusyToken::release() {
  // A token that was moved from holds no counter, so one piece of work is subtracted once.
  if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
  counter_.reset();
}

Result<BusyToken> begin_busy_work(BusyKind kind) {
  auto guard = MURMLET_TRY(lock_resource_state());
  // The lock is held from this check until the counter is raised.
  if (guard->restarting_for_update) return fail("Murmlet is restarting to install an update.");
  return BusyToken(guard->busy_counters[static_cast<std::size_t>(kind)]);
}

}  // namespace murmlet
