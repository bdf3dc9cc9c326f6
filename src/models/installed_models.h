#pragma once
// Where each speech model and its runtime live under the models folder, and whether they are
// installed: the llama.cpp Qwen3-ASR and Whisper Metal tables, the path overrides of
// "<models folder>/paths.json", the Moonshine files, and the install checks. A check never
// downloads or repairs anything and never reports an error: it answers installed, missing or
// pending (pending only without waiting, while a background verification runs).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.h"
#include "models/speech_model_tables.h"

namespace murmlet {

// One file on the model hub with its pins.
struct PinnedHubFile {
  std::string repository_key;  // of the repository pin
  std::string repository;      // "owner/name", empty when not pinned
  std::string revision;        // empty when not pinned
  std::string file_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct GgufSpeechModel {
  std::string id;
  std::string title;
  std::string subtitle;
  PinnedHubFile decoder;
  PinnedHubFile projector;
  std::string licence;
  std::string runtime;
  std::string quantization;
  std::string hardware;
  std::string description;
  std::string measurement_note;
  SpeechPlatform platform = SpeechPlatform::AppleMetal;
};

struct WhisperMetalModel {
  std::string id;
  std::string title;
  std::string file_name;
  std::string sha256;
  std::string repository_key;
  std::string repository;
  std::string revision;
  std::uint64_t size_bytes = 0;
  std::uint64_t memory_low_bytes = 0;
  std::uint64_t memory_high_bytes = 0;
};

// The tables in their order, with the pins in force.
std::vector<GgufSpeechModel> qwen3_gguf_models();
std::vector<WhisperMetalModel> whisper_metal_models();

// Byte-for-byte comparison of the id.
std::optional<GgufSpeechModel> find_qwen3_gguf_model(std::string_view id);
std::optional<WhisperMetalModel> find_whisper_metal_model(std::string_view id);

// The decoder and the projector as the checks expect them.
std::vector<ExpectedFile> gguf_model_files(const GgufSpeechModel& model);

// The install state of any speech model id, by the first family that knows it.
InstallCheck speech_model_install_state(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);

InstallCheck qwen3_gguf_install_state(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);
InstallCheck optional_whisper_install_state(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);
InstallCheck optional_sherpa_install_state(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);
// The Windows build's sherpa-onnx CPU runtime in optional/sherpa-runtime; never there on this
// build's platform, so it answers missing unless those files are put there.
InstallCheck sherpa_runtime_install_state(const std::filesystem::path& root, WaitForDigest wait);
std::vector<ExpectedFile> sherpa_cpu_runtime_files();

// Override keys of paths.json.
inline constexpr std::string_view kMoonshineMediumDirKey = "moonshine_medium_dir";
inline constexpr std::string_view kMoonshineSmallDirKey = "moonshine_small_dir";
inline constexpr std::string_view kMoonshineRuntimeDirKey = "moonshine_runtime_dir";
inline constexpr std::string_view kMoonshineLibraryKey = "moonshine_dll";
inline constexpr std::string_view kLlamaServerExeKey = "llama_server_exe";
inline constexpr std::string_view kLlamaServerCudaExeKey = "llama_server_cuda_exe";
inline constexpr std::string_view kCleanupGgufKey = "cleanup_gguf";

// The path paths.json gives for `key` when that path exists, else root / default_relative.
// Overrides are the user's own choice of folder and are not confined to the models folder.
std::filesystem::path read_paths_json_override(const std::filesystem::path& root, std::string_view key,
                                               std::string_view default_relative);

// The folder of a speech model id for the Moonshine engine.
std::filesystem::path moonshine_model_dir(const std::filesystem::path& root, std::string_view id);

struct MoonshineRuntimePaths {
  std::filesystem::path folder;
  std::filesystem::path library;  // may not exist
};
MoonshineRuntimePaths moonshine_runtime_paths(const std::filesystem::path& root);

// Installed when the runtime library is an existing regular file. Presence only, no digest.
InstallCheck moonshine_runtime_install_state(const std::filesystem::path& root);

// Whether a Moonshine model folder holds all its files (regular, more than 0 bytes): encoder,
// adapter, cross_kv, decoder_kv, streaming_config.json, tokenizer.bin and the front end
// (frontend.ort, or frontend.model.ort with frontend.weights.ort).
bool moonshine_model_files_present(const std::filesystem::path& folder);

}  // namespace murmlet
