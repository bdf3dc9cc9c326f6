/*
 * Turns the exact word of a notes preset into its value, and carries wake-ups and cancels to the
 * title worker. A ring sets one flag under the mutex; a blocking waiter learns of it through the
 * condition variable, an async one through the doorbell, and whoever takes the flag clears it.
 */
#include "meetings/meeting_ai.h"

#include <utility>

namespace murmlet {

std::optional<NotesPreset> parse_notes_preset(std::string_view word) {
  for (const json::EnumName<NotesPreset>& name : kNotesPresetNames) {
    if (name.text == word) return name.value;
  }
  return std::nullopt;
}

void ring_title_wakeup(TitleWakeup& wakeup) {
  {
    std::scoped_lock hold(wakeup.mutex);
    wakeup.rung = true;
    // Under the mutex, so that a waiter that takes its doorbell away is never rung afterwards.
    if (wakeup.on_ring) wakeup.on_ring();
  }
  wakeup.rung_changed.notify_one();
}

bool take_title_wakeup(TitleWakeup& wakeup) {
  std::scoped_lock hold(wakeup.mutex);
  return std::exchange(wakeup.rung, false);
}

bool wait_for_title_wakeup(TitleWakeup& wakeup, const Clock& clock, std::optional<Instant> deadline) {
  std::unique_lock hold(wakeup.mutex);
  auto rung = [&] { return wakeup.rung; };
  if (deadline) {
    if (!wait_until(clock, wakeup.rung_changed, hold, *deadline, rung)) return false;
  } else {
    wakeup.rung_changed.wait(hold, rung);
  }
  wakeup.rung = false;
  return true;
}

void interrupt_automatic_titles(TitleWorkerRecord& record) {
  auto slot = lock(record.job);
  if (!slot) return;
  const auto& flag = **slot;
  // The slot may hold no job, or a job entry with a null pointer; in both cases there is no flag
  // to set.
  if (flag && *flag) (*flag)->store(true, std::memory_order_release);
}

}  // namespace murmlet
