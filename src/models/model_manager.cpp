/*
 * Finds the folder that holds local rewrite models, decides whether cleanup must run on the
 * processor, and answers memory questions from a fixed table. The folder search builds an ordered
 * candidate list and takes the first that exists, with an environment variable able to bypass it.
 * Both estimate functions go through the same table lookup, so an id without a row is unknown to
 * both. The only state that changes is one atomic flag, so no call depends on an earlier one.
 */
#include "models/model_manager.h"

#include <atomic>
#include <system_error>

#include "models/installed_models.h"
#include "platform/process.h"
#include "store/model_ids.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Atomic because the setter and the readers take no lock.
std::atomic<bool> cleanup_cpu_override = false;

constexpr std::uint64_t kMebibyte = 1'048'576;

// Bounds are in bytes; some rows give plain byte counts instead of multiples of kMebibyte.
struct EstimateRow {
  std::string_view id;
  std::uint64_t ram_low;
  std::uint64_t ram_high;
  std::uint64_t gpu_low;
  std::uint64_t gpu_high;
};

// Whisper Metal's system-memory bounds are those of its model records.
constexpr EstimateRow kEstimates[] = {
    {"", 0, 0, 0, 0},
    {"granite-speech-4.1-2b-nar-q8", 4000 * kMebibyte, 6000 * kMebibyte, 0, 0},
    {"lfm2.5-1.2b", 1350 * kMebibyte, 2150 * kMebibyte, 1200 * kMebibyte, 2200 * kMebibyte},
    {"lfm2.5-2.6b", 2450 * kMebibyte, 3500 * kMebibyte, 2200 * kMebibyte, 3600 * kMebibyte},
    {kLocalRulesModelId, 0, 0, 0, 0},
    {"moonshine-medium", 560'000'000, 800 * kMebibyte, 0, 0},
    {"moonshine-small", 400 * kMebibyte, 800 * kMebibyte, 0, 0},
    {"moonshine-tiny-streaming", 150 * kMebibyte, 250 * kMebibyte, 0, 0},
    {"off", 0, 0, 0, 0},
    {"parakeet-tdt-0.6b-v2", 1200 * kMebibyte, 2000 * kMebibyte, 0, 0},
    {"parakeet-tdt-0.6b-v2-fp16-cuda", 4000 * kMebibyte, 6000 * kMebibyte, 2200 * kMebibyte, 4500 * kMebibyte},
    {"qwen3-4b-instruct-2507", 3500 * kMebibyte, 4900 * kMebibyte, 3200 * kMebibyte, 5000 * kMebibyte},
    {"qwen3-asr-0.6b-q8-cpu", 1400 * kMebibyte, 2300 * kMebibyte, 0, 0},
    {"qwen3-asr-1.7b", 3000 * kMebibyte, 4600 * kMebibyte, 0, 0},
    {"qwen3-asr-1.7b-fp16-cuda", 9000 * kMebibyte, 12000 * kMebibyte, 7100 * kMebibyte, 8400 * kMebibyte},
    {"qwen3-asr-1.7b-q4-cpu", 2100 * kMebibyte, 2800 * kMebibyte, 0, 0},
    {"qwen3-asr-1.7b-q4-metal", 2'360'000'000, 3000 * kMebibyte, 0, 0},
    {"qwen3-asr-1.7b-q8-cuda", 900 * kMebibyte, 1600 * kMebibyte, 3200 * kMebibyte, 4200 * kMebibyte},
    {"qwen3-asr-1.7b-q8-metal", 2'800'000'000, 3600 * kMebibyte, 0, 0},
    {"duzuvuvira-mini-q4_k_m", 1000 * kMebibyte, 1500 * kMebibyte, 850 * kMebibyte, 1200 * kMebibyte},
    {"ternary-bonsai-2-27b", 7000 * kMebibyte, 10000 * kMebibyte, 7000 * kMebibyte, 9500 * kMebibyte},
    {"whisper-base", 450 * kMebibyte, 850 * kMebibyte, 0, 0},
    {"whisper-base.en", 450 * kMebibyte, 850 * kMebibyte, 0, 0},
    {"whisper-large-v1", 2600 * kMebibyte, 4100 * kMebibyte, 0, 0},
    {"whisper-large-v2", 2600 * kMebibyte, 4100 * kMebibyte, 0, 0},
    {"whisper-large-v3", 2600 * kMebibyte, 4100 * kMebibyte, 0, 0},
    {"whisper-large-v3-turbo", 1700 * kMebibyte, 2700 * kMebibyte, 0, 0},
    {"whisper-large-v3-turbo-fp32-cuda", 4000 * kMebibyte, 8500 * kMebibyte, 4500 * kMebibyte, 7500 * kMebibyte},
    {"whisper-medium", 1500 * kMebibyte, 2600 * kMebibyte, 0, 0},
    {"whisper-medium.en", 1500 * kMebibyte, 2600 * kMebibyte, 0, 0},
    {"whisper-small", 1'280'000'000, 1600 * kMebibyte, 0, 0},
    {"whisper-small-fp32-cuda", 1500 * kMebibyte, 3500 * kMebibyte, 1800 * kMebibyte, 3500 * kMebibyte},
    {"whisper-small-metal", 0, 0, 0, 0},
    {"whisper-small.en", 850 * kMebibyte, 1450 * kMebibyte, 0, 0},
    {"whisper-tiny", 300 * kMebibyte, 600 * kMebibyte, 0, 0},
    {"whisper-tiny-fp32-cuda", 500 * kMebibyte, 1200 * kMebibyte, 600 * kMebibyte, 1100 * kMebibyte},
    {"whisper-tiny.en", 530'000'000, 700 * kMebibyte, 0, 0},
    {"whisper-turbo-metal", 0, 0, 0, 0},
};

// The pointer leads into the constant table, so it stays valid for the whole run.
const EstimateRow* find_estimate(std::string_view id) {
  for (const EstimateRow& row : kEstimates) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// which lets the search move on to its next candidate.
bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

}  // namespace

fs::path find_rewrite_model_dir(const fs::path& data_root, const std::optional<fs::path>& executable_folder) {
  const fs::path in_data = data_root / "models" / "rewrite";
  std::vector<fs::path> candidates = {in_data};
  if (executable_folder) {
    candidates.push_back(*executable_folder / "models" / "rewrite");
    candidates.push_back(*executable_folder / "resources" / "models" / "rewrite");
    fs::path ancestor = *executable_folder;
    // The root is its own parent, so the last test ends the climb there. From /opt/app/bin the
    // loop adds the folders under /opt/app, /opt and /, then stops after three levels.
    for (int level = 0; level < 5 && ancestor.has_parent_path() && ancestor.parent_path() != ancestor; ++level) {
      ancestor = ancestor.parent_path();
      candidates.push_back(ancestor / "models" / "rewrite");
    }
  }
  for (const fs::path& candidate : candidates) {
    if (is_folder(candidate)) return candidate;
  }
  // This folder may not exist, so callers must not take the result as proof that it does.
  return in_data;
}

fs::path list_rewrite_model_dirs(const DataStore& store) {
  // The configured folder is returned without checking that it exists.
  if (auto configured = read_prefixed_env_var("MODELS")) return fs::path(*configured);
  std::optional<fs::path> executable_folder;
  // If the executable's path cannot be found, only the data folder is searched.
  if (auto executable = platform::current_executable_path()) executable_folder = executable->parent_path();
  return find_rewrite_model_dir(data_root(store), executable_folder);
}

void set_cleanup_cpu_override(bool forced) { cleanup_cpu_override.store(forced); }

// The variable can only force the processor: a value such as "0" does not cancel the override.
bool cleanup_forced_to_cpu() {
  auto configured = read_prefixed_env_var("CLEANUP_CPU");
  return (configured && *configured == "1") || cleanup_cpu_override.load();
}

std::optional<MemoryEstimate> model_ram_estimate(std::string_view id) {
  const EstimateRow* row = find_estimate(id);
  if (row == nullptr) return std::nullopt;
  // A Whisper Metal record replaces the row's figures, but the row must still exist, or the
  // function has already returned nothing. That is why those models have rows of zeros.
  if (auto whisper = find_whisper_metal_model(id))
    return MemoryEstimate{whisper->memory_low_bytes, whisper->memory_high_bytes};
  return MemoryEstimate{row->ram_low, row->ram_high};
}

std::optional<MemoryEstimate> model_vram_estimate(std::string_view id) {
  const EstimateRow* row = find_estimate(id);
  if (row == nullptr) return std::nullopt;
  // Zeros mean a known id with no GPU figure, unlike nothing for an unknown id. For "lfm2.5-1.2b"
  // the low bound is 1200 * 1,048,576 = 1,258,291,200 bytes.
  return MemoryEstimate{row->gpu_low, row->gpu_high};
}

}  // namespace murmlet
