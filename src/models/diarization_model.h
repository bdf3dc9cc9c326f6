#pragma once
// Where the speaker-diarization model lives, what its package downloads, and whether it is
// installed intact together with the ONNX Runtime library it needs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.h"
#include "models/planned_download.h"

namespace murmlet {

inline constexpr std::string_view kDiarizationModelId = "nemotron-3-diarization";

// One stretch of one voice as the diarization worker reports it in out.json, and as the
// application's speaker labelling reads it back.
struct SpeakerTurn {
  double start_seconds = 0;
  double end_seconds = 0;
  std::uint32_t speaker = 0;  // speaker slot, 0 to 7
};

// "<models folder>/optional/nemotron-3-diarization"; a plain join.
std::filesystem::path diarization_model_dir(const std::filesystem::path& root);

// The package on the model hub with the pins in force: preprocessor_core.onnx, model.int8.onnx,
// constants.npz and LICENSE, in that order.
struct DiarizationPackage {
  std::string repository;  // "owner/name"; empty while the owner is not pinned
  std::string revision;    // empty while not pinned
  std::vector<ExpectedFile> files;
};
DiarizationPackage diarization_package();

// The four files of the package as planned downloads from the hub, in package order. The URL is
// empty while the repository's owner or revision is not pinned, and such a download fails.
std::vector<PlannedDownload> diarization_planned_downloads();

// The three files the worker loads (the package's files without LICENSE).
std::vector<ExpectedFile> diarization_model_files();

// The fold of the ONNX Runtime library and its licence (in the folder onnx_runtime_library_path
// names; where the installation carries ONNX Runtime, that library's presence) and of the three
// model files in the model's folder, each against its pin.
InstallCheck diarization_model_state(const std::filesystem::path& root, WaitForDigest wait);

}  // namespace murmlet
