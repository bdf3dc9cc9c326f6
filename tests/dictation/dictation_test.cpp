/*
 * Drives launch, level reports, stop and shutdown of dictation sessions on a TestDictationEngine
 * with a fake microphone and a clock the tests advance by hand. A launch fills the engine's
 * session slot, sends a DictationStart on the command channel and announces DictationStarted on
 * the event channel. The tests hold the receiving ends and so stand in for the session thread,
 * until the last one runs run_dictation_session itself. Threads, punctuation worker users and the
 * busy counter belong to the whole process, so they are checked to see that a refused or abandoned
 * start gave back what it held.
 */
#include "dictation/dictation.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <variant>

#include "audio/audio_backlog.h"
#include "punctuation/punctuation_host.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/temp_dir.h"
#include "support/test_dictation_engine.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A resource state that can't be locked gives the largest value, which matches no expected count;
// a counter that does not exist yet reads as 0.
std::uint64_t dictation_busy_count() {
  auto state = lock_resource_state();
  if (!state) return ~0ull;
  const BusyCounter& counter = (*state)->busy_counters[static_cast<std::size_t>(BusyKind::Dictation)];
  return counter ? counter->load() : 0;
}

// Members are destroyed in reverse order, so the engine goes before the data folder and the fresh
// resource state it works with. The reference engine has to follow test, which it is bound to.
struct Engine : ::testing::Test {
  testing::FreshResourceState fresh;
  testing::TempDir data;
  testing::TestDictationEngine test;
  DictationEngine& engine = *test.engine;

  SessionOptions options(CleanupMode mode = CleanupMode::Original) {
    return SessionOptions{.asr_model = "moonshine-medium", .data_root = data.path(), .cleanup_mode = mode};
  }

  // Moves the start out of the command, so the caller then holds its capture, backlog and busy
  // token. A missing or different command is recorded as a failure and gives a default start,
  // where a bare std::get would throw.
  DictationStart take_start() {
    std::optional<DictationCommand> command = test.next_command();
    EXPECT_TRUE(command && std::holds_alternative<DictationStart>(*command));
    if (!command || !std::holds_alternative<DictationStart>(*command)) return {};
    return std::move(std::get<DictationStart>(*command));
  }

  // Both an empty slot and a lock that fails give nullopt.
  std::optional<std::uint64_t> session_in_slot() {
    auto slot = lock(*engine.session);
    if (!slot || !(*slot)->has_value()) return std::nullopt;
    return (**slot)->session;
  }
};

TEST_F(Engine, LaunchHandsTheSessionToTheSessionThreadAndAnnouncesIt) {
  Result<std::uint64_t> first = launch_dictation_session(engine, options(CleanupMode::Clean));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(session_in_slot(), 1u);

  DictationStart start = take_start();
  EXPECT_EQ(start.session, 1u);
  EXPECT_EQ(start.options.asr_model, "moonshine-medium");
  ASSERT_TRUE(start.backlog.has_value());
  ASSERT_TRUE(start.backlog->backlog);
  // The backlog's cancel flag is the capture's abort flag, and it stops the capture it drains.
  EXPECT_EQ(start.backlog->backlog->abort_flag, start.capture.shared->abort_flag);
  EXPECT_EQ(start.cancel, start.capture.shared->abort_flag);
  EXPECT_EQ(start.backlog->backlog->capture_stop_flag, start.capture.stop_flag);
  EXPECT_TRUE(start.prewarm.has_value());  // cleanup mode clean
  EXPECT_TRUE(start.busy.has_value());
  EXPECT_FALSE(start.stop_requested->load());
  EXPECT_FALSE(start.cleanup_stop->load());
  EXPECT_EQ(start.stop.session, 1u);

  // The session's audio reaches the backlog.
  EXPECT_TRUE(eventually([&] {
    // The guard lasts for one poll only, so the backlog thread can take the lock and spool between
    // polls.
    BacklogGuard guard = lock_backlog_worker_state(*start.backlog->backlog);
    return spooled_bytes(guard) > 0;
  }));

  std::optional<DictationEvent> announced = test.next_event();
  ASSERT_TRUE(announced.has_value());
  ASSERT_TRUE(std::holds_alternative<DictationStarted>(*announced));
  EXPECT_EQ(dictation_event_session(*announced), 1u);

  // A second launch waits for the slot to be free; the next one takes the next number.
  Result<std::uint64_t> refused = launch_dictation_session(engine, options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Dictation is already active.");
  // No session thread runs here to free the slot, so the test empties it. The refused launch used
  // up no number, which is why the next session is 2 and not 3.
  lock(*engine.session).value()->reset();
  Result<std::uint64_t> second = launch_dictation_session(engine, options());
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, 2u);
  DictationStart next = take_start();
  EXPECT_FALSE(next.prewarm.has_value());  // cleanup mode original
}

TEST(EngineLaunch, RefusalsLeaveTheSlotEmptyAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void(testing::TestDictationEngine&, SessionOptions&)> arrange;
    std::string message;
    bool slot_taken = false;
  };
  // Each arrange puts one obstacle in the way of a launch that would otherwise work. The locks it
  // takes are temporaries, released at the end of their statement and thus before the launch.
  // Where arrange itself fills the slot, the refusal must leave that session in place; in the
  // other cases the slot must end up empty.
  const Case cases[] = {
      {"shutting down", [](auto& t, auto&) { t.engine->shutting_down = true; }, "Dictation engine is shutting down."},
      {"a session in the slot", [](auto& t, auto&) { *lock(*t.engine->session).value() = ActiveSession{.session = 7}; },
       "Dictation is already active.", true},
      {"restarting for an update", [](auto&, auto&) { lock_resource_state().value()->restarting_for_update = true; },
       "Murmlet is restarting to install an update."},
      {"the chosen microphone is missing", [](auto&, SessionOptions& o) { o.microphone = "Studio Mic"; },
       "The selected microphone is unavailable: Studio Mic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that a flag set by one, such as the restart for an update,
    // can't be what refuses the next.
    testing::FreshResourceState fresh;
    testing::TempDir data;
    testing::TestDictationEngine test;
    SessionOptions options{
        .asr_model = "moonshine-medium", .data_root = data.path(), .cleanup_mode = CleanupMode::Original};
    c.arrange(test, options);
    Result<std::uint64_t> launched = launch_dictation_session(*test.engine, std::move(options));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().message, c.message);
    EXPECT_EQ(lock(*test.engine->session).value()->has_value(), c.slot_taken);
    EXPECT_FALSE(test.commands->try_recv().has_value());
    EXPECT_FALSE(test.events->try_recv().has_value());
    EXPECT_EQ(test.engine->sequence.load(), 1u);  // no number was spent
    EXPECT_EQ(dictation_busy_count(), 0u);
  }
}

TEST_F(Engine, AGoneSessionThreadReleasesEverythingTheStartHeld) {
  // Taken before the launch, because the count is shared by the process and need not start at
  // zero.
  const std::uint64_t users = punctuation_worker_users().load();
  // Without a receiver the send of the start fails, and that comes late: the microphone stream has
  // been opened by then, as the check on stream 0 shows. Cleanup mode Clean adds a pre-warm, so
  // the launch has that to undo as well.
  test.commands.reset();  // the session thread has gone
  Result<std::uint64_t> launched = launch_dictation_session(engine, options(CleanupMode::Clean));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().message, "Dictation worker is unavailable.");
  EXPECT_EQ(session_in_slot(), std::nullopt);
  // The backlog thread is joined, the pre-warm ended and counted off, the busy token given back,
  // and the microphone's owner closes the stream within its poll.
  EXPECT_TRUE(eventually([&] { return testing::is_fake_stream_closed(*test.microphone.stream(0)); }));
  EXPECT_EQ(testing::threads_named_soon("dictation-audio", 0), 0);
  EXPECT_EQ(testing::threads_named_soon("punctuation-pre", 0), 0);
  EXPECT_EQ(punctuation_worker_users().load(), users);
  EXPECT_EQ(dictation_busy_count(), 0u);
}

TEST_F(Engine, LevelsEvery100MillisecondsWhileTheCaptureRunsThenOneAtRest) {
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  store_capture_level(*level, 0.25f);
  auto [sender, receiver] = make_channel<DictationEvent>();
  spawn_level_thread(9, level, stop, DictationEventSink{std::move(sender)}, test.clock);
  // next_event now reads the new channel. Its sender was moved into the level thread, so the
  // channel closes when that thread ends, which the last check relies on.
  test.events = std::move(receiver);
  for (float expected : {0.25f, 0.5f, 0.75f}) {
    // The thread must already be waiting before the clock moves; otherwise its 100 ms would start
    // from a later time and the step of 99 + 1 ms would not wake it.
    testing::wait_for_waiter_due_in(test.clock, 100ms);
    advance(test.clock, 99ms);
    EXPECT_FALSE(test.events->try_recv().has_value());
    advance(test.clock, 1ms);
    std::optional<DictationEvent> event = test.next_event();
    ASSERT_TRUE(event && std::holds_alternative<DictationLevel>(*event));
    EXPECT_EQ(std::get<DictationLevel>(*event).session, 9u);
    EXPECT_EQ(std::get<DictationLevel>(*event).level, expected);
    // Stored after the event has arrived, so it is what the next tick reports: 0.25, then 0.5,
    // then 0.75. These fractions are exact in binary, so comparing with == is sound. The last
    // round leaves 1.0 behind.
    store_capture_level(*level, expected + 0.25f);
  }
  testing::wait_for_waiter_due_in(test.clock, 100ms);
  // Set while the thread waits, so it is noticed at the next wake-up. The thread then sends 0
  // instead of the 1.0 still stored, and ends.
  stop->store(true);
  advance(test.clock, 100ms);
  std::optional<DictationEvent> last = test.next_event();
  ASSERT_TRUE(last && std::holds_alternative<DictationLevel>(*last));
  EXPECT_EQ(std::get<DictationLevel>(*last).level, 0.0f);
  // The thread has ended and let go of its end of the channel.
  EXPECT_FALSE(test.next_event().has_value());
}

TEST_F(Engine, AStopRequestIsStampedOnce) {
  SessionStopContext stop{.session = 3, .started = now(test.clock), .clock = test.clock};
  advance(test.clock, 250ms);
  mark_stop_requested(stop);
  const Instant first = now(test.clock);
  advance(test.clock, 1s);
  // This second mark comes 1.25 s after the session's start and must leave the stamp at 0.25 s.
  mark_stop_requested(stop);
  EXPECT_EQ(*lock(*stop.stop_requested_at).value(), first);
}

TEST_F(Engine, ShutdownCancelsTheListeningSessionOnce) {
  shutdown_dictation_session(engine);  // nothing listens: nothing is sent
  EXPECT_FALSE(test.events->try_recv().has_value());

  ASSERT_TRUE(launch_dictation_session(engine, options()).has_value());
  DictationStart start = take_start();
  ASSERT_TRUE(std::holds_alternative<DictationStarted>(*test.next_event()));
  shutdown_dictation_session(engine);
  EXPECT_TRUE(start.cancel->load());
  EXPECT_TRUE(start.capture.stop_flag->load());
  EXPECT_EQ(session_in_slot(), std::nullopt);
  // Level events share this channel and may arrive ahead of the cancellation, so they are skipped.
  // An empty result ends the loop too, and the check after it then fails.
  std::optional<DictationEvent> cancelled = test.next_event();
  while (cancelled && std::holds_alternative<DictationLevel>(*cancelled)) cancelled = test.next_event();
  ASSERT_TRUE(cancelled && std::holds_alternative<DictationCancelled>(*cancelled));
  EXPECT_EQ(dictation_event_session(*cancelled), 1u);
}

TEST_F(Engine, StartsStillQueuedAtShutdownAreEachReleasedByTheSessionThread) {
  const std::uint64_t users = punctuation_worker_users().load();
  // Two starts queued behind the shutdown: the second cancelled, as a quit cancels the one that
  // listens.
  ASSERT_TRUE(engine.commands->send(DictationShutdown{}));
  ASSERT_TRUE(launch_dictation_session(engine, options(CleanupMode::Clean)).has_value());
  // Emptying the slot by hand lets the second launch through while the first start is still
  // queued. Only the second is then in the slot for the shutdown to cancel.
  lock(*engine.session).value()->reset();
  ASSERT_TRUE(launch_dictation_session(engine, options(CleanupMode::Clean)).has_value());
  // Counted before the shutdown: a thread takes its name once it runs, and the capture the
  // shutdown cancels may end its backlog at once.
  EXPECT_TRUE(eventually([] { return testing::threads_named("dictation-audio") == 2; }));
  shutdown_dictation_session(engine);
  // Cancelling does not release a queued start: both still hold their pre-warm and busy token
  // until the session thread takes them off the queue.
  EXPECT_EQ(punctuation_worker_users().load(), users + 2);
  EXPECT_EQ(dictation_busy_count(), 2u);

  // A channel of its own keeps the launches' events apart from what the session thread sends, so
  // the final check sees only the latter.
  auto [events_in, events_out] = make_channel<DictationEvent>();
  auto ack = std::make_shared<DictationShutdownAck>();
  DictationSessionContext context{.commands = std::move(*test.commands),
                                  .store = make_data_store(data.path()),
                                  .events = std::move(events_in),
                                  .session = engine.session,
                                  .shutdown_ack = ack,
                                  .models_folder = data / "models",
                                  .rewrite_model_folder = data / "rewrite"};
  // Drops the moved-from receiver, leaving the context as the holder of the receiving end.
  test.commands.reset();
  std::thread session_thread([context = std::move(context)]() mutable { run_dictation_session(std::move(context)); });
  // After the join run_dictation_session has returned, so the counts below are read once the queue
  // has been dealt with.
  session_thread.join();

  EXPECT_TRUE(ack->acknowledged);
  EXPECT_EQ(punctuation_worker_users().load(), users);
  EXPECT_EQ(dictation_busy_count(), 0u);
  EXPECT_EQ(testing::threads_named_soon("dictation-audio", 0), 0);
  EXPECT_EQ(testing::threads_named_soon("punctuation-pre", 0), 0);
  // Each launch opened its own microphone stream, so both 0 and 1 have to close.
  for (std::size_t stream = 0; stream < 2; ++stream) {
    EXPECT_TRUE(eventually([&] { return testing::is_fake_stream_closed(*test.microphone.stream(stream)); }));
  }
  // Neither ran: the session thread sent nothing of them.
  EXPECT_FALSE(events_out.try_recv().has_value());
}

}  // namespace
}  // namespace murmlet
