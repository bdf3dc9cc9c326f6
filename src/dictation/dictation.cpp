/*
 * Starts and ends the dictation engine and its sessions. A session thread takes commands from one
 * channel and reports through another. A launch opens the microphone, fills the shared session
 * slot and sends the thread a start; a shutdown empties the slot, raises the session's cancel flag
 * and sends a shutdown message. The slot may be touched only under its lock. The shutting_down
 * flag is raised before the slot is emptied and is read by a launch under that lock, so no session
 * can slip in afterwards.
 */
#include "dictation/dictation.h"

#include "base/threads.h"
#include "platform/process.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

// A release that runs on one of the engine's own threads cannot wait for that thread; it is at
// its end anyway, as its channel is now disconnected.
DictationEngine::~DictationEngine() {
  shutting_down.store(true, std::memory_order_release);
  shutdown_dictation_session(*this);
  // The message and the dropped sender both come before the join, which could otherwise wait for a
  // thread that is itself waiting for commands.
  if (commands) (void)commands->send(DictationShutdown{});
  commands.reset();
  join_unless_current(session_thread);
  // The engine's own sender is dropped before the publisher thread is joined, so that this end
  // does not hold the event channel open during the wait.
  events.sender.reset();
  join_unless_current(publisher_thread);
}

// Events are best effort: without a sender, or when the send fails, the event is dropped and the
// caller is not told.
void send_dictation_event(const DictationEventSink& sink, DictationEvent event) {
  if (sink.sender) (void)sink.sender->send(std::move(event));
}

Result<DictationEngineStart> start_dictation_engine(const DataStore& store,
                                                    std::filesystem::path rewrite_model_folder) {
  auto [command_sender, command_receiver] = make_channel<DictationCommand>();
  auto [event_sender, event_receiver] = make_channel<DictationEvent>();
  auto engine = std::make_shared<DictationEngine>();
  engine->rewrite_model_folder = std::move(rewrite_model_folder);

  // The thread is given the shared parts it needs, not the engine itself, so it does not keep the
  // engine alive. The event sender is copied here because the engine keeps one of its own.
  DictationSessionContext context{
      .commands = std::move(command_receiver),
      .store = store,
      .events = event_sender,
      .session = engine->session,
      .shutdown_ack = engine->shutdown_ack,
      .models_folder = *store.root / "models",
      .rewrite_model_folder = engine->rewrite_model_folder,
  };
  auto session_thread = spawn_named_thread(
      "dictation-recognition", [context = std::move(context)]() mutable { run_dictation_session(std::move(context)); });
  if (!session_thread) return fail("Cannot start dictation worker thread");
  engine->session_thread = std::move(*session_thread);
  engine->commands = std::move(command_sender);
  engine->events.sender = std::move(event_sender);
  return DictationEngineStart{std::move(engine), std::move(event_receiver)};
}

// Takes the busy token, then the slot, then the microphone, and gives back the session's number. A
// failure on the way leaves the slot empty.
Result<std::uint64_t> launch_dictation_session(DictationEngine& engine, SessionOptions options) {
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  // The lock is held until the return, so that two launches cannot both find the slot empty and
  // open the microphone.
  auto slot = lock(*engine.session);
  if (!slot) return fail(std::string(kDictationStateLockFailedMessage));
  if (engine.shutting_down.load(std::memory_order_acquire)) return fail(std::string(kDictationShuttingDownMessage));
  if ((*slot)->has_value()) return fail(std::string(kDictationAlreadyActiveMessage));

  // Held in the start from here on, so that every way out below releases what was taken.
  DictationStart start;
  start.busy.emplace(std::move(busy));
  start.capture = MURMLET_TRY(open_microphone_capture(options.microphone, now(engine.audio.clock), engine.audio));
  Receiver<CaptureEvent> receiver = MURMLET_TRY(take_audio_receiver(start.capture));

  // Gives the value before the increment. It is taken after the microphone has opened, so a
  // capture that fails to open uses up no number.
  const std::uint64_t session = engine.sequence.fetch_add(1, std::memory_order_acq_rel);
  start.session = session;
  start.stop_requested = std::make_shared<std::atomic<bool>>(false);
  start.cleanup_stop = std::make_shared<std::atomic<bool>>(false);
  // The session's cancel flag is the capture's own abort flag, so cancelling the session aborts
  // the capture as well. The two flags above are new for each session.
  start.cancel = start.capture.shared->abort_flag;
  const Instant started = now(engine.clock);
  start.stop = SessionStopContext{.session = session, .started = started, .clock = engine.clock};

  // Started while the slot is still empty, so a failure here can simply return.
  start.backlog.emplace(
      MURMLET_TRY(spawn_dictation_backlog_worker(std::move(receiver), start.capture.stop_flag, start.cancel)));
  start.prewarm = spawn_punctuation_prewarm(options.cleanup_mode != CleanupMode::Original, options.data_root / "models",
                                            start.cancel);

  **slot = ActiveSession{
      .capture =
          CaptureControl{
              .shared = start.capture.shared, .stop_flag = start.capture.stop_flag, .start = start.capture.start},
      .level = start.capture.level,
      .session = session,
      .stop = start.stop,
      .stop_requested = start.stop_requested,
      .cleanup_stop = start.cleanup_stop,
      .cancel = start.cancel,
      .started = started,
  };
  record_recognition_event("capture-start", options.asr_model, platform::current_process_id(), session, 0, 0);
  // Sent before the level thread starts, so that no level report of this session can come ahead of
  // its start.
  send_dictation_event(engine.events, DictationStarted{session});
  spawn_level_thread(session, start.capture.level, start.capture.stop_flag, engine.events, engine.clock);

  // Moved only now, because the lines above still read the options.
  start.options = std::move(options);
  // The slot is already filled and still locked at this point, so a session thread that picks up
  // the command at once finds its session there when it gets the lock.
  if (!engine.commands || !engine.commands->send(DictationCommand(std::move(start)))) {
    // The session thread has gone: the command came back and is dropped here, which releases it.
    (*slot)->reset();
    return fail(std::string(kDictationWorkerUnavailableMessage));
  }
  return session;
}

void mark_stop_requested(const SessionStopContext& stop) {
  if (!stop.stop_requested_at) return;
  auto stamp = lock(*stop.stop_requested_at);
  // The first request wins: a later call finds the stamp set, leaves it alone and records no
  // second event.
  if (!stamp || (*stamp)->has_value()) return;
  const Instant at = now(stop.clock);
  **stamp = at;
  // A negative span is raised to 0 before the cast below, as it would otherwise turn into a huge
  // unsigned number.
  const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(at - stop.started);
  record_recognition_event("stop-requested", "", platform::current_process_id(), stop.session,
                           static_cast<std::uint64_t>(std::max<std::int64_t>(since_start.count(), 0)), 0);
}

void spawn_level_thread(std::uint64_t session, std::shared_ptr<std::atomic<std::uint32_t>> level,
                        std::shared_ptr<std::atomic<bool>> stop_flag, DictationEventSink sink, Clock clock) {
  auto body = [session, level = std::move(level), stop_flag = std::move(stop_flag), sink = std::move(sink),
               clock = std::move(clock)] {
    // A missing flag counts as stopped, so the thread then sends just the closing zero and ends.
    auto stopped = [&] { return !stop_flag || stop_flag->load(std::memory_order_acquire); };
    while (!stopped()) {
      sleep_for(clock, kDictationLevelPeriod);
      // Asked again because the stop may have come during the sleep; a level from a stopped
      // capture is not reported.
      if (stopped()) break;
      send_dictation_event(sink, DictationLevel{session, level ? read_capture_level(*level) : 0.0f});
    }
    send_dictation_event(sink, DictationLevel{session, 0.0f});
  };
  // Nothing waits for a level report: the thread owns what it reads and ends within one period
  // of the capture's stop. A thread that cannot start only leaves the level at rest.
  if (auto thread = spawn_named_thread("dictation-level", std::move(body))) thread->detach();
}

void shutdown_dictation_session(DictationEngine& engine) {
  if (!engine.session) return;
  auto slot = lock(*engine.session);
  if (!slot) return;
  // Taking the session out under the lock means just one caller gets it. A second shutdown, such
  // as the destructor's after await_dictation_shutdown, finds nothing and sends no second
  // cancellation.
  std::optional<ActiveSession> active = std::exchange(**slot, std::nullopt);
  if (!active) return;
  // Raised before the capture is marked as stopped, so that the cancel is already set when the
  // stop takes effect.
  if (active->cancel) active->cancel->store(true, std::memory_order_release);
  mark_capture_stopped(active->capture, engine.audio.clock);
  send_dictation_event(engine.events, DictationCancelled{active->session});
}

// Waits only for the session thread's acknowledgement, for a bounded time; joining the thread is
// left to the destructor.
DictationShutdownOutcome await_dictation_shutdown(DictationEngine& engine, const Clock& clock) {
  const Instant started = now(clock);
  engine.shutting_down.store(true, std::memory_order_release);
  shutdown_dictation_session(engine);
  // A session thread that has already gone cannot take the message; the wait then runs out.
  if (engine.commands) (void)engine.commands->send(DictationShutdown{});
  bool acknowledged = false;
  {
    std::unique_lock hold(engine.shutdown_ack->mutex);
    // The deadline counts from the entry of the function, so time spent on cancelling the session
    // comes out of the same bound. The flag is read under its mutex, and an acknowledgement given
    // before the wait counts too.
    acknowledged = wait_until(clock, engine.shutdown_ack->acknowledged_changed, hold,
                              started + kDictationShutdownAckBound, [&] { return engine.shutdown_ack->acknowledged; });
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now(clock) - started);
  record_recognition_event(acknowledged ? "shutdown-complete" : "shutdown-timeout", "", platform::current_process_id(),
                           0, static_cast<std::uint64_t>(elapsed.count()), 0);
  return acknowledged ? DictationShutdownOutcome::Acknowledged : DictationShutdownOutcome::TimedOut;
}

}  // namespace murmlet
