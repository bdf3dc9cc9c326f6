/*
 * Downloads a package's pinned files one by one into a staging folder, checks each against its
 * size and SHA-256, writes the manifest beside them and then moves the folder into place. The
 * planning and the download take their addresses from the same function, so both apply the same
 * test for an unpublished package. The cancel flag is read between steps and handed to each
 * download. A failure or a cancel before the move returns early, with the package folder not yet
 * replaced.
 */
#include "install/punctuation_install.h"

#include <fcntl.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/saturating.h"
#include "install/model_staging.h"
#include "json/json.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPunctuationLabel = "punctuation model";

Result<void> download_package_file(const PunctuationInstall& install, const ExpectedFile& file,
                                   std::uint64_t offset_bytes, const std::atomic<bool>& cancel,
                                   const DownloadEnvironment& environment) {
  std::string url = MURMLET_TRY(punctuation_file_url(install.package, file));
  const PinnedFile pinned{.url = std::move(url),
                          .destination = install.staging_folder / file.name,
                          .size_bytes = file.size_bytes,
                          .sha256 = file.sha256,
                          .label = std::string(kPunctuationLabel)};
  // Received bytes are capped at the file's pinned size, so an excess cannot push progress past
  // the point where the next file starts. The sum then stays one below the total: with offset 60,
  // a 50-byte file fully received and a total of 100, the sum 110 is shown as 99. A total of 0 is
  // handled apart because 0 - 1 would wrap to a huge unsigned number.
  const std::uint64_t total = install.total_bytes;
  auto progress = [&](std::uint64_t received, std::uint64_t) {
    const std::uint64_t sum = saturating_add(offset_bytes, std::min(received, file.size_bytes));
    set_install_progress(install.install_id, total == 0 ? 0 : std::min(total - 1, sum), total);
  };
  return download_pinned_file(pinned, DownloadOrigin::hub, cancel, progress, environment);
}

Result<void> write_manifest(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_TRUNC
  // clears what an existing file held.
  auto file = platform::open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (!file) return fail("Cannot save the punctuation manifest: " + platform::error_text(file.error()));
  if (auto written = platform::write_all(*file, text); !written) {
    return fail("Cannot save the punctuation manifest: " + platform::error_text(written.error()));
  }
  // Closed by hand because a file system may report a failed write only at close, and the folder
  // must not be activated with a damaged manifest.
  if (auto closed = platform::close_file(*file); !closed) {
    return fail("Cannot save the punctuation manifest: " + platform::error_text(closed.error()));
  }
  return ok();
}

}  // namespace

Result<std::string> punctuation_file_url(PunctuationModelId package, const ExpectedFile& file) {
  const PunctuationPackage details = punctuation_package(package);
  const std::string hub = current_model_pins()->hosts.hub;
  // All three parts are needed for a usable address, so a missing one stops here instead of
  // producing a malformed URL.
  if (!is_pinned_revision(details.revision) || details.repository.empty() || hub.empty()) {
    return fail(fmt::format("{} is not published yet. Its download is unavailable until the upload is complete.",
                            details.title));
  }
  return fmt::format("https://{}/{}/resolve/{}/{}", hub, details.repository, details.revision, file.name);
}

Result<std::vector<PlannedDownload>> punctuation_planned_downloads(PunctuationModelId package,
                                                                   std::span<const ExpectedFile> files) {
  std::vector<PlannedDownload> downloads;
  for (const ExpectedFile& file : files) {
    std::string url = MURMLET_TRY(punctuation_file_url(package, file));
    downloads.push_back(PlannedDownload{
        .url = std::move(url), .file = file.name, .sha256 = file.sha256, .size_bytes = file.size_bytes});
  }
  return downloads;
}

Result<std::string> punctuation_manifest_text(PunctuationModelId package, std::span<const ExpectedFile> files) {
  // Names, sizes and hashes are the expected ones passed in, in the order given; nothing is read
  // from disk. The caller therefore has to prove the files before it writes this text beside them.
  json::Record manifest = json::Record::object();
  manifest["schema"] = 1;
  manifest["id"] = std::string(punctuation_model_id_text(package));
  json::Record records = json::Record::array();
  for (const ExpectedFile& file : files) {
    json::Record record = json::Record::object();
    record["name"] = file.name;
    record["bytes"] = file.size_bytes;
    record["sha256"] = file.sha256;
    records.push_back(std::move(record));
  }
  manifest["files"] = std::move(records);
  auto text = json::write_pretty(manifest);
  if (!text) return fail("a file name is not valid UTF-8");
  return *text;
}

Result<void> install_punctuation_package(const PunctuationInstall& install, const std::atomic<bool>& cancel,
                                         const DownloadEnvironment& environment) {
  // Moves on by pinned sizes, not by bytes counted during the transfer: from offset 10, files of 5
  // and 7 bytes start at 10 and 15.
  std::uint64_t offset = install.offset_bytes;
  for (const ExpectedFile& file : install.files) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    MURMLET_TRY_VOID(download_package_file(install, file, offset, cancel, environment));
    offset = saturating_add(offset, file.size_bytes);
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  set_install_state(install.install_id, InstallPhase::Verifying);
  for (const ExpectedFile& file : install.files) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    // An error means the check could not be carried out and is passed on as it is; false means it
    // ran and the file differs.
    bool proven =
        MURMLET_TRY(verify_pinned_model_file(install.staging_folder / file.name, file.size_bytes, file.sha256));
    if (!proven) {
      return fail(
          fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", file.name));
    }
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  auto text = punctuation_manifest_text(install.package, install.files);
  if (!text) return fail("Cannot prepare the punctuation manifest: " + text.error().message);
  // The text is parsed back before it is written, so a manifest that the parser rejects ends the
  // install while the old package folder is still in place.
  if (!parse_punctuation_manifest(*text)) return fail("The punctuation package has an invalid manifest.");
  MURMLET_TRY_VOID(write_manifest(install.staging_folder / "manifest.json", *text));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // Confirms that the parent folder resolves inside the models root immediately before the move,
  // which comes last so that the activated folder already holds its manifest.
  MURMLET_TRY_VOID(resolve_model_path(install.models_root, install.parent_folder));
  MURMLET_TRY_VOID(
      activate_staged_folder(install.parent_folder, install.staging_folder, install.package_folder, kPunctuationLabel));
  // Receipts for the files at their final paths; the answer does not change the outcome.
  (void)check_model_file_list(install.files, install.package_folder, install.models_root, WaitForDigest::Yes);
  return ok();
}

}  // namespace murmlet
