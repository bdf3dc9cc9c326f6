/*
 * Gives tests a filled-in application state, an owner for the parts a snapshot reads, and a way to
 * poison a mutex. A test can pass the sample state to SnapshotFixture, then call sources() to
 * bundle the fixture's state, updater and store for the snapshot code.
 */
#pragma once
// Application states for tests: one with every field away from its start value.

#include <memory>
#include <utility>

#include "app/app_snapshot.h"
#include "app/app_state.h"
#include "setup/updater.h"
#include "store/settings.h"
#include "store/store.h"

namespace murmlet::testing {

// Starts from the initial state and overwrites fields one by one, so a field added to AppState
// stays at its start value until it is set here too.
inline AppState populated_app_state() {
  AppState s = initial_app_state(default_settings(), "Queued setup model is unavailable.", PermissionState::Ready);
  s.revision = 7;
  s.meetings_revision = 3;
  s.session_id = 11;
  s.tab_visible = true;
  s.tab_expanded = true;
  s.tab_temporary = true;
  s.can_copy_last = true;
  s.delivery_notice = "Text ready. Copy it to paste in your editor.";
  // The session numbers differ (10 here, 11 and 12 elsewhere), so a mix-up between them shows.
  s.result_session_id = 10;
  s.recognition_completeness = RecognitionCompleteness::Incomplete;
  s.recognition_warnings = {"Audio gap"};
  s.recognition_progress = RecognitionProgress{"cleanup", 1500};
  s.state = DictationState::Cleaning;
  // The quotes and the line break need escaping in formats such as JSON.
  s.original_text = "hello \"world\"\n";
  s.output_text = "Hello, world.";
  s.pre_model_text = "hello world";
  s.publication_stage = "final";
  s.guard_reason = "length";
  s.cleanup_status = "applied";
  s.interim_text = "hel";
  s.preview_text = "hello";
  s.audio_level = 0.1F;
  s.meeting_levels = MeetingLevels{0.25F, 0.5F};
  s.meeting_source_status = {"Microphone ready"};
  s.meeting_system_audio = "capturing";
  s.models = {Model{"moonshine-medium", "Moonshine Medium", ModelKind::Asr, true, "installed", "Fast English", 123,
                    false, true}};
  s.devices = {InputDevice{"mic-1", "USB Mic", true}};
  s.meeting_recording = true;
  s.active_meeting_id = "m-1";
  s.capabilities.global_shortcut = true;
  s.update.status = UpdateAvailable{"0.29.0", std::nullopt, 4096};
  s.update.restart_blocked_reason = "Wait for dictation to finish.";
  s.update.notice_dismissed = true;
  s.running_session_id = 12;
  return s;
}

// The Runtime's pieces that a snapshot is built from, owned by the test.
struct SnapshotFixture {
  explicit SnapshotFixture(const std::filesystem::path& data_folder,
                           AppState state = initial_app_state(default_settings(), std::nullopt,
                                                              PermissionState::Unsupported))
      : app_state(std::move(state)), store(make_data_store(data_folder)) {}

  SnapshotSources sources() { return SnapshotSources{app_state, updater, store}; }

  AppStateMutex app_state;
  UpdaterMutex updater;
  DataStore store;
};

// Leaves `mutex` poisoned, as a holder that failed while holding it does.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  // The throw unwinds while guard still holds the lock, so its destructor runs during an
  // exception. The catch keeps that exception from the caller.
  try {
    auto guard = lock(mutex);
    throw 1;
  } catch (int) {}
}

}  // namespace murmlet::testing
