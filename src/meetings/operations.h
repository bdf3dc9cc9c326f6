#pragma once
// The meeting library's shared context: one running operation per meeting, each with its
// cancel flag.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/sync.h"
#include "store/store.h"

namespace murmlet {

struct TitleWorkerRecord;

using MeetingCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Meeting id to the cancel flag of the operation running on that meeting.
using MeetingOperations = PoisonableMutex<std::map<std::string, MeetingCancelFlag>>;

struct MeetingLibraryContext {
  DataStore store;
  std::shared_ptr<MeetingOperations> operations = std::make_shared<MeetingOperations>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The automatic-title worker's record: every saved record rings its wake-up, and foreground
  // meeting work interrupts its job. None outside a running application (the legacy import).
  std::shared_ptr<TitleWorkerRecord> titles;
};

// Raises the cancel flag of every running meeting operation; a broken lock skips the map.
void cancel_all_meeting_operations(MeetingOperations& operations);

}  // namespace murmlet
