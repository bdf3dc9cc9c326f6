#include "lib/quit.h"

#include "ai/ai_operations.h"
#include "app/runtime.h"
#include "dictation/dictation.h"
#include "features/audio/microphone_check.h"
#include "features/recording/stop_recording.h"
#include "lib/application_run.h"
#include "meetings/meeting_ai.h"
#include "resources/idle_release.h"
#include "resources/resource_state.h"
#include "shell/async_runtime.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace {

bool state_shows_meeting_recording(Runtime& runtime) {
  auto state = lock_app_state(runtime.app_state);
  return state && (*state)->meeting_recording;
}

// The one wait of the quit, on the blocking pool: the dictation's acknowledgement, then the stop
// of a meeting recording, which waits a bounded time for the recorder to finish its tracks.
void finish_dictation_and_recording(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                    const Clock& clock) {
  if (runtime->dictation.engine) (void)await_dictation_shutdown(*runtime->dictation.engine, clock);
  if (!state_shows_meeting_recording(*runtime)) return;
  // A stop that fails, or a recorder still finishing, leaves the record to the recovery at the
  // next start.
  (void)stop_meeting_recording(runtime, app, AutomaticTranscription::Off, clock);
}

}  // namespace

asio::awaitable<void> run_quit_sequence(shell::App app, std::shared_ptr<Runtime> runtime, QuitOptions options) {
  // A broken microphone-check lock is never repaired: refusing to quit over it would leave the
  // user no way out but killing the application, so the quit goes on without the check.
  const bool microphone_check_stopped = stop_microphone_check(*runtime).has_value();
  if (runtime->dictation.engine) shutdown_dictation_session(*runtime->dictation.engine);
  interrupt_automatic_titles(*runtime->title_worker);
  cancel_all_meeting_operations(*runtime->meetings.operations);
  cancel_running_ai_operation(sign_in_cancel_slot());
  cancel_running_ai_operation(vocabulary_review_cancel_slot());

  auto finish = [app, runtime, clock = options.clock] { finish_dictation_and_recording(app, runtime, clock); };
  // A failure of the blocking job itself does not keep the application from quitting.
  (void)co_await shell::run_blocking(app, std::move(finish));

  // A text runtime that is in use is left alone; it is killed when its owner lets go of it.
  (void)release_text_runtime();
  (void)release_punctuation_worker();
  (void)release_text_runtime();
  if (auto resources = lock_resource_state()) clear_resource_state(**resources);
  // The exit task stops the check once more before it lets the exit pass; with a broken lock it
  // would refuse for good, so the quit approves its own exit.
  if (!microphone_check_stopped) {
    if (auto run = shell::managed<ApplicationRunState>(app)) run->exit_approved.store(true, std::memory_order_seq_cst);
  }
  shell::request_exit(app, 0);
}

void start_quit_sequence(const shell::App& app, std::shared_ptr<Runtime> runtime, QuitOptions options) {
  shell::spawn_task(app, run_quit_sequence(app, std::move(runtime), std::move(options)));
}

}  // namespace murmlet
