#pragma once
// The meeting library's shared context: one running operation per meeting, each with its
// cancel flag.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/lock_ranks.h"
#include "base/sync.h"
#include "store/store.h"

namespace murmlet {

struct TitleWorkerRecord;

using MeetingCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Meeting id to the cancel flag of the operation running on that meeting.
using MeetingOperations = PoisonableMutex<std::map<std::string, MeetingCancelFlag>>;

// A record file the library list left out, as it stood when it was reported: its name, size and
// modification time. A file that changes is reported again; one that stays is reported once.
using UnlistedMeetingFile = std::tuple<std::string, std::uintmax_t, std::int64_t>;
using UnlistedMeetingFiles = PoisonableMutex<std::set<UnlistedMeetingFile>>;

// How many operations have begun on each meeting in this run. A detached request for a long
// meeting job answers once its own operation has begun, so that a follower that polls the record
// next sees the job's status rather than the state before it. The mutex is a leaf: it is taken
// with the data-store lock and the operations table held, and nothing is locked under it.
struct MeetingOperationBegins {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};

struct MeetingLibraryContext {
  DataStore store;
  std::shared_ptr<MeetingOperations> operations = std::make_shared<MeetingOperations>(lock_ranks::kMeetingOperations);
  std::shared_ptr<MeetingOperationBegins> begins = std::make_shared<MeetingOperationBegins>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The automatic-title worker's record: every saved record rings its wake-up, and foreground
  // meeting work interrupts its job. None outside a running application (the legacy import).
  std::shared_ptr<TitleWorkerRecord> titles;
  // The files the library list has already reported as left out in this run: the page lists
  // every few seconds, and one damaged file is told once.
  std::shared_ptr<UnlistedMeetingFiles> unlisted_reported = std::make_shared<UnlistedMeetingFiles>();
};

// Raises the cancel flag of every running meeting operation, with the same sequentially
// consistent store as a single cancel; a broken lock skips the map.
void cancel_all_meeting_operations(MeetingOperations& operations);

// The number of operations begun on `id` so far.
std::uint64_t meeting_operation_begin_count(MeetingOperationBegins& begins, std::string_view id);

// Counts one more begun operation on `id` and wakes the waiters.
void note_meeting_operation_begun(MeetingOperationBegins& begins, std::string_view id);

// Wakes the waiters so that they look again at `stop_waiting`; call after changing what it reads.
void wake_meeting_operation_waiters(MeetingOperationBegins& begins);

enum class OperationBeginWait { Begun, StoppedWaiting, TimedOut };

// Waits until more than `seen` operations have begun on `id`, until `stop_waiting` (read under
// the mutex) says true, or until `limit` has passed on `clock`. A begin counts before a stop.
OperationBeginWait wait_for_meeting_operation_begin(MeetingOperationBegins& begins, std::string_view id,
                                                    std::uint64_t seen, const std::function<bool()>& stop_waiting,
                                                    const Clock& clock, Duration limit);

}  // namespace murmlet
