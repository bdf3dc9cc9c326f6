#pragma once
// The central record of the desktop application: built once at start-up by start_runtime and
// shared by reference counting with every command, task and thread for the whole run.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_snapshot.h"
#include "app/app_state.h"
#include "base/clock.h"
#include "base/lock_ranks.h"
#include "base/result.h"
#include "base/sync.h"
#include "dictation/dictation.h"
#include "dictation/dictation_records.h"
#include "meetings/operations.h"
#include "recording/active_recording.h"
#include "resources/resource_state.h"
#include "setup/onboarding_records.h"
#include "setup/updater.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/window_records.h"
#include "store/settings_locks.h"
#include "store/store.h"

namespace murmlet {

struct TitleWorkerRecord;

struct Runtime {
  DataStore store;
  MeetingLibraryContext meetings;
  std::filesystem::path rewrite_model_folder;
  AppStateMutex app_state;
  UpdaterMutex updater{lock_ranks::kUpdater};
  OnboardingRecords onboarding;
  DictationRecords dictation;
  // Held by the start and the stop of a meeting recording and by every write of converter.json,
  // which is refused while a meeting records: checked again under this lock, so no recording
  // can begin between the check and the write.
  PoisonableMutex<> capture_session{lock_ranks::kCaptureSession};
  // The active meeting recording; dictation refuses to start while it is set.
  RecorderSlot meeting_recording{lock_ranks::kMeetingRecording};
  // The busy token of the running recording, so that an update restart waits until its stop has
  // finished the recording.
  PoisonableMutex<std::optional<BusyToken>> recording_token{lock_ranks::kRecordingToken};
  WindowRecords windows;
  SettingsLocks settings_locks;
  // The microphone-discovery failure text get_snapshot last put into the message line, so that a
  // later successful discovery clears it while a message set by anything else stays. Taken only
  // inside the application-state lock.
  PoisonableMutex<std::optional<std::string>> discovery_message{lock_ranks::kDiscoveryMessage};
  // Shared by the meeting-title worker, its watch of the application state and the quit.
  std::shared_ptr<TitleWorkerRecord> title_worker;
  // The shell this runtime serves, from attach_runtime on. Weak, as the shell keeps the runtime:
  // the runtime's own threads (the dictation publisher) reach the windows through it.
  PoisonableMutex<shell::WeakApp> application{lock_ranks::kApplication};

  Runtime(DataStore data_store, AppState start_state);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

// What start_runtime hands to the layers above the runtime once it exists. The dictation's
// progress is published by code that works on the whole running application, which this layer
// cannot name; the composition root passes it in.
struct RuntimeStartHooks {
  // Takes the engine's event receiver and starts the thread that publishes the dictation's
  // progress; its failure fails the start. Empty: nothing publishes the progress.
  std::function<Result<void>(DictationEngine& engine, Receiver<DictationEvent> events, std::weak_ptr<Runtime> runtime)>
      start_dictation_events;
  // The clock of the update watcher, on which the updater's record notes when the runtime was
  // built: the first periodic update check counts from then.
  Clock clock = system_clock();
};

// Prepares the data folder (tree, traces, abandoned temporary files, legacy import, settings,
// login item), builds the runtime with its dictation engine and runs the start hooks.
Result<std::shared_ptr<Runtime>> start_runtime(const RuntimeStartHooks& hooks);

// Makes `runtime` the application's managed runtime (false when one is managed already) and
// hands the application to the runtime's own threads.
bool attach_runtime(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// The application the runtime was attached to, while it exists.
std::optional<shell::App> attached_application(Runtime& runtime);

// The data folder: MURMLET_DATA_DIR when set, else the default folder of this process.
Result<std::filesystem::path> runtime_data_folder();

// The models-changed callback: when the runtime still exists, lists the speech model options of
// the models folder into the application state and publishes it. With a broken state lock the
// list is dropped and the (failing) publish still runs.
void refresh_model_list(std::weak_ptr<Runtime> runtime, const shell::EventSink& sink);

// Removes ".murmlet-" and ".lanternwick-" temporary files (32 hex digits + ".tmp") that an
// interrupted save left directly inside `folder`.
Result<void> sweep_abandoned_temporary_files(const DataStore& store, const std::filesystem::path& folder);

// What the application-state snapshot is read from: this runtime's state, updater and store.
inline SnapshotSources snapshot_sources(Runtime& runtime) {
  return SnapshotSources{runtime.app_state, runtime.updater, runtime.store};
}

}  // namespace murmlet
