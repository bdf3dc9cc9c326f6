#pragma once
// The acceleration report of the model pages: whether the local text runtime (llama.cpp's server)
// sees a usable graphics device, what the running text and speech engines are doing, and how
// many of the Metal speech models are installed.
//
// Asking the server which devices it sees means starting it with `--list-devices`, which is
// slow; the answer is cached, one entry per process, for as long as the executable stays the
// same file: 300 s after a device was found, 10 s after a failure, so a driver or runtime that
// was just installed is noticed soon.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "json/json.h"
#include "platform/files.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

// What the text runtime reported about graphics devices.
struct TextGpuStatus {
  bool available = false;
  std::string backend = "none";  // "metal", "cuda", "vulkan", or "none" when the check could not run
  std::vector<std::string> devices;
  std::string detail;
  bool operator==(const TextGpuStatus&) const = default;
};

// The speech engine in use, as the loaded model's family describes it.
struct AsrRuntimeStatus {
  std::optional<std::string> model_id;
  std::optional<std::string> backend;
  std::optional<std::string> compatibility;
  std::string provider_requested = "cpu";
  std::string provider_initialized = "cpu";
  std::optional<std::uint32_t> device_index;
  std::optional<std::string> execution_proof;  // the GPU's work is never measured, so always none
  bool operator==(const AsrRuntimeStatus&) const = default;
};

// The answer of `get_model_acceleration`.
struct AccelerationReport {
  TextGpuStatus text_gpu;
  std::optional<TextRuntimeStatus> text_runtime;
  // Always built by the check; the writer still accepts none.
  std::optional<AsrRuntimeStatus> asr_runtime;
  bool cpu_only = false;
  std::string speech_detail;
  bool operator==(const AccelerationReport&) const = default;
};

// The detail texts of the text graphics status. They keep the product's wording, which speaks of
// the other platforms its builds run on.
inline constexpr std::string_view kHardwareCheckUnavailableDetail = "Hardware check unavailable.";
inline constexpr std::string_view kGpuRuntimeNotInstalledDetail =
    "GPU runtime is not installed. On Windows this app supports NVIDIA CUDA, not AMD graphics.";
inline constexpr std::string_view kGpuNotDetectedDetail =
    "The GPU runtime could not detect a compatible device. Check its installation and graphics driver. Windows "
    "acceleration requires NVIDIA CUDA; AMD acceleration is not supported in this build.";
inline constexpr std::string_view kNoCompatibleGpuDetail =
    "No compatible GPU was reported by the text runtime. Windows acceleration requires NVIDIA CUDA; AMD acceleration "
    "is not supported in this build.";
inline constexpr std::string_view kCompatibleGpuDetail =
    "Compatible GPU detected. The same downloaded text model can run on CPU or GPU; no second model download is "
    "needed.";

// How long a cached answer stands.
inline constexpr std::chrono::seconds kGpuFoundCacheLife{300};
inline constexpr std::chrono::seconds kGpuFailureCacheLife{10};
// What each reader of the listing keeps of its stream; the rest is read and dropped.
inline constexpr std::size_t kProbeKeptBytes = 65'536;
inline constexpr std::size_t kProbeDrainChunkBytes = 8'192;
inline constexpr std::chrono::milliseconds kProbePollInterval{20};

// A file's modification time; none when it could not be read. Two unknown times are equal.
struct ProbeFileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const ProbeFileTime&) const = default;
};

struct ProbeCacheEntry {
  std::filesystem::path executable;
  std::optional<ProbeFileTime> modified;
  TextGpuStatus status;
  Instant found;
};

// The one entry, under a lock held across the probe so that concurrent checks wait for it and
// then find its answer.
struct AccelerationProbeCache {
  PoisonableMutex<std::optional<ProbeCacheEntry>> entry;
};

// The cache of the running program, empty at start.
AccelerationProbeCache& process_acceleration_probe_cache();

struct AccelerationProbeSettings {
  // The clock of the cache's ages.
  Clock clock = system_clock();
  // A listing child is killed once the whole seconds since its start exceed this.
  std::chrono::seconds patience{3};
};

// The device name of one line of the runtime's listing ("  Metal: Apple M2 Pro (21845 MiB, …)"
// gives "Apple M2 Pro"); nothing for a heading, a software renderer or an identifier that is not
// one of a graphics back end.
std::optional<std::string> parse_device_line(std::string_view line);

// The status that a listing which ran to a clean end shows: its devices, and the back end that
// the first matching line names (CUDA before Vulkan before Metal).
TextGpuStatus text_gpu_from_listing(std::string_view output);

// One reader of the listing child: keeps the first kProbeKeptBytes of `pipe`, reads and drops the
// rest until end of file, and closes the pipe.
platform::SystemResult<std::string> read_probe_pipe(platform::UniqueFd pipe);

// The text graphics status of the server at `executable`, from `cache` when it holds a fresh
// answer for the same file, else by starting it (and then cached). Blocking; never fails.
TextGpuStatus check_text_gpu(const std::filesystem::path& executable, AccelerationProbeCache& cache,
                             const AccelerationProbeSettings& settings);

// The speech engine in use, from the loaded models of the resource state, which is only tried:
// busy, poisoned or nothing loaded is the idle record.
AsrRuntimeStatus current_asr_runtime();
// The record of `id` when it is a speech model; nothing for any other id.
std::optional<AsrRuntimeStatus> asr_runtime_for_model(std::string_view id);

// How many of the four Metal speech models are installed under `models_root`, and whether one of
// them is being checked.
std::string speech_detail(const std::filesystem::path& models_root);

// The whole report, with the server that llama_server_exe_path names. Blocking; never fails:
// every problem ends up in a detail text.
AccelerationReport check_model_acceleration(const std::filesystem::path& models_root);
AccelerationReport check_model_acceleration(const std::filesystem::path& models_root, AccelerationProbeCache& cache,
                                            const AccelerationProbeSettings& settings);

// The report in its declared order, nothing left out: `textRuntime` and `asrRuntime` are null
// when there is none, and each optional member of `asrRuntime` is null when it has no value.
json::Record acceleration_report_json(const AccelerationReport& report);

}  // namespace murmlet
