/*
 * Turns a cue kind into a short sine tone and plays it on the default output device.
 * start_audio_cue looks up pitch and length and runs run_cue_player on a new thread, which builds
 * the stream, arms the cue and then polls it, while the stream's callback fills buffers through
 * render_cue_tone. The two sides communicate through the atomics in CueState: the state goes from
 * Idle to Armed to Playing, or to Cancelled, and finish_ns tells the poller when to close the
 * stream. A tone linked to a capture must have its window marked there before its first sample is
 * written.
 */
#include "audio/cue_tone.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/saturating.h"
#include "base/threads.h"

namespace murmlet {

namespace {

using platform::SampleFormat;

constexpr float kTwoPi = 6.2831855f;
constexpr float kToneAmplitude = 0.06f;
constexpr double kCueTailSeconds = 0.09;
// Longer than the longest tone in cue_tone_for_kind, 140 ms.
constexpr std::uint64_t kCueWindowMs = 155;
constexpr auto kArmedLimit = std::chrono::seconds(1);
constexpr auto kCuePollInterval = std::chrono::milliseconds(2);

constexpr std::uint32_t status(CueStatus value) { return static_cast<std::uint32_t>(value); }

// Compare-and-swap rather than a store, because the cue thread and the callback both change the
// state: a transition whose starting state is already gone fails and leaves the newer state, such
// as Cancelled, in place.
bool swap_status(CueState& state, CueStatus from, CueStatus to) {
  std::uint32_t expected = status(from);
  return state.state.compare_exchange_strong(expected, status(to));
}

std::uint64_t seconds_to_ns(double seconds) {
  double ns = seconds * 1e9;
  // The negated comparison also catches NaN, which would make the cast below undefined.
  if (!(ns > 0.0)) return 0;
  if (ns >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

// Clamps before the cast, since 1.0 scales to 32768, one more than the type holds. The tone's peak
// of 0.06 becomes 1966.
std::int16_t to_i16(float value) {
  float scaled = value * 32768.0f;
  if (scaled > 32767.0f) return 32767;
  if (scaled < -32767.0f) return -32768;
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

void write_frame(const CueTone& tone, std::byte* frame, float value) {
  switch (tone.format) {
    case SampleFormat::F32:
      for (std::uint16_t c = 0; c < tone.channels; ++c) std::memcpy(frame + c * 4, &value, 4);
      break;
    case SampleFormat::I16: {
      std::int16_t sample = to_i16(value);
      for (std::uint16_t c = 0; c < tone.channels; ++c) std::memcpy(frame + c * 2, &sample, 2);
      break;
    }
    case SampleFormat::U16: {
      // Flipping the top bit moves the signed range to one centred on 32768: 0 becomes 32768 and
      // 1966 becomes 34734.
      auto sample = static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(value)) ^ 0x8000u);
      for (std::uint16_t c = 0; c < tone.channels; ++c) std::memcpy(frame + c * 2, &sample, 2);
      break;
    }
    default: break;
  }
}

bool supported_format(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16;
}

std::size_t frame_bytes(const CueTone& tone) { return platform::sample_format_bytes(tone.format) * tone.channels; }

void write_silence(const CueTone& tone, const platform::OutputBuffer& buffer) {
  // Goes through write_frame instead of zeroing bytes because U16 silence is 32768, not 0. The
  // smaller of the two sizes keeps writes inside the buffer.
  std::size_t bytes = std::min(buffer.bytes.size(), buffer.frames * frame_bytes(tone));
  std::size_t frames = frame_bytes(tone) == 0 ? 0 : bytes / frame_bytes(tone);
  for (std::size_t f = 0; f < frames; ++f) write_frame(tone, buffer.bytes.data() + f * frame_bytes(tone), 0.0f);
}

// One start attempt of a linked tone: it starts only when its place in the capture is marked.
bool start_linked_tone(const CueCaptureLink& link, CueState& state, Duration delay, Instant callback) {
  // Both parts count from the capture's start: a callback 200 ms into the capture with a 20 ms
  // delay puts the tone at 220 ms.
  CaptureTime heard_at = add_capture_times(capture_time_from(delay), capture_time_from(callback - link.start));
  auto record = lock(link.shared->cue);
  // A poisoned record cannot be trusted to place the cue, so the tone does not start.
  if (!record) return false;
  // Playing is claimed before the window is marked, so a cue cancelled in the meantime leaves no
  // mark in the capture.
  if (!swap_status(state, CueStatus::Armed, CueStatus::Playing)) return false;
  if (!mark_cue_window(**record, heard_at)) {
    // Back to Armed so that the next buffer can try again; if the cue was cancelled meanwhile, the
    // swap fails and it stays cancelled.
    swap_status(state, CueStatus::Playing, CueStatus::Armed);
    return false;
  }
  return true;
}

}  // namespace

std::optional<CueToneRequest> cue_tone_for_kind(std::string_view kind) {
  if (kind == "start") return CueToneRequest{660.0f, 0.055};
  if (kind == "stop") return CueToneRequest{440.0f, 0.045};
  if (kind == "complete") return CueToneRequest{880.0f, 0.07};
  if (kind == "error") return CueToneRequest{220.0f, 0.14};
  return std::nullopt;
}

CueTone make_cue_tone(float frequency, double duration_seconds, const platform::StreamConfig& config,
                      std::optional<CueCaptureLink> link) {
  CueTone tone;
  tone.frequency = frequency;
  tone.duration_seconds = duration_seconds;
  tone.rate = static_cast<float>(config.sample_rate);
  tone.channels = config.channels;
  double frames = std::floor(static_cast<double>(tone.rate) * duration_seconds);
  // A zero, negative or NaN length gives no frames, so each sample is 0. For "start" at 44100 Hz,
  // 2425.5 is floored to 2425.
  tone.total_frames = frames > 0.0 ? static_cast<std::uint64_t>(frames) : 0;
  tone.format = config.format;
  tone.link = std::move(link);
  return tone;
}

float cue_tone_sample(const CueTone& tone, std::uint64_t index) {
  if (index >= tone.total_frames) return 0.0f;
  float i = static_cast<float>(index);
  // The fade length in frames, 240 at 48000 Hz: frame 120 plays at half amplitude, and the last
  // frame at 1/240 of it.
  float r5 = tone.rate * 0.005f;
  float fade_in = std::min(i / r5, 1.0f);
  float fade_out = std::min(static_cast<float>(tone.total_frames - index) / r5, 1.0f);
  return std::sin(kTwoPi * tone.frequency * i / tone.rate) * kToneAmplitude * std::min(fade_in, fade_out);
}

bool cue_may_continue(CueState& state, const std::optional<CueCaptureLink>& link) {
  if (link) {
    bool capture_stopped = link->stop_flag->load() || link->shared->stopped.load() || link->shared->abort_flag->load();
    if (capture_stopped) {
      state.state.store(status(CueStatus::Cancelled));
      return false;
    }
  }
  std::uint32_t now_status = state.state.load();
  // Idle answers false too, so buffers requested before arming are silent, and run_cue_player must
  // arm the cue before entering its loop.
  return now_status == status(CueStatus::Armed) || now_status == status(CueStatus::Playing);
}

bool mark_cue_window(CueWindow& record, CaptureTime time) {
  if (!record.anchor_start) return false;
  std::uint64_t position =
      frame_at_time(FrameAnchor{*record.anchor_start, record.anchor_frames, record.anchor_rate}, time);
  if (position < record.consumed_frames || record.cue_marked) return false;
  // Rounds up so the window never falls short of its length: 155 ms at 44100 Hz is 6835.5 frames
  // and becomes 6836.
  std::uint64_t window_frames = (static_cast<std::uint64_t>(record.anchor_rate) * kCueWindowMs + 999) / 1000;
  record.cue_marked = true;
  record.cue_start_frame = position;
  record.cue_end_frame = saturating_add(position, window_frames);
  return true;
}

bool render_cue_tone(CueTone& tone, CueState& state, const platform::OutputBuffer& buffer) {
  if (!buffer.callback_time) {
    // The stream's error path: a cue stream only cancels itself.
    state.state.store(status(CueStatus::Cancelled));
    return false;
  }
  Instant callback = *buffer.callback_time;
  // Without a latency from the audio system, the buffer is heard once it has played out: its
  // duration at the stream rate, in whole nanoseconds so that the cue's place on the capture's
  // timeline is exact.
  Duration delay = std::chrono::nanoseconds(static_cast<std::int64_t>(buffer.frames) * 1'000'000'000 /
                                            std::max<std::int64_t>(static_cast<std::int64_t>(tone.rate), 1));
  // A reported playback time replaces the estimate; one that lies before the callback counts as no
  // delay.
  if (buffer.playback_time) delay = std::max(*buffer.playback_time - callback, Duration::zero());

  if (!cue_may_continue(state, tone.link)) {
    write_silence(tone, buffer);
    return true;
  }
  // The position stays 0 until a frame of the tone is written, so a start that fails is retried
  // with each later buffer while the cue remains armed.
  if (tone.position == 0) {
    bool started = tone.link ? start_linked_tone(*tone.link, state, delay, callback)
                             : swap_status(state, CueStatus::Armed, CueStatus::Playing);
    if (!started) {
      write_silence(tone, buffer);
      return true;
    }
    // Counted from state.start, as the poller's elapsed time is. A callback at 50 ms with a 20 ms
    // delay and a 55 ms tone finishes at 215 ms, including the 90 ms tail.
    std::uint64_t finish = saturating_add(capture_time_ns(capture_time_from(delay)),
                                          capture_time_ns(capture_time_from(callback - state.start)));
    finish = saturating_add(finish, seconds_to_ns(tone.duration_seconds + kCueTailSeconds));
    state.finish_ns.store(finish);
  }

  std::size_t bytes_per_frame = frame_bytes(tone);
  std::size_t frames = bytes_per_frame == 0 ? 0 : std::min(buffer.frames, buffer.bytes.size() / bytes_per_frame);
  for (std::size_t f = 0; f < frames; ++f) {
    // Past the tone's end the sample is 0, so this same loop fills the tail with silence until the
    // stream is closed.
    write_frame(tone, buffer.bytes.data() + f * bytes_per_frame, cue_tone_sample(tone, tone.position));
    tone.position += 1;
  }
  return true;
}

void run_cue_player(const platform::AudioBackend& backend, float frequency, double duration_seconds,
                    std::optional<CueCaptureLink> link, const Clock& clock) {
  if (!backend.default_output_device || !backend.default_output_config || !backend.build_output_stream) return;
  std::optional<platform::AudioDevice> device = backend.default_output_device();
  if (!device) return;
  Result<platform::StreamConfig> config = backend.default_output_config(*device);
  if (!config || config->channels == 0 || config->sample_rate == 0) return;

  struct Cue {
    CueState state;
    CueTone tone;
  };
  // Both callbacks hold a share, so the state and tone live as long as either the stream or this
  // function needs them.
  auto cue = std::make_shared<Cue>();
  // Read before the stream is built, so time spent opening the device counts towards kArmedLimit.
  cue->state.start = now(clock);
  if (!supported_format(config->format)) return;
  cue->tone = make_cue_tone(frequency, duration_seconds, *config, link);

  platform::OutputCallbacks callbacks;
  callbacks.on_buffer = [cue](const platform::OutputBuffer& buffer) {
    return render_cue_tone(cue->tone, cue->state, buffer);
  };
  callbacks.on_error = [cue](std::string_view) { cue->state.state.store(status(CueStatus::Cancelled)); };
  Result<platform::OutputStream> stream = backend.build_output_stream(*device, *config, std::move(callbacks));
  if (!stream) return;
  if (!stream->play || !stream->play()) return;
  // Swapping from Idle keeps a Cancelled that a callback may have stored since play().
  swap_status(cue->state, CueStatus::Idle, CueStatus::Armed);

  while (cue_may_continue(cue->state, link)) {
    std::uint64_t elapsed_ns = capture_time_ns(capture_time_from(now(clock) - cue->state.start));
    std::uint32_t current = cue->state.state.load();
    std::uint64_t finish = cue->state.finish_ns.load();
    // The callback sets Playing before it stores finish_ns, so a 0 here means the end is not known
    // yet, not that it has passed.
    if (current == status(CueStatus::Playing) && finish != 0) {
      if (elapsed_ns >= finish) break;
    } else if (current == status(CueStatus::Cancelled)) {
      break;
    }
    // The swap settles the race with the callback: if the tone has just started, it fails and the
    // loop goes on until the finish time.
    if (now(clock) - cue->state.start >= kArmedLimit &&
        swap_status(cue->state, CueStatus::Armed, CueStatus::Cancelled)) {
      break;  // the tone never started
    }
    sleep_for(clock, kCuePollInterval);
  }
  // Dropping the stream stops the output; no callback runs after this.
}

std::optional<std::thread> start_audio_cue(platform::AudioBackend backend, std::string_view kind,
                                           std::optional<CueCaptureLink> link, Clock clock) {
  std::optional<CueToneRequest> request = cue_tone_for_kind(kind);
  if (!request) return std::nullopt;
  // The thread owns everything it uses; `kind` is only a view, so it is resolved to a request
  // before the thread starts.
  auto thread = spawn_named_thread("cue-tone", [backend = std::move(backend), request = *request,
                                                link = std::move(link), clock = std::move(clock)]() mutable {
    run_cue_player(backend, request.frequency, request.duration_seconds, std::move(link), clock);
  });
  if (!thread) return std::nullopt;  // the cue is simply not heard
  return std::move(*thread);
}

void play_audio_cue(platform::AudioBackend backend, std::string_view kind, std::optional<CueCaptureLink> link) {
  std::optional<std::thread> thread = start_audio_cue(std::move(backend), kind, std::move(link));
  // Destroying a joinable std::thread would terminate the process, so the handle is detached
  // before it goes out of scope.
  if (thread) thread->detach();
}

}  // namespace murmlet
