#pragma once
// Transcript cleanup through the local text server: the installed-file checks of the local
// text models and of the PrismML server build.

#include <filesystem>
#include <optional>
#include <string_view>

#include "models/model_verification.h"

namespace murmlet {

// "<models folder>/optional/<id>/<descriptor's file name>"; nothing for an id without a
// descriptor.
std::optional<std::filesystem::path> local_text_model_path(const std::filesystem::path& root, std::string_view id);

// The verified state of a local text model's file against its descriptor's pins; Missing for an
// id without a descriptor.
InstallCheck check_local_text_model_file(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);

// "<models folder>/optional/bonsai-prism-runtime/llama-server", the server that
// ternary-bonsai-2-27b needs.
std::filesystem::path bonsai_runtime_server_path(const std::filesystem::path& root);

// Whether that server is a regular file.
bool llama_server_installed(const std::filesystem::path& root);

}  // namespace murmlet
