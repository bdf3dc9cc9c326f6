#include "ai/ai_operations.h"

#include <utility>

namespace murmlet {

AiOperationSlot& sign_in_cancel_slot() {
  static AiOperationSlot slot;
  return slot;
}

AiOperationSlot& vocabulary_review_cancel_slot() {
  static AiOperationSlot slot;
  return slot;
}

Result<AiOperationGuard> begin_exclusive_ai_operation(AiOperationSlot& slot) {
  // The token goes back on every refusal below simply by leaving this scope.
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::AiWork));
  auto held = lock(slot);
  if (!held) return fail("An operation was interrupted. Restart Murmlet before continuing.");
  if ((**held).has_value()) return fail("This operation is already running. Wait for it to finish or cancel it.");
  AiCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  **held = flag;
  return AiOperationGuard{std::move(busy), &slot, std::move(flag)};
}

void release_ai_operation(AiOperationGuard guard) {
  if (guard.slot != nullptr) {
    if (auto held = lock(*guard.slot)) {
      std::optional<AiCancelFlag>& current = **held;
      // A later operation may own the slot by now; only our own flag is taken out.
      if (current && *current == guard.cancel_flag) current.reset();
    }
  }
  guard.cancel_flag.reset();
  // The busy token is returned when the guard goes out of scope here.
}

void cancel_running_ai_operation(AiOperationSlot& slot) {
  auto held = lock(slot);
  if (!held) return;
  if (const std::optional<AiCancelFlag>& current = **held; current && *current) {
    (*current)->store(true, std::memory_order_release);
  }
}

}  // namespace murmlet
