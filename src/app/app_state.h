#pragma once
// The application state: the one in-memory record of what the front end shows, held by the
// Runtime behind a poisonable mutex for the whole run and never written to disk.
//
// Every change follows one pattern: lock_app_state, change fields, drop the guard, then
// publish_app_state (app_snapshot.h). The lock is not re-entrant and publishing takes it itself,
// so never publish while holding the guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/permission_state.h"
#include "base/result.h"
#include "base/sync.h"
#include "dictation/dictation_state.h"
#include "models/model_option.h"
#include "resources/resource_state.h"
#include "setup/updater.h"
#include "store/settings.h"
#include "store/store.h"

namespace murmlet {

// RecognitionCompleteness (complete, incomplete) is the data store's, shared with the records.

struct RecognitionProgress {
  std::string stage;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const RecognitionProgress&) const = default;
};

struct MeetingLevels {
  float microphone = 0.0F;
  float system = 0.0F;
};

struct InputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

struct Capabilities {
  bool auto_paste = true;
  bool system_audio = false;  // true exactly when system_audio_status is Ready
  PermissionState system_audio_status = PermissionState::Unsupported;
  bool global_shortcut = false;  // the dictation shortcut is registered
  std::string platform = "macos";
};

// Field names follow the snapshot's JSON keys; the order is the snapshot's order.
struct AppState {
  std::uint64_t revision = 0;           // snapshots built so far; only build_app_snapshot raises it
  std::uint64_t meetings_revision = 0;  // the data store's revision at the last snapshot
  std::optional<std::uint64_t> session_id;
  bool tab_visible = false;
  bool tab_expanded = false;
  bool tab_temporary = false;
  bool can_copy_last = false;
  std::optional<std::string> delivery_notice;
  std::optional<std::uint64_t> result_session_id;
  std::optional<RecognitionCompleteness> recognition_completeness;
  std::vector<std::string> recognition_warnings;
  Settings settings;
  std::optional<RecognitionProgress> recognition_progress;
  DictationState state = DictationState::Idle;
  std::string original_text;
  std::string output_text;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> guard_reason;
  std::optional<std::string> cleanup_status;
  std::string interim_text;
  std::string preview_text;
  float audio_level = 0.0F;
  std::optional<MeetingLevels> meeting_levels;
  std::vector<std::string> meeting_source_status;
  std::optional<std::string> meeting_system_audio;
  std::optional<std::string> error;  // the one message line shown to the user
  std::vector<Model> models;
  std::vector<InputDevice> devices;
  bool meeting_recording = false;
  std::optional<std::string> active_meeting_id;
  Capabilities capabilities;
  std::string version = MURMLET_VERSION;
  // Never shown: every snapshot replaces it by a view built from the updater record.
  UpdateStatus update = initial_update_status();

  // Not part of any JSON form: the session begin_dictation is starting, set before session_id.
  std::optional<std::uint64_t> running_session_id;
};

using AppStateMutex = PoisonableMutex<AppState>;

// The start values, with the settings loaded at start, the start-up message (if any) and the
// system-audio permission read once at start.
AppState initial_app_state(Settings settings, std::optional<std::string> message, PermissionState system_audio_status);

// Locks the application state: a mutex that a holder left by unwinding stays broken for the
// rest of the run, and every attempt answers kInterruptedOperationMessage (base/sync.h). The
// Runtime's other mutexes share the rule through lock_or_fail.
inline Result<LockGuard<AppState>> lock_app_state(PoisonableMutex<AppState>& state) { return lock_or_fail(state); }

// The work in front that model and setup changes wait for.
ForegroundWork foreground_work(const AppState& state);

// A level as the state stores it: within 0 … 1, and 0 for a value that is not a number, so that
// no reading of a capture ever makes a snapshot that the front end must refuse.
float displayable_level(float level);

// Empties the result of the last dictation in a record the caller has locked. The state, the
// session ids, the levels, the meeting fields, the lists and the settings stay as they are.
void clear_dictation_result(AppState& state);

}  // namespace murmlet
