/*
 * Removes one model's files by turning its id into a plan and then carrying that plan out under
 * locks. remove_model_files first takes the selection lock and the busy token, refuses ids that
 * the settings select, and records a removing entry in the install table. The catalog entry's type
 * then decides the RemovalPlan: which folder goes, which path checks precede it, and which texts a
 * refusal or failure uses. prepare_family, delete_family_folder, forget_removed_model and
 * run_follow_up use that plan or the id in this order, so in-memory state is dropped only after
 * the files are gone.
 */
#include "install/model_removal.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/overloaded.h"
#include "install/install_state.h"
#include "install/model_catalog.h"
#include "install/model_library.h"
#include "models/catalog_entry.h"
#include "models/diarization_model.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/punctuation_package.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "resources/idle_release.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallRunningMessage =
    "A model is being installed. Cancel the install before removing it.";
constexpr std::string_view kModelRunningMessage = "This model is running now. Stop dictation or notes, then try again.";
constexpr std::string_view kNotRemovableMessage =
    "This model cannot be removed: it is bundled, rules-only, or not installable.";
constexpr std::string_view kModelFilesRemovalFailed = "The model files could not be removed: ";
constexpr std::string_view kSpeechModelLoaded =
    "This speech model is still loaded. Wait for idle release, then try again.";
constexpr std::string_view kGpuSpeechModelLoaded =
    "This GPU speech model is still loaded. Wait for idle release, then try again.";

// Chosen by plan_removal from the catalog entry's type. prepare_family and run_follow_up switch on
// it, so a new family needs a decision in both: what must be idle before deletion, and which
// caches or idle timers change afterwards.
enum class Family {
  Punctuation,
  LivePreview,
  Diarization,
  Granite,
  TextModel,
  WhisperMetal,
  OptionalSpeech,
  QwenGguf,
  CudaSpeech,
};

// One folder that must lie inside another before anything under it is deleted.
struct Confinement {
  // The folder that must contain path. In a nested plan the second base is the first path, which
  // makes the checks a chain starting at the models folder.
  fs::path base;
  fs::path path;
};

// Everything the later steps need to know about one removal, so that they never look at the
// catalog entry again. The string views point at literals and constants, which lets the plan be
// returned by value without owning text.
struct RemovalPlan {
  Family family;
  // Absent for LivePreview and TextModel, whose branches in prepare_family never read it. Every
  // other family must set it, because prepare_family dereferences it without a check.
  std::optional<std::string_view> loaded_refusal;
  fs::path folder;
  std::vector<Confinement> confinements;  // in order; the last one names the folder itself
  // Prefix for the error of the deletion itself; the system's message is appended directly, so the
  // text ends in a colon and a space.
  std::string_view removal_failed;
};

// For models whose folder is named by their id. One confinement is enough here: the folder is
// checked directly against the models folder, and that same pair is later handed to the deletion.
RemovalPlan plan_in_optional(Family family, std::optional<std::string_view> loaded_refusal, const fs::path& root,
                             std::string_view id, std::string_view removal_failed) {
  fs::path folder = optional_model_dir(root, id);
  return RemovalPlan{family, loaded_refusal, folder, {{root, folder}}, removal_failed};
}

// Nested plans check the parent folder first, so a parent that is a link out of the models
// folder is refused before the model folder is resolved through it.
RemovalPlan plan_nested(Family family, std::optional<std::string_view> loaded_refusal, const fs::path& root,
                        const fs::path& parent, const fs::path& folder, std::string_view removal_failed) {
  return RemovalPlan{family, loaded_refusal, folder, {{root, parent}, {parent, folder}}, removal_failed};
}

// The family of the id; nothing for an id that cannot be removed.
std::optional<RemovalPlan> plan_removal(const fs::path& root, std::string_view id) {
  // An id that the catalog does not list ends here, so no path is built from it.
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  if (!entry) return std::nullopt;
  return std::visit(
      Overloaded{
          [&](const PunctuationPackageEntry& entry) -> std::optional<RemovalPlan> {
    // The folder comes from the package in the entry, not from the id, and is checked through the
    // punctuation folder as its parent.
    return plan_nested(Family::Punctuation,
                       "Punctuation may still be running. Wait for dictation or notes to finish, then try "
                       "again.",
                       root, root / "punctuation", punctuation_model_dir(entry.package, root),
                       "The punctuation files could not be removed: ");
          },
          [&](const MoonshineModelEntry& entry) -> std::optional<RemovalPlan> {
    // The Moonshine dictation models live outside the models folder's own folders.
    if (!entry.live_preview) return std::nullopt;
    // No loaded refusal is given because prepare_family lets live preview pass without asking
    // whether it is loaded.
    return plan_nested(Family::LivePreview, std::nullopt, root, root / "optional", optional_model_dir(root, id),
                       "The live preview files could not be removed: ");
          },
          [&](const DiarizationPackageEntry&) -> std::optional<RemovalPlan> {
    // This folder is checked directly against the models folder, without an intermediate parent.
    fs::path folder = diarization_model_dir(root);
    return RemovalPlan{Family::Diarization,
                       "Speaker labels are still running. Wait for transcription to finish, then try again.",
                       folder,
                       {{root, folder}},
                       kModelFilesRemovalFailed};
          },
          [&](const GranitePackageEntry&) -> std::optional<RemovalPlan> {
    return plan_nested(Family::Granite,
                       "Granite is still running. Wait for meeting transcription to finish, then try again.", root,
                       root / "optional", granite_model_dir(root), "The Granite package could not be removed: ");
          },
          [&](const TextModelDescriptor&) -> std::optional<RemovalPlan> {
    // A loaded text model is no reason to refuse: prepare_family stops the server that holds it,
    // so there is no refusal text to carry.
    return plan_in_optional(Family::TextModel, std::nullopt, root, id, kModelFilesRemovalFailed);
          },
          [&](const WhisperMetalModel&) -> std::optional<RemovalPlan> {
    return plan_in_optional(Family::WhisperMetal, kSpeechModelLoaded, root, id, kModelFilesRemovalFailed);
          },
          [&]<class Entry>(const Entry&) -> std::optional<RemovalPlan>
            requires OneOf<Entry, OptionalSherpaModel, OptionalWhisperModel>
          { return plan_in_optional(Family::OptionalSpeech, kSpeechModelLoaded, root, id, kModelFilesRemovalFailed);
}
,
    [&](const GgufSpeechModel&) -> std::optional<RemovalPlan> {
      return plan_in_optional(Family::QwenGguf, kGpuSpeechModelLoaded, root, id, kModelFilesRemovalFailed);
    },
    [&](const GpuSpeechModel&) -> std::optional<RemovalPlan> {
      return plan_in_optional(Family::CudaSpeech, kGpuSpeechModelLoaded, root, id, kModelFilesRemovalFailed);
    },
    // The rules-only cleanup has no files.
    [&](const LocalRulesEntry&) -> std::optional<RemovalPlan> { return std::nullopt; },
}  // namespace
,
      *entry);
}  // namespace murmlet

// "asr", "cleanup", "notes", "meetingSpeech": the settings that still select the id.
std::vector<std::string_view> selecting_settings(const Settings& settings, std::string_view id) {
  // One model can fill several roles, so every match is collected. With asr and notes both set to
  // the id, the result is "asr", "notes", and the message reads "still selected for asr, notes".
  // An empty list means that no setting stands in the way.
  std::vector<std::string_view> labels;
  if (settings.asr_model == id) labels.push_back("asr");
  if (settings.cleanup_model == id) labels.push_back("cleanup");
  if (settings.notes_model == id) labels.push_back("notes");
  if (settings.meeting_asr_model == id) labels.push_back("meetingSpeech");
  return labels;
}

std::string still_selected_message(const std::vector<std::string_view>& labels) {
  std::string joined;
  for (std::string_view label : labels) {
    // The separator goes before every label but the first, so a single label stays free of commas.
    if (!joined.empty()) joined += ", ";
    joined += label;
  }
  return "This model is still selected for " + joined +
         ". Select a replacement in Setup before removing it; Murmlet never switches models silently.";
}

// Stops the local text server when it serves this model, so no process keeps its file open.
void tear_down_text_runtime_for(std::string_view id) {
  auto slot = lock_text_runtime();
  // Nothing is stopped when the lock was not obtained, when no server is running, or when the
  // server serves another model.
  if (!slot || !**slot || (***slot).model_id != id) return;
  // Moving out of an optional leaves it engaged with a moved-from value, so the slot is reset
  // right after. Without the reset a later reader would take the stopped server for a running one.
  TextRuntime runtime = std::move(***slot);
  (*slot)->reset();
  stop_text_runtime_process(std::move(runtime));
}

// The refusals that depend on what local inference holds now, and what must stop first.
Result<void> prepare_family(const RemovalPlan& plan, std::string_view id, const ModelLocalUse& use) {
  // Runs before any file is touched. Punctuation, text models and live preview have rules of their
  // own; the remaining families share the default, which refuses while the model is loaded and
  // therefore relies on loaded_refusal being set.
  switch (plan.family) {
    case Family::Punctuation:
      // Punctuation is refused on any busy local inference, not just its own, since its worker is
      // released in the next step and must not be in use at that time.
      if (use.as_loaded_model || is_local_inference_busy()) return fail(std::string(*plan.loaded_refusal));
      release_punctuation_worker();
      return ok();
    case Family::TextModel: tear_down_text_runtime_for(id); return ok();
    case Family::LivePreview: return ok();
    default:
      if (use.as_loaded_model) return fail(std::string(*plan.loaded_refusal));
      return ok();
  }
}

// Checks the path chain, then deletes the last confinement's folder. An error from any check
// returns before the deletion starts, so the order of the confinements matters.
Result<void> delete_family_folder(const RemovalPlan& plan) {
  // A folder that is not there (not even as a dangling link) counts as removed.
  auto status = platform::file_status(plan.folder, platform::FollowLinks::No);
  // Success here still lets the caller forget the model and run the follow-up, so state left over
  // from a folder deleted by hand is cleared too. Any other status error falls through to the
  // checks below, which then decide.
  if (!status && status.error().code == ENOENT) return ok();
  for (const Confinement& confinement : plan.confinements) {
    MURMLET_TRY_VOID(resolve_model_path(confinement.base, confinement.path));
  }
  // Removed without following links: a link inside the folder goes, never what it points to.
  const Confinement& own = plan.confinements.back();
  auto removed = remove_model_folder(own.base, own.path);
  if (!removed) return fail(std::string(plan.removal_failed) + removed.error().message);
  return ok();
}

// Runs only after a successful deletion. Families differ in whether they touch the speech or text
// side's use mark, the folder size cache, both, or neither; the switch lists every family without
// a default, so a compiler can warn about a missing one.
void run_follow_up(Family family) {
  switch (family) {
    case Family::TextModel: mark_model_in_use(InferenceSide::Text); break;
    case Family::OptionalSpeech:
    case Family::CudaSpeech: mark_model_in_use(InferenceSide::Speech); break;
    case Family::QwenGguf:
      mark_model_in_use(InferenceSide::Speech);
      clear_folder_size_cache();
      break;
    case Family::WhisperMetal: break;
    case Family::Punctuation:
    case Family::LivePreview:
    case Family::Diarization:
    case Family::Granite: clear_folder_size_cache(); break;
  }
}

// Removes the id's entry when the removal ends, whatever the outcome.
struct RemovingEntry {
  // An own copy, because the destructor needs the id when the caller's view may no longer be at
  // hand.
  std::string id;
  explicit RemovingEntry(std::string_view model_id) : id(model_id) {}
  // A copy would erase the table entry when it is destroyed, while the removal is still going on.
  RemovingEntry(const RemovingEntry&) = delete;
  RemovingEntry& operator=(const RemovingEntry&) = delete;
  ~RemovingEntry() {
    // Takes the install state lock again, so the object must not be destroyed while the same
    // thread still holds that lock.
    if (auto table = lock_install_state()) (*table)->erase(id);
  }
};

// An empty field matches no id, not even an empty one.
bool field_names(const std::optional<std::string>& field, std::string_view id) { return field && *field == id; }

}  // namespace

void forget_removed_model(std::string_view id) {
  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  // Each of the four blocks acts only when its own field names the id, so another model that is
  // loaded or pending keeps its idle time and its reservation.
  if (field_names(s.loaded_speech_model, id)) {
    s.loaded_speech_model.reset();
    s.speech_idle_since.reset();
    s.speech_release_requested = false;
  }
  if (field_names(s.pending_speech_load, id)) {
    s.pending_speech_load.reset();
    // The reservation belongs to the pending load. Left in place after the load is forgotten, it
    // would go on counting memory for a model that no longer exists.
    s.speech_reserved_ram = 0;
    s.speech_reserved_vram = 0;
  }
  if (field_names(s.loaded_text_model, id)) {
    s.loaded_text_model.reset();
    s.text_idle_since.reset();
  }
  if (field_names(s.pending_text_load, id)) {
    s.pending_text_load.reset();
    s.text_reserved_ram = 0;
    s.text_reserved_vram = 0;
  }
  // Advances even when no field named the id, so a changed generation means that a removal was
  // noted, not that a loaded model was dropped.
  ++s.generation;
}

Result<void> remove_model_files(const DataStore& store, std::string_view id) {
  auto selection = try_lock_selection_state();
  // Does not wait for the lock: when it is taken, the user is told that an install is running.
  // Held until return, it also covers the settings read next.
  if (!selection) return fail(std::string(kInstallRunningMessage));
  Settings settings = MURMLET_TRY(load_settings(store));
  // Kept in a local so that the busy state lasts until the function returns, on failure paths as
  // well.
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::ModelInstallation));

  if (auto labels = selecting_settings(settings, id); !labels.empty()) return fail(still_selected_message(labels));

  {
    // The scan and the insertion share one lock, so no install can enter the table between them.
    // Any active install refuses the removal, not just one of the same id. insert_or_assign
    // replaces an inactive entry that the id may still have.
    auto table = lock_install_state();
    if (!table) return fail("Install state lock failed.");
    for (const auto& [other, entry] : **table) {
      if (is_active_install_phase(entry.phase)) return fail(std::string(kInstallRunningMessage));
    }
    (*table)->insert_or_assign(std::string(id), InstallEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                                             0, 0, InstallPhase::Removing});
  }
  // Created after the block has released the table lock, and only once our entry is in the table.
  // A refusal inside the block therefore never erases the entry of a running install.
  RemovingEntry entry(id);

  // One reading serves two decisions: as_job refuses every family here, while as_loaded_model is
  // left to prepare_family, where the answer depends on the family.
  ModelLocalUse use = model_in_local_use(id);
  if (use.as_job) return fail(std::string(kModelRunningMessage));

  const fs::path root = models_folder(store);
  auto plan = plan_removal(root, id);
  if (!plan) return fail(std::string(kNotRemovableMessage));
  MURMLET_TRY_VOID(prepare_family(*plan, id, use));
  MURMLET_TRY_VOID(delete_family_folder(*plan));

  // Comes after the deletion, so that a failed deletion leaves the resource state describing the
  // model as before.
  forget_removed_model(id);
  run_follow_up(plan->family);
  return ok();
}

}  // namespace murmlet
