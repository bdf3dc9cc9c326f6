/*
 * Reads the manifest that an installed punctuation package carries, verifies the package's files
 * against it, and turns the outcome into a chosen folder with file stamps that can be compared
 * later. Control runs from select_punctuation_model through punctuation_package_state and
 * check_punctuation_package down to read_punctuation_manifest, whose failures come back up as
 * Missing. The download side, punctuation_package, takes sizes and digests from the pins in force
 * instead, so the two sides may differ for an older install. One list of three file names serves
 * parsing, stamping and downloading.
 */
#include "models/punctuation_package.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

#include "base/text_utf8.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "models/model_pins.h"
#include "models/shared_onnx_runtime.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "platform/file_stamp.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kV1Id = "murmlet-punct-v1";
constexpr std::string_view kV2Id = "murmlet-punct-v2";
// The order counts: stamps are pushed in this order and compared by position. A manifest may list
// its files in another order, since parsing counts names instead of comparing positions.
constexpr std::array<std::string_view, 3> kPackageFileNames = {"model.int8.onnx", "tokenizer.json",
                                                               "punct-config.json"};

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, is_ascii_hex_digit);
}

// Element decoder for the manifest's "files" array. The outcome of the three reads is taken from
// finish, so the record must not be used before that call has passed.
json::Decoded<PunctuationFileRecord> decode_file_record(const json::Value& value) {
  PunctuationFileRecord record;
  json::ObjectReader reader(value);
  reader.required("name", record.name);
  reader.required("bytes", record.bytes);
  reader.required("sha256", record.sha256);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return record;
}

// Decodes the manifest's "id". A new package has to be added here, in both id functions below and
// in the loop of punctuation_package_state.
constexpr std::array<json::EnumName<PunctuationModelId>, 2> kPackageIds = {{
    {kV1Id, PunctuationModelId::V1},
    {kV2Id, PunctuationModelId::V2},
}};

}  // namespace

std::string_view punctuation_model_id_text(PunctuationModelId id) {
  switch (id) {
    case PunctuationModelId::V1: return kV1Id;
    case PunctuationModelId::V2: return kV2Id;
  }
  // Reached only when `id` holds a value outside the two enumerators, for instance one made by a
  // cast.
  return kV1Id;
}

std::optional<PunctuationModelId> parse_punctuation_model_id(std::string_view text) {
  if (text == kV1Id) return PunctuationModelId::V1;
  if (text == kV2Id) return PunctuationModelId::V2;
  return std::nullopt;
}

fs::path punctuation_model_dir(PunctuationModelId id, const fs::path& root) {
  return root / "punctuation" / punctuation_model_id_text(id);
}

std::optional<PunctuationManifest> parse_punctuation_manifest(std::string_view bytes) {
  auto document = json::parse_document(bytes, json::DuplicateKeys::Refuse);
  if (!document) return std::nullopt;
  PunctuationManifest manifest;
  json::ObjectReader reader(*document);
  reader.required("schema", manifest.schema);
  reader.required("id", manifest.id, json::EnumNames<PunctuationModelId>(kPackageIds));
  reader.required("files", manifest.files, json::array_of(decode_file_record));
  // finish returns an error or nothing, so a true result is the failing case.
  if (reader.finish(json::UnknownMembers::Refuse)) return std::nullopt;

  // Three records in total and one for each expected name leave no room for a stray or repeated
  // file. The names joined to the package folder later are therefore these three constants and not
  // a path such as "../x".
  if (manifest.schema != 1 || manifest.files.size() != kPackageFileNames.size()) return std::nullopt;
  for (std::string_view name : kPackageFileNames) {
    auto records = std::ranges::count(manifest.files, name, &PunctuationFileRecord::name);
    if (records != 1) return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const PunctuationFileRecord& file : manifest.files) {
    if (file.bytes == 0 || !is_sha256_text(file.sha256)) return std::nullopt;
    // Tested before adding because unsigned sums wrap. With `total` at 10, a file of the maximum
    // minus 10 bytes still passes and one of the maximum minus 9 is refused.
    if (file.bytes > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += file.bytes;
  }
  return manifest;
}

std::optional<PunctuationManifest> read_punctuation_manifest(const fs::path& root, PunctuationModelId id) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The kind and size are then asked of the opened
  // file, so they describe what is read even if the name is replaced meanwhile.
  auto file = platform::open_path(punctuation_model_dir(id, root) / "manifest.json", O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto status = platform::open_file_status(*file);
  if (!status || status->kind != platform::FileKind::Regular || status->size_bytes > kPunctuationManifestMaxBytes) {
    return std::nullopt;
  }
  // One byte more than allowed is read so that a file that grew since its size was read fails.
  auto text = platform::read_up_to(*file, kPunctuationManifestMaxBytes + 1);
  if (!text || text->size() > kPunctuationManifestMaxBytes) return std::nullopt;
  auto manifest = parse_punctuation_manifest(*text);
  // A manifest copied from the other package is valid in itself; a V1 manifest in the V2 folder
  // counts as none.
  if (!manifest || manifest->id != id) return std::nullopt;
  return manifest;
}

InstallCheck check_punctuation_package(PunctuationModelId id, const fs::path& root, WaitForDigest wait) {
  auto manifest = read_punctuation_manifest(root, id);
  if (!manifest) return InstallCheck::Missing;
  const fs::path folder = punctuation_model_dir(id, root);
  std::vector<InstallCheck> checks;
  for (const PunctuationFileRecord& file : manifest->files) {
    // The manifest accepts digests in either case, so the text is brought to lower case for the
    // comparison.
    checks.push_back(verify_model_file(wait, root, folder / file.name, file.bytes, ascii_lowercase(file.sha256)));
  }
  return fold_install_checks(checks);
}

InstallCheck check_onnx_runtime_files(const fs::path& root, WaitForDigest wait) {
  // A runtime carried by the installation settles the answer, Missing included, and the models
  // folder is then not looked at.
  if (auto carried = carried_onnx_runtime_state()) return *carried;
  // front() relies on shared_onnx_runtime_files listing the library before the licence.
  const ExpectedFile library = shared_onnx_runtime_files().front();
  return verify_model_file(wait, root, onnx_runtime_library_path(root, wait), library.size_bytes, library.sha256);
}

InstallCheck punctuation_package_install_state(PunctuationModelId id, const fs::path& root, WaitForDigest wait) {
  InstallCheck package = check_punctuation_package(id, root, wait);
  InstallCheck runtime = check_onnx_runtime_files(root, wait);
  return fold_install_checks({package, runtime});
}

std::optional<PunctuationModelId> punctuation_package_state(const fs::path& root, WaitForDigest wait) {
  const InstallCheck runtime = check_onnx_runtime_files(root, wait);
  // V2 stands first, so V1 is left unchecked when V2 is usable. The runtime's result is folded
  // into both, so a bad runtime rules out both packages.
  for (PunctuationModelId id : {PunctuationModelId::V2, PunctuationModelId::V1}) {
    if (fold_install_checks({runtime, check_punctuation_package(id, root, wait)}) == InstallCheck::Installed) return id;
  }
  return std::nullopt;
}

PunctuationSelection select_punctuation_model(const fs::path& root, const std::optional<fs::path>& override) {
  fs::path folder;
  if (override) {
    folder = *override;
  } else {
    folder = punctuation_model_dir(punctuation_package_state(root, WaitForDigest::No).value_or(PunctuationModelId::V1),
                                   root);
  }
  PunctuationSelection selection{
      .root = canonical_or_absolute_path(root),
      .directory = canonical_or_absolute_path(folder),
      .overridden = override.has_value(),
  };
  // An absent file still pushes a null entry, which keeps the positions fixed: five stamps for an
  // installed package, four for an overridden folder. A file installed later turns its null into a
  // stamp, and the selections then compare as different.
  for (std::string_view name : kPackageFileNames) {
    selection.stamps.push_back(read_punctuation_file_stamp(selection.directory / name));
  }
  if (!selection.overridden)
    selection.stamps.push_back(read_punctuation_file_stamp(selection.directory / "manifest.json"));
  selection.stamps.push_back(read_punctuation_file_stamp(onnx_runtime_library_path(root, WaitForDigest::Yes)));
  return selection;
}

namespace {

std::optional<PunctuationFileTime> file_time(const platform::FileTimestamp& time) {
  // The range test also makes the cast exact, since 999,999,999 fits 32 bits.
  if (time.nanoseconds < 0 || time.nanoseconds >= 1'000'000'000) return std::nullopt;
  return PunctuationFileTime{time.seconds, static_cast<std::uint32_t>(time.nanoseconds)};
}

}  // namespace

std::optional<PunctuationFileStamp> read_punctuation_file_stamp(const fs::path& path) {
  // Examined by its path without opening it, so a FIFO or device is never opened: one call, and
  // every pass reads the stamps of the package's files.
  auto stamp = platform::path_file_stamp(path);
  if (!stamp || stamp->kind != platform::FileKind::Regular) return std::nullopt;
  // An unusable time leaves its field empty but still gives a stamp, so the size goes on telling
  // contents apart.
  PunctuationFileStamp result{.bytes = stamp->size_bytes, .modified = file_time(stamp->modified)};
  if (stamp->born) result.created = file_time(*stamp->born);
  return result;
}

fs::path canonical_or_absolute_path(const fs::path& path) {
  if (auto canonical = platform::canonical_path(path)) return *canonical;
  if (path.is_absolute()) return path;
  std::error_code error;
  // The overload with an error code does not throw. With the current folder "/x", a missing
  // "a/../b" becomes "/x/a/../b": the dots are kept.
  fs::path current = fs::current_path(error);
  if (error) return path;
  // The empty text names the current folder itself, not the folder with an empty last element.
  return path.empty() ? current : current / path;
}

bool same_punctuation_stamps(const PunctuationStamps& a, const PunctuationStamps& b) { return a == b; }

bool same_punctuation_selection(const PunctuationSelection& a, const PunctuationSelection& b) {
  // Paths are compared as text, which is why the selection stores canonical forms; two spellings
  // of one folder would otherwise count as different.
  return a.overridden == b.overridden && a.root == b.root && a.directory == b.directory &&
         same_punctuation_stamps(a.stamps, b.stamps);
}

PunctuationPackage punctuation_package(PunctuationModelId id) {
  auto pins = current_model_pins();
  const std::string_view name = punctuation_model_id_text(id);
  PunctuationPackage package{
      .id = id,
      .title = id == PunctuationModelId::V1 ? "Murmlet Punctuation" : "Murmlet Punctuation v2",
      .repository = fmt::format("Murmlet/{}", name),
  };
  // The hub repository is the package's by name; a pin may name the repository's owner anew.
  if (auto repository = find_repository_pin(*pins, name)) {
    // A pin without an owner keeps the name built above, while its revision is taken over either
    // way.
    if (!repository->repository.empty()) package.repository = repository->repository;
    package.revision = repository->revision;
  }
  for (std::string_view file : kPackageFileNames) {
    // Keys look like "murmlet-punct-v1/tokenizer.json". A file without a pin stays in the list
    // with size 0 and an empty digest.
    FilePin pin = find_file_pin(*pins, fmt::format("{}/{}", name, file)).value_or(FilePin{});
    package.files.push_back({std::string(file), pin.size_bytes, pin.sha256});
  }
  return package;
}

bool is_pinned_revision(std::string_view revision) {
  // A release tag such as "v1.0", a shortened commit and the empty text fail on length.
  return revision.size() == 40 && std::ranges::all_of(revision, is_ascii_hex_digit);
}

}  // namespace murmlet
