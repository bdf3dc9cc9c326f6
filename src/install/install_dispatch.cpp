/*
 * Carries one model install from its catalog id to a settled install entry. run_model_install
 * hands the id to run_install_procedure, which picks one of four procedures by the kind of catalog
 * entry; the procedure prepares folders, calls the installer for that kind and passes its Result
 * back up. build_install_plan works out folders, downloads and byte total without changing the
 * disk, so it serves both the start of an install and the procedures that call it again on the
 * install thread. The steps share nothing but the models folder, the cancel flag and the install
 * entry under the id, where progress and phase are written. Within a procedure a folder is created
 * only after its path was checked against the level above.
 */
#include "install/install_dispatch.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "base/overloaded.h"
#include "base/saturating.h"
#include "install/granite_model.h"
#include "install/llama_runtime_install.h"
#include "install/model_catalog.h"
#include "install/model_download.h"
#include "install/onnx_runtime_install.h"
#include "install/planned_install.h"
#include "install/punctuation_attribution.h"
#include "install/punctuation_install.h"
#include "models/catalog_entry.h"
#include "models/diarization_model.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "models/punctuation_package.h"
#include "models/shared_onnx_runtime.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0777;
// The key of the Metal runtime archive in the pin table. The plan and the llama procedure both
// look its size up by this name, so the total and the progress offset agree.
constexpr std::string_view kMetalRuntimeArchivePin = "llama-b10964-bin-macos-arm64.tar.gz";

// Shared by the plan and the punctuation procedure, so the same refusal reads alike wherever it is
// met.
std::string unpublished_text(const PunctuationPackage& package) {
  return fmt::format("{} is not published yet. Its download is unavailable until the upload is complete.",
                     package.title);
}

// The staging folder of an install, created one level deep so that a folder of that name left
// by someone else is never taken over.
Result<fs::path> make_staging_folder(const fs::path& parent, std::string_view name, std::string_view failure) {
  // The random part keeps a new attempt apart from a folder that an interrupted one left behind.
  fs::path staging = parent / fmt::format(".install-{}-{}", name, new_random_id());
  if (auto made = platform::create_folder(staging, kFolderMode); !made) {
    return fail(fmt::format("{}: {}", failure, platform::error_text(made.error())));
  }
  // From here the caller owns the folder and has to remove it. A failure above returns before any
  // folder exists, so there is nothing to clean up then.
  return staging;
}

// Removal errors are ignored: the outcome of the install is what the user needs to hear.
void remove_staging_folder(const fs::path& root, const fs::path& staging) { (void)remove_model_folder(root, staging); }

Result<void> create_parent_folders(const fs::path& folder, std::string_view failure) {
  if (auto made = platform::create_folders(folder, kFolderMode); !made) {
    return fail(fmt::format("{}: {}", failure, platform::error_text(made.error())));
  }
  return ok();
}

// The Granite package: five items, its runtime among them, proven whole in one staging folder.
Result<void> install_granite_procedure(const fs::path& root, const std::string& id, const std::atomic<bool>& cancel) {
  // Cancelling is checked before the first folder is made, so an install stopped this early leaves
  // the disk as it was.
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  InstallPlan plan = MURMLET_TRY(build_install_plan(root, id));
  // The order matters: each level is created before the path below it is checked, and each check
  // passes before the next level is created. The resolved paths are not used; the calls are there
  // for their refusal.
  MURMLET_TRY_VOID(create_parent_folders(root, "Cannot prepare the models folder"));
  MURMLET_TRY_VOID(resolve_model_path(root, plan.parent_dir));
  MURMLET_TRY_VOID(create_parent_folders(plan.parent_dir, "Cannot prepare optional models"));
  MURMLET_TRY_VOID(resolve_model_path(plan.parent_dir, plan.target_dir));
  // Made last, after every check that can return early, so none of those returns leaves a staging
  // folder behind.
  fs::path staging = MURMLET_TRY(make_staging_folder(plan.parent_dir, id, "Cannot stage Granite"));
  // Kept in a variable instead of returned at once, because the clean-up below has to run on
  // success and on failure.
  Result<void> outcome = install_granite_package(root, id, staging, plan.target_dir, plan.download_bytes, cancel);
  // After a successful install the staging folder has been moved to its final place, so nothing is
  // found here and the removal is skipped. Links are not followed: the entry itself is asked
  // about, not what it points to.
  if (platform::file_status(staging, platform::FollowLinks::No)) {
    // A staging folder that no longer lies inside the models folder is left alone.
    if (auto confined = resolve_model_path(plan.parent_dir, staging); !confined) return confined;
    remove_staging_folder(root, staging);
  }
  return outcome;
}

// `offset_bytes` is what the runtime download counted before this step and `total_bytes` covers
// both, so with a runtime of 30 bytes and files of 70 the files count from 30 up to 100.
Result<void> install_punctuation_folder(const fs::path& root, PunctuationModelId package,
                                        const std::vector<ExpectedFile>& files, const std::atomic<bool>& cancel,
                                        std::uint64_t offset_bytes, std::uint64_t total_bytes, const std::string& id) {
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  MURMLET_TRY_VOID(create_parent_folders(root, "Cannot open the models folder"));
  const fs::path package_folder = punctuation_model_dir(package, root);
  // The staging folder is created in the parent, so a path without one cannot be installed.
  if (!package_folder.has_parent_path()) return fail("The punctuation model path is invalid.");
  const fs::path parent = package_folder.parent_path();
  MURMLET_TRY_VOID(resolve_model_path(root, parent));
  MURMLET_TRY_VOID(create_parent_folders(parent, "Cannot create the punctuation folder"));
  MURMLET_TRY_VOID(resolve_model_path(parent, package_folder));
  fs::path staging =
      MURMLET_TRY(make_staging_folder(parent, punctuation_model_id_text(package), "Cannot stage punctuation"));
  Result<void> outcome = install_punctuation_package(PunctuationInstall{.package = package,
                                                                        .files = files,
                                                                        .staging_folder = staging,
                                                                        .package_folder = package_folder,
                                                                        .parent_folder = parent,
                                                                        .models_root = root,
                                                                        .install_id = id,
                                                                        .offset_bytes = offset_bytes,
                                                                        .total_bytes = total_bytes},
                                                     cancel);
  // Runs before the outcome is returned, whichever way the install went.
  remove_staging_folder(root, staging);
  return outcome;
}

// A punctuation package: the shared ONNX Runtime when it is missing, the package's three files,
// then its attribution.
Result<void> install_punctuation_procedure(const fs::path& root, const std::string& id,
                                           const std::atomic<bool>& cancel) {
  // Dereferenced without a test: run_install_procedure comes here only for an id that the catalog
  // lists as a punctuation package.
  const PunctuationModelId package_id = *parse_punctuation_model_id(id);
  set_install_state(id, InstallPhase::Downloading);
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  PunctuationPackage package = punctuation_package(package_id);
  // Refused before any folder is created or any byte counted.
  if (!is_pinned_revision(package.revision)) return fail(unpublished_text(package));
  std::uint64_t package_bytes = 0;
  for (const ExpectedFile& file : package.files) package_bytes = saturating_add(package_bytes, file.size_bytes);
  // Waits for the digests, while the plan does not. The count can therefore differ from the
  // plan's, and the entry's total is set anew below.
  const std::uint64_t runtime_bytes = shared_onnx_runtime_download_bytes(root, WaitForDigest::Yes);
  const std::uint64_t total = saturating_add(package_bytes, runtime_bytes);
  set_install_progress(id, 0, total);

  if (runtime_bytes != 0) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    // Asked again just before the download, which is skipped if the runtime is in place by now.
    // `runtime_bytes` keeps its first value either way, so the total and the offset of the package
    // files still fit together.
    if (shared_onnx_runtime_download_bytes(root, WaitForDigest::Yes) != 0) {
      MURMLET_TRY_VOID(create_parent_folders(root, "Cannot open the models folder"));
      const fs::path optional = root / "optional";
      MURMLET_TRY_VOID(resolve_model_path(root, optional));
      MURMLET_TRY_VOID(create_parent_folders(optional, "Cannot create the runtime folder"));
      const fs::path runtime_folder = sherpa_runtime_dir(root);
      MURMLET_TRY_VOID(resolve_model_path(optional, runtime_folder));
      fs::path staging = MURMLET_TRY(make_staging_folder(optional, "punctuation-runtime", "Cannot stage ONNX Runtime"));
      const std::uint64_t archive_bytes = pinned_size(*current_model_pins(), kOnnxRuntimeArchivePin);
      // Holds the bar one byte short of full, since the package files are still to come: with a
      // total of 100, a count of 100 shows as 99. The test for zero keeps the unsigned `total - 1`
      // from wrapping to a huge number.
      auto progress = [&](std::uint64_t done, std::uint64_t) {
        set_install_progress(id, total == 0 ? 0 : std::min(done, total - 1), total);
      };
      Result<void> runtime =
          install_shared_onnx_runtime(staging, archive_bytes, cancel, progress, optional, runtime_folder, root);
      // Removed before the result is looked at, because the next line returns on failure.
      remove_staging_folder(root, staging);
      MURMLET_TRY_VOID(runtime);
    }
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // Checked on both paths, whether the runtime was just installed or was found earlier: the
  // package is not installed on top of a runtime that fails its check.
  if (check_onnx_runtime_files(root, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail("The shared ONNX Runtime is missing or damaged. Retry the punctuation installation.");
  }
  // A package that is already whole is not fetched again, as when only the shared runtime was
  // missing.
  if (punctuation_package_install_state(package_id, root, WaitForDigest::Yes) != InstallCheck::Installed) {
    MURMLET_TRY_VOID(install_punctuation_folder(root, package_id, package.files, cancel, runtime_bytes, total, id));
  }
  // One byte short of done until the attribution is written, so a failure there never follows a
  // full bar.
  set_install_progress(id, total == 0 ? 0 : total - 1, total);
  MURMLET_TRY_VOID(write_punctuation_attribution(root, id));
  // The total is read back from the entry, and nothing is written when the entry cannot be read.
  if (auto entry = read_install_entry(id)) set_install_progress(id, entry->total_bytes, entry->total_bytes);
  return ok();
}

// llama.cpp speech models for Apple Metal: the Metal runtime, then the speech detector and the
// decoder and projector files.
Result<void> install_llama_speech_procedure(const fs::path& root, const std::string& id,
                                            const std::atomic<bool>& cancel) {
  // The plan itself is dropped. It is built for its refusals, such as a file without a pin, before
  // anything is downloaded.
  MURMLET_TRY(build_install_plan(root, id));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  set_install_state(id, InstallPhase::Downloading);
  std::optional<std::uint64_t> total = speech_model_download_bytes(root, id, WaitForDigest::Yes);
  if (!total) return fail("Unknown speech model.");
  set_install_progress(id, 0, *total);
  // Has to be worked out before the runtime is installed: afterwards the check could pass and give
  // 0, and the model's progress would start again from the beginning. With a runtime of 40 bytes
  // and a total of 540, the model files count from 40.
  const std::uint64_t runtime_bytes =
      llama_runtime_release_ok(root) ? 0 : pinned_size(*current_model_pins(), kMetalRuntimeArchivePin);
  MURMLET_TRY_VOID(install_metal_runtime(root, id, *total, cancel));
  // Puts the phase back to downloading for the model files, whatever the runtime step left there.
  set_install_state(id, InstallPhase::Downloading);
  MURMLET_TRY_VOID(install_llama_speech_model(
      root, id, cancel, SpeechModelProgress{.install_id = id, .base_bytes = runtime_bytes, .total_bytes = *total}));
  set_install_progress(id, *total, *total);
  return ok();
}

// Whisper for Apple Metal, the diarization model and the local text models: the plan's files,
// after the Metal runtime for a text model.
Result<void> install_planned_files_procedure(const fs::path& root, const std::string& id,
                                             const std::atomic<bool>& cancel) {
  InstallPlan plan = MURMLET_TRY(build_install_plan(root, id));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  MURMLET_TRY_VOID(create_parent_folders(plan.parent_dir, "Cannot create the optional models folder"));
  MURMLET_TRY_VOID(resolve_model_path(root, plan.parent_dir));
  // The runtime comes first for a text model, and its bytes are part of the plan's total when it
  // is missing.
  if (find_text_model_descriptor(id)) {
    MURMLET_TRY_VOID(install_metal_runtime(root, id, plan.download_bytes, cancel));
    // The model file was there already and only the runtime was missing.
    if (text_model_install_state(root, id, WaitForDigest::Yes) == InstallCheck::Installed) return ok();
  }
  MURMLET_TRY_VOID(resolve_model_path(root, plan.target_dir));
  // Noted before the install changes anything. Links are not followed, so a link at that place
  // counts as existing even if its target is gone.
  const bool existed = platform::file_status(plan.target_dir, platform::FollowLinks::No).has_value();
  fs::path staging = MURMLET_TRY(make_staging_folder(plan.parent_dir, id, "Cannot create a staging folder"));
  // ONNX Runtime is fetched first only for the diarization model, and only when the installation
  // carries no runtime of its own. The plan uses the same condition to count the archive's bytes,
  // so the two have to change together.
  Result<void> outcome = install_planned_files(
      PlannedFilesInstall{.onnx_runtime_first = id == kDiarizationModelId && !carried_onnx_runtime_state()
                                                    ? OnnxRuntimeFirst::Yes
                                                    : OnnxRuntimeFirst::No,
                          .id = id,
                          .staging_folder = staging,
                          .target_dir = plan.target_dir,
                          .parent_dir = plan.parent_dir,
                          .downloads = plan.downloads,
                          .total_bytes = plan.download_bytes,
                          .target_existed = existed,
                          .models_root = root},
      cancel);
  remove_staging_folder(root, staging);
  MURMLET_TRY_VOID(outcome);
  set_install_progress(id, plan.download_bytes, plan.download_bytes);
  return ok();
}

Result<void> run_install_procedure(const fs::path& root, const std::string& id, const std::atomic<bool>& cancel) {
  // The others install the files of their plan; the plan refuses what cannot be installed.
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  // An id outside the catalog still goes to the planned procedure, where build_install_plan
  // refuses it with the usual message before any folder is made.
  if (!entry) return install_planned_files_procedure(root, id, cancel);
  // The last handler names its entry types one by one instead of taking whatever is left, so a new
  // kind of catalog entry does not compile until someone decides how it is installed.
  return std::visit(
      Overloaded{
          [&](const GranitePackageEntry&) {
    return install_granite_procedure(root, id, cancel); },
          [&](const PunctuationPackageEntry&) {
    return install_punctuation_procedure(root, id, cancel); },
          [&](const GgufSpeechModel&) {
    return install_llama_speech_procedure(root, id, cancel); },
          [&]<class Entry>(const Entry&)
            requires OneOf<Entry, WhisperMetalModel, TextModelDescriptor, DiarizationPackageEntry, LocalRulesEntry,
                           MoonshineModelEntry, OptionalSherpaModel, OptionalWhisperModel, GpuSpeechModel>
          { return install_planned_files_procedure(root, id, cancel);
}
,
}  // namespace
,
      *entry);
}  // namespace murmlet

}  // namespace

namespace {

// The one file of a model published on the hub, at its pinned revision.
template <class Model>
PlannedDownload hub_model_download(std::string_view hub, const Model& model) {
  return PlannedDownload{
      .url = fmt::format("https://{}/{}/resolve/{}/{}", hub, model.repository, model.revision, model.file_name),
      .file = model.file_name,
      .sha256 = model.sha256,
      .size_bytes = model.size_bytes,
  };
}

}  // namespace

std::string not_installable_model_message(std::string_view id) {
  return fmt::format("Unknown or not installable model: {}", id);
}

// Each handler below fills the one `plan` captured by reference and returns it. `downloads` stays
// empty for the Granite and llama.cpp kinds, whose installers are not given a file list from here.
Result<InstallPlan> build_install_plan(const fs::path& root, std::string_view id) {
  auto pins = current_model_pins();
  const fs::path optional = root / "optional";
  InstallPlan plan{.id = std::string(id)};
  // A file without its pin could never be proven, so nothing is fetched at all.
  if (has_unpinned_download(root, id)) return fail(std::string(kUnpinnedDownloadMessage));
  auto not_installable = [&]() -> Result<InstallPlan> { return fail(not_installable_model_message(id)); };
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  if (!entry) return not_installable();
  return std::visit(
      Overloaded{
          [&](const GranitePackageEntry&) -> Result<InstallPlan> {
    plan.target_dir = granite_model_dir(root);
    plan.parent_dir = optional;
    for (const GranitePackageItem& item : granite_package_items()) {
      plan.download_bytes = saturating_add(plan.download_bytes, item.size_bytes);
    }
    return plan;
          },
          [&](const PunctuationPackageEntry& entry) -> Result<InstallPlan> {
    PunctuationPackage package = punctuation_package(entry.package);
    if (!is_pinned_revision(package.revision)) return fail(unpublished_text(package));
    plan.target_dir = punctuation_model_dir(entry.package, root);
    plan.parent_dir = root / "punctuation";
    plan.downloads = MURMLET_TRY(punctuation_planned_downloads(entry.package, package.files));
    for (const ExpectedFile& file : package.files) {
      plan.download_bytes = saturating_add(plan.download_bytes, file.size_bytes);
    }
    // Does not wait for digests, so this total is a first estimate that the punctuation procedure
    // replaces with its own count.
    plan.download_bytes =
        saturating_add(plan.download_bytes, shared_onnx_runtime_download_bytes(root, WaitForDigest::No));
    return plan;
          },
          [&](const GgufSpeechModel&) -> Result<InstallPlan> {
    plan.target_dir = optional_model_dir(root, id);
    plan.parent_dir = optional;
    // An unknown size becomes 0 here and does not fail the plan; install_llama_speech_procedure
    // asks again and fails when there is still no answer.
    plan.download_bytes = speech_model_download_bytes(root, id, WaitForDigest::No).value_or(0);
    return plan;
          },
          [&](const WhisperMetalModel& whisper) -> Result<InstallPlan> {
    plan.target_dir = optional_model_dir(root, id);
    plan.parent_dir = optional;
    plan.downloads.push_back(hub_model_download(pins->hosts.hub, whisper));
    plan.download_bytes = whisper.size_bytes;
    return plan;
          },
          [&](const DiarizationPackageEntry&) -> Result<InstallPlan> {
    plan.target_dir = diarization_model_dir(root);
    plan.parent_dir = optional;
    // The model carries its own copy of ONNX Runtime, whatever is installed elsewhere, unless
    // the installation carries the runtime: the worker then loads that one.
    plan.download_bytes = carried_onnx_runtime_state() ? 0 : pinned_size(*pins, kOnnxRuntimeArchivePin);
    plan.downloads = diarization_planned_downloads();
    for (const PlannedDownload& download : plan.downloads) {
      plan.download_bytes = saturating_add(plan.download_bytes, download.size_bytes);
    }
    return plan;
          },
          [&](const TextModelDescriptor& text_model) -> Result<InstallPlan> {
    plan.target_dir = optional_model_dir(root, id);
    plan.parent_dir = optional;
    plan.downloads.push_back(hub_model_download(pins->hosts.hub, text_model));
    plan.download_bytes = text_model.size_bytes;
    // A model of 500 bytes with a runtime archive of 40 gives 540 while the runtime is missing,
    // and 500 once it is in place.
    if (!llama_runtime_release_ok(root)) {
      plan.download_bytes = saturating_add(plan.download_bytes, pinned_size(*pins, kMetalRuntimeArchivePin));
    }
    return plan;
          },
          [&]<class Entry>(const Entry&) -> Result<InstallPlan>
            requires OneOf<Entry, LocalRulesEntry, MoonshineModelEntry, OptionalSherpaModel, OptionalWhisperModel,
                           GpuSpeechModel>
          { return not_installable();
}
,
},
      *entry);
}

void run_model_install(const fs::path& root, const std::string& id, BusyToken busy, InstallCancelFlag cancel) {
  set_install_item_label(id, std::nullopt);
  // The work sits in a lambda so that an early return from a failed step ends only the lambda. The
  // outcome still reaches the entry below, and the busy token is still given up last.
  Result<void> outcome = [&]() -> Result<void> {
    MURMLET_TRY_VOID(check_install_cancelled(*cancel));
    if (!available_on_this_mac(id)) return fail(std::string(kNotAvailableOnThisMacMessage));
    return run_install_procedure(root, id, *cancel);
  }();
  if (outcome) {
    set_install_state(id, InstallPhase::Finished);
    // Without an entry the library reads the row's state from the installed files again.
    if (auto table = lock_install_state()) (*table)->erase(id);
  } else {
    // A failed entry stays in the table with its text, unlike a finished one. A cancelled install
    // ends here too, since cancelling is reported as a failed Result.
    set_install_state(id, InstallPhase::Failed, outcome.error().message);
  }
  // The entry is settled first, then the flag is let go, and the busy token ends last in a scope
  // of its own. Whoever sees the busy work end therefore finds the outcome already recorded.
  cancel.reset();
  { BusyToken ended = std::move(busy); }
}

}  // namespace murmlet
