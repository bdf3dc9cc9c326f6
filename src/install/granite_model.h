#pragma once
// The Granite speech package ("granite-speech-4.1-2b-nar-q8", meeting transcription): the model
// file, its cards and licence, and the transcribe runtime that the Granite worker loads, taken
// out of its release archive into "runtime/". Installed as one folder that is checked whole.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "install/model_download.h"

namespace murmlet {

// Downloads the five package items into `staging_folder` (made by the caller, who also removes
// it), unpacks the nine runtime members into "runtime/", proves the whole package, refuses while
// local inference uses the model, and moves the staging folder to `final_folder`. Progress goes
// to the install entry `id` against `total_bytes`.
Result<void> install_granite_package(const std::filesystem::path& models_root, std::string_view id,
                                     const std::filesystem::path& staging_folder,
                                     const std::filesystem::path& final_folder, std::uint64_t total_bytes,
                                     const std::atomic<bool>& cancel,
                                     const DownloadEnvironment& environment = default_download_environment());

// The complete check of a package folder: nothing unexpected under "runtime/", and each of the 13
// package files of its pinned size and digest.
Result<void> verify_granite_package(const std::filesystem::path& package_folder, const std::atomic<bool>& cancel);

// The same check of an installed package inside `models_root`, through the verification cache,
// for a load that is about to use it: the first missing or damaged file gives "Granite's <name>
// is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.".
Result<void> check_granite_model_files(const std::filesystem::path& models_root,
                                       const std::filesystem::path& package_folder, const std::atomic<bool>& cancel);

}  // namespace murmlet
