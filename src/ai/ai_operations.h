#pragma once
// The two long cloud operations, the OpenRouter sign-in and the vocabulary review, each run at
// most once at a time. A process-wide slot per kind holds the running operation's cancel flag:
// beginning fills it, the end of the operation's task empties it, and a cancel sets the flag of
// whatever operation holds the slot without waiting for it to stop.

#include <atomic>
#include <memory>
#include <optional>

#include "base/result.h"
#include "base/sync.h"
#include "resources/resource_state.h"

namespace murmlet {

using AiCancelFlag = std::shared_ptr<std::atomic<bool>>;
using AiOperationSlot = PoisonableMutex<std::optional<AiCancelFlag>>;

AiOperationSlot& sign_in_cancel_slot();
AiOperationSlot& vocabulary_review_cancel_slot();

// Moved into the operation's task; hand it to release_ai_operation when the task ends.
struct AiOperationGuard {
  BusyToken busy;
  AiOperationSlot* slot = nullptr;
  AiCancelFlag cancel_flag;
};

// Takes an AI-work busy token, then fills the slot with a fresh flag. Refused while an update
// restart runs, when the slot's lock is broken, or when an operation of this kind runs.
Result<AiOperationGuard> begin_exclusive_ai_operation(AiOperationSlot& slot);

// Empties the slot only when it still holds this guard's own flag, then returns the token.
void release_ai_operation(AiOperationGuard guard);

// Sets the running operation's flag (release store); an empty or broken slot is left alone.
void cancel_running_ai_operation(AiOperationSlot& slot);

}  // namespace murmlet
