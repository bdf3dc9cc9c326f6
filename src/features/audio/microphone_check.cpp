#include "features/audio/microphone_check.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/microphone_capture.h"
#include "dictation/dictation.h"
#include "setup/setup_gates.h"
#include "shell/async_runtime.h"

namespace murmlet {

namespace {

using CheckSlot = std::shared_ptr<MicrophoneCheck>;

// Reads the waiting events until the channel is empty. True when the capture's owner has sent
// its last event or is gone, which means the capture has ended.
bool drain_capture_events(Receiver<CaptureEvent>& receiver) {
  for (;;) {
    auto event = receiver.try_recv();
    if (!event) return event.error() == TryRecvFailure::Disconnected;
    if (std::holds_alternative<CaptureEnd>(*event)) return true;
  }
}

// Reads, in real time, until the owner's last event: it sends that once its stream is closed.
void wait_for_capture_close(Receiver<CaptureEvent>& receiver) {
  const Clock clock = system_clock();
  const Instant deadline = now(clock) + kMicrophoneCheckCloseWait;
  for (;;) {
    auto event = receiver.recv_until(clock, deadline);
    if (!event || std::holds_alternative<CaptureEnd>(*event)) return;
  }
}

bool capture_failed(const MicrophoneCapture& capture) {
  return capture.error && capture.error->load(std::memory_order_acquire) != 0;
}

// The capture and the clock of a check's time limit: the dictation engine's, where tests put
// their fakes; the real audio system and the steady clock without an engine.
struct CheckEnvironment {
  CaptureEnvironment capture;
  Clock timer_clock = system_clock();
};

CheckEnvironment check_environment(const Runtime& runtime) {
  if (const std::shared_ptr<DictationEngine>& engine = runtime.dictation.engine) {
    return CheckEnvironment{engine->audio, engine->clock};
  }
  return CheckEnvironment{};
}

// Raises the stop flag of one capture once the limit has passed. It holds only that flag, so a
// later check with a capture of its own is never touched, and nothing waits for it or cancels it.
asio::awaitable<void> end_check_at_time_limit(shell::App app, Clock clock,
                                              std::shared_ptr<std::atomic<bool>> stop_flag) {
  co_await shell::sleep_for(app, clock, kMicrophoneCheckTimeLimit);
  stop_flag->store(true, std::memory_order_seq_cst);
}

// "level": the slot empties once the capture has ended.
Result<MicrophoneCheckReport> report_level(CheckSlot& slot) {
  if (!slot) return MicrophoneCheckReport{};
  MicrophoneCheck& check = *slot;
  const bool owner_done = !check.receiver || drain_capture_events(*check.receiver);
  if (owner_done || !check.capture.owner.joinable() || capture_failed(check.capture)) {
    // An owner that has sent its last event has closed its stream: the release need not wait.
    if (owner_done) check.receiver.reset();
    slot.reset();
    return fail(std::string(kMicrophoneCheckStoppedMessage));
  }
  return MicrophoneCheckReport{.level = displayable_level(read_capture_level(*check.capture.level)), .active = true};
}

Result<void> start_check(const shell::App& app, Runtime& runtime, const DictationSlot& control, CheckSlot& slot) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  MURMLET_TRY_VOID(require_terms_accepted(snapshot.settings));
  MURMLET_TRY_VOID(refuse_setup_while_recording(foreground_work(snapshot)));
  if (control.final_text_copying) return fail(std::string(kWaitForCopyingMessage));

  // A second start restarts the check; from here on a failure leaves no check running.
  slot.reset();
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  const CheckEnvironment environment = check_environment(runtime);
  MicrophoneCapture capture = MURMLET_TRY(
      open_microphone_capture(snapshot.settings.microphone, now(environment.capture.clock), environment.capture));
  Receiver<CaptureEvent> events = MURMLET_TRY(take_audio_receiver(capture));
  shell::spawn_task(app, end_check_at_time_limit(app, environment.timer_clock, capture.stop_flag));
  slot = std::make_shared<MicrophoneCheck>(std::move(events), std::move(capture), std::move(busy));
  return ok();
}

}  // namespace

MicrophoneCheck::MicrophoneCheck(Receiver<CaptureEvent> events, MicrophoneCapture running, BusyToken token)
    : receiver(std::move(events)), capture(std::move(running)), busy(std::move(token)) {}

MicrophoneCheck::~MicrophoneCheck() {
  // A check that was moved from holds nothing.
  if (!capture.shared) return;
  stop_capture_session(capture);
  // The receiver is read until the stream has closed, so the owner's last sends never wait on a
  // full channel, and a capture opened next finds the device free.
  if (receiver) wait_for_capture_close(*receiver);
  receiver.reset();
  busy.reset();
}

Result<MicrophoneCheckReport> onboarding_microphone(const shell::App& app, Runtime& runtime, std::string_view action) {
  auto control = MURMLET_TRY(lock_or_fail(runtime.dictation.slot));
  auto slot = MURMLET_TRY(lock_or_fail(runtime.onboarding.microphone_check));
  if (action == "start") {
    MURMLET_TRY_VOID(start_check(app, runtime, *control, *slot));
    return report_level(*slot);
  }
  if (action == "level") return report_level(*slot);
  if (action == "stop") {
    slot->reset();
    return report_level(*slot);
  }
  return fail(std::string(kUnknownMicrophoneCheckActionMessage));
}

Result<void> stop_microphone_check(Runtime& runtime) {
  // The dictation slot is held while the check closes, so no start can open the microphone
  // before the check has let it go.
  auto control = MURMLET_TRY(lock_or_fail(runtime.dictation.slot));
  auto slot = MURMLET_TRY(lock_or_fail(runtime.onboarding.microphone_check));
  slot->reset();
  return ok();
}

}  // namespace murmlet
