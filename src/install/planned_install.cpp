/*
 * Turns pinned downloads into an installed model folder. Files are collected in a staging folder,
 * checked there against their size and digest, and moved into place with a single rename, so a
 * download that fails or is cancelled leaves the target as it was. The planned install can put
 * ONNX Runtime into the same staging folder first. The llama.cpp install brings in the speech
 * detector, then the model's own files. Both look at the cancel flag between steps and report
 * progress under the install's id.
 */
#include "install/planned_install.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/saturating.h"
#include "install/onnx_runtime_install.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The archive counts from byte 0 because it is the first download of the install;
// install_planned_files starts the model files after it.
Result<void> stage_onnx_runtime(const PlannedFilesInstall& install, const std::atomic<bool>& cancel,
                                const DownloadEnvironment& environment) {
  set_install_state(install.id, InstallPhase::Downloading);
  const PinnedFile archive = onnx_runtime_archive_file(install.staging_folder / kOnnxRuntimeArchiveName);
  MURMLET_TRY_VOID(download_install_file(archive, DownloadOrigin::code_host, {install.id, 0, install.total_bytes},
                                         cancel, environment));
  MURMLET_TRY_VOID(extract_onnx_runtime(archive.destination, install.staging_folder, cancel));
  // The staging folder becomes the model folder as a whole, so an archive left here would be
  // installed with it.
  if (auto removed = platform::remove_file(archive.destination); !removed) {
    return fail("Cannot remove the ONNX Runtime archive: " + platform::error_text(removed.error()));
  }
  return ok();
}

Result<void> activate_planned_folder(const PlannedFilesInstall& install) {
  // Taking the last path component keeps the name to one folder level: an id "a/b" gives
  // ".replaced-b-" and a random part. It sits in parent_dir, which keeps the move a plain rename.
  const fs::path repair =
      install.parent_dir / fmt::format(".replaced-{}-{}", fs::path(install.id).filename().string(), new_random_id());
  const bool replacing = platform::exists_as_entry(install.target_dir);
  if (replacing) {
    // Something outside this install put the folder there meanwhile; it is not ours to move.
    if (!install.target_existed) return fail("This model is already installed.");
    MURMLET_TRY_VOID(resolve_model_path(install.models_root, install.target_dir));
    if (auto moved = platform::rename_path(install.target_dir, repair); !moved) {
      return fail(cannot_prepare_model_repair(platform::error_text(moved.error())));
    }
  }
  // When this rename fails, the old folder goes back to its place. The error reported is that of
  // this rename, whatever the move back gives.
  if (auto moved = platform::rename_path(install.staging_folder, install.target_dir); !moved) {
    if (platform::exists_as_entry(repair)) (void)platform::rename_path(repair, install.target_dir);
    return fail("Cannot activate the downloaded model: " + platform::error_text(moved.error()));
  }
  // The damaged copy is of no further use; kept, every repair would leave one more full copy of
  // the model that nothing removes.
  if (replacing) (void)remove_model_folder(install.parent_dir, repair);
  return ok();
}

}  // namespace

Result<void> install_planned_files(const PlannedFilesInstall& install, const std::atomic<bool>& cancel,
                                   const DownloadEnvironment& environment) {
  const std::uint64_t total = install.total_bytes;
  if (install.onnx_runtime_first == OnnxRuntimeFirst::Yes)
    MURMLET_TRY_VOID(stage_onnx_runtime(install, cancel, environment));

  std::uint64_t files_bytes = 0;
  for (const PlannedDownload& download : install.downloads)
    files_bytes = saturating_add(files_bytes, download.size_bytes);
  // Whatever the plan counts beyond the model files was fetched before them: with a total of 100
  // and files of 70, counting starts at 30. A file sum above the total starts at 0, as the
  // unsigned subtraction would wrap.
  std::uint64_t offset = files_bytes > total ? 0 : total - files_bytes;

  for (const PlannedDownload& download : install.downloads) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    set_install_state(install.id, InstallPhase::Downloading);
    const fs::path destination = install.staging_folder / download.file;
    MURMLET_TRY_VOID(resolve_model_path(install.staging_folder, destination));
    if (destination.has_parent_path()) {
      if (auto made = platform::create_folders(destination.parent_path(), 0777); !made) {
        return fail(fmt::format("Cannot prepare {}: {}", download.file.string(), platform::error_text(made.error())));
      }
    }
    const PinnedFile file{.url = download.url,
                          .destination = destination,
                          .size_bytes = download.size_bytes,
                          .sha256 = download.sha256,
                          .label = "model"};
    MURMLET_TRY_VOID(
        download_install_file(file, DownloadOrigin::hub, {install.id, offset, total}, cancel, environment));
    offset = saturating_add(offset, download.size_bytes);
    // Stays one byte short of the total, since verification and the rename are still ahead: 100 of
    // 100 shows as 99. A total of 0 is handled apart because total - 1 would wrap.
    set_install_progress(install.id, total == 0 ? 0 : std::min(offset, total - 1), total);
  }

  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  set_install_state(install.id, InstallPhase::Verifying);
  // Runs over the staged files before anything is renamed. A check that cannot be carried out
  // returns its own error, while false means that the contents differ.
  for (const PlannedDownload& download : install.downloads) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    bool proven = MURMLET_TRY(
        verify_pinned_model_file(install.staging_folder / download.file, download.size_bytes, download.sha256));
    if (!proven) {
      return fail(fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.",
                              download.file.string()));
    }
  }
  // Last point at which a cancel is honoured; activation does not take the flag, so its renames
  // are not interrupted halfway.
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  return activate_planned_folder(install);
}

Result<void> install_llama_speech_model(const fs::path& models_root, std::string_view id,
                                        const std::atomic<bool>& cancel, const SpeechModelProgress& progress,
                                        const DownloadEnvironment& environment) {
  auto record = find_qwen3_gguf_model(id);
  if (!record) return fail("Choose a downloadable llama.cpp speech model.");
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  if (!llama_runtime_release_ok(models_root)) {
    return fail(
        "The bundled llama.cpp b10964 runtime is missing. Restore the app's speech runtime before installing "
        "this model.");
  }
  // Both sizes are taken before anything is installed, so the detector's share stays fixed as the
  // offset of the model files.
  auto own_total = speech_model_download_bytes(models_root, id, WaitForDigest::Yes);
  if (!own_total) return fail("Unknown speech model.");
  const std::uint64_t detector_bytes = speech_runtime_download_bytes(SpeechPlatform::AppleMetal, models_root);
  auto advance = [&](std::uint64_t bytes) {
    advance_install_progress(progress.base_bytes, progress.total_bytes, progress.install_id, bytes);
  };

  if (qwen3_gguf_install_state(models_root, id, WaitForDigest::Yes) != InstallCheck::Installed) {
    advance(0);
    if (detector_bytes != 0) set_install_item_label(progress.install_id, kSpeechDetectorItemLabel);
    MURMLET_TRY_VOID(install_speech_detector(
        models_root, cancel, [&](std::uint64_t done, std::uint64_t) { advance(done); }, environment));
    MURMLET_TRY_VOID(check_install_cancelled(cancel));

    // Asked again because the detector may have been the one part lacking; the model files are
    // then not fetched a second time.
    if (qwen3_gguf_install_state(models_root, id, WaitForDigest::Yes) != InstallCheck::Installed) {
      set_install_item_label(progress.install_id, kModelFilesItemLabel);
      const fs::path optional = models_root / "optional";
      if (auto made = platform::create_folders(optional, 0777); !made) {
        return fail("Cannot create the optional models folder: " + platform::error_text(made.error()));
      }
      MURMLET_TRY_VOID(resolve_model_path(models_root, optional));
      const fs::path final_folder = optional_model_dir(models_root, record->id);
      MURMLET_TRY_VOID(resolve_model_path(models_root, final_folder));
      const fs::path staging = optional / fmt::format(".install-{}-{}", record->id, new_random_id());
      if (auto made = platform::create_folder(staging, 0777); !made) {
        return fail("Cannot create a staging folder: " + platform::error_text(made.error()));
      }
      // With a base of 100 and a detector of 10 bytes, the model files count from 110.
      const SpeechModelProgress files_progress{progress.install_id, saturating_add(progress.base_bytes, detector_bytes),
                                               progress.total_bytes};
      // The result is held instead of returned at once, so that a failure can first remove the
      // staging folder made above.
      Result<void> fetched =
          download_speech_model_files(models_root, *record, staging, final_folder, cancel, files_progress, environment);
      if (!fetched) {
        (void)remove_model_folder(optional, staging);
        return fetched;
      }
    }
  }
  // Also reached when the model was installed already, so the shared progress still moves past
  // this model's share.
  advance(*own_total);
  return ok();
}

// Fails for each id before touching a folder, which leaves a caller nothing to undo.
Result<void> install_optional_whisper_model(std::string_view id, const std::atomic<bool>& cancel) {
  (void)id;
  (void)cancel;
  return fail("Automatic speech-model install is available only on Windows x64 or Linux x64.");
}

}  // namespace murmlet
