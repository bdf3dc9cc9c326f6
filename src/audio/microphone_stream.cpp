/*
 * Opens a capture source, a device or a WAV file played in its place, and turns what it delivers
 * into mono float chunks with timing for a capture meter. Opening picks the source, checks a
 * device's configuration and selects the sample conversion once, as a template instance, so the
 * audio callback does not branch on the format. The callback and the playback thread both end in
 * measure_capture_levels, and both stop delivering once the capture has an error, was stopped or
 * was aborted. The order of calls is open, start, optionally pause, then release, which ends the
 * source before it touches the meter.
 */
#include "audio/microphone_stream.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/threads.h"
#include "store/store.h"

namespace murmlet {
namespace {

using platform::SampleFormat;

// The exchange succeeds only while the cell holds 0, so the first error of a capture stays and a
// later one changes nothing.
void set_stream_error(std::atomic<std::uint32_t>& error) {
  std::uint32_t expected = 0;
  error.compare_exchange_strong(expected, static_cast<std::uint32_t>(CaptureErrorCode::StreamError),
                                std::memory_order_acq_rel);
}

bool capture_has_ended(const CaptureCells& cells) {
  return cells.error->load(std::memory_order_acquire) != 0 || cells.shared->stopped.load(std::memory_order_acquire) ||
         cells.shared->abort_flag->load(std::memory_order_acquire);
}

// One sample of the device's format as a 32-bit float.
template <class Sample>
float convert_sample(Sample value);
template <>
float convert_sample(std::int16_t value) {
  // Scaling by 2^-15 is exact in a float: -32768 becomes -1.0 and 32767 becomes about 0.99997.
  return static_cast<float>(value) * 0x1p-15f;
}
template <>
float convert_sample(std::int32_t value) {
  // A float has 24 significant bits, so large values round: 2147483647 becomes 2^31 in the cast
  // and then exactly 1.0, still within range.
  return static_cast<float>(value) * 0x1p-31f;
}
template <>
float convert_sample(std::uint16_t value) {
  // The midpoint 32768 is silence: 0 becomes -1.0, 32768 becomes 0.0 and 65535 about 0.99997.
  return static_cast<float>(static_cast<std::int32_t>(value) - 32768) * 0x1p-15f;
}
template <>
float convert_sample(float value) {
  return value;
}
template <>
float convert_sample(double value) {
  return static_cast<float>(value);
}

template <class Sample>
std::vector<float> downmix_samples(std::span<const std::byte> bytes, std::uint16_t channels) {
  const std::size_t frame_bytes = sizeof(Sample) * channels;
  // The test for 0 channels keeps the divisor from being 0 and yields an empty result. The
  // division drops a partial frame: 10 bytes of stereo 16-bit audio, at 4 bytes a frame, give 2
  // frames.
  const std::size_t frames = channels == 0 ? 0 : bytes.size() / frame_bytes;
  std::vector<float> mono(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::byte* at = bytes.data() + frame * frame_bytes;
    float sum = 0.0f;
    for (std::uint16_t channel = 0; channel < channels; ++channel) {
      Sample value;
      // Buffers carry no alignment promise.
      std::memcpy(&value, at + channel * sizeof(Sample), sizeof(Sample));
      sum += convert_sample(value);
    }
    // The limit applies to the mean, not to each sample, so 1.4 and 0.2 give 0.8. std::clamp would
    // let a NaN through, hence the isfinite test, which also turns an infinite mean into 0 instead
    // of full scale.
    float mean = sum / static_cast<float>(channels);
    mono[frame] = std::isfinite(mean) ? std::clamp(mean, -1.0f, 1.0f) : 0.0f;
  }
  return mono;
}

// What the input callback keeps between buffers; touched only on the audio thread until the
// stream is closed.
struct MicrophoneCallbackState {
  CaptureState meter;
  // Not 0 in a built stream: open_microphone_stream refuses such a configuration, and
  // on_microphone_input divides by it.
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  // Start of the first buffer that held a whole frame while the capture ran; the offsets of the
  // buffers count from it.
  std::optional<Instant> first_capture;
  Clock clock;
};

template <class Sample>
void on_microphone_input(MicrophoneCallbackState& state, const platform::InputBuffer& buffer) {
  const CaptureCells& cells = state.meter.cells;
  // A buffer without a capture time cannot be placed in the recording. It is recorded as a stream
  // error, which makes capture_has_ended true for the buffers that follow.
  if (!buffer.captured_until) {
    set_stream_error(*cells.error);
    return;
  }
  const std::uint64_t frames = buffer.bytes.size() / (sizeof(Sample) * state.channels);
  // The backend gives the end of the buffer, so its start is the end minus its length: 480 frames
  // at 48,000 Hz last 10 ms, and the buffer began 10 ms before captured_until.
  CaptureTime buffer_length = frames_to_duration(frames, state.rate);
  Instant callback_instant = *buffer.captured_until;
  Instant capture_instant =
      callback_instant - std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(capture_time_ns(buffer_length)));
  // Read before the samples are converted, so the time spent on mixing is not part of it.
  CaptureTime elapsed = capture_elapsed(state.clock, cells.start);
  if (capture_has_ended(cells)) return;
  std::vector<float> mono = downmix_samples<Sample>(buffer.bytes, state.channels);
  // Returning here keeps a buffer without a whole frame from setting first_capture.
  if (mono.empty()) return;
  // The duration is the difference of the two instants, so it has gone through the same conversion
  // to Duration as the offsets below.
  CaptureTime duration =
      callback_instant >= capture_instant ? capture_time_from(callback_instant - capture_instant) : buffer_length;
  if (!state.first_capture) state.first_capture = capture_instant;
  // Stays empty when the buffer starts before the first one, as a negative offset is not passed
  // on.
  std::optional<CaptureTime> offset;
  if (capture_instant >= *state.first_capture) offset = capture_time_from(capture_instant - *state.first_capture);
  measure_capture_levels(state.meter, std::move(mono), elapsed, duration, offset);
}

// The callback owns a share of the state, so the state lives as long as the callback does, and
// copies of the std::function work on the same state.
template <class Sample>
std::function<void(const platform::InputBuffer&)> input_callback(std::shared_ptr<MicrophoneCallbackState> state) {
  return
      [state = std::move(state)](const platform::InputBuffer& buffer) { on_microphone_input<Sample>(*state, buffer); };
}

// The formats here must match is_capture_format_supported. Any other format gives an empty
// function, which open_microphone_stream avoids by checking the format first.
std::function<void(const platform::InputBuffer&)> input_callback_for(SampleFormat format,
                                                                     std::shared_ptr<MicrophoneCallbackState> state) {
  switch (format) {
    case SampleFormat::I16: return input_callback<std::int16_t>(std::move(state));
    case SampleFormat::I32: return input_callback<std::int32_t>(std::move(state));
    case SampleFormat::U16: return input_callback<std::uint16_t>(std::move(state));
    case SampleFormat::F32: return input_callback<float>(std::move(state));
    case SampleFormat::F64: return input_callback<double>(std::move(state));
    default: return nullptr;
  }
}

void trace(const MicrophoneStreamRequest& request, std::string_view event, std::uint64_t value) {
  log_capture_trace(event, request.capture_number, request.cells.start, value, request.clock);
}

Result<MicrophoneStream> build_microphone_stream(const MicrophoneStreamRequest& request,
                                                 const platform::AudioDevice& device,
                                                 const platform::StreamConfig& config) {
  // Format-dependent values are copied into the state here because the callback later receives
  // only the buffer.
  auto state = std::make_shared<MicrophoneCallbackState>(
      MicrophoneCallbackState{init_capture_state(config.sample_rate, request.cells, request.mode), config.channels,
                              config.sample_rate, std::nullopt, request.clock});
  // An aliasing pointer: it points at the meter inside the callback state but shares ownership of
  // the whole state, so the meter stays valid after the stream and its callbacks are gone.
  std::shared_ptr<CaptureState> meter(state, &state->meter);
  platform::InputCallbacks callbacks{
      .on_buffer = input_callback_for(config.format, state),
      .on_error = [error = request.cells.error](std::string_view) { set_stream_error(*error); },
  };
  Result<platform::InputStream> stream = request.backend.build_input_stream(device, config, std::move(callbacks));
  if (!stream) return std::unexpected(stream.error());
  return MicrophoneStream{std::move(*stream), std::move(meter)};
}

// Delivers the samples in pieces of about 10 ms at the pace of a real device, until the stop flag
// is raised or the capture ends. Reaching the end of the samples does not end the loop.
void run_test_audio_playback(std::shared_ptr<CaptureState> meter, std::vector<float> samples, std::uint32_t rate,
                             std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> stop,
                             Clock clock) {
  const CaptureCells& cells = meter->cells;
  // A hundredth of the rate, rounded up: 44,100 Hz gives 441 samples and 11,025 Hz gives 111. For
  // any rate above 0 this is at least 1, so the position always advances.
  const std::uint64_t piece = (std::uint64_t{rate} + 99) / 100;
  std::optional<Instant> origin;
  std::uint64_t position = 0;
  while (!stop->load(std::memory_order_acquire) && !capture_has_ended(cells)) {
    // Until playback is started, and while it is paused, the thread looks at the flags every 5 ms;
    // the position does not move.
    if (!started->load(std::memory_order_acquire)) {
      sleep_for(clock, std::chrono::milliseconds(5));
      continue;
    }
    if (!origin) origin = now(clock);
    CaptureTime offset = frames_to_duration(position, rate);
    // Each due time is computed from the fixed origin and not from the previous piece, so
    // oversleeping does not add up. At 44,100 Hz the piece at position 882 is due 20 ms after the
    // origin.
    Instant due = *origin + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(capture_time_ns(offset)));
    if (Instant current = now(clock); due > current) sleep_for(clock, due - current);
    // Starts as silence, so a piece past the end of the file is padded. With 1,000 samples and
    // pieces of 441, the third piece holds 118 samples and 323 zeros, and later pieces are all
    // zeros.
    std::vector<float> chunk(piece, 0.0f);
    for (std::uint64_t i = 0; i < piece && position + i < samples.size(); ++i) chunk[i] = samples[position + i];
    measure_capture_levels(*meter, std::move(chunk), capture_elapsed(clock, cells.start), CaptureTime{}, offset);
    position += piece;
  }
}

Result<MicrophoneStream> open_test_audio_player(const MicrophoneStreamRequest& request,
                                                const std::filesystem::path& path) {
  TestAudio audio = MURMLET_TRY(read_test_audio(path));
  auto meter = std::make_shared<CaptureState>(init_capture_state(audio.sample_rate, request.cells, request.mode));
  TestAudioPlayer player;
  // The thread gets its own shares of the meter and the flags, so the player can be moved into the
  // returned stream while the thread runs. The lambda is mutable because it moves its captures
  // into the playback call.
  auto thread =
      spawn_named_thread("test-audio", [meter, samples = std::move(audio.samples), rate = audio.sample_rate,
                                        started = player.started, stop = player.stop, clock = request.clock]() mutable {
        // The player stands in for the audio thread; a failure inside it ends the playback,
        // never the process.
        try {
          run_test_audio_playback(std::move(meter), std::move(samples), rate, std::move(started), std::move(stop),
                                  std::move(clock));
        } catch (...) {}
      });
  if (!thread) return std::unexpected(thread.error());
  // Set only after the thread was created; on a failed start the player has no joinable thread and
  // its destructor returns at once.
  player.thread = std::move(*thread);
  return MicrophoneStream{std::move(player), std::move(meter)};
}

}  // namespace

// Keep this list in step with the switches of input_callback_for and downmix_to_mono.
bool is_capture_format_supported(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64: return true;
    default: return false;
  }
}

// An unsupported format gives an empty result, the same as a buffer without a whole frame, so the
// caller cannot tell the two apart.
std::vector<float> downmix_to_mono(std::span<const std::byte> bytes, SampleFormat format, std::uint16_t channels) {
  switch (format) {
    case SampleFormat::I16: return downmix_samples<std::int16_t>(bytes, channels);
    case SampleFormat::I32: return downmix_samples<std::int32_t>(bytes, channels);
    case SampleFormat::U16: return downmix_samples<std::uint16_t>(bytes, channels);
    case SampleFormat::F32: return downmix_samples<float>(bytes, channels);
    case SampleFormat::F64: return downmix_samples<double>(bytes, channels);
    default: return {};
  }
}

Result<TestAudio> read_test_audio(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return fail("Cannot open test audio " + path.string() + ": " + sf_strerror(nullptr));
  // Closes the file on every return below. The error texts that need the handle are built before
  // it runs.
  struct CloseFile {
    SNDFILE* file;
    ~CloseFile() { sf_close(file); }
  } close_file{file};
  // libsndfile opens many kinds of audio file, so the container type is checked separately from
  // the sample encoding.
  int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) {
    return fail("Cannot open test audio " + path.string() + ": The file is not a WAV file.");
  }
  // libsndfile's normalised reading is the scaling wanted: an integer sample of b bits divided by
  // 2^(b-1), a float sample unchanged.
  const std::size_t channels = static_cast<std::size_t>(std::max(info.channels, 1));
  const auto frames = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0));
  // The whole file is held in memory, first interleaved and then as the mono mix.
  std::vector<float> interleaved(frames * channels);
  sf_count_t read = sf_readf_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
  // Fewer frames than the header announced is a failure, not a shorter recording.
  if (read < 0 || static_cast<std::size_t>(read) != frames) {
    return fail("Cannot read test audio " + path.string() + ": " + sf_strerror(file));
  }
  if (info.samplerate <= 0) return fail("The test audio has an invalid sample rate.");
  TestAudio audio;
  audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  audio.samples.resize(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels; ++channel) sum += interleaved[frame * channels + channel];
    audio.samples[frame] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
  }
  return audio;
}

// The test file takes precedence over the requested microphone, and the audio backend is not asked
// for anything in that case. Otherwise the device, its configuration and its format are checked in
// turn, and the first failure is returned.
Result<MicrophoneStream> open_microphone_stream(const MicrophoneStreamRequest& request) {
  if (std::optional<std::string> test_audio = read_prefixed_env_var("TEST_AUDIO"); test_audio && !test_audio->empty()) {
    trace(request, "microphone-test-file", 0);
    return open_test_audio_player(request, *test_audio);
  }

  platform::AudioDevice device;
  if (request.microphone && !request.microphone->empty()) {
    auto devices = request.backend.list_devices();
    if (!devices) return fail("A backend-specific error has occurred: " + std::to_string(devices.error().code));
    // Names are compared byte for byte; a named device that is gone is an error, never a quiet
    // fallback to another microphone.
    auto match = std::ranges::find_if(*devices, [&](const platform::AudioDevice& candidate) {
      return candidate.name && *candidate.name == *request.microphone;
    });
    if (match == devices->end()) return fail("The selected microphone is unavailable: " + *request.microphone);
    device = *match;
  } else {
    std::optional<platform::AudioDevice> fallback = request.backend.default_input_device();
    if (!fallback) return fail("No microphone is available. Check microphone permission and the selected input.");
    device = std::move(*fallback);
  }

  trace(request, "microphone-config-request", 0);
  Result<platform::StreamConfig> config = request.backend.default_input_config(device);
  if (!config) return fail("Cannot open microphone: " + config.error().message);
  // Later code divides by the channel count and uses the rate to time buffers, so zeros are
  // refused here.
  if (config->channels == 0 || config->sample_rate == 0)
    return fail("The microphone returned an invalid audio format.");
  trace(request, "microphone-config-ready", config->sample_rate);
  trace(request, "microphone-stream-build", config->channels);
  // Checked after the trace lines, so a refused format still leaves its rate and channel count in
  // the trace.
  if (!is_capture_format_supported(config->format)) {
    return fail("Unsupported microphone sample format: " + std::string(platform::sample_format_name(config->format)));
  }
  return build_microphone_stream(request, device, *config);
}

Result<void> start_microphone_stream(MicrophoneStream& stream) {
  if (auto* device = std::get_if<platform::InputStream>(&stream.source)) return device->play();
  // The release store pairs with the acquire load in run_test_audio_playback, which notices the
  // flag at its next 5 ms look.
  std::get<TestAudioPlayer>(stream.source).started->store(true, std::memory_order_release);
  return ok();
}

void pause_microphone_stream(MicrophoneStream& stream) {
  if (auto* device = std::get_if<platform::InputStream>(&stream.source)) {
    (void)device->pause();
    return;
  }
  // The playback thread reads the flag at the top of its loop, so a piece already waiting for its
  // due time is still delivered.
  std::get<TestAudioPlayer>(stream.source).started->store(false, std::memory_order_release);
}

// Takes the stream by value: the caller gives it up with std::move, and what is left of it is
// destroyed on return.
void release_capture_stream(MicrophoneStream stream) {
  if (auto* device = std::get_if<platform::InputStream>(&stream.source)) {
    if (device->close) device->close();
  } else {
    // Its end raises the player's stop flag and waits for the thread.
    TestAudioPlayer ended = std::move(std::get<TestAudioPlayer>(stream.source));
  }
  // No callback runs any more: the meter is ours alone.
  store_trailing_gap(*stream.meter);
}

}  // namespace murmlet
