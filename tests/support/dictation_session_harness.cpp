/*
 * Drives the dictation session loop on a thread of its own, with scripted audio in place of a
 * microphone. ScriptedBacklog writes encoded records into a spool, ScriptedDictation holds the
 * flags and clock of one session, and the harness sends commands and collects the events that come
 * back. The flags are shared between the test and the loop, so a stop or cancel set here is seen
 * there. Start a dictation before stopping or cancelling it. The last functions look at real
 * worker processes and run a dictation through a whole engine.
 */
#include "support/dictation_session_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include "base/threads.h"
#include "support/manual_clock_driver.h"

namespace murmlet::testing {
namespace {

// Writes the lowest byte first: 0x0102 with width 4 becomes 02 01 00 00. Bits above the width are
// dropped.
void put_little_endian(std::byte* at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

// Adds up what was written to the queued files, including bytes already read. Without a queue the
// sum is 0.
std::uint64_t queued_bytes(const BacklogWorkerState& state) {
  std::uint64_t total = 0;
  if (state.queue) {
    for (const SpoolFile& file : *state.queue) total += file.write_end;
  }
  return total;
}

// Whether some wait on `clock` is due later than now: one that began after the last change.
bool clock_has_pending_waiter(const ManualClock& clock) {
  detail::ManualClockState& state = *clock.state;
  std::scoped_lock hold(state.mutex);
  return std::ranges::any_of(state.waiters,
                             [&](const detail::ManualWaiter& waiter) { return waiter.deadline > state.now; });
}

std::string level_text(float level) {
  std::ostringstream text;
  text << level;
  return text.str();
}

}  // namespace

// The quiet limit starts anew for each event, so the whole call may last longer than `quiet`. A
// failure or a finished event ends the list at once; a cancelled event does not, and collecting
// goes on until nothing more arrives.
std::vector<DictationEvent> dictation_events_until_end(Receiver<DictationEvent>& events,
                                                       std::chrono::milliseconds quiet) {
  std::vector<DictationEvent> all;
  for (;;) {
    // The wait runs on real time, so it ends even when the session's own clock is a manual one
    // that stands still.
    auto event = events.recv_until(system_clock(), now(system_clock()) + quiet);
    if (!event) return all;
    all.push_back(std::move(*event));
    if (std::holds_alternative<DictationFailure>(all.back()) || std::holds_alternative<DictationFinished>(all.back())) {
      return all;
    }
  }
}

// Lays out one record: sample count at byte 0, rate at 4, level at 8, start seconds at 12 and
// nanoseconds at 20, then four bytes for each sample after the header. Two samples therefore add 8
// bytes to the header size.
std::vector<std::byte> encode_backlog_record(const SpooledChunk& chunk) {
  std::vector<std::byte> bytes(kBacklogRecordHeaderBytes + 4 * chunk.samples.size());
  put_little_endian(bytes.data(), chunk.samples.size(), 4);
  put_little_endian(bytes.data() + 4, chunk.sample_rate, 4);
  // The bit pattern of the float is stored; a plain conversion to an integer would turn a level of
  // 0.25 into 0.
  put_little_endian(bytes.data() + 8, std::bit_cast<std::uint32_t>(chunk.level), 4);
  put_little_endian(bytes.data() + 12, chunk.start.seconds, 8);
  put_little_endian(bytes.data() + 20, chunk.start.nanoseconds, 4);
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    put_little_endian(bytes.data() + kBacklogRecordHeaderBytes + 4 * i, std::bit_cast<std::uint32_t>(chunk.samples[i]),
                      4);
  }
  return bytes;
}

// When no spool can be made, backlog stays null, and append and wait_until_read then return false.
ScriptedBacklog::ScriptedBacklog(std::shared_ptr<std::atomic<bool>> capture_stop,
                                 std::shared_ptr<std::atomic<bool>> abort) {
  auto spool = create_audio_spool();
  if (!spool) return;
  backlog = make_dictation_audio_backlog(std::move(capture_stop), std::move(abort), std::move(*spool),
                                         BacklogOptions{.clock = clock});
}

bool ScriptedBacklog::append(const SpooledChunk& chunk) { return append_bytes(encode_backlog_record(chunk)); }

// Plays the capture side: adds bytes at the end of the newest spool file and wakes the reader. The
// bytes are not checked, so a test can also write a cut-off or malformed record. Returns false
// when there is no queue to write to or the write fails.
bool ScriptedBacklog::append_bytes(std::span<const std::byte> bytes) {
  if (!backlog) return false;
  BacklogGuard guard = lock_backlog_worker_state(*backlog);
  if (!guard.held || !(*guard.held)->queue || (*guard.held)->queue->empty()) return false;
  BacklogWorkerState& state = **guard.held;
  SpoolFile& file = state.queue->back();
  // Seeks first because the write must land at write_end, wherever the spool's position is.
  // write_end moves on after a complete write, so a failed one does not count as queued data.
  if (!spool_seek(file.spool, file.write_end) || !spool_write_all(file.spool, bytes)) return false;
  file.write_end += bytes.size();
  const std::uint64_t queued = queued_bytes(state);
  // The peak never falls here: after 300 queued bytes, a later total of 200 leaves it at 300.
  if (queued > backlog->peak_spooled_bytes.load()) backlog->peak_spooled_bytes.store(queued);
  // Counted under the lock and before the wake-up, so a reader that compares the count sees the
  // change.
  ++state.notifications;
  backlog->changed.notify_all();
  return true;
}

void ScriptedBacklog::end_capture() {
  if (!backlog) return;
  BacklogGuard guard = lock_backlog_worker_state(*backlog);
  if (!guard.held) return;
  // A status other than running is kept, so an earlier outcome is not overwritten by a normal end.
  if (std::holds_alternative<BacklogRunning>((*guard.held)->status)) (*guard.held)->status = BacklogEnded{};
  ++(*guard.held)->notifications;
  backlog->changed.notify_all();
}

// Returns true once the reader has taken what was written and waits again, or when the state
// cannot be locked or the queue is gone. Both stages share one deadline on the steady clock, so
// the second has just the time the first left over.
bool ScriptedBacklog::wait_until_read(std::chrono::milliseconds limit) {
  if (!backlog) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // First every record taken (the wait that saw it arrive is over by then, as both happen under
  // the state lock), then a new wait: the reader is back for more.
  for (;;) {
    {
      // The inner block releases the lock before the sleep; the reader needs it to make progress.
      BacklogGuard guard = lock_backlog_worker_state(*backlog);
      if (!guard.held || !(*guard.held)->queue) return true;
      const SpoolQueue& queue = *(*guard.held)->queue;
      const bool taken =
          std::ranges::all_of(queue, [](const SpoolFile& file) { return file.read_offset == file.write_end; });
      if (taken) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A wait already due does not count, since its reader is about to wake. A deadline later than
  // the manual clock's present time shows a reader that is really waiting.
  while (!clock_has_pending_waiter(clock)) {
    {
      BacklogGuard guard = lock_backlog_worker_state(*backlog);
      if (!guard.held || !(*guard.held)->queue) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The cancel flag is the capture's own abort flag, which the backlog gets as well, so setting it
// once reaches all three.
ScriptedDictation::ScriptedDictation(std::uint64_t session_number, Clock session_clock)
    : session(session_number),
      clock(std::move(session_clock)),
      cancel(capture->abort_flag),
      stop{.session = session_number, .started = now(clock), .clock = clock},
      backlog(capture_stop, capture->abort_flag) {}

CaptureControl ScriptedDictation::control() const {
  return CaptureControl{.shared = capture, .stop_flag = capture_stop, .start = capture_start};
}

// Fills the start command with the same shared flags that this object keeps, so the test can still
// stop or cancel after the command has been sent. The level is a fresh value of its own.
DictationStart ScriptedDictation::take_start(SessionOptions options, bool without_backlog) {
  DictationStart start;
  start.capture.start = capture_start;
  start.capture.stop_flag = capture_stop;
  start.capture.shared = capture;
  start.capture.level = std::make_shared<std::atomic<std::uint32_t>>(0);
  start.options = std::move(options);
  // Without a backlog the optional field stays empty, which differs from a backlog that holds
  // nothing.
  if (!without_backlog) start.backlog.emplace().backlog = backlog.backlog;
  start.session = session;
  start.stop = stop;
  start.stop_requested = stop_requested;
  start.cleanup_stop = cleanup_stop;
  start.cancel = cancel;
  return start;
}

// Does nothing for a clock that is not manual, as real time cannot be moved.
void advance_clock(const Clock& clock, Duration step) {
  if (const auto* manual = std::get_if<ManualClock>(&clock)) advance(*manual, step);
}

// Gives one short line per event, such as "Level 0.25" or "Cancelled", for comparison in tests. A
// new kind of event does not compile until Namer has an overload that takes it.
std::string describe_dictation_event(const DictationEvent& event) {
  struct Namer {
    std::string operator()(const DictationPhase& e) const { return "Phase " + e.stage; }
    std::string operator()(const DictationStarted&) const { return "Started"; }
    std::string operator()(const DictationLevel& e) const { return "Level " + level_text(e.level); }
    std::string operator()(const DictationInterim& e) const { return "Interim " + e.text; }
    std::string operator()(const DictationPreview& e) const { return "Preview " + e.text; }
    std::string operator()(const DictationStopRequested&) const { return "Stop"; }
    std::string operator()(const DictationCleaning& e) const { return "Cleaning " + e.text; }
    std::string operator()(const DictationFinished& e) const { return "Result " + e.result.published; }
    std::string operator()(const DictationCancelled&) const { return "Cancelled"; }
    std::string operator()(const DictationFailure& e) const { return "Failure " + e.text; }
  };
  return std::visit(Namer{}, event);
}

std::vector<std::string> describe_dictation_events(const std::vector<DictationEvent>& events) {
  std::vector<std::string> names;
  std::string last_phase;
  for (const DictationEvent& event : events) {
    std::string name = describe_dictation_event(event);
    if (std::holds_alternative<DictationPhase>(event)) {
      // The last phase is remembered across other events: phase a, a level, phase a gives a once,
      // while a, b, a gives all three.
      if (name == last_phase) continue;
      last_phase = name;
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Makes both channels first, so that the other constructor can split their ends between the
// harness and the thread.
DictationSessionHarness::DictationSessionHarness(DataStore store, std::filesystem::path models_folder,
                                                 std::filesystem::path rewrite_model_folder)
    : DictationSessionHarness(make_channel<DictationCommand>(), make_channel<DictationEvent>(), std::move(store),
                              std::move(models_folder), std::move(rewrite_model_folder)) {}

DictationSessionHarness::DictationSessionHarness(
    std::pair<Sender<DictationCommand>, Receiver<DictationCommand>> command_channel,
    std::pair<Sender<DictationEvent>, Receiver<DictationEvent>> event_channel, DataStore store,
    std::filesystem::path models_folder, std::filesystem::path rewrite_model_folder)
    : commands(std::move(command_channel.first)), events(std::move(event_channel.second)) {
  // The loop gets the command receiver and the event sender; the harness keeps the opposite ends.
  // The slot, the acknowledgement, the release flag and the clock stay reachable from both sides.
  DictationSessionContext context{.commands = std::move(command_channel.second),
                                  .store = std::move(store),
                                  .events = std::move(event_channel.first),
                                  .session = slot,
                                  .shutdown_ack = ack,
                                  .models_folder = std::move(models_folder),
                                  .rewrite_model_folder = std::move(rewrite_model_folder),
                                  .release_requested = release_requested,
                                  .clock = loop_clock};
  auto spawned = spawn_named_thread(
      "dictation-recognition", [context = std::move(context)]() mutable { run_dictation_session(std::move(context)); });
  // If the thread could not be started, `thread` stays unjoinable and the later joins are skipped.
  if (spawned) thread = std::move(*spawned);
}

// The sender goes before the join, because a loop still waiting for commands would otherwise keep
// the join waiting. After shut_down both steps find nothing to do.
DictationSessionHarness::~DictationSessionHarness() {
  commands.reset();
  if (thread.joinable()) thread.join();
}

bool DictationSessionHarness::start(ScriptedDictation& dictation, SessionOptions options, bool without_backlog) {
  if (!commands) return false;
  // The slot is filled before the command is sent, so the loop finds the active session there when
  // it handles the start.
  if (auto held = lock(*slot)) {
    **held = ActiveSession{.capture = dictation.control(),
                           .level = std::make_shared<std::atomic<std::uint32_t>>(0),
                           .session = dictation.session,
                           .stop = dictation.stop,
                           .stop_requested = dictation.stop_requested,
                           .cleanup_stop = dictation.cleanup_stop,
                           .cancel = dictation.cancel,
                           .started = dictation.stop.started};
  }
  return commands->send(dictation.take_start(std::move(options), without_backlog)).has_value();
}

void DictationSessionHarness::request_stop(ScriptedDictation& dictation) const {
  mark_capture_stopped(dictation.control());
  // The exchange lets the first request through and no later one, so the stop is marked once even
  // if the test asks twice.
  if (!dictation.stop_requested->exchange(true)) mark_stop_requested(dictation.stop);
}

void DictationSessionHarness::cancel(ScriptedDictation& dictation) const {
  // Clears the slot just for its own session: cancelling session 11 leaves session 12 in place.
  if (auto held = lock(*slot); held && (*held)->has_value() && (**held)->session == dictation.session) {
    (*held)->reset();
  }
  // The flag is set before the wake-up below; in the other order a woken reader could miss it and
  // go back to waiting.
  dictation.cancel->store(true);
  mark_capture_stopped(dictation.control());
  // A reader waiting on the backlog's clock, which nothing moves, sees the cancel when woken.
  if (dictation.backlog.backlog) {
    BacklogGuard guard = lock_backlog_worker_state(*dictation.backlog.backlog);
    if (guard.held) ++(*guard.held)->notifications;
    dictation.backlog.backlog->changed.notify_all();
  }
}

std::vector<DictationEvent> DictationSessionHarness::events_until_end(std::chrono::milliseconds quiet) {
  return dictation_events_until_end(events, quiet);
}

// Returns true after the loop has taken the command and begun to wait again, so a test can check
// the effects without sleeping.
bool DictationSessionHarness::send_and_settle(DictationCommand command) {
  if (!commands) return false;
  // The loop waits with a deadline 500 ms ahead; after this step only a wait begun afterwards is
  // due exactly 500 ms from now.
  wait_for_pending_waiter(loop_clock);
  // A wait begun at time T is due at T + 500 ms, which after this step is 499.999999 ms away. It
  // can no longer be mistaken for the new wait.
  advance(loop_clock, std::chrono::nanoseconds(1));
  if (!commands->send(std::move(command))) return false;
  wait_for_waiter_due_in(loop_clock, std::chrono::milliseconds(500));
  return true;
}

// Takes what is there now and does not wait for more.
std::vector<DictationEvent> DictationSessionHarness::queued_events() {
  std::vector<DictationEvent> queued;
  while (auto event = events.try_recv()) queued.push_back(std::move(*event));
  return queued;
}

// Asks the loop to end, closes the channel and waits for the thread, so the loop has finished its
// work on return. A second call has no sender and no thread left to act on.
void DictationSessionHarness::shut_down() {
  if (commands) (void)commands->send(DictationShutdown{});
  commands.reset();
  if (thread.joinable()) thread.join();
}

bool DictationSessionHarness::acknowledged() const {
  std::scoped_lock hold(ack->mutex);
  return ack->acknowledged;
}

// Finds the live children of this process whose arguments name a recognition worker, sorted by
// process id so that two lists can be compared.
std::vector<pid_t> running_recognition_workers() {
  std::vector<pid_t> workers;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so read after the last.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 10" the rest is " S 10", which gives state S and parent 10.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie has ended and merely waits to be reaped, so it is not counted as running.
    if (parent != self || state == 'Z') continue;
    std::ifstream command_line(entry.path() / "cmdline");
    std::string arguments((std::istreambuf_iterator<char>(command_line)), std::istreambuf_iterator<char>());
    // Arguments in cmdline end with a zero byte. Searching for it too keeps a longer option that
    // starts with the same text from matching.
    if (arguments.find(std::string("--recognition-worker") + '\0') != std::string::npos) {
      workers.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  std::ranges::sort(workers);
  return workers;
}

// Sees the end of a child without reaping it, as WNOWAIT leaves its status for the owner to
// collect. For a process that is already reaped or is no child, waitid fails and the result is
// false after the limit.
bool wait_for_worker_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Zeroed each round: with WNOHANG, waitid also returns 0 when nothing has ended, and si_pid
    // then tells the two cases apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Launches a session, collects events until `heard` is satisfied or the time bound passes, then
// requests the stop and collects the rest. The list is empty when the launch fails.
std::vector<DictationEvent> launch_and_stop_dictation(DictationEngine& engine, Receiver<DictationEvent>& events,
                                                      SessionOptions options, const HeardEnough& heard) {
  if (!launch_dictation_session(engine, std::move(options))) return {};
  std::vector<DictationEvent> so_far;
  const auto deadline = std::chrono::steady_clock::now() + kProcessWaitBound;
  while (!heard(so_far) && std::chrono::steady_clock::now() < deadline) {
    // Short waits of 50 ms let the outer deadline be checked even when no event comes.
    if (auto event = events.recv_until(system_clock(), now(system_clock()) + std::chrono::milliseconds(50))) {
      so_far.push_back(std::move(*event));
    }
  }
  // An empty slot means that there is no active session left to stop.
  if (auto held = lock(*engine.session); held && (*held)->has_value()) {
    const ActiveSession& active = ***held;
    mark_capture_stopped(active.capture, engine.audio.clock);
    if (active.stop_requested && !active.stop_requested->exchange(true)) mark_stop_requested(active.stop);
  }
  std::vector<DictationEvent> rest = dictation_events_until_end(events, kProcessWaitBound);
  so_far.insert(so_far.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return so_far;
}

}  // namespace murmlet::testing
