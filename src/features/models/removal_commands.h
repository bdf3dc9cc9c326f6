#pragma once
// The `remove_model` command on the running application.

#include <string_view>

#include "base/result.h"
#include "install/model_library.h"

namespace murmlet {

struct Runtime;

// Runs on the blocking pool. Refuses while a meeting records or a dictation is under way and
// without the user's confirmation; the answer is the whole model library, built after the removal.
Result<ModelLibrary> remove_model(Runtime& runtime, std::string_view id, bool confirmed,
                                  const HardwareProbes& probes = {});

}  // namespace murmlet
