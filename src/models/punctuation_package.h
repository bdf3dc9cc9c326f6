#pragma once
// The two punctuation packages: their ids and folders, the pinned files each one downloads, the
// manifest.json that an installed package carries, and whether a package and the ONNX Runtime
// library it needs are installed and intact.
//
// A package folder ("<models folder>/punctuation/<id>") holds model.int8.onnx, tokenizer.json,
// punct-config.json and manifest.json, which pins the size and SHA-256 digest of the other
// three. An installed package is checked against its own manifest, so packages installed from
// an earlier pin stay usable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.h"

namespace murmlet {

enum class PunctuationModelId : std::uint8_t { V1, V2 };

// "murmlet-punct-v1" and "murmlet-punct-v2".
std::string_view punctuation_model_id_text(PunctuationModelId id);

// Exact comparison of the whole text; any other text, or another case, names no package.
std::optional<PunctuationModelId> parse_punctuation_model_id(std::string_view text);

// "<models folder>/punctuation/<id>"; a plain join.
std::filesystem::path punctuation_model_dir(PunctuationModelId id, const std::filesystem::path& root);

inline constexpr std::size_t kPunctuationManifestMaxBytes = 16'384;

struct PunctuationFileRecord {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct PunctuationManifest {
  std::uint32_t schema = 1;
  PunctuationModelId id = PunctuationModelId::V1;
  std::vector<PunctuationFileRecord> files;
};

// Refuses unknown and repeated keys, a schema other than 1, an unknown id, and a file list that
// is not exactly model.int8.onnx, tokenizer.json and punct-config.json once each, with sizes
// above 0 whose sum fits 64 bits and digests of 64 hexadecimal digits (either case).
std::optional<PunctuationManifest> parse_punctuation_manifest(std::string_view bytes);

// manifest.json of the package's folder: at most 16,384 bytes, valid, and naming this package.
// Nothing on any failure.
std::optional<PunctuationManifest> read_punctuation_manifest(const std::filesystem::path& root, PunctuationModelId id);

// The files of the installed manifest, each verified in the package folder; Missing without a
// readable manifest.
InstallCheck check_punctuation_package(PunctuationModelId id, const std::filesystem::path& root, WaitForDigest wait);

// The ONNX Runtime library at onnx_runtime_library_path against its pin.
InstallCheck check_onnx_runtime_files(const std::filesystem::path& root, WaitForDigest wait);

// The package's own files and the ONNX Runtime library it needs, folded worst first.
InstallCheck punctuation_package_install_state(PunctuationModelId id, const std::filesystem::path& root,
                                               WaitForDigest wait);

// What a package downloads: its title, hub repository, pinned revision and the three files in
// install order (model.int8.onnx, tokenizer.json, punct-config.json) with the pins in force.
struct PunctuationPackage {
  PunctuationModelId id = PunctuationModelId::V1;
  std::string title;       // "Murmlet Punctuation", "Murmlet Punctuation v2"
  std::string repository;  // "owner/name" on the model hub
  std::string revision;    // empty while the package is not pinned
  std::vector<ExpectedFile> files;
};
PunctuationPackage punctuation_package(PunctuationModelId id);

// A revision counts as pinned when it is exactly 40 hexadecimal digits (either case).
bool is_pinned_revision(std::string_view revision);

}  // namespace murmlet
