#pragma once
// The meeting library's shared context: one running operation per meeting, each with its
// cancel flag.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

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

struct MeetingLibraryContext {
  DataStore store;
  std::shared_ptr<MeetingOperations> operations = std::make_shared<MeetingOperations>(lock_ranks::kMeetingOperations);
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

}  // namespace murmlet
