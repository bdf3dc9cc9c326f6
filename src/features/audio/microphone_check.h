#pragma once
// The first-run setup's microphone level check, as the rest of the application stops it.
#include "base/result.h"

namespace murmlet {

struct Runtime;

// Takes the running check out of the Runtime's slot, which stops it. Never waits for the check;
// a broken slot lock answers "An operation was interrupted. Restart Murmlet before continuing.".
Result<void> stop_microphone_check(Runtime& runtime);

}  // namespace murmlet
