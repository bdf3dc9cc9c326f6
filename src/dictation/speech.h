#pragma once
// The dictation session loop: the body of the thread "dictation-recognition".
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <variant>

#include "audio/audio.h"
#include "base/channel.h"
#include "dictation/dictation_messages.h"
#include "store/store.h"
#include "base/sync.h"

namespace murmlet {

// The capture of the running dictation: the capture-session lock.
using CaptureSlot = PoisonableMutex<std::optional<CaptureControl>>;

// What the engine and its session thread share beyond the channels.
struct DictationSharedSlot {
  std::uint64_t active_session = 0;
};

// Set by the session thread when it has taken the shutdown command; the quit waits for it.
struct DictationShutdownAck {
  std::mutex mutex;
  std::condition_variable_any acknowledged_changed;
  bool acknowledged = false;
};

struct DictationSessionContext {
  Receiver<DictationCommand> commands;
  DataStore store;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Sender<DictationEvent> events;
  std::shared_ptr<CaptureSlot> capture;
  std::shared_ptr<PoisonableMutex<DictationSharedSlot>> shared;
  std::shared_ptr<DictationShutdownAck> shutdown_ack = std::make_shared<DictationShutdownAck>();
};

// Returns when the shutdown command arrives (acknowledging it) or every command sender has gone.
void run_dictation_session(DictationSessionContext context);

}  // namespace murmlet
