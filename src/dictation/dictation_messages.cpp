#include "dictation/dictation_messages.h"

#include <utility>

namespace murmlet {

DictationStart::DictationStart(DictationStart&& other) noexcept
    : capture(std::move(other.capture)),
      options(std::move(other.options)),
      backlog(std::exchange(other.backlog, std::nullopt)),
      prewarm(std::exchange(other.prewarm, std::nullopt)),
      busy(std::exchange(other.busy, std::nullopt)),
      session(other.session),
      stop(std::move(other.stop)),
      stop_requested(std::move(other.stop_requested)),
      cleanup_stop(std::move(other.cleanup_stop)),
      cancel(std::move(other.cancel)) {}

DictationStart::~DictationStart() { release_dictation_session(*this); }

void release_dictation_session(DictationStart& start) {
  // Releasing the capture raises its abort flag, which is also the session's cancel flag; whether
  // the session had been cancelled must be read before.
  const bool cancelled = start.cancel && start.cancel->load(std::memory_order_acquire);
  start.options = SessionOptions{};
  stop_capture_session(start.capture);
  if (start.backlog) {
    close_dictation_backlog(*start.backlog);
    start.backlog.reset();
  }
  if (start.prewarm) {
    // The pre-warm's thread keeps its own reference to the cancel flag; the handle's copy only
    // tells the end whether to release the resident worker at once.
    start.prewarm->engine_shutdown = std::make_shared<std::atomic<bool>>(cancelled);
    end_punctuation_prewarm(*start.prewarm);
    start.prewarm.reset();
  }
  start.busy.reset();
}

std::uint64_t dictation_event_session(const DictationEvent& event) {
  return std::visit([](const auto& variant) { return variant.session; }, event);
}

}  // namespace murmlet
