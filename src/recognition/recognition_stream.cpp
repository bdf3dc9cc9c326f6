/*
 * Runs one recognition session at a time of a stream against a worker process and hides one worker
 * failure from the caller. Audio is cut into chunks, written to a temporary replay spool and sent,
 * and each text reply replaces the stream's current text. If an exchange fails, a fresh worker is
 * loaded and the spooled audio is replayed into it, at most once per session. When that is not
 * possible the stream is marked interrupted, further audio is dropped, and finishing returns the
 * last known text as incomplete. Cancellation is checked first at most steps, so it is reported as
 * such and not as a worker failure.
 */
#include "recognition/recognition_stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/saturating.h"
#include "recognition/shared/stream_rules.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {
namespace {

// Decode events are limited to about one per interval so that steady streaming does not flood the
// diagnostics. An exchange that reaches kSlowExchange is recorded regardless.
constexpr auto kDecodeLogInterval = std::chrono::seconds(1);
constexpr auto kSlowExchange = std::chrono::milliseconds(250);

// Shared by all sessions in the process. The first ID given out is 1, so 0 never names a session.
std::atomic<std::uint64_t> last_session_id{0};

std::uint64_t whole_ms(Duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // A negative duration becomes 0; cast directly, -1 would turn into an enormous unsigned number.
  // Fractions are cut off, so 1.9 ms counts as 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::uint64_t> next_session_id() {
  std::uint64_t current = last_session_id.load(std::memory_order_relaxed);
  do {
    // Checked on every round, because a failed exchange reloads current with the value another
    // thread stored. A plain atomic increment would wrap to 0 and start repeating IDs. Relaxed
    // order is enough, since only uniqueness matters.
    if (current == kMaxU64) return fail("Recognition session ID exhausted.");
  } while (!last_session_id.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current + 1;
}

// Before every wait on a worker: a deadline 15 s away, so only a cancellation is reported.
Result<void> check_cancelled(const WorkerConnection& connection, const std::atomic<bool>& cancel_flag) {
  return check_wait_deadline(cancel_flag, wait_deadline_after(connection.clock, kRecognitionLaunchTimeout));
}

std::uint32_t worker_pid(const WorkerConnection& connection) {
  return connection.worker ? static_cast<std::uint32_t>(connection.worker->process_id) : 0;
}

// The process ID is read from the connection at the time of the call and is 0 once the worker is
// gone, so events about a worker must be recorded before it is torn down.
void record_stream_event(const WorkerSessionStream& stream, std::string_view event, std::uint64_t ms,
                         std::uint64_t value) {
  record_recognition_event(event, stream.connection->model_id, worker_pid(*stream.connection), stream.session_id, ms,
                           value);
}

// The second argument serves only to name a type; its value is ignored. An error and a reply of
// another kind both give false.
bool answered_with(const Result<RecognitionReply>& reply, auto kind) {
  return reply && std::holds_alternative<decltype(kind)>(*reply);
}

// The worker after a failed exchange is dead; its record goes.
void tear_down_worker(WorkerConnection& connection) { connection.worker.reset(); }

// Does nothing when there is no spool, so the interruption and release paths can both call it on
// the same stream.
void discard_replay_spool(WorkerSessionStream& stream) {
  if (stream.replay_spool) discard_spool_file(*stream.replay_spool);
  stream.replay_spool.reset();
}

// A replay frame's 4-byte little-endian length and JSON.
std::optional<std::string> replay_frame(const AudioOperation& audio) {
  auto body = encode_operation_json(audio);
  if (!body || body->size() > kRecognitionFrameMaxBytes) return std::nullopt;
  std::string frame;
  frame.reserve(kRecognitionFrameLengthBytes + body->size());
  const auto length = static_cast<std::uint32_t>(body->size());
  // Lowest byte first: a length of 300, or 0x12C, is written as 2C 01 00 00. replay_spooled_frames
  // reads the same four bytes back.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += *body;
  return frame;
}

Result<void> append_replay_frame(WorkerSessionStream& stream, const AudioOperation& audio,
                                 const FreeBytesQuery& free_bytes) {
  auto frame = replay_frame(audio);
  if (!frame) return fail("The replay frame cannot be encoded.");
  const std::uint64_t length = frame->size();
  // Testing the first condition keeps the subtraction from wrapping, and subtracting avoids an
  // overflowing sum. With a limit of 100 and 70 bytes written, a frame of 30 fits and one of 31 is
  // refused.
  if (stream.spool_bytes_written > kReplaySpoolMaxBytes || length > kReplaySpoolMaxBytes - stream.spool_bytes_written) {
    return fail("The replay spool is full.");
  }
  const std::uint64_t free = MURMLET_TRY(free_bytes());
  // The frame must fit and still leave the floor free for the rest of the system. The first test
  // again keeps the subtraction from wrapping.
  if (free < length || free - length < kReplaySpoolFreeFloorBytes) return fail("Too little temporary space.");
  MURMLET_TRY_VOID(spool_seek(*stream.replay_spool, stream.spool_bytes_written));
  MURMLET_TRY_VOID(spool_write_all(*stream.replay_spool, std::as_bytes(std::span(*frame))));
  // Advanced only after the whole frame is written, so the count always ends on a frame boundary
  // and replay can use it as its end.
  stream.spool_bytes_written += length;
  return ok();
}

// The spooled frames, sent in order to the fresh worker; the latest Text answer is kept.
Result<void> replay_spooled_frames(WorkerSessionStream& stream, AudioSpool& spool, std::uint64_t end,
                                   std::optional<RecognitionReply>& latest_text) {
  WorkerConnection& connection = *stream.connection;
  MURMLET_TRY_VOID(spool_seek(spool, 0));
  std::uint64_t position = 0;
  std::string body;
  // Bounded by the byte count rather than the end of the file. With nothing spooled the loop does
  // not run and latest_text stays empty.
  while (position < end) {
    std::array<std::byte, kRecognitionFrameLengthBytes> length_bytes{};
    MURMLET_TRY_VOID(spool_read_exact(spool, length_bytes));
    const std::size_t length = MURMLET_TRY(
        read_frame_length(std::string_view(reinterpret_cast<const char*>(length_bytes.data()), length_bytes.size())));
    body.resize(length);
    MURMLET_TRY_VOID(spool_read_exact(spool, std::as_writable_bytes(std::span(body))));
    position += kRecognitionFrameLengthBytes + length;
    RecognitionOperation operation = MURMLET_TRY(read_operation_json(body));
    if (!std::holds_alternative<AudioOperation>(operation)) return fail("The replay spool holds another operation.");
    auto reply = send_stream_request(connection, stream.session_id, operation, *stream.cancel_flag);
    if (!answered_with(reply, TextReply{})) return fail("The replayed audio was not answered.");
    // Earlier answers can be dropped because each text reply carries the full current state, which
    // apply_worker_text_reply stores by replacement.
    latest_text = std::move(*reply);
  }
  return ok();
}

Result<WorkerSessionStream> begin_worker_session(WorkerConnection& connection, const std::atomic<bool>& cancel_flag) {
  if (!connection.worker) MURMLET_TRY_VOID(load_model_in_worker(connection, cancel_flag));
  const std::uint64_t session = MURMLET_TRY(next_session_id());
  // Read before the flag is cleared on the next line: a load that already needed a retry has spent
  // this session's only one. Clearing it keeps that from counting against the next session.
  const bool retry_allowed = !connection.load_retried && !connection.single_thread;
  connection.load_retried = false;

  WorkerSessionStream stream{.session_id = session, .connection = &connection, .cancel_flag = &cancel_flag};
  auto begun = send_stream_request(connection, session, BeginOperation{}, cancel_flag);
  // The first Begin failed. Cancellation is ruled out before the worker is replaced, then Begin is
  // sent once more under the same session ID. A second failure tears that worker down too and ends
  // the attempt.
  if (!answered_with(begun, AckReply{})) {
    MURMLET_TRY_VOID(check_cancelled(connection, cancel_flag));
    tear_down_worker(connection);
    if (!retry_allowed) return fail("Recognition retry exhausted before the stream began.");
    MURMLET_TRY_VOID(load_model_in_worker(connection, cancel_flag));
    auto again = send_stream_request(connection, session, BeginOperation{}, cancel_flag);
    if (!again) {
      tear_down_worker(connection);
      return std::unexpected(std::move(again.error()));
    }
    if (!std::holds_alternative<AckReply>(*again)) {
      tear_down_worker(connection);
      return fail("Cannot begin recognition stream.");
    }
  }
  // begun still holds the first attempt's answer, so a failure here means that the stream is
  // running on its second worker.
  if (!answered_with(begun, AckReply{}) || !retry_allowed) {
    // Begun on a second worker, or with no retry to spend (a retried load, single-thread
    // workers): no replay spool and no retry.
    stream.retry_used = true;
  } else if (auto spool = create_audio_spool()) {
    // If the spool cannot be created, the stream still starts. retry_from_replay then refuses for
    // lack of a spool, so the first failure interrupts the session.
    stream.replay_spool = std::move(*spool);
  }
  set_recognition_stage("transcribing");
  stream.started = now(connection.clock);
  // Starting from the begin time means that routine decode events appear only after the first
  // interval has passed.
  stream.last_decode_log = stream.started;
  return stream;
}

Result<void> push_worker_session(WorkerSessionStream& stream, std::span<const float> samples, std::uint32_t rate) {
  WorkerConnection& connection = *stream.connection;
  MURMLET_TRY_VOID(check_cancelled(connection, *stream.cancel_flag));
  MURMLET_TRY_VOID(check_input_sample_rate(rate));
  // Audio for an interrupted stream is accepted and dropped without an error, so the caller can
  // carry on to finish and collect the partial text.
  if (stream.interrupted) return ok();
  // The last chunk may be shorter: with a chunk size of 4, ten samples go out as 4, 4 and 2. Empty
  // input sends nothing.
  for (std::size_t start = 0; start < samples.size(); start += kWorkerAudioChunkSamples) {
    std::span<const float> chunk = samples.subspan(start, std::min(kWorkerAudioChunkSamples, samples.size() - start));
    AudioOperation audio{.samples = std::vector<float>(chunk.size()), .rate = rate};
    // Unlike the Local Metal push, which refuses such input, this repairs it: 1.5 becomes 1.0,
    // while NaN and both infinities become 0.
    std::ranges::transform(chunk, audio.samples.begin(),
                           [](float sample) { return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f; });
    const auto chunk_samples = static_cast<std::uint64_t>(audio.samples.size());
    // Spooled before it is sent, so that a chunk whose exchange fails is already part of the
    // replay. Sending first would lose that chunk on recovery.
    if (stream.replay_spool) spool_replay_frame(stream, audio, stream.free_bytes);
    const Instant sent = now(connection.clock);
    const bool logged_start = sent - stream.last_decode_log >= kDecodeLogInterval;
    if (logged_start) record_stream_event(stream, "decode-start", 0, chunk_samples);
    auto reply = send_stream_request(connection, stream.session_id, audio, *stream.cancel_flag);
    Result<void> applied = reply ? apply_worker_text_reply(stream, std::move(*reply))
                                 : Result<void>(std::unexpected(std::move(reply.error())));
    // A successful retry has replayed this chunk and applied its answer, so the loop moves on
    // without sending it again. If the retry fails for any reason but cancellation, the stream is
    // interrupted and the push still reports success.
    if (!applied && !retry_from_replay(stream)) {
      MURMLET_TRY_VOID(check_cancelled(connection, *stream.cancel_flag));
      mark_recognition_interrupted(stream);
      return ok();
    }
    const Instant answered = now(connection.clock);
    // A slow exchange can therefore have a decode-complete event with no decode-start before it.
    // The measured time includes any recovery made for the chunk.
    if (logged_start || answered - sent >= kSlowExchange) {
      record_stream_event(stream, "decode-complete", whole_ms(answered - sent), chunk_samples);
      stream.last_decode_log = answered;
    }
  }
  return ok();
}

// Copies the text of the last applied reply, because the stream is cleared right after finishing.
// Segments stay empty since text replies bring none into the stream.
RecognitionResult interrupted_result(WorkerSessionStream& stream) {
  stream.finished = true;
  return RecognitionResult{.text = stream.raw_text,
                           .original_text = stream.original_text,
                           .segments = {},
                           .completeness = RecognitionCompleteness::Incomplete,
                           .warnings = stream.warnings};
}

Result<RecognitionResult> finish_worker_session(WorkerSessionStream& stream) {
  WorkerConnection& connection = *stream.connection;
  // Releases the stream on every way out, errors included. It runs after the return value has been
  // built, so clearing the stream does not damage the result.
  struct Release {
    WorkerSessionStream& stream;
    ~Release() { release_worker_stream(stream); }
  } release{stream};
  record_stream_event(stream, "finish-start", 0, 0);
  const Instant finish_started = now(connection.clock);
  MURMLET_TRY_VOID(check_cancelled(connection, *stream.cancel_flag));
  if (stream.interrupted) return interrupted_result(stream);
  auto reply =
      send_stream_request(connection, stream.session_id, FinishOperation{.observed = false}, *stream.cancel_flag);
  if (!answered_with(reply, FinishedReply{})) {
    if (retry_from_replay(stream)) {
      // The fresh worker has received only Begin and the replayed audio, so Finish has to be sent
      // again.
      reply =
          send_stream_request(connection, stream.session_id, FinishOperation{.observed = false}, *stream.cancel_flag);
    } else {
      reply = fail("Recognition replay is unavailable.");
    }
  }
  // Comes before the reply is looked at, so a cancelled session returns an error even if a
  // finished result has arrived. The stream then counts as unfinished and its worker is torn down
  // on release.
  MURMLET_TRY_VOID(check_cancelled(connection, *stream.cancel_flag));
  if (auto* finished = reply ? std::get_if<FinishedReply>(&*reply) : nullptr) {
    record_stream_event(stream, "finish-result", whole_ms(now(connection.clock) - finish_started), 0);
    stream.finished = true;
    return std::move(finished->result);
  }
  mark_recognition_interrupted(stream);
  return interrupted_result(stream);
}

}  // namespace

Result<RecognitionReply> send_stream_request(WorkerConnection& connection, std::uint64_t session,
                                             const RecognitionOperation& operation,
                                             const std::atomic<bool>& cancel_flag) {
  // A missing worker is an ordinary error here, so callers handle it through the same retry path
  // as a failed exchange.
  if (!connection.worker) return fail("Recognition worker is unavailable.");
  return send_worker_request(*connection.worker, session, operation, cancel_flag, kStreamRequestTimeoutSeconds);
}

// The kind is checked before anything is stored, so an unexpected reply leaves the stream
// unchanged. The fields are replaced, not appended. The first-result event is recorded once, for
// the first text that is not empty.
Result<void> apply_worker_text_reply(WorkerSessionStream& stream, RecognitionReply reply) {
  auto* text = std::get_if<TextReply>(&reply);
  if (!text) return fail("Unexpected recognition response.");
  stream.raw_text = std::move(text->raw);
  stream.committed_seconds = text->committed_seconds;
  stream.original_text = std::move(text->original_text);
  stream.warnings = std::move(text->warnings);
  if (!stream.first_result && !stream.raw_text.empty()) {
    stream.first_result = true;
    record_stream_event(stream, "first-result", whole_ms(now(stream.connection->clock) - stream.started), 0);
  }
  return ok();
}

// A spooling failure never reaches the caller: recognition continues and only the chance of
// recovery is lost. The whole spool goes, because replaying it with a chunk missing would give a
// wrong transcript.
void spool_replay_frame(WorkerSessionStream& stream, const AudioOperation& audio, const FreeBytesQuery& free_bytes) {
  if (!stream.replay_spool) return;
  if (append_replay_frame(stream, audio, free_bytes)) return;
  discard_replay_spool(stream);
  record_stream_event(stream, "replay-unavailable", 0, 0);
}

Result<void> retry_from_replay(WorkerSessionStream& stream) {
  WorkerConnection& connection = *stream.connection;
  MURMLET_TRY_VOID(check_cancelled(connection, *stream.cancel_flag));
  if (stream.retry_used || !stream.replay_spool) return fail("Recognition replay is unavailable.");
  // Set before the steps that can fail, so a failed recovery is not tried again. A cancellation
  // seen above does not use it up.
  stream.retry_used = true;
  // Taken out of the session and closed whatever the outcome: a session recovers at most once.
  struct TakenSpool {
    AudioSpool spool;
    ~TakenSpool() { discard_spool_file(spool); }
  } taken{std::move(*stream.replay_spool)};
  // Moving from the contents leaves the optional engaged, so it is reset to show that the stream
  // no longer has a spool.
  stream.replay_spool.reset();
  const std::uint64_t end = std::exchange(stream.spool_bytes_written, 0);
  record_stream_event(stream, "retry", 0, 1);

  MURMLET_TRY_VOID(load_model_in_worker(connection, *stream.cancel_flag));
  set_recognition_stage("recovering");
  auto begun = send_stream_request(connection, stream.session_id, BeginOperation{}, *stream.cancel_flag);
  if (!answered_with(begun, AckReply{})) return fail("The recovered worker did not begin the session.");
  std::optional<RecognitionReply> latest_text;
  MURMLET_TRY_VOID(replay_spooled_frames(stream, taken.spool, end, latest_text));
  // Brings the stream up to date with everything replayed, including the chunk whose failure led
  // here. With no audio spooled, the stream's text is left as it was.
  if (latest_text) MURMLET_TRY_VOID(apply_worker_text_reply(stream, std::move(*latest_text)));
  set_recognition_stage("transcribing");
  return ok();
}

// The event is recorded first, while the worker's process ID can still be read. The warning is
// added to those from the last reply and survives, because no reply is applied once the stream is
// interrupted.
void mark_recognition_interrupted(WorkerSessionStream& stream) {
  record_stream_event(stream, "review-required", whole_ms(now(stream.connection->clock) - stream.started), 0);
  stream.interrupted = true;
  discard_replay_spool(stream);
  tear_down_worker(*stream.connection);
  stream.warnings.emplace_back(kRecognitionInterruptedWarning);
}

void release_worker_stream(WorkerSessionStream& stream) {
  // A finished session leaves its worker loaded for the next one. An unfinished one may still be
  // open in the worker, so that worker is given up and the next begin loads another.
  if (!stream.finished && stream.connection) tear_down_worker(*stream.connection);
  discard_replay_spool(stream);
  stream.raw_text.clear();
  stream.original_text.reset();
  stream.warnings.clear();
  stream.committed_seconds.reset();
}

// The stream keeps the addresses of the recognizer's connection and of the cancel flag, so both
// must stay in place until it is finished or reset.
Result<WorkerSessionStream> begin_recognition_stream(Recognizer& recognizer, const std::atomic<bool>& cancel_flag) {
  return begin_worker_session(recognizer.connection, cancel_flag);
}

Result<void> push_recognition_audio(WorkerSessionStream& stream, std::span<const float> samples, std::uint32_t rate) {
  return push_worker_session(stream, samples, rate);
}

// Sends nothing to the worker; the text is that of the last applied reply, so it changes only
// through pushes.
Result<std::string> update_recognition_stream(WorkerSessionStream& stream) {
  MURMLET_TRY_VOID(check_cancelled(*stream.connection, *stream.cancel_flag));
  return stream.raw_text;
}

std::optional<float> stream_committed_seconds(const WorkerSessionStream& stream) { return stream.committed_seconds; }

std::optional<std::string> stream_original_text(const WorkerSessionStream& stream) { return stream.original_text; }

std::vector<std::string> stream_warnings(const WorkerSessionStream& stream) { return stream.warnings; }

// The stream is passed on by reference and released in place, so its text and warnings are empty
// afterwards, whatever the outcome.
Result<RecognitionResult> finish_recognition_stream(WorkerSessionStream&& stream) {
  return finish_worker_session(stream);
}

void reset_recognition_stream(WorkerSessionStream&& stream) { release_worker_stream(stream); }

}  // namespace murmlet
