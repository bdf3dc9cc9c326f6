#pragma once
// Starting the punctuation worker in the background when a dictation begins, so that its first
// punctuation pass finds the model loaded, on the thread "punctuation-prewarm".

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "models/punctuation_package.h"

namespace murmlet {

inline constexpr std::string_view kPunctuationPrewarmThreadName = "punctuation-prewarm";

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One dictation's pre-warm: it counts as a user of the worker from its start until its end.
struct PunctuationPrewarm {
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag engine_shutdown;
  std::optional<std::thread> thread;  // absent when the thread could not start
};

// Nothing when not enabled. Otherwise counts one user, selects the package on the calling thread
// and starts the thread; a thread that cannot start leaves the handle without one.
std::optional<PunctuationPrewarm> spawn_punctuation_prewarm(bool enabled, const std::filesystem::path& models_folder,
                                                            SharedFlag engine_shutdown);

// The thread's body: within its own deadline, waits for the slot and starts the worker, then
// records "punctuation-prewarm-ready" or "punctuation-prewarm-unavailable".
void prewarm_punctuation_worker(const PunctuationSelection& selection, const SharedFlag& stop,
                                const SharedFlag& engine_shutdown);

// When the dictation ends: stops and joins the thread, counts the user off, then releases the
// worker at once when the engine shuts down, else as the retention allows.
void end_punctuation_prewarm(PunctuationPrewarm& prewarm);

}  // namespace murmlet
