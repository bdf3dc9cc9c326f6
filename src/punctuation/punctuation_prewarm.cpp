/*
 * Has the punctuation worker started on a background thread while a dictation runs, and gives up
 * the claim on it when the dictation ends. Spawning counts a user of the worker; the thread then
 * polls for the worker slot until it gets it, a flag is set or the deadline passes. Ending stops
 * and joins the thread before it counts the user off, so each handle needs exactly one end call to
 * keep the count balanced.
 */
#include "punctuation/punctuation_prewarm.h"

#include <cmath>
#include <string>

#include "base/threads.h"
#include "platform/process.h"
#include "punctuation/punctuation_host.h"
#include "punctuation/punctuation_pass.h"
#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace {

// A null flag reads as not set.
bool flag_set(const SharedFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

}  // namespace

void prewarm_punctuation_worker(const PunctuationSelection& selection, const SharedFlag& stop,
                                const SharedFlag& engine_shutdown) {
  const PunctuationHostOptions options = punctuation_host_options();
  const Instant started = now(options.clock);
  const Instant deadline = started + options.prewarm_timeout;
  const PunctuationCancelCheck cancel = [&] { return flag_set(stop) || flag_set(engine_shutdown); };
  bool ready = false;
  while (!cancel() && now(options.clock) < deadline) {
    auto guard = try_lock_punctuation_worker_slot();
    if (!guard && guard.error() == TryLockFailure::Busy) {
      std::this_thread::sleep_for(kPunctuationPollInterval);
      continue;
    }
    // A failure other than Busy ends the wait at once; it is recorded as unavailable.
    if (!guard) break;
    std::optional<PunctuationWorker>& slot = **guard;
    if (spawn_punctuation_worker(slot, selection, cancel) && slot) {
      // Read after the start returns, so the time the start took lies before it.
      slot->last_use = now(slot->clock);
      ready = true;
    }
    break;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now(options.clock) - started).count();
  record_recognition_event(ready ? "punctuation-prewarm-ready" : "punctuation-prewarm-unavailable",
                           kPunctuationEventModel, static_cast<std::uint32_t>(platform::current_process_id()), 0,
                           static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), 0);
}

std::optional<PunctuationPrewarm> spawn_punctuation_prewarm(bool enabled, const std::filesystem::path& models_folder,
                                                            SharedFlag engine_shutdown) {
  if (!enabled) return std::nullopt;
  punctuation_worker_users().fetch_add(1, std::memory_order_acq_rel);
  PunctuationPrewarm prewarm;
  prewarm.engine_shutdown = std::move(engine_shutdown);
  PunctuationSelection selection = select_current_punctuation_model(models_folder);
  // The closure holds its own copies of the selection and both flags, because the handle moves to
  // the caller while the thread runs.
  auto thread =
      spawn_named_thread(std::string(kPunctuationPrewarmThreadName),
                         [selection = std::move(selection), stop = prewarm.stop, shutdown = prewarm.engine_shutdown] {
                           prewarm_punctuation_worker(selection, stop, shutdown);
                         });
  if (thread) prewarm.thread = std::move(*thread);
  return prewarm;
}

void end_punctuation_prewarm(PunctuationPrewarm& prewarm) {
  prewarm.stop->store(true, std::memory_order_release);
  if (prewarm.thread) {
    join_unless_current(*prewarm.thread);
    prewarm.thread.reset();
  }
  // Runs even when no thread could start, since the user was counted before that was known.
  punctuation_worker_users().fetch_sub(1, std::memory_order_acq_rel);
  if (flag_set(prewarm.engine_shutdown)) {
    (void)release_punctuation_worker_now();
  } else {
    release_idle_punctuation_worker(std::min<std::uint8_t>(model_retention_code(), 3));
  }
}

}  // namespace murmlet
