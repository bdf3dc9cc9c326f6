#include "resources/idle_release.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "resources/resource_state.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {

namespace {

constexpr auto kReleasePollInterval = std::chrono::milliseconds(20);
constexpr auto kReleaseWaitLimit = std::chrono::seconds(1);
constexpr std::int64_t kTenMinutesLessOneSecond = 599;
constexpr std::int64_t kThirtyMinutesLessOneSecond = 1799;

PunctuationRelease current_punctuation_release() { return punctuation_release_slot().get(); }

// The process's idle-release thread. Its destructor, at exit, stops and joins the thread.
struct ProcessIdleRelease {
  std::mutex mutex;
  bool started = false;
  std::unique_ptr<PeriodicTask> task;
};

ProcessIdleRelease& process_idle_release() {
  // Everything a cycle touches is made first, so that it is destroyed after this holder joins
  // the thread at exit.
  (void)try_lock_resource_state();
  (void)try_lock_text_runtime();
  (void)lock_text_runtime_status();
  (void)current_punctuation_release();
  (void)resource_clock();
  static ProcessIdleRelease holder;
  return holder;
}

}  // namespace

ProcessSlot<PunctuationRelease>& punctuation_release_slot() {
  static ProcessSlot<PunctuationRelease> slot;
  return slot;
}

bool release_punctuation_worker() {
  PunctuationRelease punctuation = current_punctuation_release();
  return punctuation.release_now && punctuation.release_now();
}

bool model_due_for_release(std::uint8_t code, std::optional<Instant> idle_since, Instant now) {
  auto idle_seconds = [&] { return std::chrono::duration_cast<std::chrono::seconds>(now - *idle_since).count(); };
  switch (code) {
    case 0: return true;
    case 1: return idle_since && idle_seconds() > kTenMinutesLessOneSecond;
    case 2: return idle_since && idle_seconds() > kThirtyMinutesLessOneSecond;
    default: return false;
  }
}

void run_idle_release_cycle(Instant now) {
  PunctuationRelease punctuation = current_punctuation_release();
  if (punctuation.release_idle) punctuation.release_idle(std::min<std::uint8_t>(model_retention_code(), 3));

  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  if (s.active_speech_job || s.active_text_job) return;
  const std::uint8_t code = s.model_retention;

  if (s.loaded_text_model && model_due_for_release(code, s.text_idle_since, now)) {
    // Only tried: a job that holds the server keeps it. The model counts as unloaded either
    // way, since the resource lock is held throughout and no text job can have begun.
    release_text_runtime();
    s.loaded_text_model.reset();
  }
  // The dictation session owns the recognizer: it unloads it and clears the request.
  if (s.loaded_speech_model && !s.speech_release_requested && model_due_for_release(code, s.speech_idle_since, now)) {
    s.speech_release_requested = true;
  }
}

void release_idle_models() {
  // Before the resource lock: the worker's own lock is never taken under it.
  PunctuationRelease punctuation = current_punctuation_release();
  if (punctuation.release_now) punctuation.release_now();

  auto state = lock_resource_state();
  if (!state) return;
  ResourceState& s = **state;
  if (s.active_speech_job || s.active_text_job) return;
  if (s.loaded_speech_model && !s.speech_release_requested) s.speech_release_requested = true;
  if (s.loaded_text_model && release_text_runtime() && !s.active_text_job) s.loaded_text_model.reset();
}

bool speech_release_pending() {
  auto state = try_lock_resource_state();
  return state && (*state)->speech_release_requested;
}

void wait_for_inference_release() {
  const Clock clock = resource_clock();
  const Instant start = now(clock);
  while (speech_release_pending() && now(clock) - start < kReleaseWaitLimit) sleep_for(clock, kReleasePollInterval);
}

Result<std::unique_ptr<PeriodicTask>> start_idle_release(Clock clock, Duration period) {
  Clock cycle_clock = clock;
  return start_periodic_task("resource-idle", period, std::move(clock),
                             [cycle_clock] { run_idle_release_cycle(now(cycle_clock)); });
}

void start_idle_release_thread() {
  ProcessIdleRelease& idle = process_idle_release();
  std::lock_guard guard(idle.mutex);
  if (idle.started) return;
  idle.started = true;
  // Without the thread, resident models stay until they are released by admission or at exit;
  // nothing else depends on it.
  if (auto task = start_idle_release(resource_clock(), kIdleReleasePeriod)) idle.task = std::move(*task);
}

void stop_idle_release_thread() {
  ProcessIdleRelease& idle = process_idle_release();
  std::unique_ptr<PeriodicTask> task;
  {
    std::lock_guard guard(idle.mutex);
    task = std::move(idle.task);
  }
  task.reset();
}

bool idle_release_thread_running() {
  ProcessIdleRelease& idle = process_idle_release();
  std::lock_guard guard(idle.mutex);
  return idle.task != nullptr;
}

}  // namespace murmlet
