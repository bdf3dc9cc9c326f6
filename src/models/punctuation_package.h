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

// The package to use: V2 when it and the ONNX Runtime library are verified, else V1 when they are;
// the runtime is checked once for both. A package still pending counts as unusable.
std::optional<PunctuationModelId> punctuation_package_state(const std::filesystem::path& root, WaitForDigest wait);

// A file time since 1970-01-01 00:00:00 UTC; `seconds` is negative for a time before 1970.
struct PunctuationFileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
  bool operator==(const PunctuationFileTime&) const = default;
};

// What identifies one file's content: size, modification and birth time (absent where the file
// system keeps none).
struct PunctuationFileStamp {
  std::uint64_t bytes = 0;
  std::optional<PunctuationFileTime> modified;
  std::optional<PunctuationFileTime> created;
  bool operator==(const PunctuationFileStamp&) const = default;
};

using PunctuationStamps = std::vector<std::optional<PunctuationFileStamp>>;

// The chosen package and a stamp of every file it depends on: model.int8.onnx, tokenizer.json
// and punct-config.json of `directory`, then manifest.json unless overridden, then the ONNX
// Runtime library. A null stamp is a file that is absent or not a regular file.
struct PunctuationSelection {
  std::filesystem::path root;       // the models folder, canonical where it exists
  std::filesystem::path directory;  // the package folder, canonical where it exists
  bool overridden = false;          // the folder came from MURMLET_PUNCT_MODEL_DIR
  PunctuationStamps stamps;
  bool operator==(const PunctuationSelection&) const = default;
};

inline constexpr std::string_view kPunctuationOverrideVariable = "MURMLET_PUNCT_MODEL_DIR";

// The installed package (V1's folder when none is usable; its state asked without waiting), or
// `override` as the folder, which needs no manifest. The runtime's stamp waits for its check, so
// that a changed runtime is verified before a worker is started on it.
PunctuationSelection select_punctuation_model(const std::filesystem::path& root,
                                              const std::optional<std::filesystem::path>& override);

// The stamp of the file `path` names, links followed; nothing for a missing file, one that cannot
// be examined, or anything but a regular file.
std::optional<PunctuationFileStamp> read_punctuation_file_stamp(const std::filesystem::path& path);

// The canonical form of an existing path; otherwise an absolute path as it stands and a relative
// one joined to the current folder (unchanged when that cannot be read).
std::filesystem::path canonical_or_absolute_path(const std::filesystem::path& path);

// Same length and pairwise equal: both null, or equal size and times (two absent times equal).
bool same_punctuation_stamps(const PunctuationStamps& a, const PunctuationStamps& b);

// Same overridden flag, the same root and directory (component by component) and the same stamps:
// what decides that a worker loaded with `a` can serve `b`.
bool same_punctuation_selection(const PunctuationSelection& a, const PunctuationSelection& b);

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
