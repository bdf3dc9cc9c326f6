#pragma once
// The dictation session loop: the body of the thread "dictation-recognition".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "audio/audio.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/sync.h"
#include "dictation/dictation_messages.h"
#include "store/store.h"

namespace murmlet {

// The dictation that listens now, as the engine keeps it while its start command is with the
// session thread: enough of the capture to stop it, and the session's flags.
struct ActiveSession {
  CaptureControl capture;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  std::uint64_t session = 0;
  SessionStopContext stop;
  SessionFlag stop_requested;
  SessionFlag cleanup_stop;
  SessionFlag cancel;  // the capture's abort flag
  Instant started;
};

using DictationSessionSlot = PoisonableMutex<std::optional<ActiveSession>>;

// Set by the session thread when it has taken the shutdown command; the quit waits for it.
struct DictationShutdownAck {
  std::mutex mutex;
  std::condition_variable_any acknowledged_changed;
  bool acknowledged = false;
};

struct DictationSessionContext {
  Receiver<DictationCommand> commands;
  DataStore store;
  Sender<DictationEvent> events;
  std::shared_ptr<DictationSessionSlot> session;
  std::shared_ptr<DictationShutdownAck> shutdown_ack = std::make_shared<DictationShutdownAck>();
  // Where recognizers load their models from, and the folder of the cleanup's rewrite models.
  std::filesystem::path models_folder;
  std::filesystem::path rewrite_model_folder;
  // Raised when the speech model is to be unloaded; the loop takes it down with one swap.
  std::shared_ptr<std::atomic<bool>> release_requested = std::make_shared<std::atomic<bool>>(false);
  // Of the loop's waits and the session's timers.
  Clock clock = system_clock();
};

// Returns when the shutdown command arrives (acknowledging it) or every command sender has gone.
// A start it cannot run yet is released at once.
void run_dictation_session(DictationSessionContext context);

}  // namespace murmlet
