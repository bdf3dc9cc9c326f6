/*
 * Runs each meeting command as a coroutine that packs its arguments into a lambda, sends it to the
 * blocking pool and folds the pool's error and the job's own into one Result. Starting from the
 * screen tab takes the longest path: read the state, show the reminder if it was not yet
 * acknowledged, store the answer, ask for the permission, then join the ordinary start. These
 * steps are separate pool jobs, so other controls can act between them. A session number read
 * before the dialog is compared again afterwards to notice that, and a process-wide permit keeps a
 * second dialog from opening.
 */
#include "features/meetings/meeting_commands.h"

#include <atomic>
#include <semaphore>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/system_audio_status.h"
#include "audio/permission_state.h"
#include "audio/system_audio.h"
#include "features/meetings/join.h"
#include "features/meetings/meeting_consent.h"
#include "features/recording/media_import.h"
#include "features/recording/start_recording.h"
#include "features/recording/stop_recording.h"
#include "features/settings/settings_command.h"
#include "meetings/consent_copy.h"
#include "recording/recording_source.h"
#include "setup/setup_gates.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

// Flattens the two layers a pool job comes back in: the outer error means the pool has no answer,
// the inner Result is the job's own. Unlike run_recorder_job it adds no prefix, so either error
// reaches the caller unchanged.
template <class T>
Result<T> job_answer(Result<Result<T>> finished) {
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::move(*finished);
}

// One recorder job on the blocking pool. Its own answer comes back unchanged; a job that gave
// none (it threw, or the pool had stopped) is the pool's text after `failure_prefix`.
template <class Job>
asio::awaitable<Result<MeetingDetail>> run_recorder_job(shell::App app, Job job, std::string_view failure_prefix) {
  Result<Result<MeetingDetail>> finished = co_await shell::run_blocking(app, std::move(job));
  // With the prefix "Meeting recorder failed: " and a pool error "x", the caller reads "Meeting
  // recorder failed: x"; an empty prefix leaves just "x". Errors the job itself returned skip this
  // line.
  if (!finished) co_return fail(std::string(failure_prefix) + finished.error().message);
  co_return std::move(*finished);
}

// The one consent dialog of the process. A press while it is taken ends at once: a second
// reminder over the first would only confuse.
std::counting_semaphore<1>& consent_dialog_permits() {
  // A semaphore has no owning thread, unlike a mutex, so the permit can be given back on whichever
  // thread the coroutine resumes.
  static std::counting_semaphore<1> permits(1);
  return permits;
}

// Move-only owner of the dialog permit: exactly one object holds it, and destroying that object
// frees it on every way out.
class ConsentDialogPermit {
 public:
  static std::optional<ConsentDialogPermit> try_take() {
    // Does not block: a taken permit gives nullopt at once, and the caller turns that into a
    // cancelled start.
    if (!consent_dialog_permits().try_acquire()) return std::nullopt;
    return ConsentDialogPermit();
  }
  // The source loses its claim, so its destructor releases nothing. try_take relies on this when
  // its temporary moves into the optional; a double release would push the semaphore past its
  // maximum of 1.
  ConsentDialogPermit(ConsentDialogPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ConsentDialogPermit& operator=(ConsentDialogPermit&&) = delete;
  ~ConsentDialogPermit() { give_back(); }

  // Can be called repeatedly: the first call clears held_ and releases, and later ones, the
  // destructor's included, do nothing.
  void give_back() {
    if (std::exchange(held_, false)) consent_dialog_permits().release();
  }

 private:
  ConsentDialogPermit() = default;
  bool held_ = true;
};

// What the screen tab's start reads before anything is shown.
struct ScreenTabStart {
  std::string source;
  PermissionState permission = PermissionState::Unsupported;
  // When true, the reminder, its permit and the overtaken checks are all skipped.
  bool acknowledged = false;
};

// Runs on the blocking pool. The first failing step ends the read with its error, so a start that
// cannot go ahead shows no dialog.
Result<ScreenTabStart> read_screen_tab_start(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  SnapshotSources sources = snapshot_sources(*runtime);
  AppState gate = MURMLET_TRY(build_app_snapshot(sources));
  MURMLET_TRY_VOID(require_setup_complete(gate.settings, SetupGatePurpose::Meeting));
  ScreenTabStart start;
  start.source = MURMLET_TRY(build_app_snapshot(sources)).settings.meeting_source;
  start.permission = MURMLET_TRY(
      system_audio_status(sources, runtime->settings_locks, shell::event_sink(app), system_audio_permission_status));
  // Read from a fresh snapshot rather than from `gate`, so it reflects the settings as they stand
  // after the audio status check.
  start.acknowledged = MURMLET_TRY(build_app_snapshot(sources)).settings.meeting_consent_acknowledged;
  return start;
}

// Turns the yes or no into a Result, so callers can leave early: "no" becomes the cancelled text,
// while a snapshot that could not be built keeps its own error.
Result<void> still_allowed_or_cancelled(Runtime& runtime, std::uint64_t start_number) {
  if (!MURMLET_TRY(meeting_start_still_allowed(runtime, start_number)))
    return fail(std::string(kMeetingStartCancelled));
  return ok();
}

// Stores the acknowledgement with the chosen source, unless the start was overtaken or the
// stored source changed while the reminder was up. The record stays saved when the last check
// then cancels: the person did read the reminder.
Result<void> store_consent(const shell::App& app, const std::shared_ptr<Runtime>& runtime, const std::string& source,
                           const std::string& chosen, std::uint64_t start_number) {
  MURMLET_TRY_VOID(still_allowed_or_cancelled(*runtime, start_number));
  // Loaded anew, so that saving does not write back settings from before the dialog and undo
  // changes made while it was open.
  Settings settings = MURMLET_TRY(build_app_snapshot(snapshot_sources(*runtime))).settings;
  // Compares with the source the reminder was worded for, not with the chosen one, which may
  // rightly differ.
  MURMLET_TRY_VOID(confirm_meeting_source_unchanged(settings, source));
  settings.meeting_consent_acknowledged = true;
  settings.meeting_source = chosen;
  MURMLET_TRY_VOID(save_settings(runtime, app, std::move(settings)));
  // Saving takes time in which a dictation may claim a session, so the start is checked once more.
  return still_allowed_or_cancelled(*runtime, start_number);
}

}  // namespace

const MeetingRecorderJobs& meeting_recorder_jobs() {
  // Built on first use and kept until the process ends, so the reference the coroutines hold
  // across their suspensions stays valid.
  static const MeetingRecorderJobs jobs{
      .start = [](const std::shared_ptr<Runtime>& runtime, const shell::App& app, const std::string& title,
                  const std::string& source) { return start_meeting_recording(runtime, app, title, source); },
      .stop = [](const std::shared_ptr<Runtime>& runtime,
                 const shell::App& app) { return stop_meeting_recording(runtime, app, AutomaticTranscription::On); },
      .import = [](const std::shared_ptr<Runtime>& runtime,
                   const std::string& path) { return import_media_file(*runtime, path); },
      .join =
          [](const std::shared_ptr<Runtime>& runtime, const shell::App& app, const std::vector<std::string>& ids,
             const std::optional<std::string>& title) {
            return run_meeting_join(*runtime, shell::event_sink(app), ids, title);
          },
  };
  return jobs;
}

// Parameters other than `jobs` are taken by value because a coroutine outlives the expression that
// called it; references to temporaries would dangle after the first suspension.
asio::awaitable<Result<MeetingDetail>> start_meeting(shell::App app, std::shared_ptr<Runtime> runtime,
                                                     std::optional<std::string> title, std::string source,
                                                     const MeetingRecorderJobs& jobs) {
  // The job carries its own copy of the function and arguments, the shared runtime included, so it
  // depends on nothing in the caller while on the pool. An absent title travels as an empty
  // string.
  auto job = [start = jobs.start, runtime, app, title = title.value_or(std::string()), source] {
    return start(runtime, app, title, source);
  };
  co_return co_await run_recorder_job(app, std::move(job), kMeetingRecorderFailedPrefix);
}

asio::awaitable<Result<MeetingDetail>> stop_meeting(shell::App app, std::shared_ptr<Runtime> runtime,
                                                    const MeetingRecorderJobs& jobs) {
  // Empty prefix: a pool failure shows its text alone, as it also does for import and join.
  auto job = [stop = jobs.stop, runtime, app] { return stop(runtime, app); };
  co_return co_await run_recorder_job(app, std::move(job), "");
}

asio::awaitable<Result<MeetingDetail>> import_media(shell::App app, std::shared_ptr<Runtime> runtime, std::string path,
                                                    const MeetingRecorderJobs& jobs) {
  auto job = [import = jobs.import, runtime, path = std::move(path)] { return import(runtime, path); };
  co_return co_await run_recorder_job(app, std::move(job), "");
}

asio::awaitable<Result<MeetingDetail>> join_meetings(shell::App app, std::shared_ptr<Runtime> runtime,
                                                     std::vector<std::string> ids, std::optional<std::string> title,
                                                     const MeetingRecorderJobs& jobs) {
  auto job = [join = jobs.join, runtime, app, ids = std::move(ids), title = std::move(title)] {
    return join(runtime, app, ids, title);
  };
  co_return co_await run_recorder_job(app, std::move(job), "");
}

// Each step awaits the one before, and every failure is returned by hand with co_return, since a
// coroutine may not use a plain return.
asio::awaitable<Result<MeetingDetail>> screen_tab_meeting(shell::App app, std::shared_ptr<Runtime> runtime,
                                                          const MeetingRecorderJobs& jobs) {
  auto read = [app, runtime] { return read_screen_tab_start(app, runtime); };
  Result<ScreenTabStart> start = job_answer(co_await shell::run_blocking(app, std::move(read)));
  if (!start) co_return std::unexpected(std::move(start.error()));
  std::string source = start->source;

  if (!start->acknowledged) {
    // Lives in the coroutine frame until this block ends, so it stays held across the awaits
    // below, and each early co_return frees it through the destructor.
    std::optional<ConsentDialogPermit> permit = ConsentDialogPermit::try_take();
    if (!permit) co_return fail(std::string(kMeetingStartCancelled));
    Result<MeetingConsentCopy> copy = parse_meeting_consent_copy();
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    std::string message = consent_message(*copy, source, start->permission);
    std::vector<std::string> buttons = consent_buttons(*copy, source);
    // A dictation control that claims a session from here on raises the counter, and so
    // cancels this start.
    const std::uint64_t start_number = runtime->dictation.session_counter.load(std::memory_order_acquire);
    // The title is copied because `copy` is needed again to interpret the answer; message and
    // buttons are finished with and can be moved.
    auto dialog = [app, runtime, title = copy->title, message = std::move(message), buttons = std::move(buttons),
                   start_number] {
      return show_meeting_consent_dialog(app, runtime, title, message, buttons, start_number);
    };
    Result<std::optional<std::string>> answer = job_answer(co_await shell::run_blocking(app, std::move(dialog)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // No choice, for instance when the answer does not lead to a source, ends with the same text
    // as an overtaken start, and nothing is stored.
    std::optional<std::string> chosen = consent_choice_source(*copy, source, *answer);
    if (!chosen) co_return fail(std::string(kMeetingStartCancelled));
    auto store = [app, runtime, source, chosen = *chosen, start_number] {
      return store_consent(app, runtime, source, chosen, start_number);
    };
    Result<void> stored = job_answer(co_await shell::run_blocking(app, std::move(store)));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    permit->give_back();
    // From here on the chosen source counts: it decides whether the permission is requested and
    // what is recorded. The store job had its own copy, so moving is fine.
    source = std::move(*chosen);
  }

  // The permission is the one read before the reminder. If the stored source was "microphone" and
  // the person chose another, NotDetermined leads to a request here; staying with "microphone"
  // asks for nothing.
  if (source != "microphone" && start->permission == PermissionState::NotDetermined) {
    // The prompt may still be open when the recording starts; its answer reaches the recording
    // through the permission monitor, so it is not awaited here.
    auto request = [] { (void)request_system_audio_permission(); };
    (void)co_await shell::run_blocking(app, std::move(request));
  }
  co_return co_await start_meeting(app, runtime, std::nullopt, std::move(source), jobs);
}

}  // namespace murmlet
