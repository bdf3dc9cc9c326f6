/*
 * Runs llama.cpp's server as a child process for a speech model and returns a handle once it is
 * ready on loopback. The start resolves the model's files; the launch spawns a shell that starts
 * the server in a process group of its own and prints its pid. The launch then waits for that pid,
 * for /health and, with cuda, for a layer count that the log readers pass on through a shared
 * atomic. The server's life hangs on the shell's standard input: when that pipe closes, the group
 * is killed. Failures after the spawn go through stop_local_speech_server, whose order of steps
 * matters.
 */
#include "recognition/engines/llama_asr.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <utility>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "models/installed_models.h"
#include "models/speech_model_tables.h"
#include "platform/cpu_threads.h"
#include "platform/listening_sockets.h"
#include "platform/process.h"
#include "platform/process_watch.h"
#include "recognition/shared/worker_mode.h"
#include "text_runtime/local_text_server.h"

namespace murmlet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves both as the shell's argv[0] and as the script's $0, so the server's path arrives as "$1"
// and "$@" is the full server command.
inline constexpr std::string_view kSupervisorName = "murmlet-speech-supervisor";
inline constexpr std::string_view kOwnerGone = "The recognition worker's owner has exited.";
// Bounds the read of the pid line when the output brings no newline.
inline constexpr std::size_t kPidLineBytes = 8192;
inline constexpr std::string_view kDefaultCudaServer = "llama.cpp/runtime/win-x64-cuda-13.3/llama-server.exe";

// Kills the whole group when the shell exits or is signalled, and when the lifetime pipe on
// standard input delivers a line or its end. Written for dash as well as bash: dash refuses
// "kill -KILL -- -PID", so the group is named as "-$$" without "--".
inline constexpr std::string_view kSupervisorScript =
    "trap 'kill -KILL -$$' EXIT HUP INT TERM\n"
    "exec 3<&0\n"
    "\"$@\" </dev/null 3<&- 1>&2 &\n"
    "server=$!\n"
    "printf '%s\\n' \"$server\"\n"
    "( IFS= read -r lifetime <&3; kill -KILL -$$ ) &\n"
    "exec 3<&-\n"
    "wait \"$server\"\n";

// The threads that serve one running server. The log readers keep a reference to this object for
// `stop`, so it lives on the heap, where moving the server handle does not move it, and it must
// outlive them.
struct SpeechServerThreads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> log_readers;
  // Joinable only for a server started inside a recognition worker.
  std::thread owner_watch;

  ~SpeechServerThreads() {
    // The owner watch ends once the handle's end is closed, which its owner does first.
    if (owner_watch.joinable()) owner_watch.join();
    // Raised before the joins, because a reader may still be waiting for output.
    stop.store(true, std::memory_order_release);
    for (std::thread& reader : log_readers) {
      if (reader.joinable()) reader.join();
    }
  }
};

// Deleting needs the complete type, which is defined just above.
void SpeechServerThreadsDeleter::operator()(SpeechServerThreads* threads) const { delete threads; }

namespace {

// The result is a view into `text`. The casts matter because std::isspace is undefined for
// negative char values, which bytes above 127 can be.
std::string_view trim_reply_white_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

SpeechBackend backend_of(SpeechPlatform platform) {
  switch (platform) {
    case SpeechPlatform::Cuda: return SpeechBackend::Cuda;
    case SpeechPlatform::Cpu: return SpeechBackend::Cpu;
    case SpeechPlatform::AppleMetal: return SpeechBackend::Metal;
  }
  // Reached only by a value outside the enumeration.
  return SpeechBackend::Cpu;
}

// Metal has no stand-in here: the metal kind runs on the installation's CPU server, with no layers
// to offload, as the cpu kind does.
bool runs_on_cpu(SpeechBackend backend) { return backend != SpeechBackend::Cuda; }

// `prefix` goes straight before the system's reason, so it brings its own colon and space.
Result<fs::path> canonical_or(std::string_view prefix, const fs::path& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail(std::string(prefix) + platform::error_text(canonical.error()));
  return *canonical;
}

// Shared by the install check and the later check of the program, so both report the same message.
std::string not_installed(std::string_view model_id) {
  return std::string(model_id) + " is not installed with its required speech runtime.";
}

// Reads one pipe of the supervisor on its own thread and records the offloaded layers it finds.
// The reading also keeps the pipe from filling up, which would block the server in its writes. The
// thread shares ownership of `record` but only refers to `threads`.
void start_log_reader(SpeechServerThreads& threads, platform::UniqueFd stream,
                      std::shared_ptr<std::atomic<std::uint32_t>> record) {
  if (stream.fd < 0) return;
  auto reader = spawn_named_thread("speech-server-log", [&threads, stream = std::move(stream), record]() mutable {
    read_server_log_lines(std::move(stream), threads.stop, [&](std::string_view line) {
      auto layers = parse_gpu_offload_log_line(lossy_utf8(line));
      if (!layers) return;
      // Keeps the highest count seen, also when two readers write at once: with 12 recorded, a
      // line with 37 raises it to 37 and a later 20 changes nothing. A failed exchange reloads
      // `seen`, so the comparison is made again.
      std::uint32_t seen = record->load(std::memory_order_acquire);
      while (seen < *layers && !record->compare_exchange_weak(seen, *layers, std::memory_order_acq_rel)) {}
    });
  });
  // Without its reader the pipe is closed with the thread's body; readiness then waits on /health
  // alone, and a cuda server times out unconfirmed.
  if (reader) threads.log_readers.push_back(std::move(*reader));
}

bool health_answers(LocalSpeechServer& server) {
  auto reply = platform::loopback_request(*server.http_client, {.url = server.base_url + "/health",
                                                                .headers = {bearer_authorization(server.api_key)},
                                                                .timeout = 250ms,
                                                                .max_reply_bytes = 65536});
  return reply && reply->status == 200;
}

Result<void> wait_until_speech_server_ready(LocalSpeechServer& server, SpeechBackend backend,
                                            std::chrono::milliseconds limit, const Clock& clock) {
  const Instant deadline = now(clock) + limit;
  // Chooses the error at the deadline: a server that answers but has shown no offloaded layers
  // gets a different message from one that does not answer.
  bool last_check_succeeded = false;
  for (;;) {
    if (now(clock) >= deadline) {
      if (last_check_succeeded)
        return fail("Local speech server did not confirm " + server.backend + " layer offload.");
      return fail("Local speech model did not load within 120 seconds.");
    }
    // The script waits for the server, so the end of the shell stands for the end of the server
    // and cuts the wait short.
    auto ended = platform::poll_child(server.supervisor);
    if (!ended) return fail(platform::error_text(ended.error()));
    if (*ended)
      return fail("Local speech server exited during loading (" + platform::describe_child_exit(**ended) + ").");
    last_check_succeeded = health_answers(server);
    // A cuda server can answer /health while it runs on the CPU alone, so it must also have logged
    // at least one offloaded layer.
    if (last_check_succeeded &&
        (runs_on_cpu(backend) || server.offloaded_layers->load(std::memory_order_acquire) > 0)) {
      return ok();
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

std::string_view speech_backend_text(SpeechBackend backend) {
  switch (backend) {
    case SpeechBackend::Cuda: return "cuda";
    case SpeechBackend::Cpu: return "cpu";
    case SpeechBackend::Metal: return "metal";
  }
  return "cpu";
}

// A count of 0 is treated like a line without a count, so a recorded value above 0 means that
// layers really were offloaded.
std::optional<std::uint32_t> parse_gpu_offload_log_line(std::string_view line) {
  auto layers = parse_offloaded_layers(line);
  if (!layers || layers->offloaded < 1) return std::nullopt;
  return layers->offloaded;
}

// Prepares what the watch thread waits on: a descriptor that becomes readable when `owner` exits,
// and a socket pair. One end of the pair stays with the server handle, so closing it ends the
// watch while the owner still lives.
Result<SpeechOwnerWatch> watch_speech_owner(pid_t owner) {
  auto pair = platform::make_socket_pair();
  if (!pair) return fail("Cannot create speech owner pipe: " + platform::error_text(pair.error()));
  auto process = platform::open_process_exit_descriptor(owner);
  if (!process) return fail("Cannot watch speech worker owner: " + platform::error_text(process.error()));
  // Without close-on-exec the descriptor would pass into programs started later; a flag that
  // cannot be read is refused like one that is not set.
  auto protected_fd = platform::is_close_on_exec(*process);
  if (!protected_fd || !*protected_fd) return fail("Cannot protect speech owner watcher descriptor.");
  return SpeechOwnerWatch{std::move(*process), std::move(pair->first), std::move(pair->second)};
}

// The thread takes over `lifetime`, the writing end of the supervisor's standard input. When the
// owner exits or the handle's end closes, it drops that pipe, the script's read returns and the
// group is killed.
Result<std::thread> start_speech_owner_watch(SpeechOwnerWatch& watch, platform::UniqueFd lifetime) {
  auto thread =
      spawn_named_thread("speech-owner-watch", [owner = std::move(watch.owner), watched = std::move(watch.watched_end),
                                                lifetime = std::move(lifetime)]() mutable {
        // The lambda owns both descriptors, so they stay open for as long as the wait uses them.
        const int descriptors[] = {owner.fd, watched.fd};
        // A failed wait also ends the watch: the server must not be left without one.
        (void)platform::wait_until_any_readable(descriptors);
        // This is the close that brings the server down; the other two only release what the wait
        // needed.
        lifetime = platform::UniqueFd();
        watched = platform::UniqueFd();
        owner = platform::UniqueFd();
      });
  if (!thread) {
    watch.handle_end = platform::UniqueFd();
    return fail("Cannot start speech owner watcher: " + thread.error().message);
  }
  return std::move(*thread);
}

// Takes the pipe out of `supervisor` and closes it on return. The script sends the server's own
// output to standard error, so the pid line is what arrives here.
Result<std::uint32_t> read_speech_server_pid(platform::ChildProcess& supervisor) {
  if (supervisor.standard_output.fd < 0) return fail("Missing speech server PID pipe.");
  platform::UniqueFd pipe = std::move(supervisor.standard_output);
  std::string bytes;
  for (;;) {
    if (bytes.find('\n') != std::string::npos || bytes.size() >= kPidLineBytes) break;
    // The timeout only paces the loop, which ends at a newline, at the byte limit, at the end of
    // the stream or on an error.
    auto readable = platform::wait_until_readable(pipe, 1000ms);
    if (!readable) return fail("Cannot read speech server PID: " + platform::error_text(readable.error()));
    if (!*readable) continue;
    auto ended = platform::read_available(pipe, bytes, kPidLineBytes);
    if (!ended) return fail("Cannot read speech server PID: " + platform::error_text(ended.error()));
    if (*ended) break;
  }
  // Anything after the first line is cut off; a stream that ended without a newline is still
  // parsed as it stands.
  if (std::size_t newline = bytes.find('\n'); newline != std::string::npos) bytes.resize(newline + 1);
  if (!is_valid_utf8(bytes)) return fail("Cannot read speech server PID: stream did not contain valid UTF-8");
  auto pid = parse_plus_decimal_u32(trim_reply_white_space(bytes));
  // Pid 0 and 1 cannot be the server, and neither can the shell's own pid, since the script starts
  // the server as a separate background process. "4242" and a newline gives 4242.
  if (!pid || *pid <= 1 || static_cast<pid_t>(*pid) == supervisor.pid) {
    return fail("Invalid speech server PID from supervisor.");
  }
  return *pid;
}

Result<LocalSpeechServer> start_local_speech_server(const fs::path& models_root, std::string_view model_id) {
  auto model = find_qwen3_gguf_model(model_id);
  if (!model) return fail("Unknown llama.cpp speech model.");
  const SpeechBackend backend = backend_of(model->platform);
  const fs::path folder = optional_model_dir(models_root, model->id);
  // The metal kind uses the CPU server, so its runtime release and its model files are checked one
  // after the other; the other kinds go by the install state of the model.
  const bool installed =
      backend == SpeechBackend::Metal
          ? llama_runtime_release_ok(models_root) &&
                check_model_file_list(gguf_model_files(*model), folder, models_root, WaitForDigest::Yes) ==
                    InstallCheck::Installed
          : qwen3_gguf_install_state(models_root, model_id, WaitForDigest::Yes) == InstallCheck::Installed;
  if (!installed) return fail(not_installed(model_id));
  const fs::path server = backend == SpeechBackend::Cuda
                              ? read_paths_json_override(models_root, kLlamaServerCudaExeKey, kDefaultCudaServer)
                              : llama_server_exe_path(models_root);
  SpeechServerLaunch launch{.models_root = models_root, .model_id = std::string(model_id), .backend = backend};
  // The server is started in its own folder, where a relative path would lead somewhere else, so
  // the three paths are resolved first.
  launch.executable = MURMLET_TRY(canonical_or("Cannot resolve speech server: ", server));
  launch.model_file = MURMLET_TRY(canonical_or("Cannot resolve speech decoder: ", folder / model->decoder.file_name));
  launch.projector_file =
      MURMLET_TRY(canonical_or("Cannot resolve speech audio encoder: ", folder / model->projector.file_name));
  // On the CPU the thread count is the main cost: left to itself, llama.cpp runs one thread per
  // core of the machine even when this process may use only a few, and they wait on each other.
  launch.cpu_threads = platform::usable_cpu_threads();
  return launch_local_speech_server(launch);
}

// What can fail without a child comes first: port, key, HTTP client, owner watch and program
// check. Those errors return directly; once the shell runs, an error has to stop it as well.
Result<LocalSpeechServer> launch_local_speech_server(const SpeechServerLaunch& launch) {
  // The socket holds the port until just before the spawn, so that the number can go into the
  // arguments.
  auto listener = platform::reserve_loopback_port();
  if (!listener) return fail("Cannot bind local speech port: " + platform::error_text(listener.error()));
  const std::uint16_t port = listener->port;
  const std::string api_key = MURMLET_TRY(make_server_api_key());
  auto client = platform::make_loopback_client(
      {.connect_timeout = 1000ms, .default_timeout = std::chrono::milliseconds(60s), .keep_no_connections = false});
  if (!client) return fail("Cannot prepare local speech HTTP: " + client.error());

  std::optional<SpeechOwnerWatch> watch;
  if (inside_recognition_worker()) {
    const pid_t owner = platform::parent_process_id();
    // A parent pid of 1 means that the real parent has ended and the process was handed to init.
    if (owner <= 1) return fail(std::string(kOwnerGone));
    watch = MURMLET_TRY(watch_speech_owner(owner));
    // The owner may have ended before its process descriptor was taken.
    if (platform::parent_process_id() != owner) return fail(std::string(kOwnerGone));
  }

  // The shell takes the script after -c, then $0, then the server command. One parallel slot gets
  // the whole context of 2,048 tokens, and 999 layers stands for the entire model. Colours are off
  // because escape codes would get into the log lines searched for the layer count.
  std::vector<std::string> arguments = {
      "-c",
      std::string(kSupervisorScript),
      std::string(kSupervisorName),
      launch.executable.string(),
      "-m",
      launch.model_file.string(),
      "--mmproj",
      launch.projector_file.string(),
      "--host",
      "127.0.0.1",
      "--port",
      std::to_string(port),
      "--ctx-size",
      "2048",
      "--parallel",
      "1",
      "--n-gpu-layers",
      runs_on_cpu(launch.backend) ? "0" : "999",
      "--load-mode",
      "none",
      "--no-webui",
      "--cache-ram",
      "0",
      "--log-colors",
      "off",
      "--log-verbosity",
      "4",
  };
  if (launch.cpu_threads) {
    const std::string threads = std::to_string(*launch.cpu_threads);
    // Inserted before a flag, so no other flag is parted from its value. With 4 usable threads,
    // both generation and prompt batches get 4; without a count the flags are left out and
    // llama.cpp decides.
    arguments.insert(std::ranges::find(arguments, "--parallel"), {"--threads", threads, "--threads-batch", threads});
  }
  const fs::path working_folder = launch.executable.parent_path();
  // A bare file name has an empty parent and a root path is its own parent; neither gives a folder
  // to run in.
  if (working_folder.empty() || working_folder == launch.executable) return fail("Invalid speech server path.");
  // A server from the models folder or a paths.json override must still be its pinned file.
  if (!check_llama_server_program(launch.models_root, launch.executable)) return fail(not_installed(launch.model_id));

  // Released as late as possible, since the server cannot bind the port while this socket holds
  // it.
  listener->socket = platform::UniqueFd();
  // The key travels in the environment, which only this user can read, never on the command line
  // that every local user sees.
  auto supervisor = platform::spawn_child({.program = "/bin/sh",
                                           .arguments = std::move(arguments),
                                           .standard_output = platform::ChildStream::Pipe,
                                           .standard_error = platform::ChildStream::Pipe,
                                           .working_directory = working_folder,
                                           .extra_environment = {{"LLAMA_API_KEY", api_key}},
                                           .descriptors = platform::ChildDescriptors::StandardOnly,
                                           .standard_input = platform::ChildInput::Pipe,
                                           .argument_zero = std::string(kSupervisorName),
                                           .group = platform::ChildGroup::Own});
  if (!supervisor) return fail("Cannot start local speech server: " + platform::error_text(supervisor.error()));

  // Built right after the spawn, so that each later failure has a complete handle to stop.
  LocalSpeechServer server{.supervisor = std::move(*supervisor),
                           .base_url = "http://127.0.0.1:" + std::to_string(port),
                           .api_key = api_key,
                           .http_client = std::make_shared<platform::LoopbackClient>(std::move(*client)),
                           .backend = std::string(speech_backend_text(launch.backend)),
                           .offloaded_layers = std::make_shared<std::atomic<std::uint32_t>>(0),
                           .threads = {new SpeechServerThreads, {}}};
  // Moves the server away, so a call to it must be followed by a return.
  auto failed = [&server](std::string message) -> Result<LocalSpeechServer> {
    stop_local_speech_server(std::move(server));
    return fail(std::move(message));
  };

  // Without a watch the writing end stays in the handle and closes with the stop or with this
  // process.
  if (watch) {
    if (server.supervisor.standard_input.fd < 0) return failed("Missing speech lifetime pipe.");
    server.owner_watch_end = std::move(watch->handle_end);
    auto thread = start_speech_owner_watch(*watch, std::move(server.supervisor.standard_input));
    if (!thread) {
      // This end had already moved into the server, so the failed start could not close it through
      // the watch.
      server.owner_watch_end = platform::UniqueFd();
      return failed(thread.error().message);
    }
    server.threads->owner_watch = std::move(*thread);
  }

  // Comes before the log readers, which would otherwise compete for the same standard output.
  auto pid = read_speech_server_pid(server.supervisor);
  if (!pid) return failed(pid.error().message);
  server.server_pid = *pid;

  start_log_reader(*server.threads, std::move(server.supervisor.standard_output), server.offloaded_layers);
  // The server's whole output comes through this pipe, as the script joins its standard output to
  // standard error.
  start_log_reader(*server.threads, std::move(server.supervisor.standard_error), server.offloaded_layers);

  if (auto ready = wait_until_speech_server_ready(server, launch.backend, launch.load_limit, launch.clock); !ready) {
    return failed(ready.error().message);
  }
  // The port was free when it was chosen, but another process could have bound it before the
  // server did and answered /health; the key and the user's audio go only to the server itself.
  auto owned = platform::process_listens_on_loopback_port(static_cast<pid_t>(server.server_pid), port);
  // A check that could not be made is refused just like a port held by another process.
  if (!owned || !*owned) return failed("Local speech server port is held by another process.");
  return server;
}

// Takes the handle by value, so the caller has no running server left afterwards.
void stop_local_speech_server(LocalSpeechServer server) {
  // The group is signalled only while the shell is known to run, because the pid of a reaped child
  // may already belong to another process. The kill reaches the server along with the shell, and
  // the wait then collects the shell.
  if (auto ended = platform::poll_child(server.supervisor); ended && !*ended)
    platform::kill_child_group(server.supervisor);
  (void)platform::wait_for_child(server.supervisor);
  server.supervisor.standard_input = platform::UniqueFd();
  server.supervisor.standard_output = platform::UniqueFd();
  server.supervisor.standard_error = platform::UniqueFd();
  server.http_client.reset();
  // Gives up this share only; log readers that still run hold their own.
  server.offloaded_layers.reset();
  // Must come before the threads are dropped: the owner watch wakes on this close, and without it
  // the join would last until the owner exits.
  server.owner_watch_end = platform::UniqueFd();
  server.threads.reset();
}

}  // namespace murmlet
