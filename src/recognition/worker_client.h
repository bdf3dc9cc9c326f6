#pragma once
// The application's side of a recognition worker: starting one (a copy of the application run
// with --recognition-worker) and proving it with a one-time token, loading its one model, single
// request and response exchanges under a deadline and a cancel flag, and its shutdown.
//
// Every wait looks at the cancel flag and the deadline at least every 10 ms: the listener is
// polled every 10 ms and the connection's read and write timeouts are 10 ms. Any failed
// exchange kills the worker; nothing here retries or restarts by itself.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "recognition/worker_protocol.h"

namespace murmlet {

inline constexpr std::string_view kRecognitionTokenVariable = "MURMLET_RECOGNITION_TOKEN";
inline constexpr std::string_view kRecognitionWorkerArgument = "--recognition-worker";
inline constexpr std::size_t kRecognitionTokenBytes = 32;
inline constexpr std::chrono::seconds kRecognitionLaunchTimeout{15};
inline constexpr std::uint64_t kRecognitionLoadTimeoutSeconds = 240;
inline constexpr std::uint64_t kRecognitionShutdownTimeoutSeconds = 2;

// One started and authenticated worker. Dropping it closes the socket and then kills and reaps
// the child; it never sends Shutdown (only shut_down_recognition_worker does).
struct RunningWorker {
  // The model of the last Load sent, empty after launch; the model of its failure events.
  std::string loaded_model_id;
  pid_t process_id = 0;
  platform::ChildProcess child;  // declared before the socket, so the socket closes first
  platform::UniqueFd socket;     // blocking, 10 ms read and write timeouts, no-delay
  std::uint64_t request_counter = 0;
  Clock clock = system_clock();  // of every deadline of its exchanges
};

// The worker-client payload of a recognizer.
struct WorkerConnection {
  std::filesystem::path model_root;  // the models folder sent in Load
  std::string model_id;
  bool load_retried = false;   // loading needed its second attempt; the next stream begin clears it
  bool single_thread = false;  // a new worker gets MOONSHINE_ORT_SINGLE_THREAD=1
  std::optional<RunningWorker> worker;
  Clock clock = system_clock();
};

// An instant of the monotonic clock it is read on.
struct WaitDeadline {
  Clock clock = system_clock();
  Instant at;
};
WaitDeadline wait_deadline_after(const Clock& clock, Duration duration);

// One step of every wait: "Recognition cancelled." when the flag is set, "Recognition worker
// deadline exceeded." once the deadline is reached; otherwise reports progress when the calling
// thread has a record and its last report is at least 0.5 s old.
Result<void> check_wait_deadline(const std::atomic<bool>& cancel_flag, const WaitDeadline& deadline);

// The per-thread progress record. (AppState's RecognitionProgress is the stage and milliseconds
// that the callback hands on; this is the record that produces them, hence the other name.)
struct RecognitionProgressRecord {
  std::function<void(const std::string& stage, std::uint64_t elapsed_ms)> callback;
  Clock clock = system_clock();
  std::string stage;
  Instant stage_began{};
  Instant last_report{};
};

// Installs `record` for the calling thread for the guard's life; its stage begins now. The
// callback runs on this thread inside the waits and must not wait itself.
struct ScopedRecognitionProgress {
  explicit ScopedRecognitionProgress(RecognitionProgressRecord record);
  ~ScopedRecognitionProgress();
  ScopedRecognitionProgress(const ScopedRecognitionProgress&) = delete;
  ScopedRecognitionProgress& operator=(const ScopedRecognitionProgress&) = delete;
};

// Changes the calling thread's stage (the begin instant only when the text differs) and reports
// at once; nothing without a record.
void set_recognition_stage(std::string_view stage);

// Starts `command` (the worker executable) as a worker and waits, up to 15 s, for its connection
// and token. The listener is closed whatever the outcome; a failure after the spawn kills and
// reaps the child.
Result<RunningWorker> launch_recognition_worker(platform::ChildLaunch command, const std::atomic<bool>& cancel_flag,
                                                const Clock& clock = system_clock());

// Drops the connection's worker, starts a fresh one and loads the connection's model (240 s).
// On success the connection holds the worker; otherwise it holds none.
Result<void> load_model_in_worker(WorkerConnection& connection, const std::atomic<bool>& cancel_flag);

// One exchange. Failures before anything is written (request id exhausted, frame too large or
// not encodable) leave the worker running; any later failure records "cancel", "ipc-or-exit" or
// "deadline" and kills the worker.
Result<RecognitionReply> send_worker_request(RunningWorker& worker, std::uint64_t session,
                                             const RecognitionOperation& operation,
                                             const std::atomic<bool>& cancel_flag, std::uint64_t timeout_seconds);

// Sends Shutdown (2 s), kills and reaps the worker whatever the answer, and leaves the connection
// without one; nothing without a worker.
void shut_down_recognition_worker(WorkerConnection& connection);

}  // namespace murmlet
