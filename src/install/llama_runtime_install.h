#pragma once
// llama.cpp's server for Apple Metal, which the local text models and the llama.cpp speech
// models run in: the pinned release build b10964, kept in "llama.cpp/runtime/mac-arm64" under the
// models folder with the release marker "murmlet-runtime-release" beside it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "install/model_download.h"

namespace murmlet {

// The release archive with the pins in force (label "Metal runtime").
PinnedFile llama_runtime_archive_file(const std::filesystem::path& destination);

// Brings the runtime folder to the pinned release: nothing when llama_runtime_release_ok holds
// (always so where the installation carries the runtime: the step then downloads nothing),
// else the release archive is downloaded into a staging folder, unpacked there, checked for the
// six files the release check needs, marked, and moved into place; an older or damaged runtime
// is moved aside first, put back when the move fails and removed once the new one is in place.
// Progress goes to the install entry `install_id` against `install_total_bytes`, from offset 0.
Result<void> install_metal_runtime(const std::filesystem::path& models_root, std::string_view install_id,
                                   std::uint64_t install_total_bytes, const std::atomic<bool>& cancel,
                                   const DownloadEnvironment& environment = default_download_environment());

}  // namespace murmlet
