#pragma once
// The catalog of every local model and model package the application knows: speech models for
// dictation, the live-preview model, the meeting speech model, the diarization model, the two
// punctuation packages, the local text models and the rules-only cleanup. It is never stored:
// every request builds the rows afresh from the built-in tables, the files under the models
// folder, the install-state table and the settings, without hashing a file.
//
// This build keeps the catalog of the Apple Silicon product: packages built for other platforms
// stay listed, marked unsupported here, and only the ids available_on_this_mac accepts can be
// installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_state.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "store/settings.h"

namespace murmlet {

enum class CatalogKind : std::uint8_t { Asr, Diarization, Punctuation, Cleanup };

// "asr", "diarization", "punctuation", "cleanup".
std::string_view catalog_kind_name(CatalogKind kind);

// One row of the catalog as the front end receives it; fields in the order of its JSON keys.
struct CatalogModel {
  std::string id;
  std::string name;
  CatalogKind kind = CatalogKind::Asr;
  std::vector<std::string> roles;  // "asr", "preview", "meetingSpeech", "speakers", "punctuation", "cleanup", "notes"
  std::string family;
  std::vector<std::string> languages;
  bool older = false;
  bool deprecated = false;
  std::uint64_t disk_bytes = 0;
  std::optional<std::uint64_t> ram_min_bytes;
  std::optional<std::uint64_t> ram_max_bytes;
  std::optional<std::uint64_t> vram_min_bytes;
  std::optional<std::uint64_t> vram_max_bytes;
  std::string memory_basis;
  std::string guidance;
  std::string evidence;
  std::string backend;
  std::string compatibility;
  InstallState state = InstallState::NotInstalled;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
  bool installable = false;
  bool removable = false;
  std::vector<std::string> used_by;  // "asr", "cleanup", "notes", "meetingSpeech"
  std::string revision;
  std::string quantization;
  std::optional<std::uint32_t> context_tokens;
  bool supported = true;
  std::optional<std::string> stage;
};

inline constexpr std::string_view kNotAvailableOnThisMacMessage =
    "This model package is not available on this computer. Choose a CPU model.";

// What a row available here shows in its guidance, and what its install is refused with, while
// a file that the install would fetch has no published size and SHA-256 digest to prove it.
inline constexpr std::string_view kUnpinnedDownloadMessage =
    "Download is unavailable: not every file it needs has a published size and checksum to verify it against.";

// Whether installing `id` now would fetch a file without a pinned size and digest, or from a hub
// repository whose owner or revision is not pinned: the model's own files, and the runtime files
// its install adds while they are missing (the llama.cpp runtime and the speech detector of the
// llama.cpp models, the ONNX Runtime copy of the diarization model). Covers the Whisper Metal,
// Qwen3-ASR GGUF, text, diarization and Granite models; a punctuation package answers through its
// revision instead, and every other id answers false.
bool has_unpinned_download(const std::filesystem::path& root, std::string_view id);

// Whisper Metal models, Qwen3-ASR builds for Apple Metal, and the fixed list of the local text
// models, punctuation packages, diarization model and Granite package that run here; ids are
// compared byte for byte.
bool available_on_this_mac(std::string_view id);

// Every row, in catalog order (Whisper Metal first, then the other rows available here, then
// the rest, each group in build order). Never fails: a missing or unreadable file only changes a
// row's state or size.
std::vector<CatalogModel> build_catalog_rows(const std::filesystem::path& root, const Settings& settings);

// The word, byte counts and error of a row from its install check: those of the install-state
// table, except that a check still waiting for its digest shows "checking" (without the error)
// unless an install or removal of the id is running.
LibraryInstallState catalog_install_state(std::string_view id, InstallCheck check);

// "<models folder>/optional/granite-speech-4.1-2b-nar-q8".
std::filesystem::path granite_model_dir(const std::filesystem::path& root);

// Missing without the Granite folder or when its runtime folder holds anything unexpected;
// otherwise the check of every pinned file of the package.
InstallCheck granite_package_verified(const std::filesystem::path& root, WaitForDigest wait);

// How a row's memory estimate was obtained, and what was measured for it.
std::string memory_basis_note(std::string_view id);
std::string evidence_note(std::string_view id);

// The settings that select `id`, in the order "asr", "cleanup", "notes", "meetingSpeech".
std::vector<std::string> model_used_by(const Settings& settings, std::string_view id);

// The twelve sherpa-onnx Whisper models with the guidance their rows show.
struct WhisperCatalogEntry {
  OptionalWhisperModel model;
  std::string guidance;
};
std::vector<WhisperCatalogEntry> optional_whisper_catalog_entries();

// The five CUDA speech models with the texts their rows show.
struct CudaCatalogEntry {
  GpuSpeechModel model;
  std::string licence;
  std::string description;
  std::string measurement_note;
};
std::vector<CudaCatalogEntry> cuda_speech_catalog_entries();

// The pinned sizes of a CUDA speech model's files plus the shared CUDA runtime download; nothing
// for any other id.
std::optional<std::uint64_t> cuda_model_download_bytes(std::string_view id);

}  // namespace murmlet
