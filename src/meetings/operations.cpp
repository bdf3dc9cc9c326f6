#include "meetings/operations.h"

namespace murmlet {

void cancel_all_meeting_operations(MeetingOperations& operations) {
  auto guard = lock(operations);
  if (!guard) return;
  for (auto& [id, flag] : **guard) flag->store(true, std::memory_order_seq_cst);
}

}  // namespace murmlet
