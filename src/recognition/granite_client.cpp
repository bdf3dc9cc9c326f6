// The application's side of the Granite worker: its launch, the granite-ipc thread that alone
// touches the worker's pipes, one request at a time under a deadline, and its end.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>

#include "base/ai_cancel.h"
#include "base/threads.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "recognition/granite_worker.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Launching prepares the child's environment, starts it with piped input and output, gives both
// pipe ends to a thread and sends a Load request, so a worker that is returned has already
// answered once. A request crosses one channel to the thread, which writes the frame, reads the
// response and passes the outcome back over a second channel. The caller polls that second
// channel, so a cancel, a passed deadline or a dead child can end the wait. Stopping closes the
// request channel and kills the child before joining the thread, and a failed request stops its
// worker for good.
constexpr std::string_view kNoLongerRunning = "Granite worker is no longer running.";
// The longest single wait for a reply, and so roughly how late a cancel or the child's end is
// noticed.
constexpr auto kReplyWaitStep = std::chrono::milliseconds(20);

// Asks, without waiting, whether the child has ended: an error text when it has or when the
// question fails.
Result<void> check_child_running(platform::ChildProcess& child) {
  auto exited = platform::poll_child(child);
  if (!exited) return fail("Cannot inspect Granite worker.");
  if (*exited) return fail("Granite worker exited during transcription.");
  return ok();
}

// One request's trip through the pipes; the error is the sentence the caller hears.
GraniteChannelMessage granite_exchange(const platform::UniqueFd& input, const platform::UniqueFd& output,
                                       const std::string& frame) {
  // After a broken write or read the start of the next frame in the stream is unknown, which is
  // why the thread serves no further request once this returns an error.
  if (!write_pipe_frame(input.fd, frame, kGraniteRequestLimits)) {
    return std::unexpected(std::string("Granite worker stopped while receiving audio."));
  }
  auto body = read_pipe_frame(output.fd, kGraniteReplyLimits);
  if (!body) return std::unexpected(std::string("Granite worker stopped without a complete response."));
  // An error the worker itself reports is not a failure here: it arrives as a valid response whose
  // `result` holds the error, and request_once unpacks it.
  auto response = read_granite_response(*body);
  if (!response) return std::unexpected(response.error().message);
  return std::move(*response);
}

// Sends one numbered request and waits for the answer with the same number. A failure leaves the
// worker as it is; granite_request adds the stop, so requests go through that.
Result<GraniteReply> request_once(GraniteWorker& worker, GraniteOperation operation, std::string_view payload,
                                  const std::atomic<bool>& cancel, std::uint64_t limit_seconds) {
  const Instant deadline = now(worker.clock) + std::chrono::seconds(limit_seconds);
  MURMLET_TRY_VOID(check_granite_deadline(cancel, worker.clock, deadline));
  if (worker.stopped) return fail(std::string(kNoLongerRunning));
  // Refusing at the maximum keeps the counter from wrapping to 0 and reusing numbers.
  if (worker.sequence == std::numeric_limits<std::uint64_t>::max()) return fail("Granite request sequence exhausted.");
  ++worker.sequence;
  if (!worker.requests || !worker.replies) return fail(std::string(kNoLongerRunning));
  if (!worker.requests->send(build_granite_frame(worker.sequence, operation, payload))) {
    return fail("Granite worker stopped before the request.");
  }
  for (;;) {
    MURMLET_TRY_VOID(check_granite_deadline(cancel, worker.clock, deadline));
    // Each wait ends at the nearer of the step and the deadline: with 5 ms left it lasts 5 ms, not
    // 20.
    auto message = worker.replies->recv_until(worker.clock, std::min(deadline, now(worker.clock) + kReplyWaitStep));
    if (!message) {
      if (message.error() == RecvUntilFailure::Disconnected) {
        return fail("Granite worker stopped without a complete response.");
      }
      // Only a wait that ran out gets here. A living child means the answer is still being worked
      // on, so the loop waits again.
      MURMLET_TRY_VOID(check_child_running(worker.child));
      continue;
    }
    // The thread's own error, such as a failed handshake or a broken pipe, already worded for the
    // caller.
    if (!*message) return fail(message->error());
    // Tested again because the cancel or the deadline may have come during the wait; an answer
    // that arrives too late is refused.
    MURMLET_TRY_VOID(check_granite_deadline(cancel, worker.clock, deadline));
    GraniteResponse& response = **message;
    // The number ties the answer to this request, so a response to another one is never taken for
    // it.
    if (response.version != kGraniteProtocolVersion || response.sequence != worker.sequence) {
      return fail("Granite worker returned a mismatched response.");
    }
    if (!response.result) return fail(response.result.error());
    // Even a good answer is refused if the child has ended since, so success means the worker was
    // still running when last asked.
    MURMLET_TRY_VOID(check_child_running(worker.child));
    return std::move(*response.result);
  }
}

Result<fs::path> canonical_folder(const fs::path& folder, std::string_view failure) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return fail(std::string(failure));
  return std::move(*canonical);
}

}  // namespace

GraniteWorker& GraniteWorker::operator=(GraniteWorker&& other) noexcept {
  if (this != &other) {
    // The old child and thread must end before their handles are overwritten, as nothing could
    // stop or join them afterwards. The self-check above keeps an assignment to itself from
    // stopping the worker.
    stop_granite_worker(*this);
    replies = std::move(other.replies);
    requests = std::move(other.requests);
    child = std::move(other.child);
    ipc_thread = std::move(other.ipc_thread);
    sequence = other.sequence;
    stopped = other.stopped;
    clock = std::move(other.clock);
  }
  return *this;
}

// A worker that is simply let go must not leave its thread joinable or its child running.
GraniteWorker::~GraniteWorker() {
  if (replies || requests || ipc_thread.joinable() || child.pid > 0) stop_granite_worker(*this);
}

// The cancel is tested first, so it is the one reported when the deadline has passed too. Reaching
// the deadline exactly counts as exceeded, so a limit of 0 seconds fails at once.
Result<void> check_granite_deadline(const std::atomic<bool>& cancel, const Clock& clock, Instant deadline) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  if (now(clock) >= deadline) return fail("Granite transcription exceeded its time limit.");
  return ok();
}

// Owns both pipe ends and its channel ends until it returns. Returning destroys the reply sender,
// which a waiting request_once sees as a disconnect.
void run_granite_ipc_thread(platform::UniqueFd worker_input, platform::UniqueFd worker_output,
                            Receiver<std::string> requests, Sender<GraniteChannelMessage> replies) {
  std::string handshake(kGraniteHandshake.size(), '\0');
  // The handshake is read before any request is taken, so its failure reaches the first request,
  // the Load, as that request's reply.
  if (!platform::read_exact(worker_output, handshake.data(), handshake.size())) {
    (void)replies.send(std::unexpected(std::string("Granite worker failed to start.")));
    return;
  }
  if (handshake != kGraniteHandshake) {
    (void)replies.send(std::unexpected(std::string("Invalid Granite worker handshake.")));
    return;
  }
  // The loop ends when stop_granite_worker drops the sending end of the request channel.
  while (std::optional<std::string> frame = requests.recv()) {
    GraniteChannelMessage message = granite_exchange(worker_input, worker_output, *frame);
    // Noted before the message is moved away; an error is still delivered, and then the thread
    // ends.
    const bool failed = !message.has_value();
    if (!replies.send(std::move(message)) || failed) return;
  }
}

// Any failure ends the worker, a cancel or timeout included: its answer could still be on the way,
// and the next request would read it as its own. Later requests on this worker then fail as no
// longer running.
Result<GraniteReply> granite_request(GraniteWorker& worker, GraniteOperation operation, std::string_view payload,
                                     const std::atomic<bool>& cancel, std::uint64_t limit_seconds) {
  Result<GraniteReply> reply = request_once(worker, operation, payload, cancel, limit_seconds);
  if (!reply) stop_granite_worker(worker);
  return reply;
}

void kill_child_process(platform::ChildProcess& child) { platform::kill_and_reap_child(child); }

void stop_granite_worker(GraniteWorker& worker) {
  // The flag makes a second call return at once, so the failure path, the destructor and
  // drop_granite_worker can each call this.
  if (worker.stopped) return;
  worker.stopped = true;
  // The order matters: closing the channel releases a thread waiting for a request, and killing
  // the child breaks the pipes for one blocked in a read or write. Joining before both could wait
  // forever.
  worker.requests.reset();
  kill_child_process(worker.child);
  join_unless_current(worker.ipc_thread);
}

// Takes the worker by value, so the caller gives it up. The kill is repeated here because
// stop_granite_worker returns early for a worker that is already stopped.
void drop_granite_worker(GraniteWorker worker) {
  stop_granite_worker(worker);
  kill_child_process(worker.child);
  worker.child = platform::ChildProcess();
  worker.replies.reset();
  worker.requests.reset();
}

void add_granite_owner_env(platform::ChildLaunch& command) {
  command.extra_environment.emplace_back(std::string(kGraniteOwnerVariable),
                                         std::to_string(platform::current_process_id()));
}

Result<GraniteWorker> launch_granite_worker(const fs::path& models_folder, const std::atomic<bool>& cancel,
                                            const GraniteLaunchOptions& options) {
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  const fs::path models = MURMLET_TRY(canonical_folder(models_folder, "Cannot locate Granite model storage."));
  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    auto running = platform::current_executable_path();
    if (!running) return fail("Cannot locate Granite worker.");
    executable = std::move(*running);
  }
  // The stem leaves out the folder and the last extension. An executable set in the options has to
  // pass this test too.
  if (executable.stem() != "murmlet" && executable.stem() != "Murmlet") {
    return fail("Granite worker must be launched from Murmlet.");
  }
  platform::ChildLaunch command{.program = executable.native(), .arguments = {std::string(kGraniteWorkerArgument)}};

  const Instant deadline = now(options.clock) + std::chrono::seconds(options.load_limit_seconds);
  MURMLET_TRY_VOID(check_granite_deadline(cancel, options.clock, deadline));
  const fs::path runtime =
      MURMLET_TRY(canonical_folder(granite_runtime_dir(models), "Granite runtime is not installed."));

  // The runtime folder goes first so that it is searched before the inherited entries: with PATH
  // "/usr/bin:/bin" the child gets the runtime folder, then /usr/bin, then /bin.
  std::vector<std::string> search = {runtime.native()};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      const std::size_t colon = rest.find(':');
      search.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // PATH has no way to escape a colon, so a runtime folder with one in its name would be read as
  // two entries. The inherited entries were split at colons and cannot contain one.
  for (const std::string& entry : search) {
    if (entry.find(':') != std::string::npos) return fail("Invalid Granite runtime search path.");
  }
  command.working_directory = runtime;
  command.extra_environment.emplace_back("PATH", fmt::format("{}", fmt::join(search, ":")));
  command.removed_environment.emplace_back("GGML_BACKEND_PATH");
  command.extra_environment.emplace_back("TRANSCRIBE_BACKENDS", "metal,cpu");
  // The loader's search path for the runtime's own libraries (DYLD_LIBRARY_PATH on macOS).
  command.extra_environment.emplace_back("LD_LIBRARY_PATH", runtime.native());
  add_granite_owner_env(command);

  // Built before the spawn, so a path that cannot be encoded fails with no child to clean up.
  const std::string payload = MURMLET_TRY(granite_model_selection_json(models));

  command.standard_input = platform::ChildInput::Pipe;
  command.standard_output = platform::ChildStream::Pipe;
  command.standard_error = platform::ChildStream::Null;
  command.descriptors = platform::ChildDescriptors::StandardOnly;
  auto child = platform::spawn_child(command);
  if (!child) return fail("Cannot start Granite worker.");
  if (child->standard_input.fd < 0) {
    kill_child_process(*child);
    return fail("Missing Granite input pipe.");
  }
  if (child->standard_output.fd < 0) {
    kill_child_process(*child);
    return fail("Missing Granite output pipe.");
  }

  auto [request_sender, request_receiver] = make_channel<std::string>();
  auto [reply_sender, reply_receiver] = make_channel<GraniteChannelMessage>();
  // The pipe ends move into the thread, so `child` keeps only the process itself. Both must have
  // been checked before this point.
  auto thread = spawn_named_thread(
      "granite-ipc", [input = std::move(child->standard_input), output = std::move(child->standard_output),
                      requests = std::move(request_receiver), replies = std::move(reply_sender)]() mutable {
        run_granite_ipc_thread(std::move(input), std::move(output), std::move(requests), std::move(replies));
      });
  if (!thread) {
    kill_child_process(*child);
    return fail("Cannot start Granite IPC reader.");
  }

  GraniteWorker worker;
  worker.clock = options.clock;
  worker.child = std::move(*child);
  worker.ipc_thread = std::move(*thread);
  worker.requests = std::move(request_sender);
  worker.replies = std::move(reply_receiver);

  // The load limit starts afresh inside this request; the time spent on the spawn is not taken
  // from it.
  auto loaded = granite_request(worker, GraniteOperation::Load, payload, cancel, options.load_limit_seconds);
  if (!loaded) {
    drop_granite_worker(std::move(worker));
    return std::unexpected(loaded.error());
  }
  const auto* ready = std::get_if<GraniteReady>(&*loaded);
  // A reply of another kind leaves `ready` null and is refused like a wrong device, so no worker
  // is returned without the GPU.
  if (ready == nullptr || !granite_metal_device_name(ready->backend)) {
    drop_granite_worker(std::move(worker));
    return fail("Granite did not load the required GPU backend.");
  }
  return worker;
}

}  // namespace murmlet
