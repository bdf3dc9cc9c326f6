#pragma once
// The model-selection lock and the guard against changing models while they are needed.
//
// The lock guards no data: holding it means a model install is being started, a model is being
// removed or the model selection is being changed. Installs and removals only try it; the
// setup-profile change and the settings code wait for it. Lock order: settings mutex, this lock,
// the install-state mutex, the resource-state lock.

#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "resources/resource_state.h"

namespace murmlet {

inline constexpr std::string_view kModelBeingInstalledMessage =
    "A model is being installed. Wait for it to finish before changing models.";
inline constexpr std::string_view kSelectionStateLockFailedMessage = "Selection state lock failed.";
inline constexpr std::string_view kFinishRecordingBeforeModelChangeMessage = "Finish recording before changing models.";
inline constexpr std::string_view kLocalInferenceBusyMessage =
    "Local inference is busy. Wait for it to finish before changing models.";

using SelectionGuard = LockGuard<std::monostate>;

// Waits for the lock; a broken lock answers kSelectionStateLockFailedMessage.
Result<SelectionGuard> lock_selection_state();

// Takes the lock only when it is free; held or broken answers kModelBeingInstalledMessage.
Result<SelectionGuard> try_lock_selection_state();

// True while the resource state records an active speech or text job, and when its lock is
// broken.
bool is_local_inference_busy();

// Refuses while a meeting records or a dictation is under way, then while local inference is
// busy. The work comes from a fresh application-state snapshot.
Result<void> refuse_model_change_while_busy(ForegroundWork work);

}  // namespace murmlet
