/*
 * Resolves a local text model id through its descriptor to one file under the models folder, and
 * answers whether that file and a separately placed server binary are installed.
 */
#include "models/cleanup.h"

#include "platform/files.h"
#include "models/speech_model_tables.h"
#include "models/text_runtime.h"

namespace murmlet {

namespace fs = std::filesystem;

// The path is not tested for existence, so a known id gives one even before its download.
std::optional<fs::path> local_text_model_path(const fs::path& root, std::string_view id) {
  auto descriptor = find_text_model_descriptor(id);
  if (!descriptor) return std::nullopt;
  return optional_model_dir(root, descriptor->id) / descriptor->file_name;
}

InstallCheck check_local_text_model_file(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto descriptor = find_text_model_descriptor(id);
  if (!descriptor) return InstallCheck::Missing;
  return verify_model_file(wait, root, optional_model_dir(root, descriptor->id) / descriptor->file_name,
                           descriptor->size_bytes, descriptor->sha256);
}

fs::path bonsai_runtime_server_path(const fs::path& root) {
  return optional_model_dir(root, "bonsai-prism-runtime") / "llama-server";
}

bool llama_server_installed(const fs::path& root) {
  auto status = platform::file_status(bonsai_runtime_server_path(root), platform::FollowLinks::Yes);
  // Links are followed, so a link to a regular file counts; an unreadable status gives false.
  return status && status->kind == platform::FileKind::Regular;
}

}  // namespace murmlet
