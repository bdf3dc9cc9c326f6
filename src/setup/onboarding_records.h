#pragma once
// The onboarding's records in the running application, held by the runtime for the whole run.
#include <memory>

#include "base/lock_ranks.h"
#include "base/sync.h"

namespace murmlet {

struct MicrophoneCheck;

struct OnboardingRecords {
  // The onboarding microphone check while one runs; dictation and meeting starts refuse then.
  PoisonableMutex<std::shared_ptr<MicrophoneCheck>> microphone_check{lock_ranks::kMicrophoneCheck};
};

}  // namespace murmlet
