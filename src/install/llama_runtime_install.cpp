/*
 * Installs a pinned server release by building it completely in a staging folder beside the final
 * one and renaming it into place at the end, so the final name does not show a half-unpacked
 * release. The steps run in a fixed order, download, unpack, check and mark, activate, because
 * each reads what the one before left in staging. The first failure or cancel ends the sequence,
 * and the staging folder is then removed on success and failure alike. Label and phase changes go
 * to the install entry of the calling install.
 */
#include "install/llama_runtime_install.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "install/install_state.h"
#include "install/tar_archive.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The pin name looks up size and hash, the path is what is fetched, and kReleaseFolder is the
// folder expected inside the archive. All three carry the build number, so they must change
// together.
constexpr std::string_view kArchivePin = "llama-b10964-bin-macos-arm64.tar.gz";
constexpr std::string_view kArchivePath =
    "/ggml-org/llama.cpp/releases/download/b10964/llama-b10964-bin-macos-arm64.tar.gz";
constexpr std::string_view kReleaseFolder = "llama-b10964";
constexpr std::string_view kArchiveName = "runtime.tar.gz";

bool is_regular_following_links(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular;
}

// Two levels of result drive the loop: a failed read is an error, while a successful read that
// holds no entry is the end of the archive. Cancel is looked at once per entry, so a large entry
// is unpacked completely before a cancel takes effect.
Result<void> unpack_release(const fs::path& archive_path, const fs::path& staging, const std::atomic<bool>& cancel) {
  auto archive = open_tar_gz_archive(archive_path);
  if (!archive) return fail(archive.error().message);
  for (;;) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    auto entry = read_next_archive_entry(**archive);
    if (!entry) return fail(entry.error().message);
    if (!*entry) return ok();
    auto unpacked = unpack_archive_entry_inside(**archive, **entry, staging);
    if (!unpacked) {
      if (unpacked.error().failure == UnpackFailure::ParentFolderPart) {
        return fail("The llama.cpp runtime archive contains an invalid path.");
      }
      return fail("Cannot unpack the llama.cpp runtime: " + unpacked.error().message);
    }
  }
}

// Checks the unpacked release and marks it. The release folder must be a folder of its own (a
// link there would be moved into place without what it points to), and it must hold all six
// files that llama_runtime_release_ok asks for: with only the server and the Metal library an
// install would end finished while the runtime still shows as missing.
Result<void> prepare_release(const fs::path& release, const std::atomic<bool>& cancel) {
  auto folder = platform::file_status(release, platform::FollowLinks::No);
  if (!folder || folder->kind != platform::FileKind::Directory ||
      !is_regular_following_links(release / "llama-server") ||
      !is_regular_following_links(release / "libggml-metal.dylib")) {
    return fail("The downloaded runtime is missing its server or ggml library.");
  }
  if (auto missing = first_missing_llama_runtime_file(release)) {
    return fail(fmt::format("The downloaded runtime is missing {}. Nothing was installed.", *missing));
  }
  // The recognition and cleanup subsystems start the server as a program.
  if (auto made = platform::set_permissions(release / "llama-server", 0755); !made) {
    return fail(platform::error_text(made.error()));
  }
  // The last look at the flag in this file: a cancel that arrives later no longer stops the marker
  // or the renames.
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // O_TRUNC replaces a marker the archive may have brought along, and O_NOFOLLOW makes the open
  // fail when that name is a link, instead of writing through it.
  auto marker = platform::open_path(release / kLlamaRuntimeReleaseMarker,
                                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (!marker) return fail(platform::error_text(marker.error()));
  if (auto written = platform::write_all(*marker, fmt::format("{}\n", kLlamaRuntimeRelease)); !written) {
    return fail(platform::error_text(written.error()));
  }
  // Closing can report a write error that the write itself did not, so its result counts before
  // the release is activated.
  if (auto closed = platform::close_file(*marker); !closed) return fail(platform::error_text(closed.error()));
  return ok();
}

// Both renames stay under the same parent folder. Between them the final name does not exist for a
// moment, so a reader can find no runtime there. A path check that fails comes before the first
// rename and leaves the old runtime where it was.
Result<void> activate_release(const fs::path& models_root, const fs::path& runtime_parent, const fs::path& release,
                              const fs::path& final_folder) {
  const fs::path repair = runtime_parent / fmt::format(".replaced-metal-{}", new_random_id());
  const bool replacing = platform::exists_as_entry(final_folder);
  if (replacing) {
    MURMLET_TRY_VOID(resolve_model_path(models_root, final_folder));
    if (auto moved = platform::rename_path(final_folder, repair); !moved) {
      return fail(cannot_prepare_runtime_repair(platform::error_text(moved.error())));
    }
  }
  if (auto moved = platform::rename_path(release, final_folder); !moved) {
    // The set-aside folder exists only when an old runtime was moved. The result of putting it
    // back is dropped, so the caller hears about the failed activation, which came first.
    if (platform::exists_as_entry(repair)) (void)platform::rename_path(repair, final_folder);
    return fail("Cannot activate the llama.cpp runtime: " + platform::error_text(moved.error()));
  }
  // The old runtime is of no further use once the new one is in place; left there, every repair
  // would keep one more copy that nothing removes.
  if (replacing) (void)remove_model_folder(runtime_parent, repair);
  return ok();
}

}  // namespace

PinnedFile llama_runtime_archive_file(const fs::path& destination) {
  auto pins = current_model_pins();
  // A missing pin gives a default FilePin rather than an error here. The catalog calls this
  // function with an empty destination just to read size and hash, and blocks the install when
  // they prove nothing.
  FilePin pin = find_file_pin(*pins, kArchivePin).value_or(FilePin{});
  return PinnedFile{.url = fmt::format("https://{}{}", pins->hosts.code_host, kArchivePath),
                    .destination = destination,
                    .size_bytes = pin.size_bytes,
                    .sha256 = pin.sha256,
                    .label = std::string(kMetalRuntimeItemLabel)};
}

Result<void> install_metal_runtime(const fs::path& models_root, std::string_view install_id,
                                   std::uint64_t install_total_bytes, const std::atomic<bool>& cancel,
                                   const DownloadEnvironment& environment) {
  if (llama_runtime_release_ok(models_root)) return ok();
  const fs::path final_folder = llama_metal_runtime_dir(models_root);
  const fs::path runtime_parent = final_folder.parent_path();
  if (auto made = platform::create_folders(runtime_parent, 0777); !made) {
    return fail("Cannot create the llama.cpp runtime folder: " + platform::error_text(made.error()));
  }
  MURMLET_TRY_VOID(resolve_model_path(models_root, runtime_parent));
  const fs::path staging = runtime_parent / fmt::format(".install-metal-{}", new_random_id());
  if (auto made = platform::create_folder(staging, 0777); !made) return fail(platform::error_text(made.error()));

  set_install_item_label(install_id, kMetalRuntimeItemLabel);
  set_install_state(install_id, InstallPhase::Downloading);
  // The lambda catches the early returns of its steps, so the folder removal and the label change
  // after it run for every outcome.
  Result<void> outcome = [&]() -> Result<void> {
    const PinnedFile archive = llama_runtime_archive_file(staging / kArchiveName);
    MURMLET_TRY_VOID(download_install_file(archive, DownloadOrigin::code_host, {install_id, 0, install_total_bytes},
                                           cancel, environment));
    // Covers unpacking and checking as well. When the calling install then reports fewer done than
    // total bytes for its next file, set_install_progress takes the entry back to Downloading.
    set_install_state(install_id, InstallPhase::Verifying);
    MURMLET_TRY_VOID(unpack_release(archive.destination, staging, cancel));
    const fs::path release = staging / kReleaseFolder;
    MURMLET_TRY_VOID(prepare_release(release, cancel));
    return activate_release(models_root, runtime_parent, release, final_folder);
  }();
  (void)remove_model_folder(runtime_parent, staging);
  // What the calling install fetches next.
  set_install_item_label(install_id, kModelFilesItemLabel);
  return outcome;
}

}  // namespace murmlet
