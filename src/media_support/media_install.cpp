/*
 * Puts the media package in place under the tools folder, or reuses a folder there that still
 * works. Each attempt builds in its own staging folder, whose owner object deletes it on every
 * return path. Download, unpacking, file check, provenance record and trial run follow in that
 * order, and the first failure returns at once. A single rename then makes the folder visible
 * under its final name, and the converter's path goes to the caller's callback last, so that the
 * configuration is never given a path still in staging.
 */
#include "media_support/media_install.h"

#include <fcntl.h>

#include <array>
#include <fmt/format.h>

#include "base/text_utf8.h"
#include "media_support/package_download.h"
#include "media_support/package_unpack.h"
#include "platform/file_tree.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageArchiveName = "package.zip";

constexpr std::array<std::string_view, 5> kPackageNoticeFiles = {
    "LICENSE.txt", "NOTICE.txt", "SOURCE.txt", "notices/configure-command.txt", "notices/ffmpeg-buildconf.txt"};

std::string install_error_text(const platform::SystemError& error) { return platform::error_text(error); }

fs::path converter_in(const fs::path& package_folder) { return package_folder / "bin" / "ffmpeg"; }

// Whether an installed package folder can be used as it is: its files are there and its
// converter answers. Any failure only means the package is installed again.
bool installed_package_works(const fs::path& folder, const Clock& clock) {
  if (!platform::exists_as_entry(folder)) return false;
  const fs::path executable = converter_in(folder);
  if (!platform::is_regular_file_following_links(executable)) return false;
  // The file checks come first because they are cheap; the converter is started only in a folder
  // that holds all its files.
  return verify_media_package_files(folder) && probe_ffmpeg_version(executable, clock);
}

// The staging folder of one attempt, removed with everything in it however the attempt ends.
struct StagingFolder {
  fs::path path;
  explicit StagingFolder(fs::path folder) : path(std::move(folder)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() { remove(); }
  void remove() {
    // An empty path means there is nothing to delete. A failed removal is ignored, since the
    // outcome of the install doesn't depend on it. Clearing the path turns the destructor's later
    // call into a no-op after an explicit removal.
    if (!path.empty()) (void)platform::remove_tree_no_follow(path);
    path.clear();
  }
};

}  // namespace

Result<void> verify_media_package_files(const fs::path& folder) {
  if (!platform::is_regular_file_following_links(converter_in(folder))) {
    return fail("The media package did not contain the expected converter.");
  }
  for (std::string_view notice : kPackageNoticeFiles) {
    if (!platform::is_regular_file_following_links(folder / notice)) {
      return fail("The media package is missing its license or source information.");
    }
  }
  return ok();
}

Result<void> write_media_provenance(const fs::path& folder, const MediaPackagePin& package) {
  const std::string text = fmt::format(
      "Murmlet media support\n"
      "Package: {}\n"
      "Downloaded: {}\n"
      "SHA-256: {}\n"
      "Build scripts: {}\n"
      "License: {}\n"
      "Installed: {}\n",
      package.name, package.url, ascii_lowercase(package.sha256), package.build_reference, package.licence,
      utc_timestamp_now());
  // O_TRUNC replaces a file of this name that came out of the archive, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  auto file = platform::open_path(folder / kMediaProvenanceFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) return fail("Cannot record the media package source: " + install_error_text(file.error()));
  if (auto written = platform::write_all(*file, text); !written) {
    return fail("Cannot record the media package source: " + install_error_text(written.error()));
  }
  // Closed by hand because an error can surface as late as the close, and a destructor could not
  // report it.
  if (auto closed = platform::close_file(*file); !closed) {
    return fail("Cannot record the media package source: " + install_error_text(closed.error()));
  }
  return ok();
}

Result<fs::path> activate_media_package(const fs::path& tools, const fs::path& staged, std::string_view name) {
  const fs::path target = tools / name;
  // Checked before the rename so that a taken name ends in a plain message instead of depending on
  // how a rename treats an existing target.
  if (platform::exists_as_entry(target)) return fail("Media support is already installed.");
  if (auto renamed = platform::rename_path(staged, target); !renamed) {
    return fail("Cannot activate the media support files: " + install_error_text(renamed.error()));
  }
  return target;
}

Result<fs::path> install_media_package(const MediaInstallRequest& request) {
  const MediaPackagePin& package = request.package;
  const fs::path tools = data_root(request.store) / "tools";
  if (auto made = platform::create_folders(tools, 0777); !made) {
    return fail("Cannot create the app tools folder: " + install_error_text(made.error()));
  }
  // Must pass before anything is written inside the tools folder.
  MURMLET_TRY_VOID(confine_data_path(request.store, tools));

  const fs::path final_folder = tools / package.name;
  // A failure here is not reported; the code goes on to a full install.
  if (installed_package_works(final_folder, request.environment.clock)) {
    return request.save_converter_config(converter_in(final_folder));
  }

  // The random id gives each attempt a folder of its own, and lying under the tools folder keeps
  // the final rename inside one tree.
  StagingFolder staging{tools / (std::string(kMediaStagingPrefix) + new_random_id())};
  if (auto made = platform::create_folder(staging.path, 0777); !made) {
    // Not ours to remove: it may be another attempt's.
    staging.path.clear();
    return fail("Cannot create a staging folder: " + install_error_text(made.error()));
  }

  const fs::path archive = staging.path / kPackageArchiveName;
  MURMLET_TRY_VOID(download_media_package(package, archive, request.environment));
  MURMLET_TRY_VOID(unpack_media_package(archive, staging.path, package.name));
  (void)platform::remove_file(archive);

  const fs::path staged = staging.path / package.name;
  // Unpacking accepts only entries under the package's name, so this folder holds all that came
  // out of the archive.
  MURMLET_TRY_VOID(verify_media_package_files(staged));
  MURMLET_TRY_VOID(write_media_provenance(staged, package));
  MURMLET_TRY_VOID(probe_ffmpeg_version(converter_in(staged), request.environment.clock));

  // A broken earlier install is never repaired in place: the new one goes beside it.
  std::string target_name = package.name;
  // With the package name "pkg" taken by a broken folder, the new one becomes "pkg-repair-" plus a
  // random id, which keeps the rename clear of the old folder.
  if (platform::exists_as_entry(final_folder)) target_name += std::string(kMediaRepairInfix) + new_random_id();
  const fs::path installed = MURMLET_TRY(activate_media_package(tools, staged, target_name));
  // The package has already moved out, so only leftovers go. If saving the configuration then
  // fails, the installed folder stays in place.
  staging.remove();
  return request.save_converter_config(converter_in(installed));
}

}  // namespace murmlet
