#pragma once
// The dictation publisher: the body of the thread "dictation-events", the one place where a
// running dictation's progress reaches the application state. It takes the events of the engine,
// its level reports and the session loop, applies each to the dictation control record and the
// application state, publishes the state, saves every finished dictation in the history and
// starts its paste delivery.
//
// Lock order: the dictation control record, then the application state, then the
// latest-dictation id; the data-store lock is taken while the first two are held.
#include <chrono>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "dictation/dictation_messages.h"

namespace murmlet {

struct Runtime;
struct DictationEngine;

inline constexpr std::string_view kRecognitionIncompleteNotice =
    "Recognition incomplete. Review the text before copying it.";
inline constexpr std::string_view kTextReadyNotice = "Text ready";
// Levels are applied at most this often, by the control record's time of the last one.
inline constexpr std::chrono::milliseconds kAppliedLevelPeriod{100};

struct DictationPublisherContext {
  Receiver<DictationEvent> events;
  // Weak, so that the publisher never keeps the runtime alive; the application comes from the
  // runtime once it is attached (attach_runtime).
  std::weak_ptr<Runtime> runtime;
  // Of the level throttle and of the paste delivery's focus phase.
  Clock clock = system_clock();
};

// Starts "dictation-events" on the engine's event receiver, with a weak reference to the runtime
// and the engine's clock. Fails with "Cannot start the dictation event handler: " and the reason.
Result<void> start_dictation_publisher(DictationEngine& engine, Receiver<DictationEvent> events,
                                       std::weak_ptr<Runtime> runtime);

// Returns when every sender of the event channel has gone. An event that arrives while the
// runtime or its application is gone is dropped; so is one for a dictation that is not the
// active one, or whose delivery has begun.
void run_dictation_publisher(DictationPublisherContext context);

}  // namespace murmlet
