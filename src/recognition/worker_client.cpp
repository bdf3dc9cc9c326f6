/*
 * Starts a recognition worker as a child process, proves it over a loopback socket and then trades
 * one framed request for one reply at a time, each under a cancel flag and a deadline.
 * load_model_in_worker launches the child and sends Load through send_worker_request, which
 * shut_down_recognition_worker also uses for its last message. The waits for the connection and
 * for frames go through check_wait_deadline, which also drives the progress callback from a record
 * kept per thread. An exchange that fails once its request is prepared ends with the child killed,
 * so a conversation in an unknown state is not continued.
 */
#include "recognition/worker_client.h"

#include <chrono>
#include <thread>
#include <utility>

#include "platform/loopback_tcp.h"
#include "store/recognition_diagnostics.h"
#include "workers/worker_channel.h"
#include "workers/worker_crash_dumps.h"
#include "workers/worker_executable.h"

namespace murmlet {
namespace {

using std::chrono::milliseconds;

// Also the short time a failed worker that did not disconnect gets to show an exit code before it
// is killed.
constexpr milliseconds kWorkerPollInterval{10};
// How long a failed exchange waits for a disconnected worker's exit code.
constexpr milliseconds kEndingWorkerWait{500};
constexpr milliseconds kSocketTimeout{10};
// A disconnected worker's exit code is looked for this often.
constexpr milliseconds kExitPollInterval{1};
// A lower bound, not a timer: a report goes out at the first check after this long, and
// set_recognition_stage does not wait for it.
constexpr Duration kProgressInterval = milliseconds(500);

constexpr std::string_view kRecognitionCancelled = "Recognition cancelled.";
constexpr std::string_view kDeadlineExceeded = "Recognition worker deadline exceeded.";

// Empty outside the life of a ScopedRecognitionProgress. Being per thread, it needs no lock and no
// parameter through the waits.
thread_local std::optional<RecognitionProgressRecord> progress_record;

// Cuts off fractions and turns a negative span into 0, which the unsigned cast would make huge:
// 1.9 ms gives 1, -5 ms gives 0.
std::uint64_t duration_ms(Duration duration) {
  auto ms = std::chrono::duration_cast<milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void report_progress(RecognitionProgressRecord& record, Instant at) {
  // Set before the callback runs, so the next report is due a full interval after `at` however
  // long the callback takes.
  record.last_report = at;
  if (record.callback) record.callback(std::string(record.stage), duration_ms(at - record.stage_began));
}

// The exit code of an ended child as events carry it: its status, or 128 + the signal.
std::uint64_t exit_value(const platform::ChildExit& ended) {
  if (ended.exit_code) return static_cast<std::uint64_t>(*ended.exit_code);
  // A child ended by SIGKILL (9) gives 137. With neither a code nor a signal the value is 0, the
  // same as exit status 0.
  return ended.signal > 0 ? 128 + static_cast<std::uint64_t>(ended.signal) : 0;
}

// The check before every partial transfer of a request or its answer.
FrameCheck deadline_check(const std::atomic<bool>& cancel_flag, const WaitDeadline& deadline) {
  // Holds both by reference, so the check must not outlive the flag or the deadline it was made
  // from.
  return [&cancel_flag, &deadline] { return check_wait_deadline(cancel_flag, deadline); };
}

// Any failure to move the frames, a stop of the check among them, is the worker's: the caller
// words a cancel or a passed deadline itself.
Result<RecognitionReply> exchange(RunningWorker& worker, const PreparedRequest& request, std::uint64_t session,
                                  const RecognitionOperation& operation, const std::atomic<bool>& cancel_flag,
                                  const WaitDeadline& deadline) {
  const FrameCheck check = deadline_check(cancel_flag, deadline);
  if (!send_exactly(worker.socket, request.frame, check)) return fail("Recognition worker write failed.");
  auto body = read_frame(worker.socket, kRecognitionFrameLimits, check);
  if (!body) {
    if (body.error().fault == FrameFault::Refused) return fail(std::string(kRecognitionInvalidFrameSize));
    // Stands for every read fault but a refused length, a stop by the check included.
    // send_worker_request compares its error with this same constant to recognise a disconnect, so
    // the two must change together.
    return fail(std::string(kRecognitionWorkerDisconnected));
  }
  return accept_worker_response(*body, request, session, operation);
}

// A worker that cannot be started or proven is killed before the launch fails.
struct LaunchedChild {
  platform::ChildProcess child;
  // Also runs after a successful launch, on a child that has been moved out; kill_and_reap_worker
  // must do nothing to such a handle.
  ~LaunchedChild() { kill_and_reap_worker(child); }
};

}  // namespace

WaitDeadline wait_deadline_after(const Clock& clock, Duration duration) {
  return WaitDeadline{.clock = clock, .at = now(clock) + duration};
}

Result<void> check_wait_deadline(const std::atomic<bool>& cancel_flag, const WaitDeadline& deadline) {
  // Looked at before the deadline, so when both apply the caller sees a cancel.
  if (cancel_flag.load(std::memory_order_acquire)) return fail(std::string(kRecognitionCancelled));
  if (now(deadline.clock) >= deadline.at) return fail(std::string(kDeadlineExceeded));
  // Timed on the record's own clock, which need not be the deadline's. The callback runs inside
  // the wait, so its time counts against the deadline.
  if (progress_record) {
    Instant at = now(progress_record->clock);
    if (at - progress_record->last_report >= kProgressInterval) report_progress(*progress_record, at);
  }
  return ok();
}

// Guards do not stack: this replaces a record the thread already has, and the destructor empties
// the slot instead of restoring it.
ScopedRecognitionProgress::ScopedRecognitionProgress(RecognitionProgressRecord record) {
  Instant at = now(record.clock);
  record.stage_began = at;
  record.last_report = at;
  progress_record = std::move(record);
}

ScopedRecognitionProgress::~ScopedRecognitionProgress() { progress_record.reset(); }

void set_recognition_stage(std::string_view stage) {
  if (!progress_record) return;
  Instant at = now(progress_record->clock);
  // Must come before the new text is stored, or the comparison would always match and the stage's
  // time would never restart.
  if (progress_record->stage != stage) progress_record->stage_began = at;
  progress_record->stage = std::string(stage);
  report_progress(*progress_record, at);
}

Result<RunningWorker> launch_recognition_worker(platform::ChildLaunch command, const std::atomic<bool>& cancel_flag,
                                                const Clock& clock) {
  // This deadline is new and 15 s away, so in effect only the cancel flag is asked about, before a
  // socket or a process exists.
  MURMLET_TRY_VOID(check_wait_deadline(cancel_flag, wait_deadline_after(clock, kRecognitionLaunchTimeout)));
  // Closed on every way out: a worker serves exactly one connection.
  auto listener = platform::listen_on_loopback_tcp();
  if (!listener) return fail("Cannot bind local recognition IPC.");
  // A blocking accept would keep the wait from looking at the flag, the deadline and the child
  // between polls.
  if (!platform::set_socket_nonblocking(*listener, true)) return fail("Cannot configure recognition IPC.");
  auto port = platform::socket_local_port(*listener);
  if (!port) return fail("Cannot address recognition IPC.");
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail("Cannot start native worker.");
  const std::string token = uuid_hex(*uuid);

  // The endpoint must follow the flag directly, as the worker reads the argument after it.
  command.arguments.emplace_back(kRecognitionWorkerArgument);
  command.arguments.push_back("127.0.0.1:" + std::to_string(*port));
  // Drops a token already in the command, so that the child is given the variable once, with this
  // launch's value.
  std::erase_if(command.extra_environment,
                [](const auto& variable) { return variable.first == kRecognitionTokenVariable; });
  command.extra_environment.emplace_back(std::string(kRecognitionTokenVariable), token);
  prepare_worker_crash_dumps(command);
  LaunchedChild launched{MURMLET_TRY(spawn_native_worker(std::move(command)))};

  // Starts only now, so the time the spawn took is not taken from the worker's time to connect.
  const WaitDeadline deadline = wait_deadline_after(clock, kRecognitionLaunchTimeout);
  const FrameCheck check = deadline_check(cancel_flag, deadline);
  auto socket = accept_worker_connection(*listener, launched.child, token, kSocketTimeout, kWorkerPollInterval, check);
  if (!socket) {
    switch (socket.error().fault) {
      case AcceptFault::Stopped: return std::unexpected(std::move(socket.error().stop));
      case AcceptFault::ChildUnknown: return fail("Cannot inspect recognition worker.");
      case AcceptFault::ChildEnded: return fail("Recognition worker exited during startup.");
      case AcceptFault::AcceptFailed: return fail("Recognition IPC accept failed.");
      case AcceptFault::ConfigureFailed: return fail("Cannot configure recognition IPC.");
      case AcceptFault::HandshakeFailed:
        // The child ended after a connection that stopped short of its token; a cancel or the
        // deadline that came meanwhile is still worded as such.
        MURMLET_TRY_VOID(check());
        return fail("Recognition worker handshake failed.");
      case AcceptFault::WrongToken: break;
    }
    return fail("Recognition worker authentication failed.");
  }
  RunningWorker worker;
  // Read before the child is moved, and kept as a plain number that events can still carry once
  // the child is reaped.
  worker.process_id = launched.child.pid;
  worker.child = std::move(launched.child);
  worker.socket = std::move(*socket);
  worker.clock = clock;
  return worker;
}

Result<void> load_model_in_worker(WorkerConnection& connection, const std::atomic<bool>& cancel_flag) {
  set_recognition_stage("loading");
  // Done before the launch, so the connection never holds two workers and any failure below leaves
  // it with none.
  connection.worker.reset();
  std::filesystem::path executable = MURMLET_TRY(locate_worker_executable());
  platform::ChildLaunch command{.program = executable.native()};
  if (connection.single_thread) command.extra_environment.emplace_back("MOONSHINE_ORT_SINGLE_THREAD", "1");
  RunningWorker worker = MURMLET_TRY(launch_recognition_worker(std::move(command), cancel_flag, connection.clock));

  // Starts after the launch, so the events' elapsed times cover the Load exchange alone.
  const Instant started = now(connection.clock);
  const auto pid = static_cast<std::uint32_t>(worker.process_id);
  record_recognition_event("load-start", connection.model_id, pid, 0, 0, 0);
  auto reply =
      send_worker_request(worker, 0, LoadOperation{.root = connection.model_root, .model = connection.model_id},
                          cancel_flag, kRecognitionLoadTimeoutSeconds);
  const std::uint64_t elapsed = duration_ms(now(connection.clock) - started);
  if (!reply) {
    record_recognition_event("load-failed", connection.model_id, pid, 0, elapsed, 0);
    return std::unexpected(std::move(reply.error()));
  }
  // An Error reply counts as a valid answer to the exchange, so it has to be caught here, as does
  // a Loaded reply that names another model.
  const auto* loaded = std::get_if<LoadedReply>(&*reply);
  if (loaded && loaded->model == connection.model_id) {
    record_recognition_event("load-complete", connection.model_id, pid, 0, elapsed, 0);
    connection.worker = std::move(worker);
    return ok();
  }
  record_recognition_event("load-failed", connection.model_id, pid, 0, elapsed, 0);
  return fail("The selected recognition model could not be loaded in its worker.");
}

Result<RecognitionReply> send_worker_request(RunningWorker& worker, std::uint64_t session,
                                             const RecognitionOperation& operation,
                                             const std::atomic<bool>& cancel_flag, std::uint64_t timeout_seconds) {
  // Noted before anything is sent, so that a failure of this very Load is already recorded under
  // its model.
  if (const auto* load = std::get_if<LoadOperation>(&operation)) worker.loaded_model_id = load->model;
  const Instant started = now(worker.clock);
  PreparedRequest request = MURMLET_TRY(prepare_worker_request(worker.request_counter, session, operation));
  // Capped before the signed cast, so a count above the signed range cannot turn into a negative
  // timeout; 240 stays 240.
  const std::chrono::seconds timeout(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_seconds, std::uint64_t{1} << 40)));
  const WaitDeadline deadline = wait_deadline_after(worker.clock, timeout);

  auto reply = exchange(worker, request, session, operation, cancel_flag, deadline);
  if (reply) return reply;

  const bool cancelled = cancel_flag.load(std::memory_order_acquire);
  // A worker that closed the connection is ending: its exit code comes a moment later, once its
  // last threads are gone. Any other failing worker is still running and is killed at once.
  const bool disconnected =
      !cancelled && now(worker.clock) < deadline.at && reply.error().message == kRecognitionWorkerDisconnected;
  std::uint64_t value = 0;
  // Must precede the kill, or the code found could be that of our own signal. It looks every 1 ms,
  // for up to 500 ms after a disconnect and 10 ms otherwise.
  if (auto ended = poll_child_exit_within(worker.child, disconnected ? kEndingWorkerWait : kWorkerPollInterval,
                                          kExitPollInterval)) {
    value = exit_value(*ended);
  }
  // Taken after the wait for the exit code, whose time therefore counts: with a limit of 2000 ms,
  // a disconnect at 1700 ms and no exit within 500 ms, the event is "deadline".
  const Instant failed_at = now(worker.clock);
  const bool past_deadline = failed_at >= deadline.at;
  const char* event = cancelled ? "cancel" : past_deadline ? "deadline" : "ipc-or-exit";
  record_recognition_event(event, worker.loaded_model_id, static_cast<std::uint32_t>(worker.process_id), session,
                           duration_ms(failed_at - started), value);
  kill_and_reap_worker(worker.child);
  // Read a second time: a cancel that came during the wait or the kill gets the cancel text,
  // though the event above keeps the earlier reading.
  if (cancel_flag.load(std::memory_order_acquire)) return fail(std::string(kRecognitionCancelled));
  if (!past_deadline) return std::unexpected(std::move(reply.error()));
  return fail(std::string(kDeadlineExceeded));
}

void shut_down_recognition_worker(WorkerConnection& connection) {
  if (!connection.worker) return;
  RunningWorker& worker = *connection.worker;
  const auto pid = static_cast<std::uint32_t>(worker.process_id);
  record_recognition_event("drop-start", connection.model_id, pid, 0, 0, 0);
  const Instant started = now(worker.clock);
  // A flag nobody sets, so a cancelled caller does not cut the shutdown short; only its own time
  // limit does.
  const std::atomic<bool> never_cancelled{false};
  auto reply = send_worker_request(worker, 0, ShutdownOperation{}, never_cancelled, kRecognitionShutdownTimeoutSeconds);
  // A worker that answered exits by itself; a killed or exited one is simply reaped.
  kill_and_reap_worker(worker.child);
  const bool acknowledged = reply && std::holds_alternative<AckReply>(*reply);
  record_recognition_event("drop-complete", connection.model_id, pid, 0, duration_ms(now(worker.clock) - started),
                           acknowledged ? 1 : 0);
  // Last, because `worker` refers into the connection and dangles from here on.
  connection.worker.reset();
}

}  // namespace murmlet
