#pragma once
// Short sine tones on the default output device that give a dictation audible feedback.
//
// A tone may be linked to a running microphone capture (the dictation's start cue is). The
// microphone hears such a tone too, so before its first audible sample the tone marks in the
// capture's cue record where it will lie, and the dictation later silences exactly those frames.
// A linked tone plays only when it can be marked, and it stops when its capture stops.
//
// Every failure is silent: with no output device, no configuration, an unsupported format or a
// stream that fails, the cue is simply not heard.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "audio/audio.h"
#include "base/clock.h"
#include "platform/audio_backend.h"

namespace murmlet {

// The capture a tone may fall into.
struct CueCaptureLink {
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Instant start;  // the capture's start instant
};

enum class CueStatus : std::uint32_t { Idle = 0, Armed = 1, Playing = 2, Cancelled = 3 };

// Shared by the cue thread and the output callback.
struct CueState {
  Instant start;                             // origin of the cue's own clock
  std::atomic<std::uint64_t> finish_ns = 0;  // when the cue is over, after start; 0 until playing
  std::atomic<std::uint32_t> state = 0;      // a CueStatus
};

// The tone, fixed when the stream is built; `position` is advanced by the output callback only.
struct CueTone {
  float frequency = 0.0f;  // Hz
  double duration_seconds = 0.0;
  float rate = 0.0f;  // the output stream's sample rate
  std::uint16_t channels = 0;
  std::uint64_t total_frames = 0;  // ⌊rate × duration⌋
  platform::SampleFormat format = platform::SampleFormat::F32;
  std::optional<CueCaptureLink> link;
  std::uint64_t position = 0;  // frames written so far
};

struct CueToneRequest {
  float frequency = 0.0f;
  double duration_seconds = 0.0;
};

// "start" 660 Hz for 55 ms, "stop" 440 Hz for 45 ms, "complete" 880 Hz for 70 ms, "error" 220 Hz
// for 140 ms; nothing for any other kind.
std::optional<CueToneRequest> cue_tone_for_kind(std::string_view kind);

CueTone make_cue_tone(float frequency, double duration_seconds, const platform::StreamConfig& config,
                      std::optional<CueCaptureLink> link);

// The tone's value at frame `index`: a sine at 0.06 of full scale with a 5 ms linear fade in and
// out, 0 past the tone's end.
float cue_tone_sample(const CueTone& tone, std::uint64_t index);

// False (and the state set to cancelled) once a linked capture stops; otherwise whether the cue
// is armed or playing.
bool cue_may_continue(CueState& state, const std::optional<CueCaptureLink>& link);

// Places a cue of 155 ms of capture at `time` in the capture's record, which the caller holds
// locked. False when no chunk has been measured yet, the place has been read by the dictation
// already, or a cue is marked already.
bool mark_cue_window(CueWindow& record, CaptureTime time);

// The output callback for F32, I16 and U16 streams. Answers false, with the state set to
// cancelled, when the buffer's time could not be placed on the monotonic clock.
bool render_cue_tone(CueTone& tone, CueState& state, const platform::OutputBuffer& buffer);

// The body of the cue thread: plays one tone on the default output device and returns when it
// is over, cancelled (an armed tone that has not started within 1 second is) or impossible.
void run_cue_player(const platform::AudioBackend& backend, float frequency, double duration_seconds,
                    std::optional<CueCaptureLink> link, const Clock& clock = system_clock());

// Starts run_cue_player for `kind` on a thread of its own, "cue-tone"; no thread for an unknown
// kind. A cue thread always ends within about a second and a half.
std::optional<std::thread> start_audio_cue(platform::AudioBackend backend, std::string_view kind,
                                           std::optional<CueCaptureLink> link, Clock clock = system_clock());

// As start_audio_cue, without waiting for the thread: the caller is a dictation that must not
// wait for its feedback, and the thread ends on its own.
void play_audio_cue(platform::AudioBackend backend, std::string_view kind, std::optional<CueCaptureLink> link);

}  // namespace murmlet
