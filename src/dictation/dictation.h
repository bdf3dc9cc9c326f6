#pragma once
// The dictation engine: its shared handle, the launch of one session, the level reports of a
// listening session and the stop-request trace, the cancellation and the shutdown at quit, and
// its two threads ("dictation-recognition", the session loop, and "dictation-events", the
// publisher of dictation_publisher.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "audio/microphone_capture.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/lock_ranks.h"
#include "base/sync.h"
#include "dictation/dictation_messages.h"
#include "dictation/speech.h"

namespace murmlet {

inline constexpr std::string_view kDictationStateLockFailedMessage = "Dictation state lock failed.";
inline constexpr std::string_view kDictationShuttingDownMessage = "Dictation engine is shutting down.";
inline constexpr std::string_view kDictationAlreadyActiveMessage = "Dictation is already active.";
inline constexpr std::string_view kDictationWorkerUnavailableMessage = "Dictation worker is unavailable.";
inline constexpr std::chrono::milliseconds kDictationLevelPeriod{100};

// The sending end of the publisher's channel. A send after the publisher has gone is dropped.
struct DictationEventSink {
  std::optional<Sender<DictationEvent>> sender;
};

void send_dictation_event(const DictationEventSink& sink, DictationEvent event);

// One per runtime. Releasing the last reference cancels an active session, tells the session
// thread to shut down, disconnects both channels and joins both dictation threads.
struct DictationEngine {
  std::optional<Sender<DictationCommand>> commands;
  std::filesystem::path rewrite_model_folder;
  // At most one listening session; the session loop empties it when the audio ends, a
  // cancellation when it takes the session out.
  std::shared_ptr<DictationSessionSlot> session = std::make_shared<DictationSessionSlot>(lock_ranks::kDictationSession);
  DictationEventSink events;
  // The next session number.
  std::atomic<std::uint64_t> sequence = 1;
  std::atomic<bool> shutting_down = false;
  std::shared_ptr<DictationShutdownAck> shutdown_ack = std::make_shared<DictationShutdownAck>();
  // The audio system the microphone and the cues use, and the clock of the session's timers
  // (level reports, stop-request stamps); tests put fakes in.
  CaptureEnvironment audio;
  Clock clock = system_clock();
  std::thread session_thread;    // "dictation-recognition"
  std::thread publisher_thread;  // "dictation-events" (dictation_publisher.h), once the runtime exists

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

// Opens the microphone, starts the backlog and the punctuation pre-warm, puts the session into
// the slot, announces it and hands it to the session thread; the session number. Refused with
// the busy-work text, "Dictation state lock failed.", "Dictation engine is shutting down.",
// "Dictation is already active.", the microphone's, the backlog's, or "Dictation worker is
// unavailable." (everything taken for the start released again). The punctuation model is looked
// for in the "models" folder of the options' data root.
Result<std::uint64_t> launch_dictation_session(DictationEngine& engine, SessionOptions options);

// Stamps the stop request once: the first call stores the time and records "stop-requested"
// with the session number and the milliseconds since the session's start; later calls do
// nothing.
void mark_stop_requested(const SessionStopContext& stop);

// Every 100 ms of `clock` while the stop flag is down, a Level event with the capture's current
// level; once it is up, one Level event with 0. The thread is left to end on its own: nothing
// waits for a level report.
void spawn_level_thread(std::uint64_t session, std::shared_ptr<std::atomic<std::uint32_t>> level,
                        std::shared_ptr<std::atomic<bool>> stop_flag, DictationEventSink sink, Clock clock);

// Takes the active session out of the slot: its cancel flag is raised, its capture marked as
// stopped and Cancelled sent. Nothing happens without one or with a broken slot lock.
void shutdown_dictation_session(DictationEngine& engine);

inline constexpr std::chrono::seconds kDictationShutdownAckBound{5};

enum class DictationShutdownOutcome { Acknowledged, TimedOut };

// Marks the engine as shutting down (new sessions are refused from then on), stops the session
// and tells the session thread to end, then waits until it acknowledges or 5 seconds of `clock`
// have passed; writes shutdown-complete or shutdown-timeout with the elapsed milliseconds to the
// recognition log.
DictationShutdownOutcome await_dictation_shutdown(DictationEngine& engine, const Clock& clock);

}  // namespace murmlet
