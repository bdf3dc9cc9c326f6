#pragma once
// The start of a model install. Installs run one at a time, each on a thread of its own named
// "model-install-<id>", while the front end and the control socket keep asking for the model
// library; the start runs under the model-selection lock and refuses while any install entry is
// active. Lock order: the selection lock before the install-state mutex before the
// resource-state lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kModelAlreadyInstallingMessage = "A model is already being installed.";

// The notice of the paused sherpa-onnx CUDA runtime downloads, for a CUDA speech model whose
// GPU runtime files are not all present and verified; nothing for every other id.
std::optional<std::string> sherpa_cuda_download_notice(const std::filesystem::path& models_root, std::string_view id);

// Checks, records and starts one install of `id`; answers once the install thread runs. The
// thread keeps the id's install entry current and ends it as finished (and removed) or failed.
Result<void> start_model_install_worker(const std::filesystem::path& models_root, std::string_view id);

// Joins every install thread, waiting for a running install to end. For the quit and for tests,
// which must not leave a thread writing into a folder they remove.
void wait_for_model_installs();

}  // namespace murmlet
