#pragma once
// Starting a microphone capture: a thread "microphone-owner" opens the input stream, reports
// readiness, holds the stream while it runs, waits for post-roll after a stop request, closes the
// stream and sends the final events. The starter gets its handle only once audio flows.
//
//   auto capture = open_microphone_capture(settings.microphone, now(system_clock()));
//   if (!capture) return fail(capture.error().message);
//   Receiver<CaptureEvent> audio = *take_audio_receiver(*capture);
//   ... read chunks until CaptureEnd; raise *capture->stop_flag for an orderly end ...
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio.h"
#include "base/clock.h"
#include "base/result.h"
#include "platform/audio_backend.h"

namespace murmlet {

inline constexpr std::size_t kCaptureChannelCapacity = 4096;
inline constexpr std::chrono::seconds kMicrophoneReadyTimeout{8};
// The owner gives up waiting for post-roll this long after the stop request.
inline constexpr std::chrono::milliseconds kPostRollWallLimit{600};

// The audio system and the clock a capture runs on; tests put fakes in.
struct CaptureEnvironment {
  platform::AudioBackend backend = platform::pulse_audio_backend();
  Clock clock = system_clock();
};

// Starts one capture of `microphone` (a device name; absent or empty: the default input) and
// returns its handle once the stream runs. `start` is the caller's start instant, read on the
// environment's clock just before. A meeting capture takes the busy slot of its device kind
// (default or named) until its owner has ended. `stop_flag` is the caller's, for an orderly end.
Result<MicrophoneCapture> start_microphone_capture(std::optional<std::string> microphone, Instant start,
                                                   CaptureMode mode, std::shared_ptr<std::atomic<bool>> stop_flag,
                                                   const CaptureEnvironment& environment = {});

// A capture with a new stop flag, not in meeting mode: for dictation and the microphone check.
Result<MicrophoneCapture> open_microphone_capture(std::optional<std::string> microphone, Instant start,
                                                  const CaptureEnvironment& environment = {});

}  // namespace murmlet
