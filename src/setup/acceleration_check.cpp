/*
 * Reports which hardware the local models can use. The text server's program is run once to list
 * its devices; two threads collect its output, which is parsed into a status and cached against
 * the program's path and modification time. Speech information comes from model tables instead,
 * looked up by the id of the model now loaded. check_model_acceleration gathers these parts with
 * the CPU-only switch and the count of installed speech models, and acceleration_report_json turns
 * the result into the record for output.
 */
#include "setup/acceleration_check.h"

#include <array>
#include <thread>
#include <utility>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "models/installed_models.h"
#include "models/model_manager.h"
#include "models/speech_model_tables.h"
#include "platform/child_process.h"
#include "platform/file_stamp.h"
#include "platform/pipe_drain.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Identifiers longer than this are not device names of the listing.
constexpr std::size_t kMaxDeviceIdentifierBytes = 23;

// Every failure has this shape, with backend "none" and no devices, so only the detail text tells
// the causes apart.
TextGpuStatus unavailable_gpu(std::string_view detail) {
  return TextGpuStatus{.available = false, .backend = "none", .devices = {}, .detail = std::string(detail)};
}

// Nothing is returned when the file cannot be stamped. Two empty times compare equal, so the
// answer for an absent program can be cached too, and a program that appears later has a time and
// makes that entry stale.
std::optional<ProbeFileTime> modification_time(const fs::path& executable) {
  auto stamp = platform::path_file_stamp(executable);
  if (!stamp) return std::nullopt;
  return ProbeFileTime{stamp->modified.seconds, stamp->modified.nanoseconds};
}

bool cache_entry_fresh(const ProbeCacheEntry& entry, const fs::path& executable,
                       const std::optional<ProbeFileTime>& modified, Instant now_instant) {
  if (entry.executable != executable || entry.modified != modified) return false;
  // A found GPU and a failure have separate lifetimes. An entry whose age equals its lifetime is
  // already stale.
  const Duration life = entry.status.available ? Duration(kGpuFoundCacheLife) : Duration(kGpuFailureCacheLife);
  return now_instant - entry.found < life;
}

// Runs one reader of the listing on a thread of its own; what it read stays empty when it failed.
struct ProbeReader {
  std::string bytes;
  std::thread thread;
};

bool start_probe_reader(ProbeReader& reader, std::string name, platform::UniqueFd pipe) {
  // The lambda owns the pipe and is mutable because it moves the pipe on into read_probe_pipe.
  auto started = spawn_named_thread(std::move(name), [&reader, pipe = std::move(pipe)]() mutable {
    auto read = read_probe_pipe(std::move(pipe));
    if (read) reader.bytes = std::move(*read);
  });
  if (!started) return false;
  reader.thread = std::move(*started);
  return true;
}

// Kills the child and everything it started: whatever still holds the output pipes ends with it,
// so the readers reach their end of file.
void end_listing_child(platform::ChildProcess& child) {
  // The group goes first: once the child is reaped, its process id may be given to another
  // process.
  platform::kill_child_group(child);
  platform::kill_and_reap_child(child);
}

// The listing's output, standard output first, when the child ran and ended by itself with
// status 0; nothing otherwise.
std::optional<std::string> run_device_listing(const fs::path& executable, std::chrono::seconds patience) {
  // The child changes into the executable's folder before the program is looked up.
  std::error_code error;
  const fs::path program = fs::absolute(executable, error);
  if (error) return std::nullopt;
  // Null input keeps the child from waiting for something to be typed, and a group of its own lets
  // end_listing_child reach its descendants without touching this process.
  platform::ChildLaunch spec{
      .program = program.string(),
      .arguments = {"--list-devices"},
      .standard_output = platform::ChildStream::Pipe,
      .standard_error = platform::ChildStream::Pipe,
      .working_directory = program.parent_path(),
      .descriptors = platform::ChildDescriptors::StandardOnly,
      .standard_input = platform::ChildInput::Null,
      .group = platform::ChildGroup::Own,
  };
  auto spawned = platform::spawn_child(spec);
  if (!spawned) return std::nullopt;
  platform::ChildProcess child = std::move(*spawned);
  if (child.standard_output.fd < 0 || child.standard_error.fd < 0) {
    end_listing_child(child);
    return std::nullopt;
  }

  ProbeReader output;
  ProbeReader errors;
  // If the first reader fails to start, the second is never tried. Its thread then stays
  // unjoinable, which is why both joins below are guarded.
  const bool readers_started = start_probe_reader(output, "gpu-probe-stdout", std::move(child.standard_output)) &&
                               start_probe_reader(errors, "gpu-probe-stderr", std::move(child.standard_error));
  bool succeeded = false;
  if (!readers_started) {
    // Without both readers a full pipe could hold the child for ever; a listing that cannot be
    // read whole is no answer.
    end_listing_child(child);
  } else {
    // Patience is measured in real time on the steady clock; the clock in the settings only ages
    // cache entries.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      // Three outcomes: an error ends the child, an exit status ends the loop, and an empty value
      // means it is still running.
      auto polled = platform::poll_child(child);
      if (!polled) {
        end_listing_child(child);
        break;
      }
      if (*polled) {
        succeeded = (*polled)->exit_code == 0;
        break;
      }
      const auto elapsed = std::chrono::steady_clock::now() - started;
      // Fractions are dropped before comparing. With a patience of 5 s, 5.9 s counts as 5 and
      // waits on; the child is killed at the first poll from 6 s.
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > patience) {
        end_listing_child(child);
        break;
      }
      std::this_thread::sleep_for(kProbePollInterval);
    }
  }
  // A hung child was killed with everything it started, so its readers meet their end of file; a
  // child that ended by itself closed its ends of the pipes (only a descendant it left running
  // could keep them open).
  if (output.thread.joinable()) output.thread.join();
  // Both joins come before any return, because destroying a joinable std::thread terminates the
  // process and because the bytes are settled only once the threads have ended.
  if (errors.thread.joinable()) errors.thread.join();
  if (!succeeded) return std::nullopt;
  // Both streams are searched, so a device line counts whichever one it was printed on.
  return lossy_utf8(output.bytes + errors.bytes);
}

// Gives each failure its own detail: no program, a listing that did not finish properly, or, from
// text_gpu_from_listing, a listing without a usable device.
TextGpuStatus probe_text_gpu(const fs::path& executable, std::chrono::seconds patience) {
  if (!platform::exists_following_links(executable)) return unavailable_gpu(kGpuRuntimeNotInstalledDetail);
  std::optional<std::string> output = run_device_listing(executable, patience);
  if (!output) return unavailable_gpu(kGpuNotDetectedDetail);
  return text_gpu_from_listing(*output);
}

AsrRuntimeStatus asr_record(std::string_view id, std::string_view kind, std::string backend,
                            std::string compatibility) {
  AsrRuntimeStatus status;
  status.model_id = std::string(id);
  status.backend = std::move(backend);
  status.compatibility = std::move(compatibility);
  status.provider_requested = std::string(kind);
  // Derived from the requested kind, not observed from a running model; any kind other than
  // "metal" or "cuda" becomes "cpu".
  status.provider_initialized = kind == "metal" || kind == "cuda" ? std::string(kind) : "cpu";
  // Other kinds leave the index empty, which the JSON shows as null and not as device 0.
  if (kind == "cuda") status.device_index = 0;
  return status;
}

std::string_view platform_kind(SpeechPlatform platform) {
  switch (platform) {
    case SpeechPlatform::Cuda: return "cuda";
    case SpeechPlatform::AppleMetal: return "metal";
    // Shares the fallback below with any value outside the enumerators.
    case SpeechPlatform::Cpu: break;
  }
  return "cpu";
}

// The Metal speech rows run whisper.cpp's CPU build on this platform, so their texts say so.
constexpr std::string_view kWhisperMetalBackend = "whisper.cpp (CPU build)";
constexpr std::string_view kWhisperMetalCompatibility =
    "This computer's CPU. Initialization is checked; GPU execution is not measured.";
constexpr std::string_view kCudaSpeechCompatibility =
    "Windows x64 NVIDIA CUDA 13.x + cuDNN 9.x via the bundled sherpa-onnx v1.13.8 CUDA runtime; AMD has no CUDA path.";
constexpr std::string_view kSherpaCpuCompatibility =
    "Windows x64 CPU via the bundled sherpa-onnx v1.13.8 processor build, without CUDA; AMD has no CUDA path.";
constexpr std::string_view kMoonshineCompatibility =
    "Windows x64 CPU via the bundled ONNX Runtime. No GPU offload in this build; never labeled as GPU.";

// speech_detail counts these ids and no others, so a new Metal row has to be added here to appear
// in its number.
constexpr std::array<std::string_view, 4> kMetalSpeechModelIds = {"whisper-small-metal", "whisper-turbo-metal",
                                                                  "qwen3-asr-1.7b-q8-metal", "qwen3-asr-1.7b-q4-metal"};

// An absent index is written as null so that the key is still present and cannot be confused with
// index 0.
json::Record device_index_json(const std::optional<std::uint32_t>& index) {
  return index ? json::Record(*index) : json::Record(nullptr);
}

json::Record asr_runtime_json(const std::optional<AsrRuntimeStatus>& status) {
  if (!status) return nullptr;
  json::Record record = json::Record::object();
  record["modelId"] = json::text_or_null(status->model_id);
  record["backend"] = json::text_or_null(status->backend);
  record["compatibility"] = json::text_or_null(status->compatibility);
  record["providerRequested"] = status->provider_requested;
  record["providerInitialized"] = status->provider_initialized;
  record["deviceIndex"] = device_index_json(status->device_index);
  record["executionProof"] = json::text_or_null(status->execution_proof);
  return record;
}

}  // namespace

// Outlives single checks, so repeated reports in one process can reuse a probe.
AccelerationProbeCache& process_acceleration_probe_cache() {
  static AccelerationProbeCache cache;
  return cache;
}

// Takes the device name out of one listing line, or nothing when the line is not a graphics
// device. For example, "CUDA0: Example GPU (8192 MiB, 8000 MiB free)" has its separator at 5, the
// identifier "CUDA0" and the result "Example GPU".
std::optional<std::string> parse_device_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_white_space(line);
  const std::size_t separator = trimmed.find(": ");
  // Three is the length of "MTL", the shortest accepted prefix, so an earlier separator cannot
  // follow a valid identifier.
  if (separator == std::string_view::npos || separator < 3) return std::nullopt;
  const std::string_view identifier = trimmed.substr(0, separator);
  if (identifier.size() > kMaxDeviceIdentifierBytes) return std::nullopt;
  // The prefixes are case-sensitive. Log lines and CPU entries that also contain ": " are turned
  // away here.
  const bool graphics_identifier = identifier.starts_with("CUDA") || identifier.starts_with("Metal") ||
                                   identifier.starts_with("MTL") || identifier.starts_with("Vulkan");
  if (!graphics_identifier) return std::nullopt;
  const std::string_view description = trimmed.substr(separator + 2);
  const std::string lower = ascii_lowercase(description);
  // These are Mesa's software renderers: they appear as Vulkan devices but compute on the CPU.
  if (contains_text(lower, "llvmpipe") || contains_text(lower, "lavapipe")) return std::nullopt;
  // Cuts at the first space followed by a parenthesis, so "Example(R) GPU" stays whole. Without
  // such a mark find returns npos and the full description is kept.
  return std::string(description.substr(0, description.find(" (")));
}

TextGpuStatus text_gpu_from_listing(std::string_view output) {
  std::vector<std::string> devices;
  bool cuda_line = false;
  bool vulkan_line = false;
  std::size_t start = 0;
  // The comparison includes the end so that a last line without a newline is read. For "a\nb"
  // (size 3) start goes 0, 2, 4 and the loop stops; empty output gives one empty line, which
  // yields no device.
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    if (auto device = parse_device_line(line)) devices.push_back(std::move(*device));
    const std::string_view trimmed = trim_unicode_white_space(line);
    cuda_line = cuda_line || trimmed.starts_with("CUDA");
    vulkan_line = vulkan_line || trimmed.starts_with("Vulkan");
    start = end + 1;
  }
  if (devices.empty()) return unavailable_gpu(kNoCompatibleGpuDetail);
  // When several backends are listed, CUDA is named before Vulkan. Metal is what remains, since
  // parse_device_line accepts no other family, while devices still holds the names from all of
  // them.
  return TextGpuStatus{.available = true,
                       .backend = cuda_line     ? "cuda"
                                  : vulkan_line ? "vulkan"
                                                : "metal",
                       .devices = std::move(devices),
                       .detail = std::string(kCompatibleGpuDetail)};
}

// Owns the pipe for the length of the call. On a reader thread a blocking read holds up neither
// the poll loop nor the other stream.
platform::SystemResult<std::string> read_probe_pipe(platform::UniqueFd pipe) {
  return platform::read_to_end_keeping(pipe, kProbeKeptBytes, kProbeDrainChunkBytes);
}

TextGpuStatus check_text_gpu(const fs::path& executable, AccelerationProbeCache& cache,
                             const AccelerationProbeSettings& settings) {
  // Taken before the probe: if the program is replaced while it runs, the stored time is the old
  // one and the next call probes again.
  const std::optional<ProbeFileTime> modified = modification_time(executable);
  // Held through the whole probe, so callers arriving together wait for one listing and can then
  // use its result instead of each starting a child.
  auto guard = lock(cache.entry);
  if (!guard) return unavailable_gpu(kHardwareCheckUnavailableDetail);
  std::optional<ProbeCacheEntry>& entry = **guard;
  if (entry && cache_entry_fresh(*entry, executable, modified, now(settings.clock))) return entry->status;
  TextGpuStatus status = probe_text_gpu(executable, settings.patience);
  // Failures are stored as well. The found time is read after the probe, so a slow listing does
  // not shorten the entry's life.
  entry =
      ProbeCacheEntry{.executable = executable, .modified = modified, .status = status, .found = now(settings.clock)};
  return status;
}

// The tables are tried in order and the first match decides. An id in none of them, such as that
// of a text model, gives nothing.
std::optional<AsrRuntimeStatus> asr_runtime_for_model(std::string_view id) {
  if (find_whisper_metal_model(id)) {
    return asr_record(id, "metal", std::string(kWhisperMetalBackend), std::string(kWhisperMetalCompatibility));
  }
  if (auto gguf = find_qwen3_gguf_model(id)) {
    // These rows carry their own platform and texts, so one table can describe CUDA, Metal and CPU
    // builds.
    return asr_record(id, platform_kind(gguf->platform), gguf->runtime, gguf->hardware);
  }
  if (auto cuda = find_cuda_speech_model(id)) {
    return asr_record(id, "cuda", cuda->runtime, std::string(kCudaSpeechCompatibility));
  }
  if (find_optional_whisper_model(id)) {
    return asr_record(id, "cpu", "sherpa-onnx-1.13.8-cpu (OfflineWhisper, transcribe, CPU provider)",
                      std::string(kSherpaCpuCompatibility));
  }
  if (find_optional_sherpa_model(id)) {
    return asr_record(id, "cpu", "sherpa-onnx-1.13.8-cpu (Offline, transcribe, CPU provider)",
                      std::string(kSherpaCpuCompatibility));
  }
  if (id == "moonshine-medium" || id == "moonshine-small") {
    return asr_record(id, "cpu", "moonshine-ort-cpu", std::string(kMoonshineCompatibility));
  }
  return std::nullopt;
}

AsrRuntimeStatus current_asr_runtime() {
  // Only tried: the report must not wait behind a model load that holds the record.
  auto state = try_lock_resource_state();
  if (!state) return AsrRuntimeStatus{};
  // The speech model is asked first, and the text model only when no speech model is loaded or its
  // id is unknown. The pointers lead into the locked record and are valid while the guard lives.
  for (const std::optional<std::string>* loaded : {&(*state)->loaded_speech_model, &(*state)->loaded_text_model}) {
    if (!*loaded) continue;
    if (auto status = asr_runtime_for_model(**loaded)) return std::move(*status);
  }
  // The same empty status stands for a busy record and for no recognised model.
  return AsrRuntimeStatus{};
}

std::string speech_detail(const fs::path& models_root) {
  int installed = 0;
  bool checking = false;
  for (std::string_view id : kMetalSpeechModelIds) {
    // Does not wait for a digest: a pending model is left out of the number and changes the
    // closing sentence instead. Two installed and one pending give "2 Qwen and Whisper speech
    // models installed for this computer's CPU. Checking speech model files."
    switch (speech_model_install_state(models_root, id, WaitForDigest::No)) {
      case InstallCheck::Installed: ++installed; break;
      case InstallCheck::Pending: checking = true; break;
      case InstallCheck::Missing: break;
    }
  }
  // The four rows are the Mac's Metal builds; here they run on the CPU, and the text says so.
  const std::string_view rest =
      checking ? "Checking speech model files." : "Both run in isolated workers on the CPU; no GPU offload is used.";
  return std::to_string(installed) + " Qwen and Whisper speech models installed for this computer's CPU. " +
         std::string(rest);
}

// The parts are read one after another under separate locks, so the report is not a single
// moment's picture. The GPU check comes first and may take as long as a full probe.
AccelerationReport check_model_acceleration(const fs::path& models_root, AccelerationProbeCache& cache,
                                            const AccelerationProbeSettings& settings) {
  AccelerationReport report;
  report.text_gpu = check_text_gpu(llama_server_exe_path(models_root), cache, settings);
  // If this lock cannot be had, the report keeps its default text runtime and the other parts are
  // still filled in.
  if (auto status = lock_text_runtime_status()) report.text_runtime = **status;
  report.asr_runtime = current_asr_runtime();
  report.cpu_only = cleanup_forced_to_cpu();
  report.speech_detail = speech_detail(models_root);
  return report;
}

AccelerationReport check_model_acceleration(const fs::path& models_root) {
  return check_model_acceleration(models_root, process_acceleration_probe_cache(), AccelerationProbeSettings{});
}

// Only converts: nothing is probed or locked here, so the record shows exactly what the report
// held.
json::Record acceleration_report_json(const AccelerationReport& report) {
  json::Record text_gpu = json::Record::object();
  text_gpu["available"] = report.text_gpu.available;
  text_gpu["backend"] = report.text_gpu.backend;
  text_gpu["devices"] = report.text_gpu.devices;
  text_gpu["detail"] = report.text_gpu.detail;

  json::Record record = json::Record::object();
  record["textGpu"] = std::move(text_gpu);
  record["textRuntime"] = text_runtime_status_json(report.text_runtime);
  record["asrRuntime"] = asr_runtime_json(report.asr_runtime);
  record["cpuOnly"] = report.cpu_only;
  record["speechDetail"] = report.speech_detail;
  return record;
}

}  // namespace murmlet
