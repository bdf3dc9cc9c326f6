#pragma once
// The local llama.cpp server that runs the local text models: its command line, its random API
// key, the readiness wait and the status it reports, bound to 127.0.0.1 only. At most one runs
// at a time, kept in the text-runtime slot; jobs reuse it while it still matches (same models
// folder, model and CPU mode, process alive) and replace it otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"
#include "platform/files.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

using LocalTextServer = TextRuntime;

// The deadline of a local text job on the monotonic clock `clock`.
struct JobDeadline {
  Clock clock;
  Instant at;
};

// What every local text job carries: its owner's cancel flag, an optional deadline and an
// optional flag set when cleanup as a whole is stopped.
struct LocalJobControl {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<JobDeadline> deadline;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Whether memory admission put the admitted text job for `model_id` on the CPU, so that the
// server's status can say why it runs there. Admission sits in the layer above and puts its
// answer in place when it admits a text job; until then no job has been put on the CPU and the
// answer is no. Answering takes the resource-state lock while the starter holds the text-runtime
// slot, which the lock order of text_runtime.h allows.
using TextCpuAdmission = std::function<bool(std::string_view model_id)>;
ProcessSlot<TextCpuAdmission>& text_cpu_admission_slot();

// A deadline `limit` after the clock's now.
JobDeadline job_deadline_in(std::chrono::nanoseconds limit, Clock clock = system_clock());

// The time left, or "Local cleanup reached its deadline." once the deadline is not later than now.
Result<std::chrono::nanoseconds> check_job_deadline(const JobDeadline& deadline);

// Cancel ("Local generation cancelled."), then stop ("Local cleanup stopped."), then the deadline.
Result<void> check_local_job_interrupt(const LocalJobControl& control);

// A server for `model_id` started with no way to cancel it and 60 seconds to load.
Result<LocalTextServer> prewarm_local_cleanup_server(const std::filesystem::path& model_root,
                                                     std::string_view model_id);

// Starts a new server once the model and its runtime are installed.
Result<LocalTextServer> ensure_local_cleanup_server(const std::filesystem::path& model_root, std::string_view model_id,
                                                    const LocalJobControl& control);

// The accelerated attempt unless CPU use is forced, then the CPU attempt.
Result<LocalTextServer> start_local_text_server(const std::filesystem::path& model_root, std::string_view model_id,
                                                const LocalJobControl& control);

// How a server was asked to run.
struct ServerAccelerator {
  std::string label;       // "metal" or "cpu"
  std::string gpu_layers;  // "99" or "0"
  bool forced_cpu = false;
};

// One start attempt of `executable`, ending when /health answers 2xx from the started process
// itself. The key travels in the server's environment as LLAMA_API_KEY. A program other than
// the installation's own server starts only when it matches its pin, checked right before.
Result<LocalTextServer> spawn_local_text_server(const std::filesystem::path& model_root, std::string_view model_id,
                                                const std::filesystem::path& executable,
                                                const ServerAccelerator& accelerator, const LocalJobControl& control);

// A server's random key: a version-4 UUID from the system's entropy source, lower-case hexadecimal
// with hyphens (36 characters).
Result<std::string> make_server_api_key();

// Reads a server's output `stream` line by line until its end, a read error or `stop`, and hands
// `on_line` the first 4,096 bytes of each line; the rest of a longer line is dropped up to its
// line break, and nothing of it is kept.
void read_server_log_lines(platform::UniqueFd stream, const std::atomic<bool>& stop,
                           const std::function<void(std::string_view line)>& on_line);

// Native code from the models folder or an override runs only when it is the file its pin names,
// checked right before the start; the installation's own server is trusted as part of it.
Result<void> check_llama_server_program(const std::filesystem::path& model_root,
                                        const std::filesystem::path& canonical_executable);

// The header line that carries a server's key: "Authorization: Bearer " + key. Never logged.
std::string bearer_authorization(std::string_view api_key);

// The reuse rule, with the text-runtime slot held by the caller: a server in `place` that
// still matches `model_root`, `model_id` and today's CPU mode and is alive serves on; any other
// is stopped, the place emptied, and `start` runs; its server fills the place, its error is
// returned with the place left empty.
Result<void> reuse_or_start_local_text_server(TextRuntimeSlot& place, const std::filesystem::path& model_root,
                                              std::string_view model_id,
                                              const std::function<Result<LocalTextServer>()>& start);

// A decimal unsigned 32-bit number with an optional leading "+" and nothing else, as servers
// print counts and process ids.
std::optional<std::uint32_t> parse_plus_decimal_u32(std::string_view text);

// "N/M" of a "offloaded N/M layers to GPU" log line, when 1 <= M and N <= M.
struct OffloadedLayers {
  std::uint32_t offloaded = 0;
  std::uint32_t total = 0;
  bool operator==(const OffloadedLayers&) const = default;
};
std::optional<OffloadedLayers> parse_offloaded_layers(std::string_view line);

}  // namespace murmlet
