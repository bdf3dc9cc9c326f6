/*
 * Keeps one process-wide answer in an atomic, so any thread may read or set it without a lock; it
 * starts as Authorized.
 */
#include "platform/microphone_authorization.h"

#include <atomic>

namespace murmlet::platform {

namespace {
std::atomic<MicrophoneAuthorization> microphone_answer{MicrophoneAuthorization::Authorized};
}

MicrophoneAuthorization microphone_authorization() { return microphone_answer.load(std::memory_order_acquire); }

void set_microphone_authorization(MicrophoneAuthorization answer) {
  microphone_answer.store(answer, std::memory_order_release);
}

}  // namespace murmlet::platform
