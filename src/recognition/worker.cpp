/*
 * Runs the worker's side of recognition: it connects to its owner, loads one model and answers
 * requests over the socket one at a time. run_recognition_worker takes the Load, builds the
 * recognizer and hands over to serve_sessions, which accepts Begin or Shutdown while idle and
 * passes an open session to run_recognition_stream until Finish or Abort. The last request id is
 * shared by both loops, so request order holds across sessions. An error in either loop ends the
 * worker, and guard objects release the stream and the recognizer on the way out.
 */
#include "recognition/worker.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "base/text_utf8.h"
#include "models/catalog_entry.h"
#include "platform/files.h"
#include "platform/loopback_tcp.h"
#include "recognition/engines/onnx_environment.h"
#include "recognition/native_recognizer.h"
#include "recognition/recognition_stream.h"
#include "recognition/shared/worker_mode.h"
#include "recognition/worker_client.h"
#include "workers/worker_channel.h"

namespace murmlet {
namespace {

using std::chrono::seconds;

bool valid_model_id(std::string_view id) {
  // The id is checked before it reaches the catalog or any path; a slash, a space or a non-ASCII
  // byte is refused.
  if (id.empty() || id.size() > kRecognitionModelIdMaxBytes) return false;
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.') return false;
  }
  return true;
}

bool valid_normalized_audio(const AudioOperation& audio) {
  if (audio.samples.size() > kWorkerAudioChunkSamples) return false;
  if (audio.rate == 0 || audio.rate > kMaxInputSampleRate) return false;
  for (float sample : audio.samples) {
    // The sending side already clamps samples and silences non-finite ones, so a bad value here is
    // an error and is not repaired. isfinite is needed for NaN, for which the comparison with 1 is
    // false.
    if (!std::isfinite(sample) || std::fabs(sample) > 1.0f) return false;
  }
  return true;
}

// The token is taken after connecting and removed even when it cannot be read, so that nothing
// the engine starts can see it.
Result<platform::UniqueFd> connect_to_recognition_owner(const std::string& endpoint) {
  auto socket = connect_to_owner(endpoint,
                                 OwnerToken{.variable = kRecognitionTokenVariable,
                                            .bytes = kRecognitionTokenBytes,
                                            .taken = TokenTaken::AfterConnecting,
                                            .unreadable = UnreadableToken::Removed},
                                 seconds(kWorkerSocketTimeoutSeconds));
  if (socket) return std::move(*socket);
  switch (socket.error()) {
    case OwnerFault::InvalidEndpoint: return fail("Invalid worker endpoint.");
    case OwnerFault::NotLoopback: return fail("Worker endpoint must be local.");
    case OwnerFault::ConnectFailed: return fail("Worker connection failed.");
    case OwnerFault::TimeoutFailed: return fail("Worker timeout failed.");
    case OwnerFault::TokenMissing: return fail("Worker token missing.");
    case OwnerFault::TokenInvalid: return fail("Worker token invalid.");
    // Leaves the switch so that the return below serves this case and also ends the function for
    // the compiler.
    case OwnerFault::HandshakeFailed: break;
  }
  return fail("Worker handshake failed.");
}

// The first request: Load as request 1 in session 0, with a model id the factory may see.
Result<LoadOperation> read_load_request(const platform::UniqueFd& socket) {
  auto request = read_request_frame(socket);
  if (!request) return fail("Load frame failed.");
  // Load has to be request 1, because serve_sessions starts its count of seen requests at 1.
  if (request->version != kRecognitionProtocolVersion || request->request != 1 || request->session != 0) {
    return fail("Invalid load sequence.");
  }
  // The pointer refers into the local request, so the operation is moved out before the function
  // returns.
  auto* load = std::get_if<LoadOperation>(&request->op);
  if (load == nullptr) return fail("Expected load.");
  if (!valid_model_id(load->model)) return fail("Invalid model ID.");
  return std::move(*load);
}

double update_interval_for(std::string_view model_id) {
  return model_id == kLivePreviewModelId ? kLivePreviewUpdateIntervalSeconds : kWorkerUpdateIntervalSeconds;
}

// One request of an open session; `stream` is emptied once the stream is used up.
struct SessionState {
  std::optional<NativeStream> stream;
  // Audio pushed since the last interim update, not the length of the session.
  double pushed_seconds = 0;
  // This and the two fields below keep the last update's answer, which is sent again with each
  // Audio reply until the next update.
  std::string interim_text;
  std::optional<std::string> original_text;
  std::optional<float> committed_seconds;
};

// Checks and pushes one chunk, updates the interim text when enough audio has gathered, and
// answers with a TextReply either way. The engine's own error text is replaced by a fixed
// sentence.
Result<void> serve_audio(const platform::UniqueFd& socket, SessionState& state, const RecognitionRequest& request,
                         const AudioOperation& audio, double interval) {
  NativeStream& stream = *state.stream;
  if (!valid_normalized_audio(audio)) return fail("Invalid normalized audio.");
  if (!push_recognition_audio(stream, audio.samples, audio.rate)) return fail("Native decode failed.");
  // Counted at the chunk's own rate: 16,384 samples at 16,000 Hz add 1.024 seconds.
  state.pushed_seconds += static_cast<double>(audio.samples.size()) / static_cast<double>(audio.rate);
  if (state.pushed_seconds >= interval) {
    auto text = update_recognition_stream(stream);
    if (!text) return fail("Native update failed.");
    state.interim_text = std::move(*text);
    state.original_text = stream_original_text(stream);
    state.committed_seconds = stream_committed_seconds(stream);
    // Starts again from zero, so audio beyond the interval is not credited to the next update.
    state.pushed_seconds = 0;
  }
  // The text may date from an earlier chunk, but the warnings are read from the stream for this
  // reply.
  return write_response_frame(socket, request.request, request.session,
                              TextReply{.raw = state.interim_text,
                                        .original_text = state.original_text,
                                        .warnings = stream_warnings(stream),
                                        .committed_seconds = state.committed_seconds});
}

// Serves session `session` on `stream` until Finish or Abort, each request after
// `last_request_id`, with an interim update after every `update_interval_seconds` of pushed
// audio. The stream is used up when this returns, whatever the outcome.
Result<void> run_recognition_stream(const platform::UniqueFd& socket, NativeStream&& stream, std::uint64_t session,
                                    std::uint64_t& last_request_id, double update_interval_seconds) {
  SessionState state{.stream = std::move(stream)};
  // Every way out of a failure leaves no engine stream behind.
  struct ResetOnExit {
    // A reference to the optional, so a branch that empties it also disarms this guard.
    std::optional<NativeStream>& stream;
    ~ResetOnExit() {
      if (stream) reset_recognition_stream(std::move(*stream));
    }
  } reset_on_exit{state.stream};

  for (;;) {
    RecognitionRequest request = MURMLET_TRY(read_next_request(socket, last_request_id));
    // The request id has been taken by now, but a request for another session ends this one with
    // an error instead of being skipped.
    if (request.session != session) return fail("Stale stream request.");
    if (const auto* audio = std::get_if<AudioOperation>(&request.op)) {
      MURMLET_TRY_VOID(serve_audio(socket, state, request, *audio, update_interval_seconds));
      continue;
    }
    if (std::holds_alternative<FinishOperation>(request.op)) {
      NativeStream finishing = std::move(*state.stream);
      // Moving from the value leaves the optional engaged, so it has to be emptied by hand;
      // otherwise the guard would reset a stream that has already been moved away.
      state.stream.reset();
      auto result = finish_recognition_stream(std::move(finishing));
      if (!result) return fail("Native finish failed.");
      return write_response_frame(socket, request.request, session,
                                  FinishedReply{.result = std::move(*result), .details = nullptr});
    }
    if (std::holds_alternative<AbortOperation>(request.op)) {
      NativeStream aborted = std::move(*state.stream);
      state.stream.reset();
      // Reset before the answer, so the owner receives the Ack only once the engine stream has
      // been given up.
      reset_recognition_stream(std::move(aborted));
      return write_response_frame(socket, request.request, session, AckReply{});
    }
    return fail("Unexpected stream operation.");
  }
}

// The sessions after the Load, until Shutdown (which drops the recognizer itself and clears
// `recognizer_held`) or the first failure.
Result<void> serve_sessions(const platform::UniqueFd& socket, NativeRecognizer& recognizer, bool& recognizer_held) {
  // Static, so the flag outlives any stream begun with it. Nothing sets it; the owner ends a
  // session early with Abort instead.
  static const std::atomic<bool> never_cancelled{false};
  const double interval = update_interval_for(recognizer_model_id(recognizer));
  std::uint64_t last_request = 1;
  std::uint64_t last_session = 0;
  for (;;) {
    RecognitionRequest request = MURMLET_TRY(read_next_request(socket, last_request));
    // Session ids must rise but may skip: after session 3, a Begin for 3 is refused and one for 5
    // accepted. Starting from 0 keeps session 0 for Load and Shutdown.
    if (std::holds_alternative<BeginOperation>(request.op) && request.session > last_session) {
      auto stream = begin_recognition_stream(recognizer, never_cancelled);
      if (!stream) return fail("Native stream failed.");
      if (auto written = write_response_frame(socket, request.request, request.session, AckReply{}); !written) {
        // The stream has not yet passed to run_recognition_stream, whose guard would release it,
        // so a failed Ack has to reset it here.
        reset_recognition_stream(std::move(*stream));
        return written;
      }
      // A failed session leaves this loop too, so last_session moves on only after Finish or Abort
      // has been answered.
      MURMLET_TRY_VOID(run_recognition_stream(socket, std::move(*stream), request.session, last_request, interval));
      last_session = request.session;
      continue;
    }
    if (std::holds_alternative<ShutdownOperation>(request.op) && request.session == 0) {
      drop_recognizer(recognizer);
      // Cleared before the answer is written, so that a failed write does not make DropOnExit drop
      // the recognizer a second time.
      recognizer_held = false;
      return write_response_frame(socket, request.request, 0, AckReply{});
    }
    return fail("Unexpected idle operation.");
  }
}

}  // namespace

// Gives nothing for a missing argument or one that is not UTF-8. Whether the text is a usable
// endpoint is found out only on connecting.
std::optional<std::string> parse_worker_endpoint(const std::optional<std::string>& argument) {
  if (!argument || !is_valid_utf8(*argument)) return std::nullopt;
  return *argument;
}

void prepare_recognition_environment() { force_single_thread_onnx_runtime(); }

Result<void> run_recognition_worker(Result<std::string> endpoint) {
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  // The socket closes when this returns, after the recognizer is dropped.
  const platform::UniqueFd socket = MURMLET_TRY(connect_to_recognition_owner(*endpoint));
  const LoadOperation load = MURMLET_TRY(read_load_request(socket));

  // The mark has to come before build_recognizer, which refuses to run without it, and the
  // environment is prepared before any engine is built.
  mark_inside_recognition_worker();
  prepare_recognition_environment();
  auto built = build_recognizer(load.root, load.model);
  if (!built) {
    // The owner gets an ErrorReply without details, still as the answer to request 1. If that
    // write fails, its error is returned in place of the load failure.
    MURMLET_TRY_VOID(write_response_frame(socket, 1, 0, ErrorReply{}));
    return fail("Native model load failed.");
  }
  NativeRecognizer& recognizer = *built;
  bool recognizer_held = true;
  // Declared after the socket and the recognizer, so it is destroyed first and drops the
  // recognizer while both still exist. It covers each exit from here on, except after a Shutdown
  // has cleared the flag.
  struct DropOnExit {
    NativeRecognizer& recognizer;
    bool& held;
    ~DropOnExit() {
      if (held) drop_recognizer(recognizer);
    }
  } drop_on_exit{recognizer, recognizer_held};

  MURMLET_TRY_VOID(write_response_frame(socket, 1, 0, LoadedReply{.model = load.model}));
  // An idle worker waits a day for its next request; its answers still have 15 seconds.
  if (!platform::set_socket_timeouts(socket, seconds(kWorkerIdleReadTimeoutSeconds),
                                     seconds(kWorkerSocketTimeoutSeconds))) {
    return fail("Worker timeout failed.");
  }
  // Only now does the long idle wait apply; the Load exchange above ran under the timeout set
  // while connecting.
  return serve_sessions(socket, recognizer, recognizer_held);
}

}  // namespace murmlet
