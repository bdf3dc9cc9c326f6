/*
 * Combines a fixed list of file names with the pins in force to describe the diarization package.
 * The download plan and the list of loaded files both derive from that one description. The
 * install check then joins the state of the loaded files with that of the ONNX Runtime.
 */
#include "models/diarization_model.h"

#include <fmt/format.h>

#include "models/model_pins.h"
#include "models/shared_onnx_runtime.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepositoryKey = "Nemotron-3-Diarization-ONNX";
// LICENSE must stay last, because diarization_model_files drops it by cutting the list after
// kModelFileCount entries.
constexpr std::string_view kDiarizationFileNames[] = {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz",
                                                      "LICENSE"};
constexpr std::size_t kModelFileCount = 3;

}  // namespace

fs::path diarization_model_dir(const fs::path& root) { return optional_model_dir(root, kDiarizationModelId); }

DiarizationPackage diarization_package() {
  auto pins = current_model_pins();
  DiarizationPackage package;
  if (auto repository = find_repository_pin(*pins, kRepositoryKey)) {
    package.repository = repository->repository;
    package.revision = repository->revision;
  }
  for (std::string_view name : kDiarizationFileNames) {
    // The pin key joins repository and name, as in "Nemotron-3-Diarization-ONNX/constants.npz". A
    // file without a pin stays in the list with a default FilePin, so positions do not shift.
    FilePin pin = find_file_pin(*pins, fmt::format("{}/{}", kRepositoryKey, name)).value_or(FilePin{});
    package.files.push_back({std::string(name), pin.size_bytes, pin.sha256});
  }
  return package;
}

std::vector<PlannedDownload> diarization_planned_downloads() {
  auto pins = current_model_pins();
  std::vector<PlannedDownload> downloads;
  for (const ExpectedFile& file : diarization_package().files) {
    downloads.push_back(PlannedDownload{.url = hub_file_url(*pins, kRepositoryKey, file.name).value_or(""),
                                        .file = file.name,
                                        .sha256 = file.sha256,
                                        .size_bytes = file.size_bytes});
  }
  return downloads;
}

std::vector<ExpectedFile> diarization_model_files() {
  std::vector<ExpectedFile> files = diarization_package().files;
  // Four entries become three, which leaves LICENSE out of the install check although it is
  // downloaded.
  files.resize(kModelFileCount);
  return files;
}

InstallCheck diarization_model_state(const fs::path& root, WaitForDigest wait) {
  std::vector<InstallCheck> checks;
  // A carried runtime answers by itself; the shared runtime files are verified against their pins
  // only when there is none.
  if (auto carried = carried_onnx_runtime_state()) {
    checks.push_back(*carried);
  } else {
    const fs::path runtime_folder = onnx_runtime_library_path(root, wait).parent_path();
    for (const ExpectedFile& file : shared_onnx_runtime_files()) {
      checks.push_back(verify_model_file(wait, root, runtime_folder / file.name, file.size_bytes, file.sha256));
    }
  }
  checks.push_back(check_model_file_list(diarization_model_files(), diarization_model_dir(root), root, wait));
  return fold_install_checks(checks);
}

}  // namespace murmlet
