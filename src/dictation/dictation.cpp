#include "dictation/dictation.h"

#include "store/recognition_diagnostics.h"
#include "base/threads.h"
#include "platform/process.h"

namespace murmlet {

// A release that runs on one of the engine's own threads cannot wait for that thread; it is at
// its end anyway, as its channel is now disconnected.
DictationEngine::~DictationEngine() {
  shutting_down.store(true, std::memory_order_release);
  if (capture) {
    if (auto slot = lock(*capture); slot && (*slot)->has_value()) mark_capture_stopped(***slot);
  }
  if (commands) (void)commands->send(DictationShutdown{});
  commands.reset();
  join_unless_current(session_thread);
  events.reset();
  join_unless_current(publisher_thread);
}

Result<DictationEngineStart> start_dictation_engine(const DataStore& store, std::filesystem::path rewrite_model_folder) {
  auto [command_sender, command_receiver] = make_channel<DictationCommand>();
  auto [event_sender, event_receiver] = make_channel<DictationEvent>();
  auto engine = std::make_shared<DictationEngine>();
  engine->rewrite_model_folder = std::move(rewrite_model_folder);
  engine->stop_flag = std::make_shared<std::atomic<bool>>(false);
  engine->shared = std::make_shared<PoisonableMutex<DictationSharedSlot>>();
  engine->capture = std::make_shared<CaptureSlot>();

  DictationSessionContext context{
      .commands = std::move(command_receiver),
      .store = store,
      .stop_flag = engine->stop_flag,
      .events = event_sender,
      .capture = engine->capture,
      .shared = engine->shared,
      .shutdown_ack = engine->shutdown_ack,
  };
  auto session_thread = spawn_named_thread(
      "dictation-recognition", [context = std::move(context)]() mutable { run_dictation_session(std::move(context)); });
  if (!session_thread) return fail("Cannot start dictation worker thread");
  engine->session_thread = std::move(*session_thread);
  engine->commands = std::move(command_sender);
  engine->events = std::move(event_sender);
  return DictationEngineStart{std::move(engine), std::move(event_receiver)};
}

Result<void> start_dictation_publisher(DictationEngine& engine, Receiver<DictationEvent> events,
                                       std::weak_ptr<Runtime> runtime) {
  auto publisher_thread = spawn_named_thread(
      "dictation-events", [events = std::move(events), runtime = std::move(runtime)]() mutable {
        run_dictation_publisher(std::move(events), std::move(runtime));
      });
  if (!publisher_thread) return fail("Cannot start the dictation event handler: " + publisher_thread.error().message);
  engine.publisher_thread = std::move(*publisher_thread);
  return ok();
}

void shutdown_dictation_session(DictationEngine& engine) {
  if (engine.stop_flag) engine.stop_flag->store(true, std::memory_order_release);
  if (engine.capture) {
    if (auto slot = lock(*engine.capture); slot && (*slot)->has_value()) mark_capture_stopped(***slot);
  }
}

DictationShutdownOutcome await_dictation_shutdown(DictationEngine& engine, const Clock& clock) {
  const Instant started = now(clock);
  engine.shutting_down.store(true, std::memory_order_release);
  shutdown_dictation_session(engine);
  // A session thread that has already gone cannot take the message; the wait then runs out.
  if (engine.commands) (void)engine.commands->send(DictationShutdown{});
  bool acknowledged = false;
  {
    std::unique_lock hold(engine.shutdown_ack->mutex);
    acknowledged = wait_until(clock, engine.shutdown_ack->acknowledged_changed, hold,
                              started + kDictationShutdownAckBound, [&] { return engine.shutdown_ack->acknowledged; });
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now(clock) - started);
  record_recognition_event(acknowledged ? "shutdown-complete" : "shutdown-timeout", "",
                           platform::current_process_id(), 0, static_cast<std::uint64_t>(elapsed.count()), 0);
  return acknowledged ? DictationShutdownOutcome::Acknowledged : DictationShutdownOutcome::TimedOut;
}

void run_dictation_publisher(Receiver<DictationEvent> events, std::weak_ptr<Runtime> runtime) {
  // The session's events change the application state once dictation sessions run; until
  // then the thread only has to live as long as its channel.
  while (auto event = events.recv()) {
    (void)runtime;
  }
}

}  // namespace murmlet
