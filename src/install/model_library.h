#pragma once
// The two shapes in which the catalog reaches the front end: the model library (every catalog
// row with a summary of the machine's memory and a guidance text), which the model commands
// answer with, and the speech model options, the shorter list of speech and local text models
// that the application state carries as its `models`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "install/model_catalog.h"
#include "json/json.h"
#include "models/model_option.h"
#include "resources/model_admission.h"
#include "store/settings.h"
#include "store/store.h"

namespace murmlet {

// Memory as the library shows it. On Apple Silicon the CPU and the GPU share one pool; the two
// GPU figures are those of an NVIDIA device 0 where one answers.
struct HardwareSummary {
  bool unified_memory = true;
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> available_ram_bytes;
  std::optional<std::uint64_t> dedicated_vram_bytes;
  std::optional<std::uint64_t> available_vram_bytes;
};

inline constexpr std::string_view kModelLibraryGuidance =
    "This computer runs the speech and text models on its CPU, in main memory. Model estimates count that memory "
    "once; available memory estimates free and reclaimable inactive pages. Estimates are provisional. The speech "
    "and text models for this computer are listed first.";

struct ModelLibrary {
  HardwareSummary hardware;
  std::vector<CatalogModel> models;  // in catalog order
  std::string guidance;
};

// What the hardware summary measures with; an empty member uses the real probe. The NVIDIA
// answer is kept for the whole process and asked again once it is 5 seconds old by `clock`.
struct HardwareProbes {
  std::function<MemoryStatus()> read_memory;
  std::function<std::optional<CudaDevice>()> query_gpu;
  Clock clock = system_clock();
};

HardwareSummary read_hardware_summary(const HardwareProbes& probes = {});

// Empties the kept NVIDIA answer, so that a test starts from a process that never asked.
void forget_cuda_device_answer();

// The catalog rows of the models folder `root` with the hardware summary and the guidance.
// Runs on a blocking-pool thread; never fails.
ModelLibrary build_model_catalog(const std::filesystem::path& root, const Settings& settings,
                                 const HardwareProbes& probes = {});

// The library as a record in the keys' declared order, absent values as null.
json::Record model_library_record(const ModelLibrary& library);
inline constexpr std::string_view kModelLibraryUnwritableMessage =
    "The model library could not be written: a text in it is not valid UTF-8.";
// Compact JSON of model_library_record; fails only on text that is not valid UTF-8.
Result<std::string> model_library_json(const ModelLibrary& library);

// The speech and local text models as application-state entries, Whisper Metal first; never
// hashes a file and never fails.
std::vector<Model> list_speech_model_options(const std::filesystem::path& root);

// The models folder of the data folder, which every model command and the option list read.
std::filesystem::path models_folder(const DataStore& store);

}  // namespace murmlet
