#pragma once
// Admission of local models: before a recognizer or the local text server loads a model, the
// free memory (and, where an NVIDIA GPU answers, its free memory) is compared with the model's
// estimate, a safety reserve and what the other kind of job has reserved. A shortfall first
// releases idle models and measures again; one that persists is admitted with an advisory on
// standard error, and only critically low memory (or, for speech, a GPU shortfall) refuses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"

namespace murmlet {

struct MemoryStatus {
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> available_ram_bytes;  // known only with the total, at most the total
  std::optional<std::uint64_t> gpu_total_bytes;      // the first GPU answer of the process
};

// The GPU whose index is 0, as nvidia-smi reports it.
struct CudaDevice {
  std::uint32_t index = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool operator==(const CudaDevice&) const = default;
};

// Total and available memory from the kernel, and the GPU total computed once per process.
MemoryStatus read_memory_status();

// Runs `nvidia-smi --query-gpu=index,memory.total,memory.free --format=csv,noheader,nounits`
// from PATH, polled every 20 ms of `clock` and killed when it has not ended within 2 seconds;
// nothing where the tool is absent, fails, is slow or answers anything unexpected.
std::optional<CudaDevice> query_cuda_devices(const Clock& clock = system_clock());

// The answer for nvidia-smi's output: valid UTF-8 of at most 65,536 bytes, at most 16 rows of
// "index, total MiB, free MiB" with 0 < total <= 262,144 and free <= total; the row of index 0.
std::optional<CudaDevice> parse_cuda_devices(std::string_view output);

// The high estimates of a model (0 for an id a table does not know); no GPU memory for the
// local text models while cleanup is forced onto the CPU.
struct MemoryNeed {
  std::uint64_t ram_bytes = 0;
  std::uint64_t gpu_bytes = 0;
};
MemoryNeed model_memory_estimates(std::string_view id);

// The RAM kept free for the system: 15% of the total, at least 1 GiB (1 GiB when unknown).
std::uint64_t admission_reserve_bytes(std::optional<std::uint64_t> total_ram_bytes);

// "unknown", "1.5 GiB", "256 MiB" or "1048575 bytes".
std::string format_memory_amount(std::optional<std::uint64_t> bytes);

// What admission measures with. Tests put fixed figures in place; an empty member means the
// real probe.
struct AdmissionProbes {
  std::function<MemoryStatus()> read_memory;
  std::function<std::optional<CudaDevice>()> query_gpu;
};
ProcessSlot<AdmissionProbes>& admission_probes_slot();

// Speech admission before a recognizer loads `model_id`; `label` names the purpose in messages
// ("dictation", "startup prewarm", "meeting transcription").
Result<void> admit_local_inference(std::string_view model_id, std::string_view label);

// Text admission before the local text server runs a `job_name` job ("cleanup", "notes") with
// `model_id`; `label` names the purpose ("automatic meeting title").
Result<void> admit_local_model(std::string_view job_name, std::string_view model_id, std::string_view label);

// Whether the admitted text job for `model_id` was put on the CPU because the selected GPU models
// would not fit; the text server asks this through its hook when it starts.
bool admitted_text_job_on_cpu(std::string_view model_id);

// The admitted text job's model is being served: it is resident now.
void mark_inference_started(std::string_view model_id);

// The text job ended, whichever it was: its reservation goes and the text idle clock starts.
void mark_inference_finished();

}  // namespace murmlet
