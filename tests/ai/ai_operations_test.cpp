/*
 * Exercises the slot that admits one AI operation at a time. Beginning fills an empty slot and
 * hands back a guard with a cancel flag, cancelling raises that flag, and releasing the guard
 * empties the slot for the next operation. Each test builds its own slots, so the one thing they
 * share is the resource state, whose restart flag the last test sets and clears again.
 */
#include "ai/ai_operations.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace murmlet {
namespace {

TEST(AiOperations, OneOperationPerSlotAndCancelOnlyRaisesTheFlag) {
  AiOperationSlot slot;
  auto first = begin_exclusive_ai_operation(slot);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(first->cancel_flag->load());

  auto second = begin_exclusive_ai_operation(slot);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "This operation is already running. Wait for it to finish or cancel it.");

  cancel_running_ai_operation(slot);
  EXPECT_TRUE(first->cancel_flag->load());
  // A cancel leaves the slot filled: the operation itself ends and releases.
  EXPECT_FALSE(begin_exclusive_ai_operation(slot).has_value());

  release_ai_operation(std::move(*first));
  auto next = begin_exclusive_ai_operation(slot);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->cancel_flag->load()) << "a later operation starts with a fresh flag";
  release_ai_operation(std::move(*next));
}

TEST(AiOperations, ReleaseLeavesASlotThatAnotherOperationOwns) {
  AiOperationSlot slot;
  auto stale = begin_exclusive_ai_operation(slot);
  ASSERT_TRUE(stale.has_value());
  // The guard is moved out so that it outlives its place in the slot and can be released late,
  // after another operation has begun.
  AiOperationGuard kept = std::move(*stale);
  // The slot is emptied by hand, as if the first operation had been released, and refilled.
  **lock(slot) = std::nullopt;
  auto current = begin_exclusive_ai_operation(slot);
  ASSERT_TRUE(current.has_value());

  // The late release must see that the slot now holds another operation's flag. If it emptied the
  // slot regardless, the cancel below would find nothing to raise.
  release_ai_operation(std::move(kept));
  cancel_running_ai_operation(slot);
  EXPECT_TRUE(current->cancel_flag->load()) << "the newer operation still holds the slot";
  release_ai_operation(std::move(*current));
  EXPECT_FALSE((**lock(slot)).has_value());
}

TEST(AiOperations, EmptyOrBrokenSlotsAreLeftAlone) {
  AiOperationSlot empty;
  cancel_running_ai_operation(empty);
  EXPECT_FALSE((**lock(empty)).has_value());

  AiOperationSlot broken;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  try {
    // The exception leaves while the lock is held, which marks the slot as broken. The flag is
    // still stored inside, yet cancel must not raise it and begin must refuse.
    auto held = lock(broken);
    **held = flag;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
  cancel_running_ai_operation(broken);
  EXPECT_FALSE(flag->load());
  auto refused = begin_exclusive_ai_operation(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "An operation was interrupted. Restart Murmlet before continuing.");
}

TEST(AiOperations, RefusedWhileAnUpdateRestartRuns) {
  {
    auto state = lock_resource_state();
    ASSERT_TRUE(state.has_value());
    (*state)->restarting_for_update = true;
  }
  AiOperationSlot slot;
  auto refused = begin_exclusive_ai_operation(slot);
  {
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave
    // later operations in this process refused.
    auto state = lock_resource_state();
    (*state)->restarting_for_update = false;
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Murmlet is restarting to install an update.");
  EXPECT_FALSE((**lock(slot)).has_value());
}

}  // namespace
}  // namespace murmlet
