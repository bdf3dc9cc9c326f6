#pragma once
// Removal of one catalog model's installed files after the user confirmed it in Setup.
//
// Removal never changes which models the settings select: a model that a setting still uses,
// one that is running or still loaded, and one of a family this command does not know are all
// refused, and every refusal leaves the files untouched. Only the family's own folder goes;
// shared runtimes stay.

#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace murmlet {

// From the selection lock to the release of the lock, the busy token and the install entry:
// refuses a model that a setting selects, a running install, a running model and an unknown id,
// then deletes the family's folder and forgets the model. Blocking.
Result<void> remove_model_files(const DataStore& store, std::string_view id);

// The resource state forgets a removed model: every resident, pending or idle field naming it,
// with its reservation and release request; the generation advances.
void forget_removed_model(std::string_view id);

}  // namespace murmlet
