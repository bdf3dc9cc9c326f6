#pragma once
// One open recognition on a worker client: begun, fed normalized audio in chunks, asked for
// interim text and committed seconds, and finally finished into a RecognitionResult or reset.
// The worker runs the engine; this side keeps the last interim text and what a recovery needs.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_spool.h"
#include "base/clock.h"
#include "base/result.h"
#include "recognition/recognizer.h"
#include "recognition/shared/recognition_result.h"
#include "recognition/worker_client.h"

namespace murmlet {

inline constexpr std::size_t kWorkerAudioChunkSamples = 16'384;
inline constexpr std::uint64_t kStreamRequestTimeoutSeconds = 180;
// The replay spool holds at most 64 MiB of frames and is written only while 512 MiB stay free.
inline constexpr std::uint64_t kReplaySpoolMaxBytes = 67'108'864;
inline constexpr std::uint64_t kReplaySpoolFreeFloorBytes = 536'870'912;
inline constexpr std::string_view kRecognitionInterruptedWarning =
    "Recognition was interrupted. Available raw text is incomplete and requires review; unrecognized audio may "
    "remain.";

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

Result<WorkerSessionStream> begin_recognition_stream(Recognizer& recognizer, const std::atomic<bool>& cancel_flag);
// "Invalid input sample rate." outside 1 to 384,000 Hz. Samples that are not finite are sent as
// silence and the rest clamped to [-1, 1].
Result<void> push_recognition_audio(WorkerSessionStream& stream, std::span<const float> samples, std::uint32_t rate);
Result<std::string> update_recognition_stream(WorkerSessionStream& stream);
std::optional<float> stream_committed_seconds(const WorkerSessionStream& stream);
// The text before the engine's output guard changed it, when the worker reported one.
std::optional<std::string> stream_original_text(const WorkerSessionStream& stream);
// The stream's warnings as they stand now.
std::vector<std::string> stream_warnings(const WorkerSessionStream& stream);
Result<RecognitionResult> finish_recognition_stream(WorkerSessionStream&& stream);
void reset_recognition_stream(WorkerSessionStream&& stream);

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
