#pragma once
// The built-in tables of the optional speech models that run on sherpa-onnx (the CUDA models of
// the GPU runtime, the optional Whisper exports, the optional multi-file sherpa models), the
// folders of speech models and runtimes under the models folder, and the install checks that
// tell whether a model or runtime is installed and intact. Every file is checked against its
// pinned size and digest (model_pins.h) through verify_model_file; the checks keep no state.
// Their answers are InstallCheck values: a file of the wrong size or digest is Missing, and the
// third, most severe answer of a fold is Pending (see InstallCheck for the words other parts use).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.h"

namespace murmlet {

// The accelerator a speech model build is made for; the byte values are stored and compared.
enum class SpeechPlatform : std::uint8_t {
  Cuda = 0,  // Windows x64 with an NVIDIA GPU through CUDA
  Cpu = 1,   // CPU on Windows x64 or Linux x64
  AppleMetal = 2,
};

// One file of a model: its name in the repository, its name in the model's folder, its pins.
struct SpeechModelFile {
  std::string remote_name;
  std::string local_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct GpuSpeechModel {
  std::string id;
  std::string title;
  std::string family;
  std::string language;
  std::string repository_key;  // of the repository pin
  std::string repository;      // "owner/name", empty when not pinned
  std::string revision;
  std::vector<SpeechModelFile> files;
  std::string licence;
  std::string precision;
  std::string runtime;
  std::string platform;
  std::string note;
  std::string verification_note;
  bool installable = false;  // this build runs no CUDA runtime, so none is offered for install
};

struct OptionalWhisperModel {
  std::string id;
  std::string size_name;
  std::string title;
  std::string family;
  std::string repository_key;
  std::string repository;
  std::string revision;
  std::vector<SpeechModelFile> files;  // encoder, decoder, tokens
  std::string licence;
  bool english_only = false;
  bool older = false;
};

struct OptionalSherpaModel {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string repository_key;
  std::string repository;
  std::string revision;
  std::vector<SpeechModelFile> files;  // local names equal the remote names
};

// The tables in their order, with the pins in force.
std::vector<GpuSpeechModel> cuda_speech_models();
std::vector<OptionalWhisperModel> optional_whisper_models();
std::vector<OptionalSherpaModel> optional_sherpa_models();

// Exact, case-sensitive comparison of the whole id; the first match in table order.
std::optional<GpuSpeechModel> find_cuda_speech_model(std::string_view id);
std::optional<OptionalWhisperModel> find_optional_whisper_model(std::string_view id);
std::optional<OptionalSherpaModel> find_optional_sherpa_model(std::string_view id);

// The files of a model record as the checks expect them (local names).
std::vector<ExpectedFile> expected_model_files(const std::vector<SpeechModelFile>& files);

// Folders under the models folder; plain joins.
std::filesystem::path optional_model_dir(const std::filesystem::path& root, std::string_view name);
std::filesystem::path sherpa_runtime_dir(const std::filesystem::path& root);
std::filesystem::path gpu_runtime_dir(const std::filesystem::path& root);
std::filesystem::path speech_vad_dir(const std::filesystem::path& root);
// "silero_vad.onnx" in speech_vad_dir.
std::filesystem::path silero_model_path(const std::filesystem::path& root);
std::filesystem::path llama_metal_runtime_dir(const std::filesystem::path& root);

// The pinned files of the speech detector for Apple Metal in speech_vad_dir:
// "libonnxruntime.1.28.2.dylib", "ONNXRUNTIME-LICENSE", "silero_vad.onnx"; only the last where
// the installation carries ONNX Runtime.
std::vector<ExpectedFile> speech_vad_runtime_files();
// The 16 files of the CUDA runtime and then "silero_vad.onnx", with the speech detector's pins.
std::vector<ExpectedFile> gpu_runtime_files();

inline constexpr std::string_view kLlamaRuntimeRelease = "b10964";
inline constexpr std::string_view kLlamaRuntimeReleaseMarker = "murmlet-runtime-release";

// The Whisper Metal model's file in optional/<id>; Missing for an id outside that table.
InstallCheck check_catalog_model_files(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);
// The GPU runtime, then the record's files in optional/<id>; Missing for an id outside the table.
InstallCheck check_cuda_model_install(const std::filesystem::path& root, std::string_view id, WaitForDigest wait);
InstallCheck check_gpu_runtime_files(const std::filesystem::path& root, WaitForDigest wait);
// The speech detector files in speech_vad_dir, and the carried ONNX Runtime where there is one.
InstallCheck check_sherpa_runtime_files(const std::filesystem::path& root, WaitForDigest wait);
// Where the installation carries ONNX Runtime (platform/native_runtimes.h): Installed when its
// library is a regular file (links followed), else Missing. Nothing where it carries none.
std::optional<InstallCheck> carried_onnx_runtime_state();
// Apple Metal: check_sherpa_runtime_files; any other platform: the sherpa-onnx CPU runtime.
InstallCheck check_vad_runtime_files(SpeechPlatform platform, const std::filesystem::path& root, WaitForDigest wait);

// The first of the six runtime files ("llama-server", "libggml-metal.dylib", "libggml-base.dylib",
// "libggml-cpu.dylib", "libllama.dylib", "libllama-server-impl.dylib") that is not a regular file
// in `folder` (links followed); nothing when all six are there.
std::optional<std::string_view> first_missing_llama_runtime_file(const std::filesystem::path& folder);

// Whether the llama.cpp runtime that the Metal rows and the local text models need is there.
// Where the installation carries one (platform/native_runtimes.h), that one: every file of
// kLlamaRuntimeFileNames regular in its folder, whatever the models folder holds. Otherwise
// metal_runtime_folder_ok.
bool llama_runtime_release_ok(const std::filesystem::path& root);

// The downloaded release in the models folder: true only when the release marker reads exactly
// "b10964" (surrounding white space trimmed) and the six runtime files are regular files in the
// llama.cpp Metal runtime folder.
bool metal_runtime_folder_ok(const std::filesystem::path& root);

// The first of the carried runtime's files (kLlamaRuntimeFileNames) that is not a regular file
// in `folder` (links followed); nothing when all are there.
std::optional<std::string_view> first_missing_carried_llama_runtime_file(const std::filesystem::path& folder);

// The installation's own llama-server, when it carries one.
std::optional<std::filesystem::path> carried_llama_server_path();

// The server of the runtime that llama_runtime_release_ok finds (the installation's own, else
// the downloaded release), else the "llama_server_exe" override or its default.
std::filesystem::path llama_server_exe_path(const std::filesystem::path& root);

}  // namespace murmlet
