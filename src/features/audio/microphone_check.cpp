#include "features/audio/microphone_check.h"

#include "app/runtime.h"

namespace murmlet {

Result<void> stop_microphone_check(Runtime& runtime) {
  std::shared_ptr<MicrophoneCheck> check;
  {
    auto slot = MURMLET_TRY(lock_or_fail(runtime.onboarding.microphone_check));
    check = std::move(*slot);
  }
  // Dropped outside the lock: stopping the check may take a moment.
  check.reset();
  return ok();
}

}  // namespace murmlet
