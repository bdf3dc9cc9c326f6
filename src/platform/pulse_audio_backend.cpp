// The audio backend on a PulseAudio server (PipeWire's pipewire-pulse serves the same protocol).
//
// Every operation opens its own connection, served by a threaded main loop of libpulse; a stream
// keeps its connection until it is closed. All libpulse calls happen with the main loop's lock
// held, and the stream's callbacks run on the main loop's thread, which is the audio thread of
// this backend.
#include <algorithm>
#include <memory>
#include <pulse/pulseaudio.h>
#include <string>

#include "platform/audio_backend.h"

namespace murmlet::platform {
namespace {

constexpr const char* kClientName = "Murmlet";
// Sinks share the device list with sources; their ids carry this prefix so that no source of the
// same name is ever taken for them.
constexpr std::string_view kSinkIdPrefix = "sink:";

std::string pulse_error_text(int code) {
  const char* text = pa_strerror(code);
  return text != nullptr ? text : "Unknown error";
}

// Why no connection could be made. Where nothing answers, the user reads what is missing rather
// than the socket's refusal; any other failure is the server's own text.
AudioSystemError connection_failure(int code) {
  if (code == PA_ERR_CONNECTIONREFUSED)
    return AudioSystemError{code, "No sound server is running (PulseAudio or PipeWire)."};
  return AudioSystemError{code, pulse_error_text(code)};
}

// One connection to the server and the thread that serves it.
struct PulseSession {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool loop_running = false;

  PulseSession() = default;
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;
  ~PulseSession() {
    if (loop_running) pa_threaded_mainloop_lock(loop);
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop_running) {
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
    }
    if (loop != nullptr) pa_threaded_mainloop_free(loop);
  }

  int error_code() const { return context != nullptr ? pa_context_errno(context) : PA_ERR_INTERNAL; }
};

// Holds the main loop's lock for a scope.
struct LoopLock {
  pa_threaded_mainloop* loop;
  explicit LoopLock(pa_threaded_mainloop* held) : loop(held) { pa_threaded_mainloop_lock(loop); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
};

void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

std::expected<std::unique_ptr<PulseSession>, AudioSystemError> connect_session() {
  auto session = std::make_unique<PulseSession>();
  session->loop = pa_threaded_mainloop_new();
  if (session->loop == nullptr)
    return std::unexpected(AudioSystemError{PA_ERR_INTERNAL, pulse_error_text(PA_ERR_INTERNAL)});
  session->context = pa_context_new(pa_threaded_mainloop_get_api(session->loop), kClientName);
  if (session->context == nullptr) {
    return std::unexpected(AudioSystemError{PA_ERR_INTERNAL, pulse_error_text(PA_ERR_INTERNAL)});
  }
  pa_context_set_state_callback(
      session->context, [](pa_context*, void* loop) { signal_loop(loop); }, session->loop);
  // Never start a server of our own: without one there is simply no audio.
  if (pa_context_connect(session->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(connection_failure(session->error_code()));
  }
  if (pa_threaded_mainloop_start(session->loop) < 0) {
    return std::unexpected(AudioSystemError{PA_ERR_INTERNAL, pulse_error_text(PA_ERR_INTERNAL)});
  }
  session->loop_running = true;
  LoopLock hold(session->loop);
  for (;;) {
    pa_context_state_t state = pa_context_get_state(session->context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(connection_failure(session->error_code()));
    pa_threaded_mainloop_wait(session->loop);
  }
  return session;
}

// Waits, with the lock held, until the operation is done; false when it was cancelled (the
// connection failed) or could not be started.
bool wait_operation(PulseSession& session, pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(session.loop);
  bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

std::optional<std::string> text_or_absent(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// What the server reports of one source: the device as the backend lists it, and its format.
struct SourceFacts {
  AudioDevice device;
  pa_sample_spec spec{};
};

// What the server reports of one sink: the device, its format and the source that monitors it.
struct SinkFacts {
  AudioDevice device;
  pa_sample_spec spec{};
  std::optional<std::string> monitor_source;
};

struct InfoQuery {
  pa_threaded_mainloop* loop = nullptr;
  bool failed = false;
  std::vector<SourceFacts> sources;
  std::vector<SinkFacts> sinks;
  std::optional<std::string> default_source;
  std::optional<std::string> default_sink;
};

void on_source_info(pa_context*, const pa_source_info* info, int end_of_list, void* data) {
  auto& query = *static_cast<InfoQuery*>(data);
  if (end_of_list != 0) {
    if (end_of_list < 0) query.failed = true;
    signal_loop(query.loop);
    return;
  }
  query.sources.push_back(SourceFacts{AudioDevice{info->name != nullptr ? info->name : "",
                                                  text_or_absent(info->description), info->sample_spec.channels},
                                      info->sample_spec});
}

void on_sink_info(pa_context*, const pa_sink_info* info, int end_of_list, void* data) {
  auto& query = *static_cast<InfoQuery*>(data);
  if (end_of_list != 0) {
    if (end_of_list < 0) query.failed = true;
    signal_loop(query.loop);
    return;
  }
  query.sinks.push_back(SinkFacts{AudioDevice{std::string(kSinkIdPrefix) + (info->name != nullptr ? info->name : ""),
                                              text_or_absent(info->description), 0},
                                  info->sample_spec, text_or_absent(info->monitor_source_name)});
}

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto& query = *static_cast<InfoQuery*>(data);
  if (info != nullptr && info->default_source_name != nullptr && *info->default_source_name != '\0') {
    query.default_source = info->default_source_name;
  }
  if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0') {
    query.default_sink = info->default_sink_name;
  }
  signal_loop(query.loop);
}

// The source of that name, or the server's error text.
Result<SourceFacts> query_source(PulseSession& session, const std::string& name) {
  InfoQuery query{session.loop};
  LoopLock hold(session.loop);
  bool done = wait_operation(session,
                             pa_context_get_source_info_by_name(session.context, name.c_str(), on_source_info, &query));
  if (!done || query.failed || query.sources.empty()) {
    int code = session.error_code();
    return fail(pulse_error_text(code == PA_OK ? PA_ERR_NOENTITY : code));
  }
  return query.sources.front();
}

// The sink of that name (without the id prefix), or the server's error text.
Result<SinkFacts> query_sink(PulseSession& session, const std::string& name) {
  InfoQuery query{session.loop};
  LoopLock hold(session.loop);
  bool done =
      wait_operation(session, pa_context_get_sink_info_by_name(session.context, name.c_str(), on_sink_info, &query));
  if (!done || query.failed || query.sinks.empty()) {
    int code = session.error_code();
    return fail(pulse_error_text(code == PA_OK ? PA_ERR_NOENTITY : code));
  }
  return query.sinks.front();
}

// The server's default sink; absent when it has none or cannot tell.
std::optional<SinkFacts> query_default_sink(PulseSession& session) {
  InfoQuery query{session.loop};
  {
    LoopLock hold(session.loop);
    if (!wait_operation(session, pa_context_get_server_info(session.context, on_server_info, &query))) {
      return std::nullopt;
    }
  }
  if (!query.default_sink) return std::nullopt;
  auto sink = query_sink(session, *query.default_sink);
  if (!sink) return std::nullopt;
  return *sink;
}

std::expected<std::vector<AudioDevice>, AudioSystemError> list_pulse_devices() {
  auto session = connect_session();
  if (!session) return std::unexpected(session.error());
  InfoQuery query{(*session)->loop};
  {
    LoopLock hold((*session)->loop);
    pa_context* context = (*session)->context;
    bool done =
        wait_operation(**session, pa_context_get_source_info_list(context, on_source_info, &query)) && !query.failed &&
        wait_operation(**session, pa_context_get_sink_info_list(context, on_sink_info, &query)) && !query.failed;
    if (!done) {
      int code = (*session)->error_code();
      return std::unexpected(AudioSystemError{code, pulse_error_text(code)});
    }
  }
  std::vector<AudioDevice> devices;
  for (SourceFacts& source : query.sources) devices.push_back(std::move(source.device));
  for (SinkFacts& sink : query.sinks) devices.push_back(std::move(sink.device));
  return devices;
}

std::optional<AudioDevice> default_pulse_input_device() {
  auto session = connect_session();
  if (!session) return std::nullopt;
  InfoQuery query{(*session)->loop};
  {
    LoopLock hold((*session)->loop);
    if (!wait_operation(**session, pa_context_get_server_info((*session)->context, on_server_info, &query))) {
      return std::nullopt;
    }
  }
  if (!query.default_source) return std::nullopt;
  auto source = query_source(**session, *query.default_source);
  if (!source) return std::nullopt;
  return source->device;
}

// The format in which the backend records from a source of this format. The server converts
// for free, so formats without an equal of our own are offered as the nearest wider one.
SampleFormat recording_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    default: return SampleFormat::I16;  // S16 in either byte order, A-law, mu-law
  }
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

Result<StreamConfig> default_pulse_input_config(const AudioDevice& device) {
  auto session = connect_session();
  if (!session) return fail(session.error().text);
  auto source = query_source(**session, device.id);
  if (!source) return std::unexpected(source.error());
  return StreamConfig{source->spec.channels, source->spec.rate, recording_format(source->spec.format)};
}

// A record or playback stream and the connection that carries it.
struct PulseStream {
  std::unique_ptr<PulseSession> session;
  pa_stream* stream = nullptr;
  InputCallbacks callbacks;          // a record stream's
  OutputCallbacks output_callbacks;  // a playback stream's
  pa_sample_spec spec{};
  std::size_t frame_bytes = 1;
  std::uint32_t rate = 1;
  // When the stream's first frame was captured, and the frames read since (holes included).
  std::optional<Instant> origin;
  std::uint64_t frames_read = 0;
  bool ready = false;           // the stream reached the ready state once
  bool error_reported = false;  // on_error runs once per stream
};

void report_stream_error(PulseStream& input) {
  if (input.error_reported) return;
  input.error_reported = true;
  std::string text = pulse_error_text(input.session->error_code());
  if (input.callbacks.on_error) input.callbacks.on_error(text);
  if (input.output_callbacks.on_error) input.output_callbacks.on_error(text);
}

void on_stream_state(pa_stream* stream, void* data) {
  auto& input = *static_cast<PulseStream*>(data);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) input.ready = true;
  // A stream that was ready and fails has lost its device (it is never moved to another one)
  // or its server.
  if (!PA_STREAM_IS_GOOD(state) && input.ready) report_stream_error(input);
  signal_loop(input.session->loop);
}

// The time of a frame comes from its position in the stream, on the device's own sample clock,
// placed on the monotonic clock once, at the first read: the server's latency figures jump
// between its timing updates, and sources that deliver in large blocks would otherwise get
// time stamps that run backwards.
Instant captured_until(PulseStream& input, pa_stream* stream, std::uint64_t frames) {
  if (!input.origin) {
    Instant now = std::chrono::steady_clock::now();
    pa_usec_t latency_us = 0;
    int negative = 0;
    // A record stream's latency reaches back to the oldest unread frame: the first one.
    bool known = pa_stream_get_latency(stream, &latency_us, &negative) == 0 && negative == 0;
    input.origin = known ? now - std::chrono::microseconds(latency_us) : now;
  }
  input.frames_read += frames;
  auto seconds = input.frames_read / input.rate;
  auto rest = input.frames_read % input.rate;
  return *input.origin + std::chrono::seconds(seconds) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(rest * 1'000'000'000 / input.rate));
}

void on_stream_read(pa_stream* stream, std::size_t, void* data) {
  auto& input = *static_cast<PulseStream*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t count = 0;
    if (pa_stream_peek(stream, &bytes, &count) < 0) {
      report_stream_error(input);
      return;
    }
    if (count == 0) return;
    Instant until = captured_until(input, stream, count / input.frame_bytes);
    // A hole (a length without data) delivers nothing; it only moves the stream's time on.
    if (bytes != nullptr && input.callbacks.on_buffer) {
      input.callbacks.on_buffer(
          InputBuffer{std::span<const std::byte>(static_cast<const std::byte*>(bytes), count), until});
    }
    pa_stream_drop(stream);
  }
}

// Waits, with the main loop locked, until a connected stream is ready; the server's error text
// when it fails first.
std::optional<std::string> wait_until_stream_ready(PulseStream& stream) {
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream.stream);
    if (state == PA_STREAM_READY) return std::nullopt;
    if (!PA_STREAM_IS_GOOD(state)) return pulse_error_text(stream.session->error_code());
    pa_threaded_mainloop_wait(stream.session->loop);
  }
}

void close_pulse_stream(PulseStream& input) {
  if (!input.session) return;
  if (input.stream != nullptr) {
    LoopLock hold(input.session->loop);
    pa_stream_set_read_callback(input.stream, nullptr, nullptr);
    pa_stream_set_write_callback(input.stream, nullptr, nullptr);
    pa_stream_set_state_callback(input.stream, nullptr, nullptr);
    pa_stream_disconnect(input.stream);
    pa_stream_unref(input.stream);
    input.stream = nullptr;
  }
  // Stops the main loop's thread: no callback runs after this.
  input.session.reset();
}

Result<void> cork_pulse_stream(PulseStream& input, bool corked) {
  if (!input.session || input.stream == nullptr) return fail("The audio stream is closed.");
  struct Outcome {
    pa_threaded_mainloop* loop;
    bool success = false;
  } outcome{input.session->loop};
  LoopLock hold(input.session->loop);
  pa_operation* operation = pa_stream_cork(
      input.stream, corked ? 1 : 0,
      [](pa_stream*, int success, void* data) {
        auto& result = *static_cast<Outcome*>(data);
        result.success = success != 0;
        signal_loop(result.loop);
      },
      &outcome);
  if (!wait_operation(*input.session, operation) || !outcome.success) {
    return fail(pulse_error_text(input.session->error_code()));
  }
  return ok();
}

Result<InputStream> build_pulse_input_stream(const AudioDevice& device, const StreamConfig& config,
                                             InputCallbacks callbacks) {
  std::optional<pa_sample_format_t> format = pulse_format(config.format);
  if (!format) {
    return fail("The audio system cannot record in the " + std::string(sample_format_name(config.format)) + " format.");
  }
  pa_sample_spec spec{*format, config.sample_rate,
                      static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255))};
  if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
    return fail(pulse_error_text(PA_ERR_INVALID));
  }
  auto session = connect_session();
  if (!session) return fail(session.error().text);

  auto input = std::make_shared<PulseStream>();
  input->session = std::move(*session);
  input->callbacks = std::move(callbacks);
  input->frame_bytes = pa_frame_size(&spec);
  input->rate = config.sample_rate;

  std::optional<std::string> failure;
  {
    LoopLock hold(input->session->loop);
    input->stream = pa_stream_new(input->session->context, "Microphone", &spec, nullptr);
    if (input->stream == nullptr) {
      failure = pulse_error_text(input->session->error_code());
    } else {
      pa_stream_set_state_callback(input->stream, on_stream_state, input.get());
      pa_stream_set_read_callback(input->stream, on_stream_read, input.get());
      pa_buffer_attr attributes{};
      attributes.maxlength = static_cast<std::uint32_t>(-1);
      attributes.tlength = static_cast<std::uint32_t>(-1);
      attributes.prebuf = static_cast<std::uint32_t>(-1);
      attributes.minreq = static_cast<std::uint32_t>(-1);
      // Fragments of 10 ms, about the buffers a desktop audio system hands an input callback;
      // the server's own default for record streams is far coarser.
      attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
      // Corked until played. Never moved: a stream whose device goes away fails, which is how
      // the loss of the microphone is seen.
      auto flags =
          static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                         PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
      if (pa_stream_connect_record(input->stream, device.id.c_str(), &attributes, flags) < 0) {
        failure = pulse_error_text(input->session->error_code());
      } else {
        failure = wait_until_stream_ready(*input);
      }
    }
  }
  if (failure) {
    close_pulse_stream(*input);
    return fail(*failure);
  }
  return InputStream([input] { return cork_pulse_stream(*input, false); },
                     [input] { return cork_pulse_stream(*input, true); }, [input] { close_pulse_stream(*input); });
}

// The format in which the backend plays to a sink of this format: float where the sink mixes in
// float, else 16-bit, which every sink takes; the server converts either way.
SampleFormat playback_format(pa_sample_format_t format) {
  return format == PA_SAMPLE_FLOAT32LE || format == PA_SAMPLE_FLOAT32BE ? SampleFormat::F32 : SampleFormat::I16;
}

std::optional<AudioDevice> default_pulse_output_device() {
  auto session = connect_session();
  if (!session) return std::nullopt;
  std::optional<SinkFacts> sink = query_default_sink(**session);
  if (!sink) return std::nullopt;
  return sink->device;
}

std::string sink_name(const AudioDevice& device) {
  std::string_view id = device.id;
  if (id.starts_with(kSinkIdPrefix)) id.remove_prefix(kSinkIdPrefix.size());
  return std::string(id);
}

std::optional<AudioDevice> default_pulse_loopback_device() {
  auto session = connect_session();
  if (!session) return std::nullopt;
  std::optional<SinkFacts> sink = query_default_sink(**session);
  if (!sink || !sink->monitor_source) return std::nullopt;
  auto source = query_source(**session, *sink->monitor_source);
  if (!source) return std::nullopt;
  return source->device;
}

Result<StreamConfig> default_pulse_output_config(const AudioDevice& device) {
  auto session = connect_session();
  if (!session) return fail(session.error().text);
  auto sink = query_sink(**session, sink_name(device));
  if (!sink) return std::unexpected(sink.error());
  return StreamConfig{sink->spec.channels, sink->spec.rate, playback_format(sink->spec.format)};
}

void fill_silence(std::span<std::byte> bytes, pa_sample_format_t format) {
  std::fill(bytes.begin(), bytes.end(), format == PA_SAMPLE_U8 ? std::byte{0x80} : std::byte{0});
}

// The server asks for more audio: the owner's callback fills what the server takes, with the
// time the first of it will be heard, which is the stream's latency from now.
void on_stream_write(pa_stream* stream, std::size_t requested, void* data) {
  auto& output = *static_cast<PulseStream*>(data);
  while (requested > 0) {
    void* bytes = nullptr;
    std::size_t count = requested;
    if (pa_stream_begin_write(stream, &bytes, &count) < 0 || bytes == nullptr || count == 0) {
      report_stream_error(output);
      return;
    }
    count -= count % output.frame_bytes;
    if (count == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    std::span<std::byte> buffer(static_cast<std::byte*>(bytes), count);
    Instant now = std::chrono::steady_clock::now();
    std::optional<Instant> heard_at;
    pa_usec_t latency_us = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency_us, &negative) == 0) {
      heard_at = negative != 0 ? now : now + std::chrono::microseconds(latency_us);
    }
    bool filled = output.output_callbacks.on_buffer &&
                  output.output_callbacks.on_buffer(OutputBuffer{buffer, count / output.frame_bytes, now, heard_at});
    if (!filled) fill_silence(buffer, output.spec.format);
    if (pa_stream_write(stream, bytes, count, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      report_stream_error(output);
      return;
    }
    requested = requested > count ? requested - count : 0;
  }
}

Result<OutputStream> build_pulse_output_stream(const AudioDevice& device, const StreamConfig& config,
                                               OutputCallbacks callbacks) {
  std::optional<pa_sample_format_t> format = pulse_format(config.format);
  if (!format) {
    return fail("The audio system cannot play in the " + std::string(sample_format_name(config.format)) + " format.");
  }
  pa_sample_spec spec{*format, config.sample_rate,
                      static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255))};
  if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
    return fail(pulse_error_text(PA_ERR_INVALID));
  }
  auto session = connect_session();
  if (!session) return fail(session.error().text);

  auto output = std::make_shared<PulseStream>();
  output->session = std::move(*session);
  output->output_callbacks = std::move(callbacks);
  output->spec = spec;
  output->frame_bytes = pa_frame_size(&spec);
  output->rate = config.sample_rate;

  std::optional<std::string> failure;
  {
    LoopLock hold(output->session->loop);
    output->stream = pa_stream_new(output->session->context, "Cue", &spec, nullptr);
    if (output->stream == nullptr) {
      failure = pulse_error_text(output->session->error_code());
    } else {
      pa_stream_set_state_callback(output->stream, on_stream_state, output.get());
      pa_stream_set_write_callback(output->stream, on_stream_write, output.get());
      // A short buffer of 20 ms, asked for in pieces of 5 ms, so that what the callback writes is
      // heard soon after and its time of hearing is known closely; the server's default is
      // seconds of buffered audio, longer than any cue.
      pa_buffer_attr attributes{};
      attributes.maxlength = static_cast<std::uint32_t>(-1);
      attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
      attributes.prebuf = static_cast<std::uint32_t>(-1);
      attributes.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(5'000, &spec));
      attributes.fragsize = static_cast<std::uint32_t>(-1);
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                  PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
      std::string sink = sink_name(device);
      if (pa_stream_connect_playback(output->stream, sink.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
        failure = pulse_error_text(output->session->error_code());
      } else {
        failure = wait_until_stream_ready(*output);
      }
    }
  }
  if (failure) {
    close_pulse_stream(*output);
    return fail(*failure);
  }
  return OutputStream([output] { return cork_pulse_stream(*output, false); },
                      [output] { return cork_pulse_stream(*output, true); }, [output] { close_pulse_stream(*output); });
}

}  // namespace

AudioBackend pulse_audio_backend() {
  return AudioBackend{
      .list_devices = list_pulse_devices,
      .default_input_device = default_pulse_input_device,
      .default_input_config = default_pulse_input_config,
      .build_input_stream = build_pulse_input_stream,
      .default_output_device = default_pulse_output_device,
      .default_output_config = default_pulse_output_config,
      .build_output_stream = build_pulse_output_stream,
      .default_loopback_device = default_pulse_loopback_device,
  };
}

}  // namespace murmlet::platform
