#pragma once
// The table of the five local text models: their descriptors with the build's pins, their install
// state and the checks of their installed files, and where the text server's programs and the
// workers' ONNX Runtime library are found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.h"

namespace murmlet {

// The local text models whose runtime or prompts differ from the others': the small cleanup
// model, the Bonsai model with its own server build, and the cleanup model of earlier releases
// with the file it was kept in.
inline constexpr std::string_view kSmallCleanupModelId = "duzuvuvira-mini-q4_k_m";
inline constexpr std::string_view kBonsaiModelId = "ternary-bonsai-2-27b";
inline constexpr std::string_view kLegacyCleanupModelId = "lfm2.5-1.2b";
inline constexpr std::string_view kLegacyCleanupModelPath = "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf";

// One of the five local text models. Repository, revision, digest and size are the build's pins
// (empty or 0 where this build pins none, so such a file never verifies).
struct TextModelDescriptor {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string repository_key;  // the key of the hub repository among the pins
  std::string repository;      // "owner/name"
  std::string revision;
  std::string file_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// The five, in table order.
std::vector<TextModelDescriptor> text_model_descriptors();
// Exact, case-sensitive id.
std::optional<TextModelDescriptor> find_text_model_descriptor(std::string_view id);

// Installed when the model's runtime is present and its file verified (for lfm2.5-1.2b also a
// non-empty legacy file); Pending while the file's verification runs; otherwise Missing.
InstallCheck text_model_install_state(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);

// The ONNX Runtime library of the punctuation and diarization workers: the one the installation
// carries where it carries one; otherwise the shared runtime's copy unless its files are missing,
// then the diarization model's own copy.
std::filesystem::path onnx_runtime_library_path(const std::filesystem::path& root, WaitForDigest wait);

// The installed-file checks of the local text models and of the PrismML server build.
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
