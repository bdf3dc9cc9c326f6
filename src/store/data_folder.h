#pragma once
// Where the data folder is when the environment names none, and the one-time move of the
// previous generation's folder ("LanternwickNext") into its place.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "platform/files.h"

namespace murmlet {

enum class DataFolderMoveKind { NotNeeded, Moved, Failed };

struct DataFolderMove {
  DataFolderMoveKind kind = DataFolderMoveKind::NotNeeded;
  std::optional<int> os_error;  // only with Failed, when the failure had an error number
};

struct DataFolderChoice {
  std::filesystem::path folder;
  DataFolderMove move;
};

inline constexpr std::string_view kProductFolderName = "Murmlet";
inline constexpr std::string_view kLegacyFolderName = "LanternwickNext";

// Computed once per process; every later call returns the kept result, failure included.
Result<DataFolderChoice> resolve_default_data_folder();

// The per-user application-data folder that holds the product folder.
Result<std::filesystem::path> default_data_folder_base();

using RenameFolder =
    std::function<platform::SystemResult<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The move decision and the move itself inside `base`; `rename` is the system's unless a test
// needs it to fail.
DataFolderChoice choose_data_folder(const std::filesystem::path& base, const RenameFolder& rename = nullptr);

// Ordered (old, new) prefixes; the first whose old path is a whole-component prefix wins.
using PathReplacements = std::vector<std::pair<std::string, std::string>>;

// Rewrites the stored paths of the known path-holding files below a moved data folder.
void rewrite_moved_data_paths(const std::filesystem::path& folder, int depth, const std::filesystem::path& top,
                              const PathReplacements& replacements);

// Rewrites the string values of `value` in place; whether anything changed.
bool rewrite_json_paths(json::Value& value, const PathReplacements& replacements);

}  // namespace murmlet
