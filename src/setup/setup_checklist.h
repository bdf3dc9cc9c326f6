#pragma once
// The setup readiness checklist: what dictation and meeting import need (the microphone, the
// speech model, the global shortcut, the optional local text models and the optional media
// converter) and the folder of the speech model, computed fresh on every call and never stored.
//
// The checklist reads everything through one sources record, so that the running application
// hands it the real snapshot, discovery, model checks and converter lookup, and a test its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/microphone_discovery.h"
#include "base/result.h"
#include "json/json.h"
#include "models/model_verification.h"

namespace murmlet {

// The state of one row. The codes are those the JSON word is chosen by; a code outside them is
// written "unsupported".
enum class SetupCheckState : std::uint8_t {
  Missing = 0,    // not there; the user has something to do
  Checking = 1,   // files are being verified
  Installed = 2,  // present and usable, not in use right now
  Loading = 3,    // being prepared
  Ready = 4,      // in use or confirmed working
  Failed = 5,     // broken; the detail says what to do
};

// "missing", "checking", "installed", "loading", "ready", "failed", else "unsupported".
std::string_view setup_check_state_name(SetupCheckState state);

struct SetupCheckRow {
  SetupCheckState state = SetupCheckState::Missing;
  std::optional<std::string> detail;  // the text shown under the row
  bool operator==(const SetupCheckRow&) const = default;
};

SetupCheckRow setup_check_row(SetupCheckState state, std::optional<std::string> detail);

// The members in the order of their JSON keys.
struct SetupReadiness {
  SetupCheckRow microphone;
  SetupCheckRow speech;
  SetupCheckRow shortcut;
  SetupCheckRow cleanup;
  SetupCheckRow media_import;
  std::string models_path;  // the speech model's folder as text, invalid UTF-8 replaced
  bool operator==(const SetupReadiness&) const = default;
};

// The dictation state word of the snapshot, as far as the rows tell the words apart.
enum class ChecklistDictation : std::uint8_t {
  Idle,
  Listening,
  Working,  // loading, finishing or cleaning
  Error,
};

// What the checklist reads of one application-state snapshot.
struct ChecklistSnapshot {
  std::string asr_model;
  std::optional<std::string> microphone;  // none: the system default input
  std::string meeting_source;             // "both", "system" or "microphone"
  ChecklistDictation dictation = ChecklistDictation::Idle;
  std::string interim_text;
  std::optional<std::string> error;  // the message line, which holds the last dictation error
  bool meeting_recording = false;
  bool global_shortcut = false;  // the dictation shortcut is registered
};

// Where the checklist reads. Every member must be set.
struct SetupChecklistSources {
  std::function<Result<ChecklistSnapshot>()> snapshot;
  std::function<MicrophoneListResult()> discover_microphones;
  // The install state of a speech model id and its folder, in the models folder.
  std::function<InstallCheck(std::string_view id)> speech_model_state;
  std::function<std::filesystem::path(std::string_view id)> speech_model_folder;
  // The install state of a local text model id, in the models folder.
  std::function<InstallCheck(std::string_view id)> text_model_state;
  // The converter path the user configured, and the converter that media import would run.
  std::function<std::optional<std::filesystem::path>()> configured_converter;
  std::function<Result<std::filesystem::path>(const std::optional<std::filesystem::path>& configured)> locate_converter;
  // Whether media support is being installed right now.
  std::function<bool()> media_support_installing;
};

// Blocking: reads model files and the converter configuration and waits for the microphone
// discovery, so it runs on the blocking pool. Fails only when the snapshot does; every other
// problem is a row's state.
Result<SetupReadiness> build_setup_checklist(const SetupChecklistSources& sources);

// {"microphone", "speech", "shortcut", "cleanup", "mediaImport", "modelsPath"}, each row as
// {"state", "detail"} with a row without detail writing null.
json::Record write_setup_readiness_json(const SetupReadiness& readiness);
json::Record setup_check_row_json(const SetupCheckRow& row);

}  // namespace murmlet
