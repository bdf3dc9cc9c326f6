/*
 * Reads the model choice for text jobs and holds a job back until admission lets its local model
 * run. The wait blocks the calling thread, sleeping between attempts on the clock it is given.
 */
#include "ai/local_model_wait.h"

#include <fmt/format.h>

#include "resources/model_admission.h"
#include "store/store.h"

namespace murmlet {

Result<NotesModelChoice> load_settings_and_ai_settings(const DataStore& store) {
  auto held = MURMLET_TRY(lock_data_store(store));
  AiSettings ai = MURMLET_TRY(read_ai_settings_file(store));
  Settings settings = MURMLET_TRY(read_settings_file(store));
  return NotesModelChoice{
      .ai_model = std::move(ai.model),
      .notes_model = std::move(settings.notes_model),
      .backend = ai.backend,
      .text_acceleration = settings.text_acceleration,
  };
}

Result<void> wait_for_local_text_model(std::string_view role, std::string_view model_id, std::string_view job_label,
                                       std::uint64_t limit_seconds, const std::atomic<bool>& cancel,
                                       const std::atomic<bool>& stop, const Clock& clock,
                                       const LocalModelAdmission& admit) {
  const Instant start = now(clock);
  for (;;) {
    // Both flags are read before each attempt, so a job already cancelled is never admitted; with
    // both set, the cancel sentence wins.
    if (cancel.load(std::memory_order_acquire)) return fail("Local text job cancelled while waiting for the model.");
    if (stop.load(std::memory_order_acquire)) return fail("Local text job stopped while waiting for the model.");
    Result<void> admitted = admit ? admit(role, model_id, job_label) : admit_local_model(role, model_id, job_label);
    if (admitted) return ok();
    const std::string& refusal = admitted.error().message;
    // Returned unchanged, so the caller sees admission's own text.
    if (refusal.starts_with("Memory unavailable:")) return admitted;
    // Whole seconds, rounded down: with a limit of 3, 2.95 s counts as 2 and polling goes on. A
    // limit of 0 still gets one attempt.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now(clock) - start);
    if (static_cast<std::uint64_t>(waited.count()) >= limit_seconds) {
      return fail(fmt::format("Local text inference stayed busy while waiting ({}/{}). {}", role, model_id, refusal));
    }
    sleep_for(clock, kLocalModelPollInterval);
  }
}

}  // namespace murmlet
