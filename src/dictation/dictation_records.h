#pragma once
// The dictation's records in the running application: its engine, its control record and what
// the latest dictation left behind. Held by the runtime for the whole run; code below the
// application is handed this record instead of the whole runtime.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/lock_ranks.h"
#include "base/sync.h"
#include "dictation/dictation_slot.h"

namespace murmlet {

struct DictationEngine;

struct DictationRecords {
  std::shared_ptr<DictationEngine> engine;
  // Taken before the application-state lock by everything that must not overlap a dictation.
  PoisonableMutex<DictationSlot> slot{lock_ranks::kDictationSlot};
  PoisonableMutex<std::optional<std::string>> last_delivery_trace{lock_ranks::kDeliveryTrace};
  // The id of the saved record of the latest dictation; none until one is saved.
  PoisonableMutex<std::optional<std::string>> latest_id{lock_ranks::kLatestDictationId};
  PoisonableMutex<std::optional<std::string>> last_text{lock_ranks::kLastDictationText};
  std::atomic<std::uint64_t> session_counter = 0;
};

}  // namespace murmlet
