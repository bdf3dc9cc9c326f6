/*
 * Plans and runs model installs by model id. build_install_plan works out the target folder, the
 * download size and, for single-file models, the file to fetch, without changing anything on disk
 * itself. run_model_install carries an install through: it checks cancellation and availability,
 * hands over to the procedure for the id's kind, and records the outcome in the shared install
 * state that also holds progress and labels. Only the llama.cpp speech models have a procedure
 * here; the other kinds end in the not-available message.
 */
#include "install_dispatch.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "diarization_model.h"
#include "installed_models.h"
#include "model_catalog.h"
#include "model_download.h"
#include "model_folders.h"
#include "model_pins.h"
#include "platform/files.h"
#include "platform/file_tree.h"
#include "punctuation_package.h"
#include "speech_model_tables.h"
#include "store.h"
#include "text_runtime.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0777;
constexpr std::string_view kOnnxRuntimeArchivePin = "onnxruntime-osx-arm64-1.28.2.tgz";
constexpr std::string_view kMetalRuntimeArchivePin = "llama-b10964-bin-macos-arm64.tar.gz";

enum class InstallKind { GranitePackage, PunctuationPackage, LlamaSpeechModel, PlannedFiles };

// PlannedFiles is the fallback, so an id that nothing recognises gets it too; this function
// reports no error for unknown ids.
InstallKind install_kind(std::string_view id) {
  if (id == kGraniteModelId) return InstallKind::GranitePackage;
  if (parse_punctuation_model_id(id)) return InstallKind::PunctuationPackage;
  if (find_qwen3_gguf_model(id)) return InstallKind::LlamaSpeechModel;
  return InstallKind::PlannedFiles;
}

// The test subtracts instead of adding, so it cannot overflow itself: with a = UINT64_MAX - 5 and
// b = 10, 10 > 5 holds and the result stays at UINT64_MAX instead of wrapping to 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::string unpublished_text(const PunctuationPackage& package) {
  return fmt::format("{} is not published yet. Its download is unavailable until the upload is complete.",
                     package.title);
}

// The staging folder of an install, created one level deep so that a folder of that name left
// by someone else is never taken over.
Result<fs::path> make_staging_folder(const fs::path& parent, std::string_view name, std::string_view failure) {
  // The random part gives each attempt its own folder, such as .install-<name>-<random id>, so
  // leftovers of an earlier attempt do not block a new one.
  fs::path staging = parent / fmt::format(".install-{}-{}", name, new_random_id());
  if (auto made = platform::create_folder(staging, kFolderMode); !made) {
    return fail(fmt::format("{}: {}", failure, platform::error_text(made.error())));
  }
  return staging;
}

// Removal errors are ignored: the outcome of the install is what the user needs to hear.
void remove_staging_folder(const fs::path& root, const fs::path& staging) {
  (void)remove_model_folder(root, staging);
}

Result<void> create_parent_folders(const fs::path& folder, std::string_view failure) {
  if (auto made = platform::create_folders(folder, kFolderMode); !made) {
    return fail(fmt::format("{}: {}", failure, platform::error_text(made.error())));
  }
  return ok();
}

// llama.cpp speech models for Apple Metal: the Metal runtime, the speech detector, then the
// decoder and projector files.
Result<void> install_llama_speech_procedure(const fs::path& root, const std::string& id,
                                            const std::atomic<bool>& cancel) {
  // The plan itself is dropped; the call is made for its error, which ends the install before the
  // state changes to Downloading.
  MURMLET_TRY(build_install_plan(root, id));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  set_install_state(id, InstallPhase::Downloading);
  // Unlike the plan, which passes WaitForDigest::No, the install waits for the digest here. A
  // missing total is an error at this point, while the plan shows it as 0.
  std::optional<std::uint64_t> total = speech_model_download_bytes(root, id, WaitForDigest::Yes);
  if (!total) return fail("Unknown speech model.");
  set_install_progress(id, 0, *total);
  const std::uint64_t runtime_bytes =
      llama_runtime_release_ok(root) ? 0 : pinned_size(*current_model_pins(), kMetalRuntimeArchivePin);
  // The runtime is required, not fetched, by this procedure. Stopping here leaves no folder
  // created.
  if (!llama_runtime_release_ok(root)) {
    return fail(
        "The bundled llama.cpp b10964 Metal runtime is missing. Restore the app's speech runtime before installing "
        "this model.");
  }
  std::optional<GgufSpeechModel> model = find_qwen3_gguf_model(id);
  if (!model) return fail("Choose a downloadable llama.cpp speech model.");
  // Files that already pass the check are not downloaded again; the install then goes straight to
  // full progress and succeeds.
  if (qwen3_gguf_install_state(root, id, WaitForDigest::Yes) != InstallCheck::Installed) {
    set_install_item_label(id, kModelFilesItemLabel);
    const fs::path optional = root / "optional";
    MURMLET_TRY_VOID(create_parent_folders(optional, "Cannot create the optional models folder"));
    // Only the error of resolve_model_path matters here and for the final folder below. Both paths
    // are checked before the staging folder exists, so an early return leaves nothing to remove.
    MURMLET_TRY_VOID(resolve_model_path(root, optional));
    const fs::path final_folder = optional_model_dir(root, id);
    MURMLET_TRY_VOID(resolve_model_path(root, final_folder));
    fs::path staging = MURMLET_TRY(make_staging_folder(optional, id, "Cannot create a staging folder"));
    auto downloaded = download_speech_model_files(
        root, *model, staging, final_folder, cancel,
        SpeechModelProgress{.install_id = id, .base_bytes = runtime_bytes, .total_bytes = *total});
    // The staging folder is removed before the download's own error is passed on, so a failed or
    // cancelled download reports its cause and not the result of the cleanup.
    if (!downloaded) {
      remove_staging_folder(root, staging);
      return downloaded;
    }
  }
  set_install_progress(id, *total, *total);
  return ok();
}

Result<void> run_install_procedure(const fs::path& root, const std::string& id, const std::atomic<bool>& cancel) {
  // There is no default case, so the compiler can warn when a new InstallKind is not handled here.
  switch (install_kind(id)) {
    case InstallKind::LlamaSpeechModel:
      return install_llama_speech_procedure(root, id, cancel);
    case InstallKind::GranitePackage:
    case InstallKind::PunctuationPackage:
    case InstallKind::PlannedFiles:
      break;
  }
  // The installers of these kinds are not part of this build yet.
  return fail(std::string(kNotAvailableOnThisMacMessage));
}

}  // namespace

// The id is tried against one model family after another and the first match returns. Only the
// whisper and text models fill `downloads`; the other families give just folders and a byte total.
// An id that matches none is an error, which also stops the install procedure that calls this.
Result<InstallPlan> build_install_plan(const fs::path& root, std::string_view id) {
  auto pins = current_model_pins();
  const fs::path optional = root / "optional";
  InstallPlan plan{.id = std::string(id)};
  if (id == kGraniteModelId) {
    plan.target_dir = granite_model_dir(root);
    plan.parent_dir = optional;
    for (const GranitePackageItem& item : granite_package_items()) {
      plan.download_bytes = saturating_add(plan.download_bytes, item.size_bytes);
    }
    return plan;
  }
  if (auto package_id = parse_punctuation_model_id(id)) {
    PunctuationPackage package = punctuation_package(*package_id);
    // A package without a pinned revision is refused before any folder or size is worked out.
    if (!is_pinned_revision(package.revision)) return fail(unpublished_text(package));
    plan.target_dir = punctuation_model_dir(*package_id, root);
    plan.parent_dir = root / "punctuation";
    for (const ExpectedFile& file : package.files) {
      plan.download_bytes = saturating_add(plan.download_bytes, file.size_bytes);
    }
    plan.download_bytes =
        saturating_add(plan.download_bytes, shared_onnx_runtime_download_bytes(root, WaitForDigest::No));
    return plan;
  }
  if (find_qwen3_gguf_model(id)) {
    plan.target_dir = optional_model_dir(root, id);
    plan.parent_dir = optional;
    // An unknown size becomes 0 here, so 0 in a plan does not prove that nothing has to be
    // downloaded.
    plan.download_bytes = speech_model_download_bytes(root, id, WaitForDigest::No).value_or(0);
    return plan;
  }
  if (auto whisper = find_whisper_metal_model(id)) {
    plan.target_dir = optional_model_dir(root, id);
    plan.parent_dir = optional;
    // The address names a fixed revision, and the expected digest and size travel with it, so the
    // fetched file can be compared with what the catalog lists.
    plan.downloads.push_back(PlannedDownload{
        .url = fmt::format("https://{}/{}/resolve/{}/{}", pins->hosts.hub, whisper->repository, whisper->revision,
                           whisper->file_name),
        .file = whisper->file_name,
        .sha256 = whisper->sha256,
        .size_bytes = whisper->size_bytes,
    });
    plan.download_bytes = whisper->size_bytes;
    return plan;
  }
  if (id == kDiarizationModelId) {
    plan.target_dir = diarization_model_dir(root);
    plan.parent_dir = optional;
    // The model carries its own copy of ONNX Runtime, whatever is installed elsewhere.
    plan.download_bytes = pinned_size(*pins, kOnnxRuntimeArchivePin);
    DiarizationPackage package = diarization_package();
    for (const ExpectedFile& file : package.files) {
      plan.download_bytes = saturating_add(plan.download_bytes, file.size_bytes);
    }
    return plan;
  }
  if (auto text_model = find_text_model_descriptor(id)) {
    plan.target_dir = optional_model_dir(root, id);
    plan.parent_dir = optional;
    plan.downloads.push_back(PlannedDownload{
        .url = fmt::format("https://{}/{}/resolve/{}/{}", pins->hosts.hub, text_model->repository, text_model->revision,
                           text_model->file_name),
        .file = text_model->file_name,
        .sha256 = text_model->sha256,
        .size_bytes = text_model->size_bytes,
    });
    plan.download_bytes = text_model->size_bytes;
    // The runtime archive counts only while the runtime is not in order. For a 500-byte model and
    // a 200-byte archive the total is 700 without the runtime and 500 with it.
    if (!llama_runtime_release_ok(root)) {
      plan.download_bytes = saturating_add(plan.download_bytes, pinned_size(*pins, kMetalRuntimeArchivePin));
    }
    return plan;
  }
  return fail(fmt::format("Unknown or not installable model: {}", id));
}

// Takes the busy token and the cancel flag by value and holds both until the outcome is recorded.
// Errors are not returned to the caller; they end up in the install state under `id`.
void run_model_install(const fs::path& root, const std::string& id, BusyToken busy, InstallCancelFlag cancel) {
  set_install_item_label(id, std::nullopt);
  // The lambda catches the early returns of the MURMLET_TRY macros. In the function body they
  // would skip recording the outcome; here a cancellation or any other error lands in `outcome`.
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
    // The entry is kept after a failure, unlike after a success, because it carries the message to
    // show.
    set_install_state(id, InstallPhase::Failed, outcome.error().message);
  }
  // The flag is let go first and the busy token last, after the final state is set, so the install
  // does not stop counting as busy while its outcome is still unrecorded.
  cancel.reset();
  { BusyToken ended = std::move(busy); }
}

}  // namespace murmlet
