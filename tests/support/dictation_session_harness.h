#pragma once
// The dictation session thread ("dictation-recognition") on channels of its caller's, and
// dictations whose audio the caller spools record by record into a real backlog that the session
// reads back: the backlog worker and the microphone are the caller. The capture's cue window,
// stop flag and stop-time cell are plain state the caller sets and reads.
//
//   DictationSessionHarness harness(store, models_folder, rewrite_folder);
//   ScriptedDictation dictation(1);
//   harness.start(dictation, options);
//   dictation.backlog.append({.samples = second_of_audio, .level = 0.1f});
//   dictation.backlog.end_capture();
//   std::vector<DictationEvent> events = harness.events_until_end();
//
// Nothing here asserts, so that a benchmark can drive a session too.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_backlog.h"
#include "base/channel.h"
#include "base/clock.h"
#include "dictation/dictation.h"
#include "dictation/dictation_messages.h"
#include "dictation/speech.h"
#include "store/store.h"
#include "support/eventually.h"

namespace murmlet::testing {

// One chunk as the backlog worker spools it.
struct SpooledChunk {
  std::vector<float> samples;
  float level = 0.0f;
  CaptureTime start;
  std::uint32_t sample_rate = 16'000;
};

// A backlog without a worker thread. Its waits run on a manual clock that nothing moves, so a
// reader with nothing to read sleeps until the next append or change wakes it.
struct ScriptedBacklog {
  ManualClock clock = make_manual_clock();
  std::shared_ptr<DictationAudioBacklog> backlog;

  // `capture_stop` and `abort` are the capture's stop flag and abort flag.
  ScriptedBacklog(std::shared_ptr<std::atomic<bool>> capture_stop, std::shared_ptr<std::atomic<bool>> abort);

  // Appends the chunk's record to the spool as the worker does; false once the backlog is closed.
  bool append(const SpooledChunk& chunk);
  // Appends bytes as they are, a damaged record or part of one.
  bool append_bytes(std::span<const std::byte> bytes);
  // The capture ended: every record is spooled.
  void end_capture();
  // Blocks until the reader has taken every record and waits for the next, or the backlog is
  // over; false when that has not happened within `limit`.
  bool wait_until_read(std::chrono::milliseconds limit = kThreadWaitBound);
};

// The record header of `chunk` followed by its samples, as the spool holds them.
std::vector<std::byte> encode_backlog_record(const SpooledChunk& chunk);

// One dictation as the engine's launch hands it over, with a capture that no device feeds.
struct ScriptedDictation {
  explicit ScriptedDictation(std::uint64_t session_number, Clock session_clock = make_manual_clock());

  std::uint64_t session = 0;
  Clock clock;  // the session's timers: interim updates, stop stamps
  std::shared_ptr<CaptureShared> capture = std::make_shared<CaptureShared>();
  std::shared_ptr<std::atomic<bool>> capture_stop = std::make_shared<std::atomic<bool>>(false);
  Instant capture_start = now(system_clock());
  SessionFlag stop_requested = std::make_shared<std::atomic<bool>>(false);
  SessionFlag cleanup_stop = std::make_shared<std::atomic<bool>>(false);
  SessionFlag cancel;  // the capture's abort flag, as in a launched dictation
  SessionStopContext stop;
  ScriptedBacklog backlog;

  CaptureControl control() const;
  // The start command; the backlog goes with it unless `without_backlog`.
  DictationStart take_start(SessionOptions options, bool without_backlog = false);
};

// Moves a manual clock forward; nothing for the steady clock.
void advance_clock(const Clock& clock, Duration step);

// "Phase loading", "Interim hello", "Stop", "Level 0", "Result hello", "Failure <text>", ...
std::string describe_dictation_event(const DictationEvent& event);
// The descriptions in order, without a Phase that repeats the last one: the recognition client
// repeats its stage while it waits.
std::vector<std::string> describe_dictation_events(const std::vector<DictationEvent>& events);

// Every event up to a session's end (its Failure or Result), or all that came until the channel
// was quiet for `quiet`.
std::vector<DictationEvent> dictation_events_until_end(Receiver<DictationEvent>& events,
                                                       std::chrono::milliseconds quiet);

struct DictationSessionHarness {
  DictationSessionHarness(DataStore store, std::filesystem::path models_folder,
                          std::filesystem::path rewrite_model_folder);
  ~DictationSessionHarness();
  DictationSessionHarness(const DictationSessionHarness&) = delete;
  DictationSessionHarness& operator=(const DictationSessionHarness&) = delete;

  // Puts the dictation into the slot, as the launch does, and sends its start.
  bool start(ScriptedDictation& dictation, SessionOptions options, bool without_backlog = false);
  // The user's stop, as the engine's end gives it.
  void request_stop(ScriptedDictation& dictation) const;
  // The engine's cancellation: the dictation taken out of the slot and its cancel flag raised.
  void cancel(ScriptedDictation& dictation) const;
  // As dictation_events_until_end.
  // The session thread may wait on a worker process between two events.
  std::vector<DictationEvent> events_until_end(std::chrono::milliseconds quiet = kProcessWaitBound);
  // Every event queued now.
  std::vector<DictationEvent> queued_events();
  // Sends the command and blocks until the loop has handled it and waits for the next one.
  bool send_and_settle(DictationCommand command);
  // Sends Shutdown and waits for the thread: every session sent before has ended.
  void shut_down();
  bool acknowledged() const;

  std::shared_ptr<DictationSessionSlot> slot = std::make_shared<DictationSessionSlot>();
  std::shared_ptr<DictationShutdownAck> ack = std::make_shared<DictationShutdownAck>();
  std::shared_ptr<std::atomic<bool>> release_requested = std::make_shared<std::atomic<bool>>(false);
  ManualClock loop_clock = make_manual_clock();  // the 500 ms command waits
  std::optional<Sender<DictationCommand>> commands;
  Receiver<DictationEvent> events;
  std::thread thread;

 private:
  DictationSessionHarness(std::pair<Sender<DictationCommand>, Receiver<DictationCommand>> command_channel,
                          std::pair<Sender<DictationEvent>, Receiver<DictationEvent>> event_channel, DataStore store,
                          std::filesystem::path models_folder, std::filesystem::path rewrite_model_folder);
};

// The recognition workers this process started that still run.
std::vector<pid_t> running_recognition_workers();

// Blocks until the child `pid` has ended, all its threads included, and may be reaped (it is
// left for its owner to reap); false when that has not happened within `limit`.
bool wait_for_worker_end(pid_t pid, std::chrono::milliseconds limit = kProcessWaitBound);

// A dictation launched through the engine as the shortcut launches it and listened to until
// `heard` holds of the events so far (asked at least every 50 ms, for at most kProcessWaitBound),
// then stopped as the user stops it; every event up to its Result or Failure (or until none came
// for kProcessWaitBound). Empty when the launch was refused.
using HeardEnough = std::function<bool(const std::vector<DictationEvent>& so_far)>;
std::vector<DictationEvent> launch_and_stop_dictation(DictationEngine& engine, Receiver<DictationEvent>& events,
                                                      SessionOptions options, const HeardEnough& heard);

}  // namespace murmlet::testing
