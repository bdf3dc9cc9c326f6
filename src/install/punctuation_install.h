#pragma once
// The install of a punctuation package: its three pinned files from the model hub into a staging
// folder, proven, with the package's manifest.json written beside them, and the folder moved
// into place. The surrounding install makes and removes the staging folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "install/install_state.h"
#include "install/model_download.h"
#include "models/punctuation_package.h"

namespace murmlet {

// "https://<hub>/<repository>/resolve/<revision>/<file>", or "{title} is not published yet. Its
// download is unavailable until the upload is complete." while the package is not pinned.
Result<std::string> punctuation_file_url(PunctuationModelId package, const ExpectedFile& file);

// One planned download per file, in order; the first URL error is the answer.
Result<std::vector<PlannedDownload>> punctuation_planned_downloads(PunctuationModelId package,
                                                                   std::span<const ExpectedFile> files);

// The manifest.json text of a package: schema 1, the id and the files with their pins, pretty
// printed with two spaces and no final newline.
Result<std::string> punctuation_manifest_text(PunctuationModelId package, std::span<const ExpectedFile> files);

struct PunctuationInstall {
  PunctuationModelId package = PunctuationModelId::V1;
  std::vector<ExpectedFile> files;
  std::filesystem::path staging_folder;
  std::filesystem::path package_folder;
  std::filesystem::path parent_folder;  // holds the package folder and the staging folder
  std::filesystem::path models_root;
  std::string install_id;          // whose entry shows progress and the verifying phase
  std::uint64_t offset_bytes = 0;  // bytes of the install counted before the package
  std::uint64_t total_bytes = 0;   // the install's total
};

Result<void> install_punctuation_package(const PunctuationInstall& install, const std::atomic<bool>& cancel,
                                         const DownloadEnvironment& environment = default_download_environment());

}  // namespace murmlet
