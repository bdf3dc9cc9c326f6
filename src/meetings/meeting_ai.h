#pragma once
// Automatic meeting titles: the record the title worker shares with the rest of the core, its
// wake-up signal, and the interruption of a running title job by foreground work.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "json/json_decode.h"
#include "store/settings.h"

namespace murmlet {

// What the title watch keeps for the title worker: the parts of the application state it needs.
struct TitleView {
  std::string notes_model;
  std::vector<std::string> ready_cleanup_model_ids;  // in list order
  bool auto_meeting_titles = true;
  bool idle = true;  // no dictation under way and no meeting recording
  TextAcceleration text_acceleration = TextAcceleration::Auto;
  bool operator==(const TitleView&) const = default;
};

// The kinds of notes a meeting's notes can be generated as.
enum class NotesPreset : std::uint8_t {
  Summary = 0,
  Tasks = 1,
  Speakers = 2,
  Brief = 3,
  FormattedTranscript = 4,
  Custom = 5
};

inline constexpr std::array<json::EnumName<NotesPreset>, 6> kNotesPresetNames = {{
    {"summary", NotesPreset::Summary},
    {"tasks", NotesPreset::Tasks},
    {"speakers", NotesPreset::Speakers},
    {"brief", NotesPreset::Brief},
    {"formattedTranscript", NotesPreset::FormattedTranscript},
    {"custom", NotesPreset::Custom},
}};

// The preset of an exact word; nothing for any other text.
std::optional<NotesPreset> parse_notes_preset(std::string_view word);

// A notify-one signal that remembers: a ring while nobody waits lets the next wait return at
// once, and several rings before a wait count as one.
struct TitleWakeup {
  std::mutex mutex;
  std::condition_variable_any rung_changed;
  bool rung = false;
  // The doorbell of a waiter on the async runtime, run under the mutex by every ring; it must
  // only hand the news on, never block.
  std::function<void()> on_ring;
};

void ring_title_wakeup(TitleWakeup& wakeup);
// Takes a stored ring without waiting; whether there was one.
bool take_title_wakeup(TitleWakeup& wakeup);
// Waits for a ring and takes it; false when `deadline` (none: no limit) came first.
bool wait_for_title_wakeup(TitleWakeup& wakeup, const Clock& clock, std::optional<Instant> deadline);

// The cancel flag of the title job that is generating now, if any.
using TitleJobSlot = PoisonableMutex<std::optional<std::shared_ptr<std::atomic<bool>>>>;

// Shared by the title worker, the title watch and the quit sequence for the whole run.
struct TitleWorkerRecord {
  TitleWakeup wakeup;
  TitleJobSlot job;
  // The watch's view of the latest app-state that changed it; none until the first event.
  PoisonableMutex<std::optional<TitleView>> view;
  std::atomic<bool> watch_registered{false};
};

// Sets the running title job's cancel flag, if one runs. A broken slot lock sets nothing.
void interrupt_automatic_titles(TitleWorkerRecord& record);

}  // namespace murmlet
