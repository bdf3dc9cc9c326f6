#pragma once
// The two steps that follow a dictation's cleanup: proofreading and smart layout. Each changes
// the cleanup document in place. They live with their own features and join this table as they
// land; an empty entry leaves the document as it is. Both are off in the default settings.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/process_slot.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/cleanup_rules.h"
#include "store/settings.h"
#include "store/store.h"

namespace murmlet::cleanup {

// What the dictation hands both steps.
struct DictationStepInputs {
  bool proofreader = false;
  std::string proofreader_model;
  bool proofreader_is_training_model = false;
  bool smart_layout = false;
  bool smart_layout_app_hint = false;
  // The user's cleanup mode and the two local text models smart layout may run.
  CleanupMode cleanup_mode = CleanupMode::Clean;
  std::string cleanup_model;
  std::string notes_model;
  std::span<const VocabularyRule> vocabulary;
  // The kind of the application the text goes to, read when a step asks; empty while unknown.
  std::function<std::string()> target_kind;
  bool incomplete = false;
  // The dictation's data store; absent when the session has none.
  std::optional<DataStore> store;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> stop;
  // Tells the front end that a step works on the text now.
  std::function<void(std::string_view stage)> progress;
  // Admits a local text model for a step (`reason` names the step); false when refused.
  std::function<bool(std::string_view model_id, std::string_view reason)> begin_inference;
};

using ProofreadingStep = std::function<void(const DictationStepInputs& inputs, CleanupDocument& document)>;
using SmartLayoutStep = std::function<void(const std::filesystem::path& models_folder,
                                           const DictationStepInputs& inputs, CleanupDocument& document)>;

struct DictationStepTable {
  ProofreadingStep proofread;
  SmartLayoutStep layout;
};

// The steps that have landed.
ProcessSlot<DictationStepTable>& dictation_step_table();

// Proofreading, then smart layout, each when its entry is filled.
void run_dictation_steps(const std::filesystem::path& models_folder, const DictationStepInputs& inputs,
                         CleanupDocument& document);

}  // namespace murmlet::cleanup
