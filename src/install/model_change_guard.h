#pragma once
// The one guard of a change of the chosen models, shared by the settings save and the setup
// profile confirmation: the change runs under the model-selection lock, so no install or removal
// starts meanwhile, and, when asked, only while no install runs and local inference is free.

#include <functional>
#include <string_view>

#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kLocalInferenceBusyForModelChangeMessage =
    "Local inference is busy. Wait for dictation or notes to finish before changing models.";

// Takes the selection lock ("Selection state lock failed." when it is broken). With `check_busy`
// it refuses while a model install runs, and while the resource state records a running or a
// reserved local model ("Resource state lock failed." when that lock is broken); the resource
// state then stays locked while `change` runs, so no job is admitted on the old models in
// between. Answers what `change` answers.
Result<void> guard_model_change(bool check_busy, const std::function<Result<void>()>& change);

}  // namespace murmlet
