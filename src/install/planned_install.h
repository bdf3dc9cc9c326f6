#pragma once
// Installs of models that are a handful of pinned files in one folder under "optional": the
// planned files of an install plan (the Whisper models for Apple Metal, the local text models
// and the diarization model, which also keeps a copy of ONNX Runtime), and the llama.cpp speech
// models, which need the Metal runtime and the speech detector besides their own two files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "install/install_state.h"
#include "install/model_download.h"

namespace murmlet {

enum class OnnxRuntimeFirst : bool { No = false, Yes = true };

struct PlannedFilesInstall {
  OnnxRuntimeFirst onnx_runtime_first = OnnxRuntimeFirst::No;  // Yes only for the diarization model
  std::string id;                                              // whose entry shows progress and phases
  std::filesystem::path staging_folder;                        // made by the caller, empty, beside target_dir
  std::filesystem::path target_dir;
  std::filesystem::path parent_dir;
  std::vector<PlannedDownload> downloads;
  std::uint64_t total_bytes = 0;  // the plan's download_bytes
  bool target_existed = false;    // target_dir existed before the staging folder was made
  std::filesystem::path models_root;
};

// Fetches and proves every planned file in the staging folder, then renames it to target_dir.
// A target_dir that existed before is a repair: it is moved aside, put back when the rename
// fails and removed once the new folder is in place. One that appeared during the install is
// left alone and the install fails. The caller removes what is left of the staging folder.
Result<void> install_planned_files(const PlannedFilesInstall& install, const std::atomic<bool>& cancel,
                                   const DownloadEnvironment& environment = default_download_environment());

// A Qwen3-ASR model for Apple Metal once the Metal runtime is in place: the speech detector when
// it does not check as installed, then the decoder and projector when the model does not.
// Progress goes through advance_install_progress with the progress's base and total.
Result<void> install_llama_speech_model(const std::filesystem::path& models_root, std::string_view id,
                                        const std::atomic<bool>& cancel, const SpeechModelProgress& progress,
                                        const DownloadEnvironment& environment = default_download_environment());

// The CPU Whisper install of other platforms; here it only refuses.
Result<void> install_optional_whisper_model(std::string_view id, const std::atomic<bool>& cancel);

}  // namespace murmlet
