#pragma once
// One open recognition over a loaded recognizer: begun, fed normalized audio in chunks, asked
// for interim text and committed seconds, and finally finished into a RecognitionResult or reset.
// Each operation dispatches on the stream's variant. Also the result rules every engine shares
// (warnings, segment text) and the one streaming resampler of every stream that resamples.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_spool.h"
#include "base/clock.h"
#include "base/result.h"
#include "recognition/shared/recognition_result.h"
#include "recognition/engines/moonshine_engine.h"
#include "recognition/recognizer.h"
#include "recognition/engines/sherpa_session.h"
#include "recognition/worker_client.h"

namespace murmlet {

inline constexpr std::uint32_t kMaxInputSampleRate = 384'000;
inline constexpr std::size_t kWorkerAudioChunkSamples = 16'384;
inline constexpr std::uint64_t kStreamRequestTimeoutSeconds = 180;
inline constexpr std::size_t kRecognitionWarningsBeforeCollapse = 63;
// The replay spool holds at most 64 MiB of frames and is written only while 512 MiB stay free.
inline constexpr std::uint64_t kReplaySpoolMaxBytes = 67'108'864;
inline constexpr std::uint64_t kReplaySpoolFreeFloorBytes = 536'870'912;
inline constexpr std::string_view kRecognitionWarningsCollapsed =
    "Additional recognition warnings occurred; review the recording before using its text.";
inline constexpr std::string_view kUnfinishedSegmentWarning =
    "Recognition returned an unfinished final segment; available text was retained for review.";
inline constexpr std::string_view kRecognitionInterruptedWarning =
    "Recognition was interrupted. Available raw text is incomplete and requires review; unrecognized audio may "
    "remain.";

// Appends each new warning unless the list has it; past 63 entries the collapse text is added once
// in place of the rest, so a list never holds more than 64.
void merge_recognition_warnings(std::vector<std::string>& warnings, const std::vector<std::string>& new_warnings);

// The segments ordered by start seconds (a total order on floats) and then by id.
std::vector<Segment> ordered_segments(const SegmentMap& segments);
// Their texts in that order, empty ones skipped, joined by single spaces; nothing trimmed.
std::string join_segment_text(const SegmentMap& segments);

struct CollectedStreamResult {
  std::string text;
  std::vector<Segment> segments;
  bool unfinished = false;  // a segment is not complete
  std::vector<std::string> warnings;
};
CollectedStreamResult collect_stream_result(const SegmentMap& segments);

// Linear conversion to 16 kHz that keeps its place across chunks: input sample j lies at
// j * 16,000 and output sample k at k * rate, so chunk boundaries neither drop nor repeat output.
struct StreamingResampler {
  std::optional<std::uint32_t> rate;
  std::uint64_t input_count = 0;
  std::uint64_t output_position = 0;
  float previous = 0.0f;
};

// Appends to `output` the 16 kHz samples the chunk completes. A chunk at another rate than the
// stream's so far first finishes the samples at the old rate and starts anew at the new one.
// "Recognition audio duration overflowed." when a position passes 64 bits.
Result<void> resample_stream_chunk(StreamingResampler& resampler, std::span<const float> samples, std::uint32_t rate,
                                   std::vector<float>& output);
// Emits the last input sample until the output reaches the end of the input, then starts anew.
Result<void> finish_stream_resampler(StreamingResampler& resampler, std::vector<float>& output);

// A stream on a worker client: the worker runs the engine; this side keeps the last interim text
// and, while a recovery is still possible, every Audio frame sent in its replay spool (each a
// 4-byte little-endian length and the operation's JSON, back to back from offset 0).
// The recognizer must outlive the stream.
struct WorkerSessionStream {
  std::uint64_t session_id = 0;
  std::string raw_text;
  std::optional<std::string> original_text;
  std::vector<std::string> warnings;
  std::optional<float> committed_seconds;
  std::optional<AudioSpool> replay_spool;
  std::uint64_t spool_bytes_written = 0;
  FreeBytesQuery free_bytes = temp_dir_free_bytes;  // of the spool's file system
  Instant started{};
  Instant last_decode_log{};
  WorkerConnection* connection = nullptr;
  const std::atomic<bool>* cancel_flag = nullptr;
  bool retry_used = false;
  bool interrupted = false;
  bool finished = false;
  bool first_result = false;
};

// A stream on the optional CPU runtime: one streaming resampler for the whole stream, then the
// Qwen window session.
struct QwenWindowStream {
  StreamingResampler resampler;
  QwenWindowSession session;
};

// A stream on the GPU runtime: the resampler and the VAD-sectioned session.
struct VadSectionedStream {
  StreamingResampler resampler;
  VadSectionedSession session;
};

// A stream on the Local Metal engine: the rate the first chunk fixed, one streaming resampler for
// the whole stream, and the sectioned session.
struct LocalMetalStream {
  StreamingResampler resampler;
  std::vector<float> resampled;  // one push's 16 kHz samples, reused
  LocalMetalSession session;
};

// The in-process engines' streams are the other alternatives.
using RecognitionStream =
    std::variant<WorkerSessionStream, MoonshineStream, QwenWindowStream, VadSectionedStream, LocalMetalStream>;

Result<RecognitionStream> begin_recognition_stream(Recognizer& recognizer, const std::atomic<bool>& cancel_flag);
// "Invalid input sample rate." outside 1 to 384,000 Hz, on every variant. A Local Metal stream
// also refuses a rate other than its first ("The input sample rate changed during recognition.")
// and any sample that is not finite or lies outside [-1, 1] ("Invalid normalized audio.").
Result<void> push_recognition_audio(RecognitionStream& stream, std::span<const float> samples, std::uint32_t rate);
Result<std::string> update_recognition_stream(RecognitionStream& stream);
std::optional<float> stream_committed_seconds(const RecognitionStream& stream);
// The text before an engine's output guard changed it, for the variants that keep one.
std::optional<std::string> stream_original_text(const RecognitionStream& stream);
// The stream's warnings as they stand now.
std::vector<std::string> stream_warnings(const RecognitionStream& stream);
Result<RecognitionResult> finish_recognition_stream(RecognitionStream&& stream);
void reset_recognition_stream(RecognitionStream&& stream);

// One stream exchange with a 180-second deadline; "Recognition worker is unavailable." without
// a worker, and nothing is sent.
Result<RecognitionReply> send_stream_request(WorkerConnection& connection, std::uint64_t session,
                                             const RecognitionOperation& operation,
                                             const std::atomic<bool>& cancel_flag);

// Takes an Audio answer's text state into the stream ("Unexpected recognition response." for
// any other reply); the first non-empty text records "first-result".
Result<void> apply_worker_text_reply(WorkerSessionStream& stream, RecognitionReply reply);

// Appends one Audio frame to the session's spool. Any failure (encoding, the 64 MiB limit, less
// than 512 MiB left free after the frame by `free_bytes`, the write) drops the spool for good
// and records "replay-unavailable"; the caller sends the frame all the same.
void spool_replay_frame(WorkerSessionStream& stream, const AudioOperation& audio, const FreeBytesQuery& free_bytes);

// The one recovery of a session: a fresh worker, Begin with the same session id, and every
// spooled frame sent again, the latest Text answer taken. The spool is gone afterwards, so a
// second failure cannot recover. Its failures are the caller's to absorb.
Result<void> retry_from_replay(WorkerSessionStream& stream);

// Ends the session's worker and drops the rest of its audio: "review-required", and the
// interruption warning is added.
void mark_recognition_interrupted(WorkerSessionStream& stream);
// Tears the worker down unless the session produced its result.
void release_worker_stream(WorkerSessionStream& stream);

}  // namespace murmlet
