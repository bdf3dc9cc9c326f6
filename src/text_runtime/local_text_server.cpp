/*
 * Starts a llama.cpp server as a child process on a loopback port and hands it over once it has
 * loaded its model. A start passes through an install check, a GPU attempt unless CPU is forced,
 * and a CPU attempt if that one fails. Each attempt reserves a port, makes a slot folder, checks
 * the program, spawns it with a watch process and polls its health. Two reader threads meanwhile
 * turn the server's log into the shared runtime status, which is changed only while it still
 * carries that server's process id. The job control is checked throughout, so cancelling, stopping
 * or a passed deadline ends the wait.
 */
#include "text_runtime/local_text_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "models/installed_models.h"
#include "models/model_manager.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "platform/cpu_threads.h"
#include "platform/files.h"
#include "platform/listening_sockets.h"
#include "platform/process.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kNotInstalled = "Local cleanup model or llama.cpp server is not installed.";
// Counted in UTF-8 characters, not bytes, so a reason with accented letters may take more than 240
// bytes.
inline constexpr std::size_t kFallbackReasonChars = 240;
// The longest part of one log line that is kept in memory, so output without a newline cannot make
// the buffer grow without limit.
inline constexpr std::size_t kLogLineBytes = 4096;
inline constexpr std::size_t kLogReadBytes = 8192;
// The pins a server program outside the installation must match before it is started: the
// PrismML build of ternary-bonsai-2-27b, and any other server (a paths.json override, or the
// release in the models folder) against the release's own server.
inline constexpr std::string_view kBonsaiServerPin = "bonsai-prism-runtime/llama-server";
inline constexpr std::string_view kReleaseServerPin = "llama-b10964/llama-server";
inline constexpr int kSlotFolderAttempts = 8;
// Passed twice to the shell: as argument zero, and as the first argument after the script, which
// sh -c takes as $0. Without the second one the process id would become $0 and the folder $1.
inline constexpr std::string_view kTextServerWatchName = "murmlet-text-server-watch";

// The server ($1) must not outlive the application that started it, nor its slot-erase folder
// ($2) the server. The watch reads its standard input, the lifetime pipe, which reaches its end
// only when the application has ended (or stops the watch); the server is then killed, but only
// while its command line still names the folder: a process id that was reaped and taken again
// by another program is left alone. Written for dash as well as bash.
inline constexpr std::string_view kTextServerWatchScript =
    "IFS= read -r lifetime\n"
    "if grep -qsF -- \"$2\" \"/proc/$1/cmdline\"; then kill -KILL \"$1\"; fi\n"
    "rm -rf -- \"$2\"\n";

// Owns the threads that drain the server's output. The destructor first sets the stop flag and
// then joins; in the other order a join would last until the server closed its pipe. Readers look
// at the flag at least every 100 ms while idle, so the join is short. The threads share only the
// flag, not this object, and so do not keep it alive.
struct TextServerOutputReaders {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads;

  TextServerOutputReaders() = default;
  TextServerOutputReaders(const TextServerOutputReaders&) = delete;
  TextServerOutputReaders& operator=(const TextServerOutputReaders&) = delete;
  ~TextServerOutputReaders() {
    stop->store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

namespace {

// A random version-4 UUID from the system's entropy source.
Result<UuidBytes> random_uuid() {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail(platform::error_text(uuid.error()));
  return *uuid;
}

// The form with hyphens serves as the server's key; folder names take the plain hexadecimal form
// below.
Result<std::string> hyphenated_uuid() { return uuid_hyphenated(MURMLET_TRY(random_uuid())); }

Result<std::string> simple_uuid() { return uuid_hex(MURMLET_TRY(random_uuid())); }

// Runs the change under the status lock, and only while the status belongs to this process id. A
// reader of a server that has been replaced may still deliver lines, and without the comparison it
// would overwrite the status of its successor. If the lock or the status is not there, nothing
// happens.
void set_status_if_owned(std::uint32_t pid, const std::function<void(TextRuntimeStatus&)>& change) {
  auto status = lock_text_runtime_status();
  if (status && **status && (**status)->pid == pid) change(***status);
}

// Lines that report no layer counts are ignored. The log is arbitrary bytes, so it is made valid
// UTF-8 before parsing.
void apply_log_line(std::string_view line, std::uint32_t pid) {
  auto layers = parse_offloaded_layers(lossy_utf8(line));
  if (!layers) return;
  set_status_if_owned(pid, [&](TextRuntimeStatus& status) {
    status.gpu_layers = layers->offloaded;
    status.total_layers = layers->total;
  });
}

// Reads one stream of the server until it ends; the last of the two readers to finish clears the
// server's status.
void read_text_server_output(platform::UniqueFd stream, std::uint32_t pid,
                             std::shared_ptr<std::atomic<int>> live_readers, std::shared_ptr<std::atomic<bool>> stop) {
  read_server_log_lines(std::move(stream), *stop, [pid](std::string_view line) { apply_log_line(line, pid); });
  // fetch_sub returns the count before the subtraction: the first reader to finish sees 2 and
  // leaves the status alone, the second sees 1 and clears it.
  if (live_readers->fetch_sub(1, std::memory_order_acq_rel) == 1) clear_text_runtime_status(pid);
}

// Publishes the server as loading and starts one reader for each output pipe. It has to run before
// the wait for readiness: the layer counts are logged during loading, and a pipe that nobody reads
// could fill up and block the server.
void register_text_runtime_process(LocalTextServer& server, std::string_view model_id, std::string_view label) {
  const auto pid = static_cast<std::uint32_t>(server.process.pid);
  // The status is set before the readers start, because their updates are dropped unless it
  // already holds this process id.
  if (auto status = lock_text_runtime_status()) {
    **status = TextRuntimeStatus{
        .pid = pid, .model_id = std::string(model_id), .backend = std::string(label), .loading = true};
  }
  platform::UniqueFd output = std::move(server.process.standard_output);
  platform::UniqueFd errors = std::move(server.process.standard_error);
  if (output.fd < 0 || errors.fd < 0) return;  // a missing pipe is closed with its partner
  auto readers = std::make_shared<TextServerOutputReaders>();
  // One count for each stream, taken before any thread exists, so a fast first reader cannot see
  // itself as the last one.
  auto live = std::make_shared<std::atomic<int>>(2);
  for (auto& [name, stream] : {std::pair{"text-server-stdout", &output}, std::pair{"text-server-stderr", &errors}}) {
    auto reader = spawn_named_thread(name, [stream = std::move(*stream), pid, live, stop = readers->stop]() mutable {
      read_text_server_output(std::move(stream), pid, live, stop);
    });
    // A stream without its reader is closed; the server's status then goes with the other one.
    if (reader) {
      readers->threads.push_back(std::move(*reader));
    } else if (live->fetch_sub(1, std::memory_order_acq_rel) == 1) {
      clear_text_runtime_status(pid);
    }
  }
  // From here the server object keeps the readers alive; dropping the last reference stops and
  // joins them.
  server.output_readers = std::move(readers);
}

// One GET /health with 150 ms to answer; any 2xx means the model is loaded.
bool probe_local_text_server(const LocalTextServer& server) {
  auto client = platform::make_loopback_client({.connect_timeout = 100ms, .keep_no_connections = true});
  // A client that cannot be made counts as not ready, just like a failed request, so the waiting
  // loop simply tries again.
  if (!client) return false;
  auto reply =
      platform::loopback_request(*client, {.url = server.base_url + "/health",
                                           .headers = {bearer_authorization(server.api_key), "Connection: close"},
                                           .timeout = 150ms,
                                           .max_reply_bytes = 65536});
  return reply && reply->status >= 200 && reply->status <= 299;
}

// Polls until the server answers its health check, with a pause of 25 ms between rounds. It
// returns early if the job is interrupted or the process ends, and leaves stopping the server to
// the caller.
Result<void> wait_until_ready(LocalTextServer& server, const LocalJobControl& control) {
  // The 45 seconds are measured on the clock of the job's deadline, so this limit applies only to
  // a job that has one.
  const std::optional<Instant> started =
      control.deadline ? std::optional<Instant>(now(control.deadline->clock)) : std::nullopt;
  for (;;) {
    if (started && now(control.deadline->clock) - *started >= 45s) {
      return fail("Local cleanup model did not load within 45 seconds.");
    }
    MURMLET_TRY_VOID(check_local_job_interrupt(control));
    // A server that dies while loading is reported at once instead of being probed until the time
    // runs out.
    auto ended = platform::poll_child(server.process);
    if (!ended) return fail(platform::error_text(ended.error()));
    if (ended->has_value()) return fail("Local cleanup process exited during loading.");
    const bool ready = probe_local_text_server(server);
    // The probe itself can take 150 ms or so. Checking again lets a cancellation that arrived
    // meanwhile win over a successful answer.
    MURMLET_TRY_VOID(check_local_job_interrupt(control));
    if (ready) {
      set_status_if_owned(static_cast<std::uint32_t>(server.process.pid),
                          [](TextRuntimeStatus& status) { status.loading = false; });
      return ok();
    }
    std::this_thread::sleep_for(25ms);
  }
}

// The slot may hold no callback, which counts as no choice of CPU.
bool admission_chose_cpu_for_text(std::string_view model_id) {
  TextCpuAdmission admission = text_cpu_admission_slot().get();
  return admission && admission(model_id);
}

bool is_non_empty_file(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular && status->size_bytes > 0;
}

// Resolves the model id to the canonical path given to the server. The installed file comes first,
// checked without waiting for its digest. Only the legacy cleanup model may fall back on the path
// from paths.json or its default, which must then be a regular file that is not empty. An unknown
// id fails in the same way as a missing file.
Result<fs::path> choose_model_file(const fs::path& model_root, std::string_view model_id) {
  if (!find_text_model_descriptor(model_id)) return fail(std::string(kNotInstalled));
  fs::path chosen;
  if (check_local_text_model_file(model_root, model_id, WaitForDigest::No) == InstallCheck::Installed) {
    chosen = *local_text_model_path(model_root, model_id);
  } else if (model_id == kLegacyCleanupModelId) {
    chosen = read_paths_json_override(model_root, kCleanupGgufKey, kLegacyCleanupModelPath);
    if (!is_non_empty_file(chosen)) return fail(std::string(kNotInstalled));
  } else {
    return fail(std::string(kNotInstalled));
  }
  auto canonical = platform::canonical_path(chosen);
  if (!canonical) return fail(platform::error_text(canonical.error()));
  return *canonical;
}

// The first `count` characters of UTF-8 text, never splitting one.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; offset < text.size() && taken < count; ++taken) {
    auto lead = static_cast<unsigned char>(text[offset]);
    // The lead byte gives the length of the character. For the text "aé" and a count of 2, 'a'
    // advances the offset by 1 and the lead byte 0xC3 by 2, so 3 bytes are returned. A sequence
    // cut short at the end can push the offset past the text, which the min below corrects.
    offset += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(offset, text.size())));
}

// Errors are ignored because the callers are already returning the failure that matters.
void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A new folder of the system's temporary folder, private to this user whatever the file-creation
// mask says, under a random name that nobody can have taken in advance: an entry that already
// has the name is never used, and another name is drawn.
Result<fs::path> create_slot_folder() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return fail("Cannot create the slot-erase directory: " + error.message());
  const std::string prefix = "murmlet-slot-erase-" + std::to_string(platform::current_process_id()) + "-";
  for (int attempt = 1;; ++attempt) {
    const fs::path folder = temporary / (prefix + MURMLET_TRY(simple_uuid()));
    auto created = platform::create_folder(folder, 0700);
    // Only a name that is already taken leads to another draw. Attempts 1 to 7 may go round again;
    // a collision on attempt 8 is returned as an error, as is any other failure at once.
    if (!created && created.error().code == EEXIST && attempt < kSlotFolderAttempts) continue;
    if (!created) return fail("Cannot create the slot-erase directory: " + platform::error_text(created.error()));
    // The mask can only take bits away, and a mask such as 0200 would leave the server unable to
    // write: the mode is made exactly 0700 again.
    if (auto exact = platform::set_permissions(folder, 0700); !exact) {
      remove_folder(folder);
      return fail("Cannot create the slot-erase directory: " + platform::error_text(exact.error()));
    }
    return folder;
  }
}

// The watch of `server` (kTextServerWatchScript), in a process group of its own so that an
// interrupt typed at a terminal does not end it before the application.
platform::SystemResult<platform::ChildProcess> start_text_server_watch(const platform::ChildProcess& server,
                                                                       const fs::path& slot_folder) {
  return platform::spawn_child(
      {.program = "/bin/sh",
       .arguments = {"-c", std::string(kTextServerWatchScript), std::string(kTextServerWatchName),
                     std::to_string(server.pid), slot_folder.string()},
       .descriptors = platform::ChildDescriptors::StandardOnly,
       .standard_input = platform::ChildInput::Pipe,
       .argument_zero = std::string(kTextServerWatchName),
       .group = platform::ChildGroup::Own});
}

// A path that is absent or cannot be resolved counts as different, so the caller goes on to its
// next choice.
bool same_file_path(const fs::path& canonical, const std::optional<fs::path>& other) {
  if (!other) return false;
  auto resolved = platform::canonical_path(*other);
  return resolved && *resolved == canonical;
}

}  // namespace

// One slot for the whole process, created on first use.
ProcessSlot<TextCpuAdmission>& text_cpu_admission_slot() {
  static ProcessSlot<TextCpuAdmission> slot;
  return slot;
}

// Decides by canonical path which rule applies. The server carried by the application passes
// without a pin; any other must match the size and SHA-256 of the pin chosen for its path. The
// argument must already be canonical, since it is compared as it stands with resolved paths.
Result<void> check_llama_server_program(const fs::path& model_root, const fs::path& canonical_executable) {
  if (same_file_path(canonical_executable, carried_llama_server_path())) return ok();
  const std::string_view key = same_file_path(canonical_executable, bonsai_runtime_server_path(model_root))
                                   ? kBonsaiServerPin
                                   : kReleaseServerPin;
  auto pin = find_file_pin(*current_model_pins(), key);
  // A pin without a digest is treated like no pin at all, so an unfilled entry refuses the program
  // instead of letting it start.
  if (!pin || pin->sha256.empty()) {
    return fail(
        fmt::format("The llama.cpp server {} has no pin, so it was not started.", canonical_executable.string()));
  }
  // An error here means that the check could not be carried out, while false means that the file
  // differs; the two are reported separately.
  auto matches = verify_pinned_model_file(canonical_executable, pin->size_bytes, pin->sha256);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) {
    return fail(fmt::format("The llama.cpp server {} does not match its pin, so it was not started.",
                            canonical_executable.string()));
  }
  return ok();
}

Result<std::string> make_server_api_key() { return hyphenated_uuid(); }

// Splits the stream into lines and calls on_line for each one that ends in a newline, without the
// newline. Text left over when the stream ends is not delivered. It returns at the end of the
// stream, on a read error or when stop is set, and closes the stream as it leaves.
void read_server_log_lines(platform::UniqueFd stream, const std::atomic<bool>& stop,
                           const std::function<void(std::string_view line)>& on_line) {
  std::string line;
  bool line_cut = false;  // the rest of an over-long line is dropped up to its newline
  while (!stop.load(std::memory_order_acquire)) {
    // The wait is limited to 100 ms so that the stop flag is noticed even when the server writes
    // nothing.
    auto readable = platform::wait_until_readable(stream, 100ms);
    if (!readable) break;
    if (!*readable) continue;
    std::string chunk;
    auto ended = platform::read_available(stream, chunk, kLogReadBytes);
    if (!ended) break;
    std::string_view piece(chunk);
    while (!piece.empty()) {
      std::size_t newline = piece.find('\n');
      std::string_view part = piece.substr(0, newline);
      if (!line_cut) {
        // Room never goes below zero, because at most this much is appended. A line of 5000 bytes
        // arriving in one read keeps its first 4096; the other 904 are dropped and the shortened
        // line is still delivered at its newline.
        std::size_t room = kLogLineBytes - line.size();
        line.append(part.substr(0, room));
        if (part.size() > room) line_cut = true;
      }
      if (newline == std::string_view::npos) break;
      on_line(line);
      line.clear();
      line_cut = false;
      piece.remove_prefix(newline + 1);
    }
    // Tested only after the chunk has been split, since the last read may bring both data and the
    // end of the stream.
    if (*ended) break;
  }
}

JobDeadline job_deadline_in(std::chrono::nanoseconds limit, Clock clock) {
  // The time is read before the clock is moved into the result; afterwards the parameter could no
  // longer be used.
  const Instant at = now(clock) + std::chrono::duration_cast<Duration>(limit);
  return JobDeadline{std::move(clock), at};
}

Result<std::chrono::nanoseconds> check_job_deadline(const JobDeadline& deadline) {
  const Instant current = now(deadline.clock);
  // A deadline equal to the current time has passed, so the time returned on success is always
  // above zero.
  if (deadline.at <= current) return fail("Local cleanup reached its deadline.");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.at - current);
}

// The order settles which message is seen when several apply: cancelling first, then stopping,
// then the deadline. Control fields that are not set are skipped.
Result<void> check_local_job_interrupt(const LocalJobControl& control) {
  if (control.cancel && control.cancel->load(std::memory_order_acquire)) return fail("Local generation cancelled.");
  if (control.stop && control.stop->load(std::memory_order_acquire)) return fail("Local cleanup stopped.");
  if (control.deadline) {
    if (auto left = check_job_deadline(*control.deadline); !left) return std::unexpected(left.error());
  }
  return ok();
}

// Accepts one optional plus sign and then digits only. "+33" gives 33, while "++3", "12a", an
// empty text and 4294967296, one above the largest 32-bit value, give nothing.
std::optional<std::uint32_t> parse_plus_decimal_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the text between the two markers and splits it at the slash: "offloaded 20/33 layers to
// GPU" gives 20 and 33. Spaces around the whole pair are allowed, but not next to the slash.
std::optional<OffloadedLayers> parse_offloaded_layers(std::string_view line) {
  static constexpr std::string_view kBefore = "offloaded ";
  static constexpr std::string_view kAfter = " layers to GPU";
  std::size_t start = line.find(kBefore);
  if (start == std::string_view::npos) return std::nullopt;
  start += kBefore.size();
  std::size_t end = line.find(kAfter, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view between = line.substr(start, end - start);
  while (!between.empty() && std::isspace(static_cast<unsigned char>(between.front()))) between.remove_prefix(1);
  while (!between.empty() && std::isspace(static_cast<unsigned char>(between.back()))) between.remove_suffix(1);
  std::size_t slash = between.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto offloaded = parse_plus_decimal_u32(between.substr(0, slash));
  auto total = parse_plus_decimal_u32(between.substr(slash + 1));
  // Impossible counts are refused: a total of 0, or more layers offloaded than exist, such as
  // 34/33.
  if (!offloaded || !total || *total < 1 || *total < *offloaded) return std::nullopt;
  return OffloadedLayers{*offloaded, *total};
}

std::string bearer_authorization(std::string_view api_key) { return "Authorization: Bearer " + std::string(api_key); }

// Keeps a server that matches the request. Otherwise the old one is stopped before the new one
// starts, so the two do not hold their models in memory together. If the start fails, the place
// stays empty.
Result<void> reuse_or_start_local_text_server(TextRuntimeSlot& place, const fs::path& model_root,
                                              std::string_view model_id,
                                              const std::function<Result<LocalTextServer>()>& start) {
  if (place && text_runtime_matches(*place, model_root, model_id)) return ok();
  if (place) {
    LocalTextServer previous = std::move(*place);
    place.reset();
    stop_text_runtime_process(std::move(previous));
  }
  place = MURMLET_TRY(start());
  return ok();
}

// Makes one attempt with one accelerator and returns a server that is ready, or cleans up and
// returns the error. Until the server object exists, each failure after the slot folder is made
// must remove that folder itself; later failures go through stop_text_runtime_process.
Result<LocalTextServer> spawn_local_text_server(const fs::path& model_root, std::string_view model_id,
                                                const fs::path& executable, const ServerAccelerator& accelerator,
                                                const LocalJobControl& control) {
  MURMLET_TRY_VOID(check_local_job_interrupt(control));
  // The listener holds the port while the files are checked, which can take a while for a large
  // program.
  auto listener = platform::reserve_loopback_port();
  if (!listener) return fail(platform::error_text(listener.error()));
  const std::string api_key = MURMLET_TRY(make_server_api_key());
  auto canonical_executable = platform::canonical_path(executable);
  if (!canonical_executable) return fail(platform::error_text(canonical_executable.error()));
  const fs::path model_file = MURMLET_TRY(choose_model_file(model_root, model_id));

  // Made only after the steps that return directly on failure, since they would otherwise leave
  // the folder behind.
  const fs::path slot_folder = MURMLET_TRY(create_slot_folder());
  if (!is_valid_utf8(slot_folder.native())) {
    remove_folder(slot_folder);
    return fail("Cannot pass the slot-erase directory to local cleanup.");
  }

  // Four threads for generation and batches, fewer where this process may use fewer cores: a
  // thread without a core of its own holds up the others at every layer.
  const std::string threads = std::to_string(std::min(4u, platform::usable_cpu_threads().value_or(4u)));
  // One parallel slot is what erase_only_llama_server_slot relies on, as it demands exactly one.
  // The server performs slot actions, erasing included, only with a slot save path. Cache RAM of 0
  // turns off the additional prompt cache in main memory, and logs without colours keep escape
  // codes out of the lines that are parsed.
  std::vector<std::string> arguments = {
      "--model",          model_file.string(),
      "--host",           "127.0.0.1",
      "--port",           std::to_string(listener->port),
      "--ctx-size",       "4096",
      "--threads",        threads,
      "--threads-batch",  threads,
      "--parallel",       "1",
      "--n-gpu-layers",   accelerator.gpu_layers,
      "--slot-save-path", slot_folder.string(),
      "--cache-ram",      "0",
      "--log-colors",     "off",
      "--log-verbosity",  "4",
      "--no-webui",
  };
  // For this model, thinking is switched off in the chat template and the default temperature is
  // 0, so that it answers directly and picks the likeliest token.
  if (model_id == kSmallCleanupModelId) {
    arguments.insert(arguments.end(),
                     {"--jinja", "--chat-template-kwargs", "{\"enable_thinking\":false}", "--temp", "0"});
  }
  const fs::path working_folder = canonical_executable->parent_path();
  // The root folder is its own parent, so a path without a real containing folder is caught here.
  if (working_folder.empty() || working_folder == *canonical_executable) {
    remove_folder(slot_folder);
    return fail("Invalid cleanup executable path.");
  }

  if (auto trusted = check_llama_server_program(model_root, *canonical_executable); !trusted) {
    remove_folder(slot_folder);
    return std::unexpected(trusted.error());
  }
  // The port must be released before the server can bind it. Doing so only now, after the program
  // check, keeps the time in which another program could take it short.
  listener->socket = platform::UniqueFd();
  // The key goes in the environment, which only the server's user can read, never in the command
  // line that every local user sees in the process list.
  auto child = platform::spawn_child({.program = canonical_executable->string(),
                                      .arguments = std::move(arguments),
                                      .standard_output = platform::ChildStream::Pipe,
                                      .standard_error = platform::ChildStream::Pipe,
                                      .working_directory = working_folder,
                                      .extra_environment = {{"LLAMA_API_KEY", api_key}}});
  if (!child) {
    remove_folder(slot_folder);
    return fail("Cannot start local cleanup: " + platform::error_text(child.error()));
  }
  auto watch = start_text_server_watch(*child, slot_folder);
  if (!watch) {
    // Without its watch the server could outlive the application, so it is not kept.
    platform::kill_and_reap_child(*child);
    remove_folder(slot_folder);
    return fail("Cannot start local cleanup: " + platform::error_text(watch.error()));
  }

  // The object takes over the process and the watch. The watch must live as long as the server,
  // because closing its input pipe makes it kill the server and remove the folder.
  LocalTextServer server{.model_path = model_root,
                         .model_id = std::string(model_id),
                         .cpu_mode = accelerator.forced_cpu,
                         .process = std::move(*child),
                         .working_path = slot_folder,
                         .owner_watch = std::move(*watch),
                         .base_url = "http://127.0.0.1:" + std::to_string(listener->port),
                         .api_key = api_key,
                         .accelerator_label = accelerator.label};
  register_text_runtime_process(server, model_id, accelerator.label);

  // Unlike the client of the health probe, this one keeps its connections open for the requests of
  // later jobs.
  auto client = platform::make_loopback_client(
      {.connect_timeout = 100ms, .default_timeout = std::chrono::milliseconds(30s), .keep_no_connections = false});
  if (!client) {
    stop_text_runtime_process(std::move(server));
    return fail(client.error());
  }
  server.http_client = std::make_shared<platform::LoopbackClient>(std::move(*client));

  if (auto ready = wait_until_ready(server, control); !ready) {
    stop_text_runtime_process(std::move(server));
    return std::unexpected(ready.error());
  }
  // The port was free when it was chosen, but another program could have bound it before the
  // server did and answered the readiness probe: only a server that holds the port itself serves.
  auto owned = platform::process_listens_on_loopback_port(server.process.pid, listener->port);
  if (!owned || !*owned) {
    stop_text_runtime_process(std::move(server));
    return fail(fmt::format("Another program is listening on port {}, which local cleanup chose for its server.",
                            listener->port));
  }
  return server;
}

// Tries the GPU first unless CPU is forced, then the CPU. Both attempts share one job control: if
// the job is interrupted during the first, the check that opens the second fails at once and no
// other server is started.
Result<LocalTextServer> start_local_text_server(const fs::path& model_root, std::string_view model_id,
                                                const LocalJobControl& control) {
  MURMLET_TRY_VOID(check_local_job_interrupt(control));
  const bool forced = cleanup_forced_to_cpu();
  std::optional<std::string> fallback_reason;
  if (admission_chose_cpu_for_text(model_id)) {
    fallback_reason = "Using CPU for text: the selected GPU models would exceed available GPU memory.";
  }
  if (!forced) {
    auto accelerated = spawn_local_text_server(model_root, model_id, llama_server_exe_path(model_root),
                                               {.label = "metal", .gpu_layers = "99", .forced_cpu = false}, control);
    if (accelerated) return accelerated;
    // Replaces any earlier reason, since this one carries the actual error of the failed start.
    fallback_reason = "GPU acceleration could not start; using CPU. " + accelerated.error().message;
  }
  const fs::path executable =
      model_id == kBonsaiModelId ? bonsai_runtime_server_path(model_root) : llama_server_exe_path(model_root);
  // The forced flag records that CPU was demanded, not merely used: a server that fell back to the
  // CPU carries false.
  LocalTextServer server = MURMLET_TRY(spawn_local_text_server(
      model_root, model_id, executable, {.label = "cpu", .gpu_layers = "0", .forced_cpu = forced}, control));
  if (fallback_reason) {
    const std::string cut = first_characters(*fallback_reason, kFallbackReasonChars);
    // Set after the server is ready, and dropped if the status no longer belongs to it.
    set_status_if_owned(static_cast<std::uint32_t>(server.process.pid),
                        [&](TextRuntimeStatus& status) { status.fallback_reason = cut; });
  }
  return server;
}

Result<LocalTextServer> ensure_local_cleanup_server(const fs::path& model_root, std::string_view model_id,
                                                    const LocalJobControl& control) {
  MURMLET_TRY_VOID(check_local_job_interrupt(control));
  // Only the small cleanup model skips the wait for its digest; for other models this call may
  // take longer while the file is checked.
  const WaitForDigest wait = model_id == kSmallCleanupModelId ? WaitForDigest::No : WaitForDigest::Yes;
  if (text_model_install_state(model_root, model_id, wait) != InstallCheck::Installed) {
    return fail(std::string(kNotInstalled));
  }
  return start_local_text_server(model_root, model_id, control);
}

Result<LocalTextServer> prewarm_local_cleanup_server(const fs::path& model_root, std::string_view model_id) {
  // The 60 seconds cover both attempts. If the GPU attempt uses its full 45 seconds of loading,
  // less than 15 remain for the CPU one.
  LocalJobControl control{.deadline = job_deadline_in(60s)};
  return ensure_local_cleanup_server(model_root, model_id, control);
}

}  // namespace murmlet
