/*
 * Starts, reuses and ends the child process that does the punctuation work. A start opens a
 * loopback listener and makes a token first, because the child learns the port from its arguments
 * and the token from its environment. The child must then connect back and answer Load with Ready
 * before its worker reaches the slot. spawn_punctuation_worker expects its caller to hold the
 * slot, while the two releases take it themselves and look at the user count once they have it.
 * The options sit behind a mutex of their own, so reading them never needs the slot.
 */
#include "punctuation/punctuation_host.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/uuid.h"
#include "platform/files.h"
#include "platform/loopback_tcp.h"
#include "platform/process.h"
#include "resources/idle_release.h"
#include "workers/worker_channel.h"
#include "workers/worker_crash_dumps.h"
#include "workers/worker_executable.h"

namespace murmlet {

namespace {

constexpr std::int64_t kTenMinutes = 600;
constexpr std::int64_t kThirtyMinutes = 1800;

std::mutex& options_mutex() {
  static std::mutex mutex;
  return mutex;
}

PunctuationHostOptions& options_storage() {
  static PunctuationHostOptions options;
  return options;
}

// Whether the child is still running: a non-blocking wait that finds it neither exited nor failing.
bool child_running(platform::ChildProcess& child) {
  // A poll that fails counts as not running, so a child whose state cannot be read is replaced,
  // not reused.
  auto polled = platform::poll_child(child);
  return polled && !polled->has_value();
}

std::optional<std::string> make_worker_token() {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return std::nullopt;
  return uuid_hex(*uuid);
}

// The wait for the worker's connection and its token, after the child has started. Any failure
// leaves the child to the caller to kill and reap; only a cancel before the connection came is
// Cancelled.
std::expected<platform::UniqueFd, PunctuationErrorKind> accept_punctuation_connection(
    const platform::UniqueFd& listener, platform::ChildProcess& child, const std::string& token,
    const PunctuationCancelCheck& cancel, const Clock& clock, Instant deadline) {
  using enum PunctuationErrorKind;
  // Cancel and deadline share one stop here, and the instant of the deadline itself already counts
  // as too late.
  const FrameCheck check = [&]() -> Result<void> {
    if (cancel() || now(clock) >= deadline) return fail(std::string(kPunctuationWaitStopped));
    return ok();
  };
  auto socket =
      accept_worker_connection(listener, child, token, kPunctuationSocketTimeout, kPunctuationPollInterval, check);
  if (socket) return std::move(*socket);
  // Stopped does not tell which of the two reasons ended the wait, so cancel is asked again. A
  // deadline that passed without a cancel comes out as Runtime.
  if (socket.error().fault == AcceptFault::Stopped && cancel()) return std::unexpected(Cancelled);
  return std::unexpected(Runtime);
}

// The start after the slot has been emptied: listener, token, child, connection and Load.
std::expected<PunctuationWorker, PunctuationErrorKind> start_worker(const PunctuationSelection& selection,
                                                                    const PunctuationCancelCheck& cancel) {
  using enum PunctuationErrorKind;
  // One copy serves the whole start, so options replaced meanwhile cannot mix with these. The
  // deadline also counts the time spent on finding and launching the program: if that takes 2 s of
  // a 15 s limit, the connection has 13 s left. Load is not under this deadline; its limit is
  // call_timeout.
  const PunctuationHostOptions options = punctuation_host_options();
  const Instant deadline = now(options.clock) + options.start_timeout;
  if (cancel()) return std::unexpected(Cancelled);
  // A selection with an empty stamp ends as Missing before a socket or a child exists, so nothing
  // needs undoing.
  for (const auto& stamp : selection.stamps) {
    if (!stamp) return std::unexpected(Missing);
  }
  // The listener serves this one start and closes when it ends, whatever the outcome.
  auto listener = platform::listen_on_loopback_tcp();
  // Non-blocking mode lets the wait for the connection return to its cancel and deadline check
  // when nobody has connected yet.
  if (!listener || !platform::set_socket_nonblocking(*listener, true)) return std::unexpected(Runtime);
  auto token = make_worker_token();
  if (!token) return std::unexpected(Runtime);
  std::filesystem::path executable;
  if (options.worker_executable) {
    executable = *options.worker_executable;
  } else {
    auto located = locate_worker_executable();
    if (!located) return std::unexpected(Runtime);
    executable = *located;
  }
  auto port = platform::socket_local_port(*listener);
  if (!port) return std::unexpected(Runtime);
  platform::ChildLaunch command;
  command.program = executable.string();
  command.arguments = {std::string(kPunctuationWorkerFlag), "127.0.0.1:" + std::to_string(*port)};
  command.extra_environment.emplace_back(std::string(kPunctuationTokenVariable), *token);
  prepare_worker_crash_dumps(command);
  auto child = spawn_native_worker(std::move(command));
  if (!child) return std::unexpected(Runtime);

  // From here every failure kills and reaps the child.
  auto fail = [&](PunctuationErrorKind kind) {
    kill_and_reap_worker(*child);
    return std::unexpected(kind);
  };
  if (cancel()) return fail(Cancelled);
  auto connection = accept_punctuation_connection(*listener, *child, *token, cancel, options.clock, deadline);
  if (!connection) return fail(connection.error());

  // The child moves into the worker below, so `fail` must not be used past this point. Later
  // failures go through shutdown_punctuation_worker, which also closes the connection.
  PunctuationWorker worker;
  worker.selection = selection;
  worker.child = std::move(*child);
  worker.connection = std::move(*connection);
  worker.clock = options.clock;
  worker.call_timeout = options.call_timeout;
  worker.last_use = now(options.clock);
  auto reply = call_punctuation_worker(worker, PunctuationLoad{selection}, cancel);
  if (!reply) {
    shutdown_punctuation_worker(std::move(worker));
    return std::unexpected(reply.error());
  }
  // A reply of any other kind is a protocol error, reported as Output, unlike a failed call, whose
  // own error kind is passed on.
  const auto* ready = std::get_if<PunctuationReady>(&*reply);
  if (ready == nullptr) {
    shutdown_punctuation_worker(std::move(worker));
    return std::unexpected(Output);
  }
  // The pid in the evidence must name a process other than this one. If the host runs as 4120, a
  // reply with 4120 or 0 is refused.
  if (ready->evidence.pid == 0 || ready->evidence.pid == static_cast<std::uint32_t>(platform::current_process_id())) {
    shutdown_punctuation_worker(std::move(worker));
    return std::unexpected(Runtime);
  }
  worker.evidence = ready->evidence;
  return worker;
}

// Takes the worker out of a locked slot and ends it.
void end_resident(std::optional<PunctuationWorker>& slot) {
  // The exchange leaves the slot truly empty. A plain move out of the optional would leave it
  // engaged with a moved-from worker, which later checks of the slot would take for a resident
  // one.
  std::optional<PunctuationWorker> worker = std::exchange(slot, std::nullopt);
  if (worker) shutdown_punctuation_worker(std::move(*worker));
}

}  // namespace

PunctuationWorkerSlot& punctuation_worker_slot() {
  static PunctuationWorkerSlot slot;
  return slot;
}

std::expected<PunctuationSlotGuard, TryLockFailure> try_lock_punctuation_worker_slot() {
  return try_lock(punctuation_worker_slot());
}

std::atomic<std::uint64_t>& punctuation_worker_users() {
  static std::atomic<std::uint64_t> users{0};
  return users;
}

PunctuationHostOptions punctuation_host_options() {
  std::scoped_lock hold(options_mutex());
  return options_storage();
}

// A start already under way keeps the copy it took, and a resident worker keeps its clock and call
// timeout; new values apply from the next start.
PunctuationHostOptions set_punctuation_host_options(PunctuationHostOptions options) {
  std::scoped_lock hold(options_mutex());
  return std::exchange(options_storage(), std::move(options));
}

PunctuationSelection select_current_punctuation_model(const std::filesystem::path& models_folder) {
  std::optional<std::filesystem::path> override;
  // The temporary string supplies the terminating null that a string_view does not promise, and it
  // lives until getenv has returned. A variable that is set but empty still counts as an override,
  // with an empty path.
  if (const char* folder = std::getenv(std::string(kPunctuationOverrideVariable).c_str())) override = folder;
  return select_punctuation_model(models_folder, override);
}

std::expected<void, PunctuationErrorKind> spawn_punctuation_worker(std::optional<PunctuationWorker>& slot,
                                                                   const PunctuationSelection& selection,
                                                                   const PunctuationCancelCheck& cancel) {
  // Reuse returns before cancel is asked. Otherwise the old worker ends first, even if its child
  // has already exited, because that child still has to be reaped; a start that then fails leaves
  // the slot empty.
  if (slot) {
    if (same_punctuation_selection(slot->selection, selection) && child_running(slot->child)) return {};
    end_resident(slot);
  }
  auto worker = start_worker(selection, cancel);
  if (!worker) return std::unexpected(worker.error());
  slot = std::move(*worker);
  return {};
}

void shutdown_punctuation_worker(PunctuationWorker worker) {
  worker.connection = platform::UniqueFd{};
  kill_and_reap_worker(worker.child);
}

void release_idle_punctuation_worker(std::uint8_t retention) {
  auto guard = try_lock_punctuation_worker_slot();
  if (!guard) return;
  std::optional<PunctuationWorker>& slot = **guard;
  if (punctuation_worker_users().load(std::memory_order_acquire) > 0 || !slot) return;
  // The worker's own clock is read because last_use came from it; the current options may hold
  // another one. The cast drops fractions, so 599.9 s counts as 599 and is not yet due under
  // retention 1, while 600 s is.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now(slot->clock) - slot->last_use).count();
  const bool due =
      retention == 0 || (retention == 1 && idle >= kTenMinutes) || (retention == 2 && idle >= kThirtyMinutes);
  if (due) end_resident(slot);
}

bool release_punctuation_worker_now() {
  auto guard = try_lock_punctuation_worker_slot();
  if (!guard) return false;
  std::optional<PunctuationWorker>& slot = **guard;
  if (punctuation_worker_users().load(std::memory_order_acquire) > 0 || !slot) return false;
  // The guard is held until the return, so nobody can take the slot while the worker is being
  // ended.
  end_resident(slot);
  return true;
}

void install_punctuation_release() {
  punctuation_release_slot().replace(
      {.release_now = release_punctuation_worker_now, .release_idle = release_idle_punctuation_worker});
}

}  // namespace murmlet
