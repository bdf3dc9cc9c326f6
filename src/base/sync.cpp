#include "base/sync.h"

#ifndef NDEBUG

#include <string>
#include <vector>

#include "base/fatal.h"

namespace murmlet::detail {

namespace {

struct HeldLock {
  const void* mutex;
  LockRank rank;
};

// The ranked locks this thread holds, in the order it took them.
std::vector<HeldLock>& held_locks() {
  thread_local std::vector<HeldLock> held;
  return held;
}

}  // namespace

void check_ranked_lock_order(const void* mutex, const LockRank& rank) {
  const HeldLock* highest = nullptr;
  for (const HeldLock& held : held_locks()) {
    if (highest == nullptr || held.rank.level > highest->rank.level) highest = &held;
  }
  if (highest == nullptr || rank.level > highest->rank.level) return;
  // Taking the same mutex again would wait for this thread itself; a lower or equal rank could
  // wait for a thread that holds it and waits for one of ours.
  std::string message = "Lock order violated: taking " + std::string(rank.name) + " (rank " +
                        std::to_string(rank.level) + ") while holding " + highest->rank.name + " (rank " +
                        std::to_string(highest->rank.level) + ")";
  if (highest->mutex == mutex) message += ", the same lock";
  end_process_after_fault(message + ".");
}

void note_ranked_lock_held(const void* mutex, const LockRank& rank) { held_locks().push_back(HeldLock{mutex, rank}); }

void note_ranked_lock_released(const void* mutex, const LockRank&) {
  std::vector<HeldLock>& held = held_locks();
  // Guards usually go in the reverse order of their taking, but need not.
  for (auto entry = held.rbegin(); entry != held.rend(); ++entry) {
    if (entry->mutex == mutex) {
      held.erase(std::next(entry).base());
      return;
    }
  }
}

}  // namespace murmlet::detail

#endif
