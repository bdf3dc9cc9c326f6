#pragma once
// ONNX Runtime 1.28.2, downloaded as the project's release archive, and the speech detector of
// the llama.cpp speech models. Three installs keep a copy of the runtime in a folder of their
// own: the punctuation packages share "optional/sherpa-runtime", the speech detector keeps one
// beside the Silero voice-activity model in "optional/speech-vad", and the diarization model in
// its own folder. Each takes the same two pinned members out of the archive.
//
// Everything runs on an install's thread and returns the one sentence that ends the install.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/result.h"
#include "install/model_download.h"
#include "models/model_folders.h"

namespace murmlet {

// Told (bytes done, total bytes) of one step; done stays below the total until the step is over.
using InstallProgressSink = std::function<void(std::uint64_t done_bytes, std::uint64_t total_bytes)>;

inline constexpr std::string_view kOnnxRuntimeArchiveName = "onnxruntime.tgz";

// The release archive with the pins in force (label "ONNX Runtime").
PinnedFile onnx_runtime_archive_file(const std::filesystem::path& destination);

// The two members: the library, written as "libonnxruntime.1.28.2.dylib", and the licence,
// written as "ONNXRUNTIME-LICENSE", with the pins in force.
std::vector<RuntimeArchiveMember> onnx_runtime_archive_members();

// Takes the two members out of the archive into `destination`, each checked for its type, its
// size and its pinned digest; the library gets 0755. A member that is missing or appears twice
// fails the extraction.
Result<void> extract_onnx_runtime(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                  const std::atomic<bool>& cancel);

// Downloads the archive into `staging_folder`, extracts it there, removes the archive and moves
// the staging folder to `final_folder` (inside `base_folder`); the verification cache then
// holds receipts for both installed files. The caller removes what is left of the staging
// folder.
Result<void> install_shared_onnx_runtime(const std::filesystem::path& staging_folder, std::uint64_t archive_size_bytes,
                                         const std::atomic<bool>& cancel, const InstallProgressSink& progress,
                                         const std::filesystem::path& base_folder,
                                         const std::filesystem::path& final_folder,
                                         const std::filesystem::path& models_root,
                                         const DownloadEnvironment& environment = default_download_environment());

// The archive's and the Silero model's pinned sizes together; the model's alone where the
// installation carries ONNX Runtime (the detector then loads that one).
std::uint64_t speech_detector_download_bytes();

// Installs "optional/speech-vad" unless its three files already check as installed.
Result<void> install_speech_detector(const std::filesystem::path& models_root, const std::atomic<bool>& cancel,
                                     const InstallProgressSink& progress,
                                     const DownloadEnvironment& environment = default_download_environment());

// The runtime (unless the installation carries one) and the Silero model into
// `staging_folder`, proven, then moved to `detector_folder`. Progress counts against
// `detector_total_bytes`.
Result<void> download_speech_detector_files(const std::filesystem::path& staging_folder,
                                            const std::atomic<bool>& cancel, const InstallProgressSink& progress,
                                            std::uint64_t detector_total_bytes,
                                            const std::filesystem::path& models_root,
                                            const std::filesystem::path& detector_folder,
                                            const DownloadEnvironment& environment = default_download_environment());

}  // namespace murmlet
