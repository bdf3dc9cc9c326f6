/*
 * Builds the Granite package in a staging folder and activates it only when it is complete and
 * checked. install_granite_package downloads the items one after another, unpacks a runtime
 * archive as soon as it arrives, verifies the staged folder as a whole and then activates it.
 * check_package_files is the shared walk behind both verifying functions, which differ in how a
 * single file is proven. The cancel flag is looked at between steps, and the first failure ends
 * the run with one error text.
 */
#include "install/granite_model.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <string>
#include <vector>

#include "base/saturating.h"
#include "install/install_state.h"
#include "install/model_staging.h"
#include "install/tar_archive.h"
#include "models/model_folders.h"
#include "models/model_verification.h"
#include "platform/files.h"
#include "platform/native_library.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The target path comes from the pinned row's name, not from the path in the archive.
Result<void> unpack_member(TarArchive& archive, const RuntimeArchiveMember& row, const fs::path& staging_folder,
                           const std::atomic<bool>& cancel) {
  const fs::path destination = staging_folder / row.name;
  MURMLET_TRY_VOID(resolve_model_path(staging_folder, destination));
  const fs::path parent = destination.parent_path();
  // A row name ending in a slash, such as "lib/", would leave no file name to write to.
  if (parent.empty() || !destination.has_filename()) return fail("Invalid Granite runtime path.");
  if (auto made = platform::create_folders(parent, 0777); !made) {
    return fail("Cannot prepare Granite's runtime: " + platform::error_text(made.error()));
  }
  auto copied = copy_archive_entry_to_file(archive, destination, row.size_bytes, 0666);
  if (!copied) {
    switch (copied.error().failure) {
      case CopyFailure::Create:
      case CopyFailure::Read: return fail(fmt::format("Cannot unpack {}: {}", row.name, copied.error().description));
      case CopyFailure::TooLarge: return fail(fmt::format("Granite's {} is larger than expected.", row.name));
      case CopyFailure::Write: return fail(fmt::format("Cannot save {}: {}", row.name, copied.error().description));
    }
  }
  // The copy above takes no cancel flag, so a cancel during it is first noticed here, before the
  // file is hashed.
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  const std::string mismatch = fmt::format("Granite's unpacked {} did not match its pinned checksum.", row.name);
  // The copy refuses too many bytes; this catches too few before the checksum is tried.
  if (*copied != row.size_bytes) return fail(mismatch);
  bool proven = MURMLET_TRY(verify_pinned_model_file(destination, row.size_bytes, row.sha256));
  if (!proven) return fail(mismatch);
  // Files are created without execute permission; only a proven file with a native library name
  // gets 0755.
  if (platform::is_native_library_file_name(fs::path(row.name).filename().native())) {
    if (auto made = platform::set_permissions(destination, 0755); !made)
      return fail(platform::error_text(made.error()));
  }
  return ok();
}

Result<void> unpack_runtime_archive(const GranitePackageItem& item, const fs::path& archive_path,
                                    const fs::path& staging_folder, const std::atomic<bool>& cancel) {
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // The archive is proven as a whole before it is opened, so a damaged one leaves nothing
  // unpacked.
  bool proven = MURMLET_TRY(verify_pinned_model_file(archive_path, item.size_bytes, item.sha256));
  if (!proven) return fail("The Granite runtime archive did not match its pinned checksum. Nothing was installed.");
  auto archive = open_tar_gz_archive(archive_path);
  if (!archive) return fail("Cannot open Granite's runtime archive: " + archive.error().message);
  std::set<std::string> seen;
  for (;;) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    auto entry = read_next_archive_entry(**archive);
    if (!entry) return fail("Cannot read Granite's runtime archive: " + entry.error().message);
    if (!*entry) break;
    // Member paths are matched exactly as stored: the runtime's archive is built on the Mac.
    auto row = std::ranges::find(item.members, (*entry)->path, &RuntimeArchiveMember::member);
    // Members that are not pinned are passed over without being written.
    if (row == item.members.end()) continue;
    const bool first_time = seen.insert(row->member).second;
    // The declared size must match before a byte is written. A member that comes twice, or as
    // anything but a regular file, fails the install.
    if (!first_time || (*entry)->kind != ArchiveEntryKind::Regular || (*entry)->size_bytes != row->size_bytes) {
      return fail(fmt::format("Granite's archive has an unexpected {}.", row->name));
    }
    MURMLET_TRY_VOID(unpack_member(**archive, *row, staging_folder, cancel));
  }
  // Duplicates and unknown members add nothing to `seen`, so with three pinned members and two
  // found, 2 against 3 stops here.
  if (seen.size() != item.members.size()) {
    return fail("Granite's runtime archive is incomplete. Nothing was installed.");
  }
  // The archive lies in the staging folder itself and must be gone before that folder becomes the
  // installed package.
  if (auto removed = platform::remove_file(archive_path); !removed) {
    return fail("Cannot remove Granite's staging archive: " + platform::error_text(removed.error()));
  }
  return ok();
}

}  // namespace

Result<void> install_granite_package(const fs::path& models_root, std::string_view id, const fs::path& staging_folder,
                                     const fs::path& final_folder, std::uint64_t total_bytes,
                                     const std::atomic<bool>& cancel, const DownloadEnvironment& environment) {
  set_install_progress(id, 0, total_bytes);
  std::uint64_t offset = 0;
  for (const GranitePackageItem& item : granite_package_items()) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    set_install_state(id, InstallPhase::Downloading);
    const PinnedFile file{.url = item.url,
                          .destination = staging_folder / item.name,
                          .size_bytes = item.size_bytes,
                          .sha256 = item.sha256,
                          .label = "Granite"};
    MURMLET_TRY_VOID(download_install_file(file, item.from_code_host ? DownloadOrigin::code_host : DownloadOrigin::hub,
                                           {id, offset, total_bytes}, cancel, environment));
    if (item.kind == PackageItemKind::RuntimeArchive) {
      MURMLET_TRY_VOID(unpack_runtime_archive(item, file.destination, staging_folder, cancel));
    }
    // The sum of the finished items is where the next item's progress starts.
    offset = saturating_add(offset, item.size_bytes);
    // Held one byte short of the total until activation succeeds: with a total of 1000 and items
    // of 600 and 400, this reports 600, then 999, and the last call 1000. For a total of 0 the
    // subtraction would wrap around.
    set_install_progress(id, total_bytes == 0 ? 0 : std::min(offset, total_bytes - 1), total_bytes);
  }
  set_install_state(id, InstallPhase::Verifying);
  MURMLET_TRY_VOID(verify_granite_package(staging_folder, cancel));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // Asked after the long download and verification, so that use begun meanwhile still blocks the
  // activation.
  ModelLocalUse use = model_in_local_use(id);
  if (use.as_job || use.as_loaded_model) {
    return fail("Granite is still running. Wait for meeting transcription to finish, then retry the install.");
  }
  MURMLET_TRY_VOID(activate_staged_folder(models_root, staging_folder, final_folder, "Granite package"));
  set_install_progress(id, total_bytes, total_bytes);
  return ok();
}

namespace {

// Runs `proven(path, file)` on each package file after the runtime's contents check.
template <class Proof>
Result<void> check_package_files(const fs::path& package_folder, const std::atomic<bool>& cancel, Proof proven) {
  const std::vector<ExpectedFile> files = granite_package_files(granite_package_items());
  // The contents check goes first, so no file is proven when it already fails.
  MURMLET_TRY_VOID(check_granite_runtime_contents(package_folder, files));
  for (const ExpectedFile& file : files) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    const fs::path path = package_folder / file.name;
    MURMLET_TRY_VOID(resolve_model_path(package_folder, path));
    bool good = MURMLET_TRY(proven(path, file));
    if (!good) {
      return fail(
          fmt::format("Granite's {} is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.", file.name));
    }
  }
  return ok();
}

}  // namespace

Result<void> verify_granite_package(const fs::path& package_folder, const std::atomic<bool>& cancel) {
  return check_package_files(package_folder, cancel, [](const fs::path& path, const ExpectedFile& file) {
    return verify_pinned_model_file(path, file.size_bytes, file.sha256);
  });
}

// Walks like verify_granite_package but proves files through verify_model_file; an answer other
// than Installed counts as missing or damaged.
Result<void> check_granite_model_files(const fs::path& models_root, const fs::path& package_folder,
                                       const std::atomic<bool>& cancel) {
  return check_package_files(
      package_folder, cancel, [&](const fs::path& path, const ExpectedFile& file) -> Result<bool> {
        return verify_model_file(WaitForDigest::Yes, models_root, path, file.size_bytes, file.sha256) ==
               InstallCheck::Installed;
      });
}

}  // namespace murmlet
