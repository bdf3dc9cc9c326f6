#pragma once
// Small operations on the models folder that the catalog, the installs and the removal share:
// the confinement test every path passes before anything is created, moved or deleted there,
// the removal of a model folder, the content check of the Granite runtime and the Granite
// package's files, the bytes an install still has to download, the memory bounds shown on a
// catalog row, and the folder-size cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"

namespace murmlet {

// Succeeds when `path` lies inside `base` once every symbolic link is resolved (for a path that
// does not exist yet, through its nearest existing parent). Callers keep using their path.
Result<void> resolve_model_path(const std::filesystem::path& base, const std::filesystem::path& path);

// Removes `folder` with everything in it after resolve_model_path(base, folder) accepted it.
// Symbolic links inside are removed as links, never followed. A folder that does not exist
// counts as removed. The error is the system's text alone; callers put their sentence first.
Result<void> remove_model_folder(const std::filesystem::path& base, const std::filesystem::path& folder);

// Every entry under "<package folder>/runtime" must be one of the expected files (names
// relative to the package folder) or a folder on the way to one.
Result<void> check_granite_runtime_contents(const std::filesystem::path& package_folder,
                                            std::span<const ExpectedFile> expected);

// One pinned member of a runtime archive and the path it is written to.
struct RuntimeArchiveMember {
  std::string member;  // path inside the archive
  std::string name;    // path written, relative to the destination folder
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

enum class PackageItemKind { File, RuntimeArchive };

struct GranitePackageItem {
  std::string name;  // file name in the package folder
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string url;  // empty when its source is not pinned
  std::vector<RuntimeArchiveMember> members;
  PackageItemKind kind = PackageItemKind::File;
  bool from_code_host = false;  // downloaded with the code-host flag on
};

inline constexpr std::string_view kGraniteModelId = "granite-speech-4.1-2b-nar-q8";

// The five items of the Granite package in install order, with the pins in force.
std::vector<GranitePackageItem> granite_package_items();

// The installed files of a package: the plain files in item order, and in place of the runtime
// archive its members (13 files for the Granite items).
std::vector<ExpectedFile> granite_package_files(std::span<const GranitePackageItem> items);

// 0 where the installation carries ONNX Runtime or when the shared ONNX Runtime of
// optional/sherpa-runtime is installed, else the pinned size of the ONNX Runtime archive.
std::uint64_t shared_onnx_runtime_download_bytes(const std::filesystem::path& root, WaitForDigest wait);

// The bytes a Qwen3-ASR GGUF install still downloads (model files and runtime); nothing for an
// id that is not one.
std::optional<std::uint64_t> speech_model_download_bytes(const std::filesystem::path& root, std::string_view id,
                                                         WaitForDigest wait);

// The runtime bytes a speech model of `platform` still needs; checks never wait.
std::uint64_t speech_runtime_download_bytes(SpeechPlatform platform, const std::filesystem::path& root);

struct ModelMemoryBounds {
  std::optional<std::uint64_t> ram_min_bytes;
  std::optional<std::uint64_t> ram_max_bytes;
  std::optional<std::uint64_t> vram_min_bytes;
  std::optional<std::uint64_t> vram_max_bytes;
};
ModelMemoryBounds model_memory_bounds(std::string_view id);

// The sum of the sizes of the regular files directly in `folder` (sub-folders are not entered,
// links not followed), served from a cache for up to 9 whole seconds. Unlistable: 0.
std::uint64_t measured_folder_size(const std::filesystem::path& folder, const Clock& clock = system_clock());
void clear_folder_size_cache();

}  // namespace murmlet
