/*
 * Chooses the folder of the rewrite model and tells whether cleanup must run on the CPU. An
 * environment setting decides the folder outright; otherwise the first existing candidate near the
 * data root or the executable is taken.
 */
#include "model_manager.h"

#include <atomic>
#include <system_error>

#include "platform/process.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> cleanup_cpu_override = false;

bool is_folder(const fs::path& path) {
  // With an error code, an unreadable path counts as no folder instead of throwing.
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
    // From /a/b/c this adds /a/b, /a and /, then stops because the root is its own parent.
    for (int level = 0; level < 5 && ancestor.has_parent_path() && ancestor.parent_path() != ancestor; ++level) {
      ancestor = ancestor.parent_path();
      candidates.push_back(ancestor / "models" / "rewrite");
    }
  }
  for (const fs::path& candidate : candidates) {
    if (is_folder(candidate)) return candidate;
  }
  // May not exist.
  return in_data;
}

fs::path list_rewrite_model_dirs(const DataStore& store) {
  // Taken as given, without checking that it exists.
  if (auto configured = read_prefixed_env_var("MODELS")) return fs::path(*configured);
  std::optional<fs::path> executable_folder;
  if (auto executable = platform::current_executable_path()) executable_folder = executable->parent_path();
  return find_rewrite_model_dir(data_root(store), executable_folder);
}

void set_cleanup_cpu_override(bool forced) { cleanup_cpu_override.store(forced); }

bool cleanup_forced_to_cpu() {
  auto configured = read_prefixed_env_var("CLEANUP_CPU");
  // Only "1" counts, and either source is enough.
  return (configured && *configured == "1") || cleanup_cpu_override.load();
}

}  // namespace murmlet
