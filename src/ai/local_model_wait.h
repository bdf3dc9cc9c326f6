#pragma once
// What the Notes-model users (the vocabulary review, the meeting notes, the dictation's cleanup
// hand-off) share: the model choice read in one hold of the data-store lock, and the wait until
// the local text model may run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ai/ai_settings.h"
#include "base/clock.h"
#include "base/result.h"
#include "store/settings.h"

namespace murmlet {

struct DataStore;

struct NotesModelChoice {
  std::string ai_model;     // `model` of the AI settings
  std::string notes_model;  // `notesModel` of the settings
  AiBackend backend = AiBackend::Local;
  TextAcceleration text_acceleration = TextAcceleration::Auto;
};

// The AI settings, then the settings, under one hold of the lock; the first error met.
Result<NotesModelChoice> load_settings_and_ai_settings(const DataStore& store);

// Asks admission whether `role` may run `model_id` for `job_label` now.
using LocalModelAdmission =
    std::function<Result<void>(std::string_view role, std::string_view model_id, std::string_view job_label)>;

inline constexpr std::chrono::milliseconds kLocalModelPollInterval{50};

// Polls admission every 50 ms until it admits. The cancel and the stop flag end the wait with
// their sentences, a "Memory unavailable:" refusal ends it at once, and any other refusal still
// standing after `limit_seconds` whole seconds ends it with the busy sentence.
Result<void> wait_for_local_text_model(std::string_view role, std::string_view model_id, std::string_view job_label,
                                       std::uint64_t limit_seconds, const std::atomic<bool>& cancel,
                                       const std::atomic<bool>& stop, const Clock& clock = system_clock(),
                                       const LocalModelAdmission& admit = {});

}  // namespace murmlet
