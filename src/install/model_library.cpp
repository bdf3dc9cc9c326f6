/*
 * Builds the two views of the models that the program can offer: a catalog with hardware figures,
 * turned into JSON, and a flat list of options with their install state. The catalog path runs
 * from build_model_catalog through model_library_record to model_library_json, and rows, hardware
 * and guidance travel together in one ModelLibrary. The option list is put together family by
 * family from the model tables, with disk checks that do not wait for digests, and a last pass
 * then limits what may be installed. The only state kept between calls is the last NVIDIA answer,
 * held behind a process-wide lock.
 */
#include "install/model_library.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/sync.h"
#include "json/json.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "store/model_ids.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Compared with an age in whole seconds: an answer 4.9 seconds old counts as 4 and is reused, one
// 5.0 seconds old is asked for again.
constexpr std::chrono::seconds kCudaAnswerLifetime{5};

// An empty device is an answer too: the query ran and gave no device. It is kept as long as a
// found device, so a machine without one is not queried on every request. "Never asked" is the
// empty optional around this struct.
struct CudaDeviceAnswer {
  Instant asked_at;
  std::optional<CudaDevice> device;
};

// The last NVIDIA answer of the process; the lock also keeps two requests from running the
// query at the same time.
PoisonableMutex<std::optional<CudaDeviceAnswer>>& cuda_device_answer() {
  // Built on the first call, which the language makes safe between threads, and shared by every
  // caller after that.
  static PoisonableMutex<std::optional<CudaDeviceAnswer>> answer;
  return answer;
}

bool is_fresh(const CudaDeviceAnswer& answer, Instant at) {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(at - answer.asked_at);
  // An answer from a moment after `at` (another clock) cannot be trusted either.
  return age >= std::chrono::seconds(0) && age < kCudaAnswerLifetime;
}

// An unknown figure becomes null and its key stays in the record, so a reader can tell "not known"
// from a real 0.
json::Record optional_number(const std::optional<std::uint64_t>& value) {
  return value ? json::Record(*value) : json::Record(nullptr);
}

json::Record text_list(const std::vector<std::string>& texts) {
  json::Record list = json::Record::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

json::Record catalog_model_record(const CatalogModel& row) {
  json::Record record = json::Record::object();
  record["id"] = row.id;
  record["name"] = row.name;
  record["kind"] = catalog_kind_name(row.kind);
  record["roles"] = text_list(row.roles);
  record["family"] = row.family;
  record["languages"] = text_list(row.languages);
  record["older"] = row.older;
  record["deprecated"] = row.deprecated;
  record["diskBytes"] = row.disk_bytes;
  record["ramMinBytes"] = optional_number(row.ram_min_bytes);
  record["ramMaxBytes"] = optional_number(row.ram_max_bytes);
  record["vramMinBytes"] = optional_number(row.vram_min_bytes);
  record["vramMaxBytes"] = optional_number(row.vram_max_bytes);
  record["memoryBasis"] = row.memory_basis;
  record["guidance"] = row.guidance;
  record["evidence"] = row.evidence;
  record["backend"] = row.backend;
  record["compatibility"] = row.compatibility;
  record["state"] = install_state_word(row.state);
  record["downloadedBytes"] = row.downloaded_bytes;
  record["totalBytes"] = row.total_bytes;
  record["error"] = json::text_or_null(row.error);
  record["installable"] = row.installable;
  record["removable"] = row.removable;
  record["usedBy"] = text_list(row.used_by);
  record["revision"] = row.revision;
  record["quantization"] = row.quantization;
  record["contextTokens"] = row.context_tokens ? json::Record(*row.context_tokens) : json::Record(nullptr);
  record["supported"] = row.supported;
  record["stage"] = json::text_or_null(row.stage);
  return record;
}

// The option list shows three words: a check still waiting for its digest is "checking".
std::string_view option_state_word(InstallCheck check) {
  // No default case, so a compiler can warn when InstallCheck gains a value. The return after the
  // switch covers a number outside the enum.
  switch (check) {
    case InstallCheck::Installed: return "installed";
    case InstallCheck::Missing: return "not-installed";
    case InstallCheck::Pending: return "checking";
  }
  return "not-installed";
}

// Fills in what all families share. Size, installable and removable keep the defaults of Model
// until the caller sets them. Only Installed makes the option ready, so a pending check counts as
// not ready.
Model option(std::string_view id, std::string_view name, ModelKind kind, InstallCheck check, std::string description) {
  Model model;
  model.id = std::string(id);
  model.name = std::string(name);
  model.kind = kind;
  model.state = std::string(option_state_word(check));
  model.ready = check == InstallCheck::Installed;
  model.description = std::move(description);
  return model;
}

// Sizes of the optional speech models: the measured folder once installed, else what the pins
// say the download is; the model can be removed once it is ready.
void size_optional_option(Model& model, const fs::path& root, InstallCheck check, std::uint64_t pinned_bytes) {
  // Needs a model that option() has already filled, because it reads the id and the ready flag. A
  // pending check still shows the pinned size. Callers with a stricter rule for installable must
  // set it after this call, which always sets it to true.
  model.size_bytes =
      check == InstallCheck::Installed ? measured_folder_size(optional_model_dir(root, model.id)) : pinned_bytes;
  model.installable = true;
  model.removable = model.ready;
}

std::uint64_t pinned_total(const std::vector<SpeechModelFile>& files) {
  std::uint64_t total = 0;
  for (const SpeechModelFile& file : files) total += file.size_bytes;
  return total;
}

// Links are followed, so a link to a regular file gives the size of its target. A folder or a
// failed status gives nothing, which lets the caller choose a fallback.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  return status->size_bytes;
}

}  // namespace

// Memory is read anew on each call; only the device answer is reused. A probe that is not set
// falls back to the system's own reading.
HardwareSummary read_hardware_summary(const HardwareProbes& probes) {
  HardwareSummary summary;
  MemoryStatus memory = probes.read_memory ? probes.read_memory() : read_memory_status();
  summary.total_ram_bytes = memory.total_ram_bytes;
  summary.available_ram_bytes = memory.available_ram_bytes;

  // A poisoned answer lock leaves both device figures empty and the answer as it is.
  auto answer = lock(cuda_device_answer());
  // Of the stars below, the first reaches the lock's guard, the second the optional answer, the
  // third the answer itself.
  if (!answer) return summary;
  // Read once the lock is held, so time spent waiting for another thread's query counts towards
  // the age. The stamp is also taken before the query runs: one that takes 2 seconds leaves its
  // answer fresh for about 3 more.
  Instant at = now(probes.clock);
  if (!**answer || !is_fresh(***answer, at)) {
    std::optional<CudaDevice> device = probes.query_gpu ? probes.query_gpu() : query_cuda_devices();
    **answer = CudaDeviceAnswer{at, device};
  }
  // The reference points into the shared answer and is valid only while the lock is held, which
  // lasts until the function returns.
  if (const std::optional<CudaDevice>& device = (***answer).device) {
    summary.dedicated_vram_bytes = device->total_bytes;
    summary.available_vram_bytes = device->free_bytes;
  }
  return summary;
}

// Empties the stored answer, so the next hardware summary queries again however recent the last
// one was. With a poisoned lock nothing changes.
void forget_cuda_device_answer() {
  if (auto answer = lock(cuda_device_answer())) (*answer)->reset();
}

ModelLibrary build_model_catalog(const fs::path& root, const Settings& settings, const HardwareProbes& probes) {
  ModelLibrary library;
  library.models = build_catalog_rows(root, settings);
  library.hardware = read_hardware_summary(probes);
  library.guidance = std::string(kModelLibraryGuidance);
  return library;
}

json::Record model_library_record(const ModelLibrary& library) {
  json::Record hardware = json::Record::object();
  hardware["unifiedMemory"] = library.hardware.unified_memory;
  hardware["totalRamBytes"] = optional_number(library.hardware.total_ram_bytes);
  hardware["availableRamBytes"] = optional_number(library.hardware.available_ram_bytes);
  hardware["dedicatedVramBytes"] = optional_number(library.hardware.dedicated_vram_bytes);
  hardware["availableVramBytes"] = optional_number(library.hardware.available_vram_bytes);

  json::Record models = json::Record::array();
  for (const CatalogModel& row : library.models) models.push_back(catalog_model_record(row));

  json::Record record = json::Record::object();
  record["hardware"] = std::move(hardware);
  record["models"] = std::move(models);
  record["guidance"] = library.guidance;
  return record;
}

// A failed write is reported with one fixed message; the writer's own error is not passed on.
Result<std::string> model_library_json(const ModelLibrary& library) {
  auto text = json::write_compact(model_library_record(library));
  if (!text) return fail(std::string(kModelLibraryUnwritableMessage));
  return std::move(*text);
}

std::vector<Model> list_speech_model_options(const fs::path& root) {
  std::vector<Model> options;

  for (const WhisperMetalModel& record : whisper_metal_models()) {
    InstallCheck check = check_catalog_model_files(root, record.id, WaitForDigest::No);
    Model model = option(record.id, record.title, ModelKind::Asr, check, "Multilingual · CPU");
    model.size_bytes = record.size_bytes;
    model.installable = true;
    model.removable = model.ready;
    options.push_back(std::move(model));
  }

  const std::pair<std::string_view, std::string_view> moonshine[] = {
      {"Moonshine Medium Streaming", "English · 245 million parameters"},
      {"Moonshine Small Streaming", "English · lighter 123 million parameter option"},
  };
  for (std::string_view id : {std::string_view("moonshine-medium"), std::string_view("moonshine-small")}) {
    // The index ties each id to its row of texts: medium is row 0 and any other id gets row 1, so
    // a further id needs its own row and a new rule here.
    const auto& [name, description] = moonshine[id == "moonshine-medium" ? 0 : 1];
    InstallCheck check = speech_model_install_state(root, id, WaitForDigest::No);
    Model model = option(id, name, ModelKind::Asr, check, std::string(description));
    // Measured whether or not the model is there: 0 for a folder that does not exist.
    model.size_bytes = measured_folder_size(moonshine_model_dir(root, id));
    options.push_back(std::move(model));
  }

  for (const OptionalSherpaModel& record : optional_sherpa_models()) {
    InstallCheck check = optional_sherpa_install_state(root, record.id, WaitForDigest::No);
    Model model = option(record.id, record.title, ModelKind::Asr, check, record.subtitle);
    size_optional_option(model, root, check, pinned_total(record.files));
    options.push_back(std::move(model));
  }

  for (const WhisperCatalogEntry& entry : optional_whisper_catalog_entries()) {
    InstallCheck check = optional_whisper_install_state(root, entry.model.id, WaitForDigest::No);
    Model model = option(entry.model.id, entry.model.title, ModelKind::Asr, check, entry.guidance);
    size_optional_option(model, root, check, pinned_total(entry.model.files));
    options.push_back(std::move(model));
  }

  // Checked once, since all the entries below share the runtime. Only a confirmed install drops
  // the extra sentence; while the check is pending, the descriptions still mention the runtime.
  const bool gpu_runtime_installed = check_gpu_runtime_files(root, WaitForDigest::No) == InstallCheck::Installed;
  for (const CudaCatalogEntry& entry : cuda_speech_catalog_entries()) {
    InstallCheck check = check_cuda_model_install(root, entry.model.id, WaitForDigest::No);
    std::string description = entry.description;
    if (!gpu_runtime_installed) {
      description += " First install adds the shared NVIDIA CUDA 13 runtime (~1.43 GiB, one-time).";
    }
    Model model = option(entry.model.id, entry.model.title, ModelKind::Asr, check, std::move(description));
    size_optional_option(model, root, check, pinned_total(entry.model.files));
    // Replaces the true that size_optional_option has just set, so it has to come after it.
    model.installable = entry.model.installable;
    options.push_back(std::move(model));
  }

  for (const GgufSpeechModel& record : qwen3_gguf_models()) {
    InstallCheck check = qwen3_gguf_install_state(root, record.id, WaitForDigest::No);
    Model model = option(record.id, record.title, ModelKind::Asr, check, record.subtitle);
    // The download is two files, decoder and projector, so the size shown before installation is
    // their sum.
    size_optional_option(model, root, check, record.decoder.size_bytes + record.projector.size_bytes);
    model.installable = record.platform == SpeechPlatform::AppleMetal;
    options.push_back(std::move(model));
  }

  for (const TextModelDescriptor& descriptor : text_model_descriptors()) {
    // Two separate questions: whether the model can serve at all, and whether its own pinned file
    // is there. An install served by another file is ready, yet not removable, because removable
    // follows the second answer.
    InstallCheck state = text_model_install_state(root, descriptor.id, WaitForDigest::No);
    InstallCheck file = check_local_text_model_file(root, descriptor.id, WaitForDigest::No);
    Model model = option(descriptor.id, descriptor.title, ModelKind::Cleanup, state, descriptor.subtitle);
    model.size_bytes = descriptor.size_bytes;
    // The path comes from the paths override or its default. If no regular file is found there,
    // the pinned size is shown instead.
    if (file != InstallCheck::Installed && state == InstallCheck::Installed) {
      // Installed without its pinned file: the file of an earlier version serves.
      model.size_bytes =
          regular_file_size(
              read_paths_json_override(root, kCleanupGgufKey, "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf"))
              .value_or(descriptor.size_bytes);
    }
    model.installable = true;
    model.removable = file == InstallCheck::Installed;
    options.push_back(std::move(model));
  }

  // Rules need no check on disk, so the state is fixed as Installed and this option is ready even
  // when every other model is absent.
  Model rules = option(kLocalRulesModelId, "Murmlet Punctuation with your vocabulary", ModelKind::Cleanup,
                       InstallCheck::Installed, "Rules, your vocabulary and the Murmlet punctuation model; CPU");
  options.push_back(std::move(rules));

  // Runs after all families have set installable, and can only turn it off. The option stays in
  // the list, and its state and removable flag are untouched, so a model already on disk still
  // shows as installed.
  for (Model& model : options) {
    if (!available_on_this_mac(model.id) || has_unpinned_download(root, model.id)) model.installable = false;
  }
  return options;
}

// Only forms the path; the folder is not created or checked here.
fs::path models_folder(const DataStore& store) { return data_root(store) / "models"; }

}  // namespace murmlet
