#pragma once
// The dictation engine's shared handle and its publisher thread ("dictation-events").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "dictation/dictation_messages.h"
#include "dictation/speech.h"

namespace murmlet {

struct Runtime;

// One per runtime. Releasing the last reference stops an active capture, tells the session
// thread to shut down, disconnects both channels and joins both dictation threads.
struct DictationEngine {
  std::optional<Sender<DictationCommand>> commands;
  std::filesystem::path rewrite_model_folder;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<PoisonableMutex<DictationSharedSlot>> shared;
  std::shared_ptr<CaptureSlot> capture;
  std::optional<Sender<DictationEvent>> events;
  std::uint64_t sequence = 1;
  std::atomic<bool> shutting_down = false;
  std::shared_ptr<DictationShutdownAck> shutdown_ack = std::make_shared<DictationShutdownAck>();
  std::thread session_thread;    // "dictation-recognition"
  std::thread publisher_thread;  // "dictation-events", started once the runtime exists

  DictationEngine() = default;
  DictationEngine(const DictationEngine&) = delete;
  DictationEngine& operator=(const DictationEngine&) = delete;
  ~DictationEngine();
};

// The channel ends and shared parts that start_dictation_engine hands to the two threads.
struct DictationEngineStart {
  std::shared_ptr<DictationEngine> engine;
  Receiver<DictationEvent> events;
};

// Creates the channels and slots and starts "dictation-recognition". Fails with "Cannot start
// dictation worker thread" when the thread cannot be started.
Result<DictationEngineStart> start_dictation_engine(const DataStore& store, std::filesystem::path rewrite_model_folder);

// Starts "dictation-events" on the engine's event receiver, with a weak reference to the runtime.
Result<void> start_dictation_publisher(DictationEngine& engine, Receiver<DictationEvent> events,
                                       std::weak_ptr<Runtime> runtime);

// Stops the active dictation session, if any: its stop flag is raised and its capture marked as
// stopped. A broken capture lock leaves the capture alone.
void shutdown_dictation_session(DictationEngine& engine);

inline constexpr std::chrono::seconds kDictationShutdownAckBound{5};

enum class DictationShutdownOutcome { Acknowledged, TimedOut };

// Marks the engine as shutting down (new sessions are refused from then on), stops the session
// and tells the session thread to end, then waits until it acknowledges or 5 seconds of `clock`
// have passed; writes shutdown-complete or shutdown-timeout with the elapsed milliseconds to the
// recognition log.
DictationShutdownOutcome await_dictation_shutdown(DictationEngine& engine, const Clock& clock);

// The body of "dictation-events": returns when every sender of the event channel has gone. It
// upgrades the runtime reference only while it uses it, so it never keeps the runtime alive.
void run_dictation_publisher(Receiver<DictationEvent> events, std::weak_ptr<Runtime> runtime);

}  // namespace murmlet
