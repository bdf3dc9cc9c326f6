#pragma once
// Removal of one catalog model's installed files after the user confirmed it in Setup.
//
// Removal never changes which models the settings select: a model that a setting still uses,
// one that is running or still loaded, and one of a family this command does not know are all
// refused, and every refusal leaves the files untouched. Only the family's own folder goes;
// shared runtimes stay.

#include <string_view>

#include "models/model_library.h"
#include "base/result.h"

namespace murmlet {

struct Runtime;

// Runs on the blocking pool. The answer is the whole model library, built after the removal.
Result<ModelLibrary> remove_model(Runtime& runtime, std::string_view id, bool confirmed,
                                  const HardwareProbes& probes = {});

// The resource state forgets a removed model: every resident, pending or idle field naming it,
// with its reservation and release request; the generation advances.
void forget_removed_model(std::string_view id);

}  // namespace murmlet
