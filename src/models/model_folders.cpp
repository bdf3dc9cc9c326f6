/*
 * Confines model paths to a base folder, deletes model folders, checks the Granite runtime's
 * contents, and works out download, memory and disk sizes. Removal and the runtime check both call
 * resolve_model_path before they touch a folder. Download sizes come from the pins in force and
 * fall to 0 for a part whose install check passes, so they give what is left to fetch.
 * granite_package_items builds the package from the pins, and granite_package_files flattens it
 * into the form that check_granite_runtime_contents takes. The only state kept here is the
 * process-wide folder-size cache, behind its mutex.
 */
#include "models/model_folders.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <utility>

#include "base/sync.h"
#include "models/installed_models.h"
#include "models/model_manager.h"
#include "models/model_pins.h"
#include "models/shared_onnx_runtime.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/native_library.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Where `path` leads: its canonical form when it exists, else the canonical form of its nearest
// existing parent with the rest of the path appended, else the path as given.
Result<fs::path> effective_model_path(const fs::path& path) {
  // Resolving the whole path also resolves a link in its last component, so a link that sits in
  // the models folder but points elsewhere is judged by its target.
  if (platform::exists_following_links(path)) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return fail("The model path could not be opened: " + platform::error_text(canonical.error()));
    return *canonical;
  }
  // Climbs until something exists. For "/m/optional/new/a.gguf" with only "/m/optional" on disk,
  // the loop passes "/m/optional/new", stops at "/m/optional" and appends "new/a.gguf" to its
  // canonical form.
  for (fs::path parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    if (platform::exists_following_links(parent)) {
      auto canonical = platform::canonical_path(parent);
      if (!canonical) return fail("The model path could not be opened: " + platform::error_text(canonical.error()));
      // The part below the parent is not on disk yet, so ".." in it is resolved by its text:
      // appended as it is, "new/../../elsewhere" would be let through and then lead outside.
      return (*canonical / path.lexically_relative(parent)).lexically_normal();
    }
    // A root is its own parent, so the walk would never end there without this stop. A relative
    // path ends at an empty parent instead.
    if (parent == parent.parent_path()) break;
  }
  // A relative path that comes out here unresolved cannot begin with the root of an absolute base,
  // so resolve_model_path refuses it.
  return path;
}

// Whether the components of `prefix` lead the components of `path`.
bool has_leading_components(const fs::path& path, const fs::path& prefix) {
  // The four-iterator form stops at the end of the shorter path, so a `path` with fewer components
  // than `prefix` is not read past its end; it leaves part of `prefix` unmatched and the answer is
  // false.
  auto [prefix_end, path_end] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  (void)path_end;
  // Equal paths count as well, so the base folder itself passes the confinement test.
  return prefix_end == prefix.end();
}

constexpr std::string_view kUnexpectedGraniteFile =
    "Granite's runtime contains an unexpected file. Reinstall it from Models.";
constexpr std::string_view kUnexpectedGraniteFolder =
    "Granite's runtime contains an unexpected folder. Reinstall it from Models.";

// One cache entry: the total and the moment its measuring began, from which its age is counted.
struct MeasuredSize {
  Instant measured_at;
  std::uint64_t bytes = 0;
};

constexpr std::size_t kFolderSizeCacheEntries = 128;
constexpr std::chrono::seconds kFolderSizeFreshSeconds{9};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
PoisonableMutex<std::map<fs::path, MeasuredSize>>& folder_size_cache() {
  static PoisonableMutex<std::map<fs::path, MeasuredSize>> cache;
  return cache;
}

// An entry whose status could not be read is left out of the sum, so the total can be too low but
// the measuring does not fail because of it.
std::uint64_t measure_folder(const fs::path& folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.status_known && entry.kind == platform::FileKind::Regular) total += entry.size_bytes;
  }
  return total;
}

constexpr std::string_view kLlamaMetalRuntimePin = "llama-b10964-bin-macos-arm64.tar.gz";
// The sherpa-onnx CPU runtime that other builds of the program download.
constexpr std::string_view kSherpaCpuRuntimePin = "sherpa-onnx-cpu-runtime-win-x64";

// A missing pin gives a default FilePin instead of an error, so the callers can still build their
// full lists and the lack shows only in the fields.
FilePin pin_or_empty(const ModelPins& pins, std::string_view key) {
  return find_file_pin(pins, key).value_or(FilePin{});
}

// A file of a repository on the code host's raw-content host, or empty when not pinned.
std::string raw_content_url(const ModelPins& pins, std::string_view repository_key, std::string_view file) {
  auto repository = find_repository_pin(pins, repository_key);
  // An empty part would still format into something that looks like an address, so each one is
  // tested first.
  if (!repository || repository->repository.empty() || repository->revision.empty() ||
      pins.hosts.code_raw_content_host.empty()) {
    return {};
  }
  return fmt::format("https://{}/{}/{}/{}", pins.hosts.code_raw_content_host, repository->repository,
                     repository->revision, file);
}

// A release asset on the code host, or empty when not pinned.
std::string release_asset_url(const ModelPins& pins, std::string_view repository_key, std::string_view asset) {
  auto repository = find_repository_pin(pins, repository_key);
  // The same tests as in raw_content_url, but here the revision takes the place of the release tag
  // in the address.
  if (!repository || repository->repository.empty() || repository->revision.empty() || pins.hosts.code_host.empty()) {
    return {};
  }
  return fmt::format("https://{}/{}/releases/download/{}/{}", pins.hosts.code_host, repository->repository,
                     repository->revision, asset);
}

}  // namespace

Result<void> resolve_model_path(const fs::path& base, const fs::path& path) {
  // The base is made canonical too, or a base reached through a link would match nothing beneath
  // it. On macOS "/tmp/models" becomes "/private/tmp/models", and so does the start of each
  // existing path under it.
  auto canonical_base = platform::canonical_path(base);
  if (!canonical_base) {
    return fail("The models folder could not be opened: " + platform::error_text(canonical_base.error()));
  }
  fs::path effective = MURMLET_TRY(effective_model_path(path));
  // Whole components: "models/optional2" is not inside "models/optional".
  if (!has_leading_components(effective, *canonical_base)) {
    return fail("Optional model files must stay inside the models folder.");
  }
  return ok();
}

Result<void> remove_model_folder(const fs::path& base, const fs::path& folder) {
  // A refusal returns from here with its own message, before anything is deleted.
  MURMLET_TRY_VOID(resolve_model_path(base, folder));
  auto removed = platform::remove_tree_no_follow(folder);
  if (!removed && removed.error().code != ENOENT) return fail(platform::error_text(removed.error()));
  return ok();
}

Result<void> check_granite_runtime_contents(const fs::path& package_folder, std::span<const ExpectedFile> expected) {
  // Walks the tree with an explicit stack, starting at "runtime", so files directly in the package
  // folder are not looked at. The walk refuses extras only: an expected file that is absent goes
  // unnoticed here.
  std::vector<fs::path> folders = {package_folder / "runtime"};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    // No listing has classified the starting folder, so this is what refuses a "runtime" that is
    // itself a link leading out of the package. Sub-folders are tested again when their turn
    // comes.
    MURMLET_TRY_VOID(resolve_model_path(package_folder, folder));
    auto entries = platform::list_folder(folder);
    if (!entries) return fail("Cannot read Granite's runtime: " + platform::error_text(entries.error()));
    for (const platform::FolderEntry& entry : *entries) {
      fs::path path = folder / entry.name;
      if (!entry.status_known) {
        // Listed a moment ago but gone or unreadable now: ask again for the system's reason.
        auto status = platform::file_status(path, platform::FollowLinks::No);
        // The second look can succeed where the first did not. Then there is no system error to
        // quote, and a general text takes its place.
        std::string reason = status ? "Input/output error" : platform::error_text(status.error());
        return fail("Cannot inspect Granite's runtime: " + reason);
      }
      switch (entry.kind) {
        case platform::FileKind::Directory: {
          // A folder is accepted when its relative path leads an expected name: "runtime/licenses"
          // leads "runtime/licenses/ggml/LICENSE" and is entered, while "runtime/extra" leads none
          // and fails, even when empty.
          fs::path relative = path.lexically_relative(package_folder);
          bool on_the_way = std::ranges::any_of(expected, [&](const ExpectedFile& file) {
            return has_leading_components(fs::path(file.name), relative);
          });
          if (!on_the_way) return fail(std::string(kUnexpectedGraniteFolder));
          folders.push_back(std::move(path));
          break;
        }
        case platform::FileKind::Regular: {
          // Both sides are built from the same `package_folder`, so they compare equal without
          // being resolved.
          bool listed = std::ranges::any_of(
              expected, [&](const ExpectedFile& file) { return package_folder / file.name == path; });
          if (!listed) return fail(std::string(kUnexpectedGraniteFile));
          break;
        }
        // A link is refused even when it bears the name of an expected file.
        case platform::FileKind::SymbolicLink:
        case platform::FileKind::Socket:
        case platform::FileKind::Other: return fail(std::string(kUnexpectedGraniteFile));
      }
    }
  }
  return ok();
}

std::vector<GranitePackageItem> granite_package_items() {
  // Fetched once, so all the items are built from the same set of pins.
  auto pins = current_model_pins();
  auto hub_file = [&](std::string_view name, std::string_view repository_key, std::string_view file) {
    FilePin pin = pin_or_empty(*pins, fmt::format("{}/{}", repository_key, file));
    return GranitePackageItem{
        .name = std::string(name),
        .sha256 = pin.sha256,
        .size_bytes = pin.size_bytes,
        .url = hub_file_url(*pins, repository_key, file).value_or(""),
    };
  };

  std::vector<GranitePackageItem> items;
  items.push_back(hub_file("granite-speech-4.1-2b-nar-Q8_0.gguf", "granite-speech-4.1-2b-nar-gguf",
                           "granite-speech-4.1-2b-nar-Q8_0.gguf"));
  // Both repositories call their card README.md, so each gets a name of its own; under the
  // original name the two would collide in the package folder.
  items.push_back(hub_file("MODEL-CARD.md", "granite-speech-4.1-2b-nar-gguf", "README.md"));
  items.push_back(hub_file("IBM-MODEL-CARD.md", "ibm-granite/granite-speech-4.1-2b-nar", "README.md"));

  FilePin licence = pin_or_empty(*pins, "ibm-granite/granite-speech/LICENSE");
  items.push_back(GranitePackageItem{
      .name = "MODEL-LICENSE.txt",
      .sha256 = licence.sha256,
      .size_bytes = licence.size_bytes,
      .url = raw_content_url(*pins, "ibm-granite/granite-speech", "LICENSE"),
      .from_code_host = true,
  });

  constexpr std::string_view archive = "transcribe-native-0.3.1-macos-arm64-metal.tar.gz";
  // The closing slash is needed because the member paths are made by plain concatenation.
  constexpr std::string_view member_folder = "transcribe-native-macos-arm64-metal/";
  // These nine members and the four plain files above make up the installed files of the package.
  constexpr std::string_view members[] = {
      "contract.json",       "libggml-base.dylib",    "libggml-cpu.dylib",
      "libggml-metal.dylib", "libggml.dylib",         "libtranscribe.dylib",
      "licenses/LICENSE",    "licenses/ggml/LICENSE", "licenses/src/third_party/miniz/LICENSE",
  };
  // The archive and its members are pinned separately: the archive is what gets downloaded, the
  // members are what granite_package_files expects on disk.
  FilePin archive_pin = pin_or_empty(*pins, archive);
  GranitePackageItem runtime{
      .name = std::string(archive),
      .sha256 = archive_pin.sha256,
      .size_bytes = archive_pin.size_bytes,
      .url = release_asset_url(*pins, "transcribe", archive),
      .kind = PackageItemKind::RuntimeArchive,
      .from_code_host = true,
  };
  for (std::string_view member : members) {
    std::string path = fmt::format("{}{}", member_folder, member);
    // A member's pin is keyed by its full path inside the archive, folder included, not by the
    // name it is written under.
    FilePin pin = pin_or_empty(*pins, path);
    runtime.members.push_back(RuntimeArchiveMember{
        .member = path,
        // The archive is the macOS build's; its libraries are written under this platform's names.
        .name = fmt::format("runtime/{}", platform::native_library_file_name(member)),
        .sha256 = pin.sha256,
        .size_bytes = pin.size_bytes,
    });
  }
  items.push_back(std::move(runtime));
  return items;
}

std::vector<ExpectedFile> granite_package_files(std::span<const GranitePackageItem> items) {
  std::vector<ExpectedFile> files;
  for (const GranitePackageItem& item : items) {
    switch (item.kind) {
      // The braces fill ExpectedFile by position as name, size, digest, while GranitePackageItem
      // declares the digest before the size.
      case PackageItemKind::File: files.push_back({item.name, item.size_bytes, item.sha256}); break;
      case PackageItemKind::RuntimeArchive:
        for (const RuntimeArchiveMember& member : item.members) {
          files.push_back({member.name, member.size_bytes, member.sha256});
        }
        break;
    }
  }
  return files;
}

std::uint64_t shared_onnx_runtime_download_bytes(const fs::path& root, WaitForDigest wait) {
  // Where the installation carries ONNX Runtime the install step downloads none.
  if (carried_onnx_runtime_state()) return 0;
  auto pins = current_model_pins();
  FilePin library = pin_or_empty(*pins, kOnnxRuntimeLibraryPin);
  FilePin licence = pin_or_empty(*pins, kOnnxRuntimeLicencePin);
  const ExpectedFile files[] = {
      {"libonnxruntime.1.28.2.dylib", library.size_bytes, library.sha256},
      {"ONNXRUNTIME-LICENSE", licence.size_bytes, licence.sha256},
  };
  // The two unpacked files decide whether anything is needed, but the answer is the archive's
  // size. One missing file out of two therefore counts the whole archive.
  if (check_model_file_list(files, sherpa_runtime_dir(root), root, wait) == InstallCheck::Installed) return 0;
  return pinned_size(*pins, kOnnxRuntimeArchivePin);
}

std::optional<std::uint64_t> speech_model_download_bytes(const fs::path& root, std::string_view id,
                                                         WaitForDigest wait) {
  auto model = find_qwen3_gguf_model(id);
  // Nothing is a different answer from 0: nothing means the id is not in this table, 0 that no
  // bytes are left to fetch.
  if (!model) return std::nullopt;
  std::uint64_t model_bytes = 0;
  // `wait` governs the model files only; the runtime part added below takes no such argument.
  // Decoder and projector are checked together, so if either is missing both are counted.
  if (check_model_file_list(gguf_model_files(*model), optional_model_dir(root, id), root, wait) !=
      InstallCheck::Installed) {
    model_bytes = model->decoder.size_bytes + model->projector.size_bytes;
  }
  return model_bytes + speech_runtime_download_bytes(model->platform, root);
}

std::uint64_t speech_runtime_download_bytes(SpeechPlatform platform, const fs::path& root) {
  auto pins = current_model_pins();
  // Without waiting: a runtime still being verified counts as one still to download.
  if (platform != SpeechPlatform::AppleMetal) {
    // All platforms other than AppleMetal share this one CPU runtime and return here.
    if (sherpa_runtime_install_state(root, WaitForDigest::No) == InstallCheck::Installed) return 0;
    return pinned_size(*pins, kSherpaCpuRuntimePin);
  }
  // Two parts are checked separately and summed. With the llama release in place and the sherpa
  // files missing, the result is the ONNX Runtime archive plus the Silero file, or the Silero file
  // alone where ONNX Runtime is carried.
  std::uint64_t bytes = 0;
  if (!llama_runtime_release_ok(root)) bytes += pinned_size(*pins, kLlamaMetalRuntimePin);
  if (check_sherpa_runtime_files(root, WaitForDigest::No) != InstallCheck::Installed) {
    // Where the installation carries ONNX Runtime only the detector's model is downloaded.
    if (!carried_onnx_runtime_state()) bytes += pinned_size(*pins, kOnnxRuntimeArchivePin);
    bytes += pinned_size(*pins, kSileroPin);
  }
  return bytes;
}

ModelMemoryBounds model_memory_bounds(std::string_view id) {
  // The low and high bounds of a kind are set together, so a caller finds both or neither. A model
  // without an estimate keeps them unset, which is not the same as 0.
  ModelMemoryBounds bounds;
  if (auto ram = model_ram_estimate(id)) {
    bounds.ram_min_bytes = ram->low_bytes;
    bounds.ram_max_bytes = ram->high_bytes;
  }
  if (auto vram = model_vram_estimate(id)) {
    bounds.vram_min_bytes = vram->low_bytes;
    bounds.vram_max_bytes = vram->high_bytes;
  }
  return bounds;
}

std::uint64_t measured_folder_size(const fs::path& folder, const Clock& clock) {
  // A usable cache stays locked until the return, through the measuring as well, so callers do not
  // measure side by side and a slow listing holds up the others.
  auto cache = lock(folder_size_cache());
  // A poisoned cache is skipped: the folder is measured and nothing is looked up or stored.
  if (!cache) return measure_folder(folder);
  // Read before the measuring, so the time that takes counts towards the entry's age.
  Instant at = now(clock);
  if (auto found = (*cache)->find(folder); found != (*cache)->end()) {
    // The cast drops fractions of a second: an age of 9.9 s becomes 9 and is still served, while
    // 10 s is measured again.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(at - found->second.measured_at);
    if (age <= kFolderSizeFreshSeconds) return found->second.bytes;
  }
  std::uint64_t bytes = measure_folder(folder);
  // At 128 entries the whole map is emptied before the store, even when this folder was already in
  // it, so the map cannot grow past that number.
  if ((*cache)->size() >= kFolderSizeCacheEntries) (*cache)->clear();
  (**cache).insert_or_assign(folder, MeasuredSize{at, bytes});
  return bytes;
}

// Without this call a folder that has just changed can report its old size until its entry ages
// out. A poisoned cache is left alone, and measured_folder_size does not read it either.
void clear_folder_size_cache() {
  if (auto cache = lock(folder_size_cache())) (*cache)->clear();
}

}  // namespace murmlet
