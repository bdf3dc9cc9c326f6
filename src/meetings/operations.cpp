/*
 * Cancels running meeting jobs and lets a thread wait until a job has begun on one meeting. A
 * waiter passes in a begin count it read earlier, so a begin that lands between that read and the
 * wait is still noticed. The counts sit under one mutex and only go up. All meetings share one
 * condition variable, so each wake-up makes every waiter recheck its own condition.
 */
#include "meetings/operations.h"

#include <string>

namespace murmlet {

void cancel_all_meeting_operations(MeetingOperations& operations) {
  auto guard = lock(operations);
  if (!guard) return;
  for (auto& [id, flag] : **guard) flag->store(true, std::memory_order_seq_cst);
}

namespace {

std::uint64_t begun_count_locked(const MeetingOperationBegins& begins, std::string_view id) {
  // An id with no begins yet reads as 0, and the lookup adds no entry.
  auto found = begins.counts.find(id);
  return found == begins.counts.end() ? 0 : found->second;
}

}  // namespace

std::uint64_t meeting_operation_begin_count(MeetingOperationBegins& begins, std::string_view id) {
  std::scoped_lock hold(begins.mutex);
  return begun_count_locked(begins, id);
}

void note_meeting_operation_begun(MeetingOperationBegins& begins, std::string_view id) {
  {
    std::scoped_lock hold(begins.mutex);
    auto found = begins.counts.find(id);
    if (found == begins.counts.end()) {
      begins.counts.emplace(std::string(id), 1);
    } else {
      ++found->second;
    }
  }
  begins.changed.notify_all();
}

void wake_meeting_operation_waiters(MeetingOperationBegins& begins) {
  // Taking the mutex orders the change the caller made before the waiter's next look.
  { std::scoped_lock hold(begins.mutex); }
  begins.changed.notify_all();
}

OperationBeginWait wait_for_meeting_operation_begin(MeetingOperationBegins& begins, std::string_view id,
                                                    std::uint64_t seen, const std::function<bool()>& stop_waiting,
                                                    const Clock& clock, Duration limit) {
  std::unique_lock hold(begins.mutex);
  auto begun = [&] { return begun_count_locked(begins, id) > seen; };
  const bool woken =
      wait_until(clock, begins.changed, hold, now(clock) + limit, [&] { return begun() || stop_waiting(); });
  // The wait's result doesn't tell which condition ended it, so the count is tested again: with
  // `seen` 2 and a count of 3, this is Begun even if a stop was also requested.
  if (begun()) return OperationBeginWait::Begun;
  return woken ? OperationBeginWait::StoppedWaiting : OperationBeginWait::TimedOut;
}

}  // namespace murmlet
