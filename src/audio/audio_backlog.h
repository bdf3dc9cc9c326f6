#pragma once
// The dictation's audio backlog: the thread "dictation-audio-backlog" drains the microphone
// capture's events as they come and appends each chunk as a record to anonymous spool files; the
// dictation session reads the records back in order at its own pace. Audio lives on disk, not
// in memory, bounded by a quota and a free-disk floor, and the capture never waits for
// recognition.
//
//   BacklogWorker worker = MURMLET_TRY(spawn_dictation_backlog_worker(std::move(receiver),
//                                                                     capture.stop_flag, abort_flag));
//   for (;;) {
//     BacklogRead read = read_backlog_record(*worker.backlog);
//     if (auto* record = std::get_if<BacklogRecord>(&read)) recognise(*record);
//     else if (std::holds_alternative<BacklogAudioComplete>(read)) break;
//     else if (auto* stopped = std::get_if<BacklogStopped>(&read)) return outcome_of(*stopped);
//     // BacklogWaiting: nothing new for 25 ms; do other work and read again.
//   }
//   close_dictation_backlog(worker);
//
// Every spool access, by the worker and the reader alike, happens under the one state lock, so
// a file position is never shared between threads.
//
// Left for the dictation work to join: the dictation session's design names this backlog
// differently from what is built here in these points.
// - It calls the state `BacklogState` with the fields stop flag and cancel flag (the session's
//   cancel flag); here the second flag is the capture's abort flag, which the capture's release
//   raises. The session passes whichever flag it cancels with.
// - Its final states are "released" (after reading everything, and also after any close) where
//   this backlog has Consumed (the reader read everything after the end) and Cancelled (closed
//   while running or ended).
// - Its messages end "… could not read captured audio: …" with "; this recording is
//   incomplete." as the two start failures here do; it shortens the interrupted lock to "worker
//   state was interrupted" where this backlog says "Dictation audio backlog worker state was
//   interrupted".
// - It ends a read of a state closed without the capture's end with "Audio ended without capture
//   finalization." and knows a read error "empty spool"; here such a read answers BacklogStopped
//   with the status, and a queue without files means the backlog is over.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_spool.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"

namespace murmlet {

inline constexpr std::uint64_t kBacklogQuotaBytes = 268'435'456;          // 256 MiB spooled at most
inline constexpr std::uint64_t kBacklogFreeDiskFloorBytes = 536'870'912;  // 512 MiB kept free
inline constexpr std::uint64_t kBacklogFileRotationBytes = 8'388'608;     // a new file past 8 MiB
inline constexpr std::uint64_t kBacklogSmallFileBytes = 4'194'304;        // a lone read-out file below it stays
inline constexpr std::uint32_t kBacklogMaxChunkSamples = 1'048'576;
inline constexpr std::size_t kBacklogRecordHeaderBytes = 24;
inline constexpr std::size_t kBacklogBlockSamples = 2'048;  // samples per write or read of a record

inline constexpr std::string_view kBacklogInterruptedText = "Dictation audio backlog worker state was interrupted";

// One spool file of the queue. Invariant: read_offset <= write_end, both on record boundaries.
struct SpoolFile {
  AudioSpool spool;
  std::uint64_t write_end = 0;    // bytes written: where the next record goes
  std::uint64_t read_offset = 0;  // bytes consumed by the reader
};

using SpoolQueue = std::deque<SpoolFile>;

// Discards every file of a present queue in order and leaves the queue absent.
void drop_open_file_queue(std::optional<SpoolQueue>& queue);

struct BacklogRunning {};  // the worker is appending
struct BacklogEnded {};    // the capture ended; every chunk before its end is spooled
struct BacklogFailed {     // the first failure; later ones are dropped
  std::string text;
};
struct BacklogCancelled {};  // closed before it ended or failed
struct BacklogConsumed {};   // the reader read every record after the end

using BacklogStatus = std::variant<BacklogRunning, BacklogEnded, BacklogFailed, BacklogCancelled, BacklogConsumed>;

// What the state lock guards. The queue is present while the backlog is open and absent once it
// was closed, failed or fully consumed; then every one of its files is closed.
struct BacklogWorkerState {
  std::optional<SpoolQueue> queue;
  std::uint64_t quota_bytes = kBacklogQuotaBytes;
  BacklogStatus status = BacklogRunning{};
  // Advanced with every notification, so that a timed wait tells a wake-up from a spurious one.
  std::uint64_t notifications = 0;
};

struct BacklogOptions {
  Clock clock = system_clock();  // the worker's and the reader's waits
  FreeBytesQuery free_bytes = temp_dir_free_bytes;
};

// Shared by the worker thread and the reader.
struct DictationAudioBacklog {
  // The capture's stop flag, raised whenever the backlog closes or fails, so that the capture
  // stops in an orderly way.
  std::shared_ptr<std::atomic<bool>> capture_stop_flag;
  // Raised when the capture's handle is released; the worker and the reader close the backlog
  // when they see it.
  std::shared_ptr<std::atomic<bool>> abort_flag;
  PoisonableMutex<BacklogWorkerState> state;
  std::condition_variable_any changed;  // every appended record and every change of status
  // The most bytes ever spooled at once, for the dictation's diagnostics.
  std::atomic<std::uint64_t> peak_spooled_bytes{0};
  BacklogOptions options;
};

// An open backlog whose queue holds `first` (an empty spool), status Running, peak 0.
std::shared_ptr<DictationAudioBacklog> make_dictation_audio_backlog(
    std::shared_ptr<std::atomic<bool>> capture_stop_flag, std::shared_ptr<std::atomic<bool>> abort_flag,
    AudioSpool first, BacklogOptions options = {});

// The held state lock. Empty when an earlier holder unwound through the lock: the state is then
// out of reach, reads as failed with kBacklogInterruptedText and has no queue; its files close
// when the state itself goes.
struct BacklogGuard {
  std::optional<LockGuard<BacklogWorkerState>> held;
};

// Takes the lock. A poisoned lock fails the backlog with kBacklogInterruptedText (raising the
// capture stop flag and waking every waiter) and hands back the empty guard.
BacklogGuard lock_backlog_worker_state(DictationAudioBacklog& backlog);

// Raises the capture stop flag, discards every spool file, turns Running or Ended into
// Cancelled (Failed and Consumed stay) and wakes every waiter.
void close_backlog_worker_state(DictationAudioBacklog& backlog, BacklogGuard& guard);

// As closing, but turns Running or Ended into Failed with `text`, a complete message.
void fail_backlog_worker_state(DictationAudioBacklog& backlog, BacklogGuard& guard, std::string text);

// Waits on the condition variable for at most `timeout_ns` (on the backlog's clock), releasing
// the lock meanwhile; `guard` holds it again on return. A lock poisoned meanwhile fails the
// backlog with kBacklogInterruptedText. An empty guard returns at once.
void wait_backlog_worker_state(DictationAudioBacklog& backlog, BacklogGuard& guard, std::uint64_t timeout_ns);

// The status; an empty guard reads as failed with kBacklogInterruptedText.
BacklogStatus backlog_status(const BacklogGuard& guard);

// The sum of the write ends of the queue's files: what the quota limits.
std::uint64_t spooled_bytes(const BacklogGuard& guard);

// The body of "dictation-audio-backlog". `receiver` is the capture's event channel. Every
// outcome is recorded in the state. After the capture's end the thread stays until the reader
// has consumed everything or the backlog was closed or failed.
void run_dictation_audio_backlog(Receiver<CaptureEvent> receiver, std::shared_ptr<DictationAudioBacklog> backlog);

// One chunk as the reader gets it back.
struct BacklogRecord {
  std::uint32_t sample_rate = 0;
  float level = 0.0f;
  CaptureTime start;
  std::vector<float> samples;
};

struct BacklogWaiting {};        // no record for 25 ms while the capture runs; read again later
struct BacklogAudioComplete {};  // every record was read after the end: the backlog is now Consumed
struct BacklogStopped {          // Failed or Cancelled, or Consumed by an earlier read
  BacklogStatus status;
};

using BacklogRead = std::variant<BacklogRecord, BacklogWaiting, BacklogAudioComplete, BacklogStopped>;

// The reader's side: the next record in capture order, waiting up to 25 ms for one. A fully
// read file is discarded unless it is the only one and below 4 MiB, so that disk use follows
// the reader's lag. A damaged record or a read error fails the backlog ("Dictation audio
// backlog could not read captured audio: …") and answers BacklogStopped.
BacklogRead read_backlog_record(DictationAudioBacklog& backlog);

// The dictation's hold on its backlog: the shared state and the worker thread. Releasing it
// (close_dictation_backlog or destruction) closes the backlog and joins the thread.
struct BacklogWorker {
  std::shared_ptr<DictationAudioBacklog> backlog;
  std::thread thread;

  BacklogWorker() = default;
  BacklogWorker(BacklogWorker&&) noexcept = default;
  BacklogWorker& operator=(BacklogWorker&& other) noexcept;
  BacklogWorker(const BacklogWorker&) = delete;
  BacklogWorker& operator=(const BacklogWorker&) = delete;
  ~BacklogWorker();
};

// Sets the backlog up for a dictation: "Dictation cancelled." (raising the stop flag) when the
// abort flag is already raised; otherwise the first spool ("Dictation audio backlog could not
// create its temporary file: …; this recording is incomplete.", raising the stop flag), the state
// and the worker thread ("Dictation audio backlog could not start its worker: …; this recording
// is incomplete.", failing the state).
Result<BacklogWorker> spawn_dictation_backlog_worker(Receiver<CaptureEvent> receiver,
                                                     std::shared_ptr<std::atomic<bool>> capture_stop_flag,
                                                     std::shared_ptr<std::atomic<bool>> abort_flag,
                                                     BacklogOptions options = {});

// Closes the backlog and joins its worker. Idempotent.
void close_dictation_backlog(BacklogWorker& worker);

}  // namespace murmlet
