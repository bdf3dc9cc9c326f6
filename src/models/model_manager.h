#pragma once
// Local model folders and the process-wide choices about where local text models run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/store.h"

namespace murmlet {

// The folder of local rewrite models: MURMLET_MODELS when set; else the first existing
// "models/rewrite" folder in the data folder, beside the executable (also under "resources"),
// or under up to five of the executable's ancestors; else the data folder's. Never fails.
std::filesystem::path list_rewrite_model_dirs(const DataStore& store);

// The same search from a given executable folder, for tests.
std::filesystem::path find_rewrite_model_dir(const std::filesystem::path& data_root,
                                             const std::optional<std::filesystem::path>& executable_folder);

// Set from the loaded `textAcceleration` at start: "cpu" forces local cleanup onto the processor.
void set_cleanup_cpu_override(bool forced);

// True when MURMLET_CLEANUP_CPU is "1" or the override is set.
bool cleanup_forced_to_cpu();

// The low and high memory a local model needs, in bytes.
struct MemoryEstimate {
  std::uint64_t low_bytes = 0;
  std::uint64_t high_bytes = 0;
};

// The built-in estimates of system memory and of GPU memory per model id (exact, case-sensitive
// ids; the empty id is known, with 0). Both tables know the same ids; nothing for any other.
std::optional<MemoryEstimate> model_ram_estimate(std::string_view id);
std::optional<MemoryEstimate> model_vram_estimate(std::string_view id);

}  // namespace murmlet
