/*
 * Decides whether a speech or text model may load by weighing freshly measured memory against the
 * model's estimate, a reserve and what the other side has reserved. Both entry points build a
 * request for one loop, which notes the record's generation, measures without the lock, then lets
 * a pass under the resource lock refuse, ask for another round or commit the job. An admitted text
 * job is followed by mark_inference_started once its model is served and by
 * mark_inference_finished when it ends. Commits and both marks raise the generation, so
 * measurements taken across such a change are discarded.
 */
#include "resources/model_admission.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/once_cell.h"
#include "base/saturating.h"
#include "base/text_utf8.h"
#include "models/model_manager.h"
#include "models/text_models.h"
#include "platform/child_process.h"
#include "platform/meminfo.h"
#include "resources/idle_release.h"
#include "resources/resource_state.h"
#include "text_runtime/local_text_server.h"

namespace murmlet {

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
// Added on top of the need, so even a resident model, whose need counts as 0, wants 256 MiB usable
// to pass without an advisory.
constexpr std::uint64_t kSafetyMarginBytes = 256 * kMiB;
constexpr std::uint64_t kCriticallyLowBytes = 256 * kMiB;
// Stale passes and the shortfall pass draw on the same bound, so a record that keeps changing ends
// in kStayedBusyMessage instead of looping on.
constexpr int kMaxPasses = 4;

constexpr auto kGpuQueryPollInterval = std::chrono::milliseconds(20);
constexpr auto kGpuQueryLimit = std::chrono::seconds(2);
constexpr std::size_t kGpuOutputCapBytes = 65'536;
constexpr std::size_t kMaxGpuRows = 16;
// Checked before the conversion to bytes: the largest accepted total is 2^18 MiB, or 2^38 bytes,
// so multiplying by kMiB cannot overflow.
constexpr std::uint64_t kMaxGpuTotalMiB = 262'144;

constexpr std::string_view kRefusalTail =
    " Close another GPU application, choose CPU text processing, or use one model at a time.";
constexpr std::string_view kStayedBusyMessage =
    "Local inference stayed busy while validating admission. Wait a moment, then try again.";

// Digits only: no sign, no spaces inside, no empty field.
template <class Number>
std::optional<Number> parse_plain_number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967296 does not fit a 32-bit index, from_chars reports an
  // error and the caller drops the answer.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty probe falls back to the real reading, so replacing just one of the two leaves the other
// measuring the machine.
MemoryStatus measure_memory() {
  std::function<MemoryStatus()> read = admission_probes_slot().get().read_memory;
  return read ? read() : read_memory_status();
}

std::optional<CudaDevice> measure_gpu() {
  std::function<std::optional<CudaDevice>()> query = admission_probes_slot().get().query_gpu;
  return query ? query() : query_cuda_devices();
}

std::optional<std::uint64_t> first_gpu_total() {
  // The cell holds an optional, so a first query that found no device is kept too. It bypasses the
  // probe slot, unlike measure_gpu, which asks afresh on each pass.
  static OnceCell<std::optional<std::uint64_t>> total;
  return total.get_or_init([]() -> std::optional<std::uint64_t> {
    auto device = query_cuda_devices();
    if (!device) return std::nullopt;
    return device->total_bytes;
  });
}

void write_advisory(std::string_view message) {
  std::string line = fmt::format("Resource admission advisory: {} Loading will still be attempted.\n", message);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// What one measuring pass decided, with the resource lock released again.
struct Stale {};  // the record changed while measuring
struct FreeMemory {
  std::string message;  // the shortfall that idle models may free
};
// The advisory is filled only for a resident model that is short of RAM; other shortfalls reach
// the log through the message that admit carries over.
struct Admitted {
  std::optional<std::string> advisory;
};
using PassOutcome = std::variant<Error, Stale, FreeMemory, Admitted>;

// The views borrow the callers' strings for the length of the call; decide_pass copies the model
// id before storing it in the record.
struct AdmissionRequest {
  InferenceSide side;
  std::string_view job_name;
  std::string_view model_id;
  std::string_view label;
};

// One pass under the lock against the figures measured before it. Commits on admission.
PassOutcome decide_pass(const AdmissionRequest& request, std::uint64_t generation, const MemoryStatus& memory,
                        const std::optional<CudaDevice>& device, bool retried) {
  const bool speech = request.side == InferenceSide::Speech;
  auto guard = lock_resource_state();
  if (!guard) return guard.error();
  ResourceState& s = **guard;

  if (s.restarting_for_update) return Error{"Murmlet is restarting to install an update."};
  // The figures belong to the record as it was before measuring. If the generation was 7 then and
  // a text job ending has made it 8, reservations may have changed, so the pass is repeated.
  if (s.generation != generation) return Stale{};

  if (speech) {
    if (s.active_speech_job) return Error{"Speech recognition is already running."};
    if (s.one_stage_mode && s.active_text_job) {
      return Error{"A text job is using local inference. Wait for it to finish before dictating in one-stage mode."};
    }
  } else {
    if (s.active_text_job) {
      return Error{
          fmt::format("Local text inference is busy. Wait for the current {} job or stop it first.", request.job_name)};
    }
    // Stricter than the speech branch: a speech model that is merely resident blocks text, while a
    // resident text model without a job does not block speech.
    if (s.one_stage_mode && (s.active_speech_job || s.loaded_speech_model)) {
      return Error{
          "Speech recognition still holds local inference in one-stage mode. Release it before loading cleanup."};
    }
  }

  const std::optional<std::string>& resident = speech ? s.loaded_speech_model : s.loaded_text_model;
  // A resident model's memory is already missing from the available figure, so charging its
  // estimate again would count it twice; its need becomes 0 below.
  const bool already_loaded = resident && *resident == request.model_id;
  const MemoryNeed estimate = model_memory_estimates(request.model_id);
  // The other side's reservation stands for a model admitted but not yet marked as loaded, whose
  // memory the measurement may not show.
  const std::uint64_t other_reserved_ram = speech ? s.text_reserved_ram : s.speech_reserved_ram;
  const std::uint64_t other_reserved_gpu = speech ? s.text_reserved_vram : s.speech_reserved_vram;

  std::optional<std::string> advisory;
  bool cpu_only = false;

  // Without an estimate for the id or an available figure there is nothing to compare, and the RAM
  // check is skipped rather than failed.
  if (model_ram_estimate(request.model_id) && memory.available_ram_bytes) {
    const std::uint64_t available = *memory.available_ram_bytes;
    const std::uint64_t need = already_loaded ? 0 : estimate.ram_bytes;
    const std::uint64_t limit = saturating_add(need, kSafetyMarginBytes);
    // Refuses only after idle models were asked to go. On the first pass so low a figure leaves 0
    // usable and leads to a release instead.
    if (retried && !already_loaded && available < kCriticallyLowBytes) {
      return Error{fmt::format("Memory unavailable: System RAM is critically low.{}", kRefusalTail)};
    }
    const std::uint64_t reserve = admission_reserve_bytes(memory.total_ram_bytes);
    // With 16 GiB in total the reserve is 2.4 GiB; 8 GiB available and 2 GiB reserved by the other
    // side leave 3.6 GiB usable. A need of 3 GiB (limit 3.25) fits, one of 3.5 GiB (limit 3.75)
    // does not.
    const std::uint64_t usable = saturating_sub(saturating_sub(available, reserve), other_reserved_ram);
    if (usable < limit) {
      std::string message =
          fmt::format("Available RAM is below the estimate for {}: about {} plus working overhead, with {} reserved.",
                      request.label, format_memory_amount(need), format_memory_amount(reserve));
      // A resident model goes ahead with a warning. Returning FreeMemory here would ask for the
      // release of the very model about to be used.
      if (already_loaded) {
        advisory = std::move(message);
      } else if (!retried) {
        return FreeMemory{std::move(message)};
      }
      // A shortfall that persists after the release is admitted: the load is attempted.
    }
  }

  // No margin is added for the GPU. A resident model needs 0 and cannot fall short, and without a
  // device answer the check is skipped.
  if (estimate.gpu_bytes > 0 && device) {
    const std::uint64_t need = already_loaded ? 0 : estimate.gpu_bytes;
    const std::uint64_t free = saturating_sub(device->free_bytes, other_reserved_gpu);
    if (free < need) {
      std::string message = fmt::format(
          "Selected CUDA device {} reports {} free ({} total) for {}; the estimate is about {} on one device.",
          device->index, format_memory_amount(device->free_bytes), format_memory_amount(device->total_bytes),
          request.label, format_memory_amount(need));
      if (!retried) return FreeMemory{std::move(message)};
      // A shortfall that outlasts the release refuses speech but moves a text job to the CPU, with
      // no GPU memory reserved for it.
      if (speech) return Error{fmt::format("Memory unavailable: {}{}", message, kRefusalTail)};
      cpu_only = true;
    }
  }

  // Nothing above has changed the record, so a refusal leaves it as it was. Committing under the
  // same lock as the checks keeps two callers from both passing them.
  if (speech) {
    s.active_speech_job = std::string(request.model_id);
    if (already_loaded) {
      s.speech_reserved_ram = 0;
      s.speech_reserved_vram = 0;
      s.pending_speech_load.reset();
    } else {
      s.speech_reserved_ram = estimate.ram_bytes;
      s.speech_reserved_vram = estimate.gpu_bytes;
      s.pending_speech_load = std::string(request.model_id);
    }
    s.speech_idle_since.reset();
    // Withdraws an unload request made while the model was idle; speech_release_pending would
    // otherwise go on reporting it during this job.
    s.speech_release_requested = false;
  } else {
    s.active_text_job = std::string(request.model_id);
    if (already_loaded) {
      s.text_reserved_ram = 0;
      s.text_reserved_vram = 0;
      s.pending_text_load.reset();
    } else {
      s.text_reserved_ram = estimate.ram_bytes;
      s.text_reserved_vram = cpu_only ? 0 : estimate.gpu_bytes;
      s.pending_text_load = std::string(request.model_id);
    }
    s.text_idle_since.reset();
    // Written on every text admission, so an earlier job's CPU placement does not carry over.
    s.text_on_cpu = cpu_only;
  }
  // An admission that measured before this commit now finds its generation stale and measures
  // again with the new reservation in view.
  ++s.generation;
  return Admitted{std::move(advisory)};
}

// The two entries share every step; the request's side says which fields are this side's.
Result<void> admit(const AdmissionRequest& request) {
  // Set by the first shortfall and never cleared. decide_pass then returns no further FreeMemory,
  // so one admission releases idle models at most once.
  bool retried = false;
  // decide_pass drops the text of a shortfall that persists, so the first pass's message is kept
  // here and logged on admission.
  std::optional<std::string> carried;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const bool last_pass = pass == kMaxPasses - 1;
    // Measured without the lock; the generation tells whether anything changed meanwhile.
    const std::uint64_t generation = read_resource_generation();
    const MemoryStatus memory = measure_memory();
    // This can take about two seconds while nvidia-smi runs, during which a held resource lock
    // would block every other user of the record.
    const std::optional<CudaDevice> device = measure_gpu();

    PassOutcome outcome = decide_pass(request, generation, memory, device, retried);
    if (auto* refused = std::get_if<Error>(&outcome)) return std::unexpected(std::move(*refused));
    if (auto* admitted = std::get_if<Admitted>(&outcome)) {
      if (admitted->advisory) {
        write_advisory(*admitted->advisory);
      } else if (carried) {
        write_advisory(*carried);
      }
      return {};
    }
    // A stale outcome matches none of the cases, so the loop just measures again with `retried` as
    // it was.
    if (auto* shortfall = std::get_if<FreeMemory>(&outcome)) {
      carried = std::move(shortfall->message);
      // The speech model is only asked to unload, so the wait gives its owner up to a second
      // before the next measurement. If it is still loaded then, the next pass decides with what
      // is free.
      release_idle_models();
      wait_for_inference_release();
      retried = true;
    }
    if (last_pass) break;
  }
  return fail(std::string(kStayedBusyMessage));
}

}  // namespace

MemoryStatus read_memory_status() {
  platform::MemoryFigures figures = platform::read_meminfo();
  MemoryStatus status;
  // A total of 0 counts as unknown and takes the available figure with it, which makes decide_pass
  // skip its RAM check.
  if (figures.total_bytes && *figures.total_bytes > 0) status.total_ram_bytes = figures.total_bytes;
  if (status.total_ram_bytes && figures.available_bytes) {
    status.available_ram_bytes = std::min(*figures.available_bytes, *status.total_ram_bytes);
  }
  status.gpu_total_bytes = first_gpu_total();
  return status;
}

std::optional<CudaDevice> query_cuda_devices(const Clock& clock) {
  // The noheader and nounits options leave bare comma-separated numbers, the only form
  // parse_cuda_devices accepts.
  platform::ChildLaunch spec{
      .program = "nvidia-smi",
      .arguments = {"--query-gpu=index,memory.total,memory.free", "--format=csv,noheader,nounits"},
      .standard_output = platform::ChildStream::Pipe,
      .standard_error = platform::ChildStream::Null,
  };
  auto child = platform::spawn_child(spec);
  if (!child) return std::nullopt;  // not installed, as on most machines

  std::string output;
  bool output_closed = false;
  const Instant start = now(clock);
  std::optional<platform::ChildExit> ended;
  while (true) {
    // Read as it comes, so that a full pipe cannot stall the tool.
    if (!output_closed) {
      auto read = platform::read_available(child->standard_output, output, kGpuOutputCapBytes);
      // Leaving the loop with `ended` unset is the failure path: a read error, too much output, a
      // poll error and the time limit all lead to the kill below.
      if (!read || output.size() > kGpuOutputCapBytes) break;
      output_closed = *read;
    }
    auto polled = platform::poll_child(*child);
    if (!polled) break;
    if (*polled) {
      ended = **polled;
      break;
    }
    // Tested after the poll, so a tool that has already ended is accepted even when the limit has
    // just passed.
    if (now(clock) - start >= kGpuQueryLimit) break;
    sleep_for(clock, kGpuQueryPollInterval);
  }
  if (!ended) {
    platform::kill_and_reap_child(*child);
    return std::nullopt;
  }
  // What it wrote before it ended is in the pipe; a descendant that keeps the pipe open is not
  // waited for.
  if (!output_closed) {
    auto read = platform::read_available(child->standard_output, output, kGpuOutputCapBytes);
    if (!read) return std::nullopt;
  }
  if (ended->exit_code != 0) return std::nullopt;
  // The size is checked again there, which covers the last read above.
  return parse_cuda_devices(output);
}

// All or nothing: one malformed row discards the whole answer, even if the row of index 0 was
// fine. The line "0, 8192, 6144" gives device 0 with 8 GiB in total and 6 GiB free.
std::optional<CudaDevice> parse_cuda_devices(std::string_view output) {
  if (output.size() > kGpuOutputCapBytes || !is_valid_utf8(output)) return std::nullopt;
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> rows;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = trim_ascii_white_space(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.empty()) continue;
    // Counts non-blank rows before duplicates are removed, so a seventeenth row voids the answer
    // even if it repeats an earlier one.
    if (rows.size() == kMaxGpuRows) return std::nullopt;

    std::string_view fields[3];
    for (int field = 0; field < 3; ++field) {
      std::size_t comma = line.find(',');
      // The first two fields must end at a comma and the third must not: "0, 8192" fails at the
      // second field, "0, 8192, 6144, 7" at the third.
      if ((field < 2) == (comma == std::string_view::npos)) return std::nullopt;
      fields[field] = trim_ascii_white_space(line.substr(0, comma));
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
    auto index = parse_plain_number<std::uint32_t>(fields[0]);
    auto total = parse_plain_number<std::uint64_t>(fields[1]);
    auto free = parse_plain_number<std::uint64_t>(fields[2]);
    if (!index || !total || !free) return std::nullopt;
    if (*total == 0 || *total > kMaxGpuTotalMiB || *free > *total) return std::nullopt;
    rows.emplace_back(*index, *total, *free);
  }
  // Whole rows are compared, so differing rows for index 0 both stay, and the one with the smaller
  // total, then the smaller free figure, is answered.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (const auto& [index, total, free] : rows) {
    if (index == 0) return CudaDevice{0, total * kMiB, free * kMiB};
  }
  return std::nullopt;
}

MemoryNeed model_memory_estimates(std::string_view id) {
  MemoryNeed need;
  if (auto ram = model_ram_estimate(id)) need.ram_bytes = ram->high_bytes;
  if (auto gpu = model_vram_estimate(id)) need.gpu_bytes = gpu->high_bytes;
  // A GPU need of 0 makes decide_pass skip the GPU check and reserve no GPU memory.
  if (find_text_model_descriptor(id) && cleanup_forced_to_cpu()) need.gpu_bytes = 0;
  return need;
}

std::uint64_t admission_reserve_bytes(std::optional<std::uint64_t> total_ram_bytes) {
  if (!total_ram_bytes) return kGiB;
  // For 8 GiB the share is 1.2 GiB and is used; for 4 GiB it is 0.6 GiB, so the 1 GiB floor
  // applies.
  const auto share = static_cast<std::uint64_t>(static_cast<double>(*total_ram_bytes) * 0.15);
  return std::max(share, kGiB);
}

std::string format_memory_amount(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  // The unit is chosen before rounding, so one byte less than 1 GiB prints as "1024 MiB".
  if (*bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(*bytes) / static_cast<double>(kGiB));
  if (*bytes >= kMiB) return fmt::format("{:.0f} MiB", static_cast<double>(*bytes) / static_cast<double>(kMiB));
  return fmt::format("{} bytes", *bytes);
}

ProcessSlot<AdmissionProbes>& admission_probes_slot() {
  static ProcessSlot<AdmissionProbes> slot;
  return slot;
}

Result<void> admit_local_inference(std::string_view model_id, std::string_view label) {
  return admit({InferenceSide::Speech, {}, model_id, label});
}

bool admitted_text_job_on_cpu(std::string_view model_id) {
  auto state = lock_resource_state();
  // An empty active_text_job equals no id, so the answer is false once the job has ended, although
  // text_on_cpu keeps its last value. A poisoned lock also answers false.
  return state && (*state)->text_on_cpu && (*state)->active_text_job == model_id;
}

Result<void> admit_local_model(std::string_view job_name, std::string_view model_id, std::string_view label) {
  // The text server below this layer asks through the hook when it starts; only an admitted text
  // job can have been put on the CPU, so the hook is needed from the first one on.
  text_cpu_admission_slot().replace(admitted_text_job_on_cpu);
  return admit({InferenceSide::Text, job_name, model_id, label});
}

void mark_inference_started(std::string_view model_id) {
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  // A late report from a job that has ended or given way to another model is ignored; it would
  // otherwise clear the current job's reservation.
  if (!s.active_text_job || *s.active_text_job != model_id) return;
  s.loaded_text_model = std::string(model_id);
  s.text_idle_since.reset();
  // Once loaded, the model shows in the measured figures, and a reservation kept on would count it
  // twice against speech.
  s.text_reserved_ram = 0;
  s.text_reserved_vram = 0;
  s.pending_text_load.reset();
  ++s.generation;
}

void mark_inference_finished() {
  // Taken before waiting for the lock, so idle time counts from the end of the job and not from
  // when the lock came free.
  const Instant finished = now(resource_clock());
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  // The loaded model stays recorded, and the idle-release cycle times it from text_idle_since. A
  // job that ended before its model was served gives up its reservation here too.
  s.active_text_job.reset();
  s.text_reserved_ram = 0;
  s.text_reserved_vram = 0;
  s.pending_text_load.reset();
  s.text_idle_since = finished;
  ++s.generation;
}

}  // namespace murmlet
