/*
 * Buffers captured audio in temporary files between a worker thread, which receives capture events
 * and appends each chunk as a record, and a reader, which takes the records out in order. Both
 * work on one locked state, and the presence of its file queue is the sign that the backlog is
 * still in use. The end of the capture keeps the queue until the reader has emptied it; closing or
 * failing drops it at once, raises the capture's stop flag and wakes the waiters. The worker stays
 * alive until the queue is gone, and releasing the worker handle closes the backlog before joining
 * the thread.
 */
#include "audio/audio_backlog.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "base/saturating.h"
#include "base/threads.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

constexpr Duration kReceiveWait = 20ms;  // the worker notices an abort or a close within this
// Raising the abort flag wakes no condition variable, so the last phase waits in slices of 20 ms
// and checks the flag between them.
constexpr std::uint64_t kEndPhaseWaitNs = 20'000'000;
constexpr Duration kReadShortWaitLimit = 5ms;  // a read attempt this young waits 20 ms
constexpr Duration kReadShortWait = 20ms;
constexpr Duration kReadAttempt = 25ms;  // after this the reader returns to its own work
constexpr std::uint32_t kMaxNanoseconds = 999'999'999;
constexpr std::size_t kBlockBytes = kBacklogBlockSamples * sizeof(float);

// The spool format stores each sample as 4 bytes of its bit pattern.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

void raise_capture_stop(DictationAudioBacklog& backlog) {
  if (backlog.capture_stop_flag) backlog.capture_stop_flag->store(true);
}

bool abort_raised(const DictationAudioBacklog& backlog) {
  return backlog.abort_flag && backlog.abort_flag->load(std::memory_order_acquire);
}

// Called with the lock held where it could be had. The counter is what a waiter compares, so it
// tells a real change from a spurious wake-up.
void notify_waiters(DictationAudioBacklog& backlog, BacklogGuard& guard) {
  if (guard.held) ++(*guard.held)->notifications;
  backlog.changed.notify_all();
}

// An absent queue means closed, failed or consumed; an empty one is still in use and merely has no
// file at the moment.
bool queue_present(const BacklogGuard& guard) { return guard.held && (*guard.held)->queue.has_value(); }

// A backlog whose capture has ended is still open, because its records may be unread. Closing and
// failing replace only these two statuses, so the first final status stands.
bool still_open(const BacklogStatus& status) {
  return std::holds_alternative<BacklogRunning>(status) || std::holds_alternative<BacklogEnded>(status);
}

// Counts whole files up to their write end, including records already read. Space counts as free
// again only when a file is discarded, so the quota limits what is on disk and not what is unread.
std::uint64_t queued_bytes(const BacklogWorkerState& state) {
  std::uint64_t total = 0;
  if (state.queue) {
    for (const SpoolFile& file : *state.queue) total = saturating_add(total, file.write_end);
  }
  return total;
}

void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop also ends when another thread has stored a
  // higher peak.
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// Little-endian fields of the record header.
void put_u32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}
void put_u64(std::byte* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}
std::uint32_t get_u32(const std::byte* at) {
  std::uint32_t value = 0;
  // Each byte is widened before the shift, so the top byte does not pass through a signed int.
  // Bytes 01 02 00 00 read as 1 + 2 * 256 = 513.
  for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(at[i]) << (8 * i);
  return value;
}
std::uint64_t get_u64(const std::byte* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::to_integer<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

// Samples as little-endian 32-bit floats, into `out` (4 bytes per sample).
void encode_samples(std::span<const float> samples, std::byte* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, samples.data(), samples.size_bytes());
  } else {
    for (float sample : samples) {
      put_u32(out, std::bit_cast<std::uint32_t>(sample));
      out += 4;
    }
  }
}

// read_record reads the file's bytes straight into the floats, so on a little-endian machine
// nothing is left to do.
void decode_samples_in_place(std::span<float> samples) {
  if constexpr (std::endian::native != std::endian::little) {
    for (float& sample : samples) {
      std::byte raw[4];
      std::memcpy(raw, &sample, 4);
      sample = std::bit_cast<float>(get_u32(raw));
    }
  }
}

// Appends one chunk as a record to the queue's last file, or to a new file when it would pass
// 8 MiB. The error is the detail of the "could not save captured audio" message.
Result<void> append_chunk(DictationAudioBacklog& backlog, BacklogWorkerState& state, const CaptureChunk& chunk) {
  // read_record applies the same limit, so an accepted chunk can also be read back.
  if (chunk.samples.size() > kBacklogMaxChunkSamples) return fail("audio chunk exceeds 4 MiB");
  auto count = static_cast<std::uint32_t>(chunk.samples.size());
  // Widened to 64 bits before multiplying; 480 samples take the header plus 1,920 bytes.
  std::uint64_t record_bytes = kBacklogRecordHeaderBytes + 4 * std::uint64_t{count};
  // A saturated sum counts as over the quota instead of wrapping to a small number that would
  // pass.
  if (saturating_add(queued_bytes(state), record_bytes) > state.quota_bytes) {
    return fail("temporary audio quota reached");
  }
  std::uint64_t free_bytes = MURMLET_TRY(backlog.options.free_bytes());
  // A record larger than the free space leaves 0; a plain unsigned subtraction would wrap and look
  // like plenty of room.
  std::uint64_t left_after = free_bytes > record_bytes ? free_bytes - record_bytes : 0;
  if (left_after < kBacklogFreeDiskFloorBytes) return fail("temporary disk safety floor reached");

  // The caller must have checked that the queue is present, as handle_event's caller does.
  SpoolQueue& queue = *state.queue;
  // A record is never split across files, so read_record needs only one. Starting new files also
  // lets those already read be discarded while the capture goes on.
  if (queue.empty() || saturating_add(queue.back().write_end, record_bytes) > kBacklogFileRotationBytes) {
    AudioSpool spool = MURMLET_TRY(create_audio_spool());
    queue.push_back(SpoolFile{std::move(spool), 0, 0});
  }
  SpoolFile& file = queue.back();
  std::uint64_t new_end = 0;
  if (__builtin_add_overflow(file.write_end, record_bytes, &new_end)) return fail("audio backlog offset overflow");

  // The reader moves the position of the same spool, so each append has to seek to the end first.
  MURMLET_TRY_VOID(spool_seek(file.spool, file.write_end));
  std::array<std::byte, kBacklogRecordHeaderBytes> header{};
  // The fields take 24 bytes: count at 0, rate at 4, level bits at 8, seconds at 12 and
  // nanoseconds at 20. read_record uses the same offsets, and the two must change together.
  put_u32(header.data(), count);
  put_u32(header.data() + 4, chunk.sample_rate);
  put_u32(header.data() + 8, std::bit_cast<std::uint32_t>(chunk.level));
  put_u64(header.data() + 12, chunk.start.seconds);
  put_u32(header.data() + 20, chunk.start.nanoseconds);
  MURMLET_TRY_VOID(spool_write_all(file.spool, header));
  // One fixed buffer, so that a chunk costs no allocation beyond the capture's own.
  std::array<std::byte, kBlockBytes> block;
  std::span<const float> samples(chunk.samples);
  while (!samples.empty()) {
    std::span<const float> part = samples.first(std::min(samples.size(), kBacklogBlockSamples));
    encode_samples(part, block.data());
    MURMLET_TRY_VOID(spool_write_all(file.spool, std::span<const std::byte>(block.data(), part.size_bytes())));
    samples = samples.subspan(part.size());
  }
  // Moved only after the whole record is written, so a failed write leaves no partial record
  // inside the readable range.
  file.write_end = new_end;
  raise_peak(backlog.peak_spooled_bytes, queued_bytes(state));
  return {};
}

// Reads the record at the file's read offset and moves past it. The error is the detail of the
// "could not read captured audio" message.
Result<BacklogRecord> read_record(SpoolFile& file) {
  // Relies on the read offset never passing the write end; otherwise the unsigned difference would
  // wrap.
  std::uint64_t unread = file.write_end - file.read_offset;
  if (unread < kBacklogRecordHeaderBytes) return fail("partial audio header");
  MURMLET_TRY_VOID(spool_seek(file.spool, file.read_offset));
  std::array<std::byte, kBacklogRecordHeaderBytes> header{};
  MURMLET_TRY_VOID(spool_read_exact(file.spool, header));
  std::uint32_t count = get_u32(header.data());
  BacklogRecord record;
  record.sample_rate = get_u32(header.data() + 4);
  record.level = std::bit_cast<float>(get_u32(header.data() + 8));
  record.start.seconds = get_u64(header.data() + 12);
  record.start.nanoseconds = get_u32(header.data() + 20);
  std::uint64_t record_bytes = kBacklogRecordHeaderBytes + 4 * std::uint64_t{count};
  // Checked before the samples are allocated, so a damaged count cannot ask for a huge buffer or
  // lead past the written end. The nanosecond test keeps CaptureTime's rule.
  if (count > kBacklogMaxChunkSamples || record_bytes > unread || record.start.nanoseconds > kMaxNanoseconds) {
    return fail("invalid or partial audio record");
  }
  record.samples.resize(count);
  std::span<float> samples(record.samples);
  while (!samples.empty()) {
    std::span<float> part = samples.first(std::min(samples.size(), kBacklogBlockSamples));
    MURMLET_TRY_VOID(spool_read_exact(file.spool, std::as_writable_bytes(part)));
    decode_samples_in_place(part);
    samples = samples.subspan(part.size());
  }
  // Advanced only after a complete read, by the same size that append_chunk added to the write
  // end.
  file.read_offset += record_bytes;
  return record;
}

// Also true for a new file, where both offsets are 0.
bool read_out(const SpoolFile& file) { return file.read_offset >= file.write_end; }

// The queue must not be empty.
void discard_front(SpoolQueue& queue) {
  discard_spool_file(queue.front().spool);
  queue.pop_front();
}

// Handles one capture event with the state locked and the queue present; false once the
// backlog has ended, failed or the worker should stop appending.
bool handle_event(DictationAudioBacklog& backlog, BacklogGuard& guard, CaptureEvent event) {
  if (std::holds_alternative<CaptureEnd>(event)) {
    (*guard.held)->status = BacklogEnded{};
    // The queue stays in place here, so the reader can still fetch what was saved before it learns
    // of the end.
    notify_waiters(backlog, guard);
    return false;
  }
  if (auto* failure = std::get_if<CaptureFailure>(&event)) {
    fail_backlog_worker_state(backlog, guard, "Dictation audio backlog capture failed: " + failure->text);
    return false;
  }
  CaptureChunk chunk = std::get<CaptureChunk>(std::move(event));
  // A backlog holds a recording without holes, so a chunk that reports a gap fails it and is not
  // saved.
  if (chunk.missed_frames != 0 || chunk.after_gap) {
    fail_backlog_worker_state(backlog, guard, "Dictation audio backlog capture reported missing audio");
    return false;
  }
  auto appended = append_chunk(backlog, **guard.held, chunk);
  if (!appended) {
    fail_backlog_worker_state(backlog, guard,
                              "Dictation audio backlog could not save captured audio: " + appended.error().message);
    return false;
  }
  notify_waiters(backlog, guard);
  return true;
}

}  // namespace

// Leaves no queue rather than an empty one, which is how both threads learn that the backlog is
// finished. A second call does nothing.
void drop_open_file_queue(std::optional<SpoolQueue>& queue) {
  if (!queue) return;
  for (SpoolFile& file : *queue) discard_spool_file(file.spool);
  queue.reset();
}

// Takes a spool that already exists, so a failure to create the first file is reported before any
// thread is started.
std::shared_ptr<DictationAudioBacklog> make_dictation_audio_backlog(
    std::shared_ptr<std::atomic<bool>> capture_stop_flag, std::shared_ptr<std::atomic<bool>> abort_flag,
    AudioSpool first, BacklogOptions options) {
  auto backlog = std::make_shared<DictationAudioBacklog>();
  backlog->capture_stop_flag = std::move(capture_stop_flag);
  backlog->abort_flag = std::move(abort_flag);
  backlog->options = std::move(options);
  // Nobody else can hold the lock of a state made just now.
  if (auto guard = lock(backlog->state)) {
    (*guard)->queue.emplace();
    (*guard)->queue->push_back(SpoolFile{std::move(first), 0, 0});
  }
  return backlog;
}

BacklogGuard lock_backlog_worker_state(DictationAudioBacklog& backlog) {
  auto locked = lock(backlog.state);
  BacklogGuard guard;
  if (locked) {
    guard.held.emplace(std::move(*locked));
    return guard;
  }
  // Without the lock no status can be recorded, but this still raises the stop flag and wakes the
  // waiters. The guard returns empty, and backlog_status then reports the interruption.
  fail_backlog_worker_state(backlog, guard, std::string(kBacklogInterruptedText));
  return guard;
}

// Can be called repeatedly, as the loops do while the abort flag is up: a dropped queue stays
// dropped and a final status is kept.
void close_backlog_worker_state(DictationAudioBacklog& backlog, BacklogGuard& guard) {
  raise_capture_stop(backlog);
  if (guard.held) {
    BacklogWorkerState& state = **guard.held;
    drop_open_file_queue(state.queue);
    if (still_open(state.status)) state.status = BacklogCancelled{};
  }
  notify_waiters(backlog, guard);
}

// Audio not yet read is dropped too. The text is lost if the backlog already has a final status,
// so the first cause is the one reported.
void fail_backlog_worker_state(DictationAudioBacklog& backlog, BacklogGuard& guard, std::string text) {
  raise_capture_stop(backlog);
  if (guard.held) {
    BacklogWorkerState& state = **guard.held;
    drop_open_file_queue(state.queue);
    if (still_open(state.status)) state.status = BacklogFailed{std::move(text)};
  }
  notify_waiters(backlog, guard);
}

// The lock is given up during the wait, so callers must look at the queue and status again
// afterwards. It returns on a notification or at the deadline without saying which.
void wait_backlog_worker_state(DictationAudioBacklog& backlog, BacklogGuard& guard, std::uint64_t timeout_ns) {
  if (!guard.held) return;
  LockGuard<BacklogWorkerState>& held = *guard.held;
  // Noted under the lock, so a change made between this line and the actual wait cannot be missed.
  std::uint64_t seen = held->notifications;
  auto timeout =
      std::chrono::nanoseconds(std::min<std::uint64_t>(timeout_ns, std::numeric_limits<std::int64_t>::max()));
  Instant deadline = now(backlog.options.clock) + std::chrono::duration_cast<Duration>(timeout);
  wait_until(backlog.options.clock, backlog.changed, held, deadline, [&] { return held->notifications != seen; });
  // Another holder may have unwound through the lock while this one waited; the guard still
  // reaches the data, so the failure can be recorded in it.
  if (is_poisoned(backlog.state)) fail_backlog_worker_state(backlog, guard, std::string(kBacklogInterruptedText));
}

BacklogStatus backlog_status(const BacklogGuard& guard) {
  if (!guard.held) return BacklogFailed{std::string(kBacklogInterruptedText)};
  return (*guard.held)->status;
}

std::uint64_t spooled_bytes(const BacklogGuard& guard) { return guard.held ? queued_bytes(**guard.held) : 0; }

// Runs in two phases: it saves events until the capture ends or the backlog is finished, then
// waits for the reader. The shared pointer keeps the backlog alive even if the handle that started
// the worker is gone.
void run_dictation_audio_backlog(Receiver<CaptureEvent> receiver, std::shared_ptr<DictationAudioBacklog> shared) {
  DictationAudioBacklog& backlog = *shared;
  const Clock& clock = backlog.options.clock;
  // Optional so that the channel can be closed before the second phase, while this function is
  // still running.
  std::optional<Receiver<CaptureEvent>> events(std::move(receiver));
  for (;;) {
    {
      // The inner scope frees the lock before the receive below, so the reader is not held up
      // while the worker waits for audio.
      BacklogGuard guard = lock_backlog_worker_state(backlog);
      if (abort_raised(backlog)) close_backlog_worker_state(backlog, guard);
      if (!queue_present(guard)) break;
    }
    auto event = events->recv_until(clock, now(clock) + kReceiveWait);
    if (!event) {
      // A timeout only leads back to the abort and queue checks at the top.
      if (event.error() == RecvUntilFailure::Timeout) continue;
      // A channel that closes without the end event means the recording may be cut short, so this
      // is a failure and not a normal end.
      BacklogGuard guard = lock_backlog_worker_state(backlog);
      fail_backlog_worker_state(backlog, guard, "Dictation audio backlog capture disconnected before End");
      break;
    }
    BacklogGuard guard = lock_backlog_worker_state(backlog);
    // Checked again because the abort or a close may have come during the receive.
    if (abort_raised(backlog)) close_backlog_worker_state(backlog, guard);
    if (!queue_present(guard)) break;  // closed meanwhile: the event is dropped
    // After the end event this also leaves the loop, but with the queue present, so the next phase
    // really waits.
    if (!handle_event(backlog, guard, std::move(*event))) break;
  }

  // The capture may now find its channel closed. The thread stays until the reader has consumed
  // the spool or the backlog was closed or failed.
  events.reset();
  {
    BacklogGuard guard = lock_backlog_worker_state(backlog);
    for (;;) {
      if (abort_raised(backlog)) close_backlog_worker_state(backlog, guard);
      if (!queue_present(guard)) break;
      wait_backlog_worker_state(backlog, guard, kEndPhaseWaitNs);
    }
  }
  BacklogGuard guard = lock_backlog_worker_state(backlog);
  if (queue_present(guard)) {
    fail_backlog_worker_state(backlog, guard,
                              "Dictation audio backlog worker exited before buffered audio was consumed");
  }
  notify_waiters(backlog, guard);
}

// Returns the next record, or else one of three answers: nothing yet, all audio delivered, or
// stopped with the status. "Nothing yet" comes after about 25 ms, so the caller can do its own
// work and call again.
BacklogRead read_backlog_record(DictationAudioBacklog& backlog) {
  const Clock& clock = backlog.options.clock;
  Instant began = now(clock);
  BacklogGuard guard = lock_backlog_worker_state(backlog);
  for (;;) {
    if (abort_raised(backlog)) close_backlog_worker_state(backlog, guard);
    BacklogStatus status = backlog_status(guard);
    // After all audio was delivered the status is consumed, so a further call ends here.
    if (!still_open(status) || !queue_present(guard)) return BacklogStopped{std::move(status)};
    BacklogWorkerState& state = **guard.held;
    SpoolQueue& queue = *state.queue;
    // A lone small file that was read out stays for further records; once the worker has moved
    // on to a new file behind it, it only hides that file's records.
    while (queue.size() > 1 && read_out(queue.front())) discard_front(queue);
    if (!queue.empty() && !read_out(queue.front())) {
      auto record = read_record(queue.front());
      if (!record) {
        fail_backlog_worker_state(backlog, guard,
                                  "Dictation audio backlog could not read captured audio: " + record.error().message);
        return BacklogStopped{backlog_status(guard)};
      }
      const SpoolFile& front = queue.front();
      // Keeping a lone small file lets a reader that keeps pace with the capture avoid a new
      // temporary file for each chunk. Discarding a larger one may leave the queue empty, and
      // append_chunk then creates a file.
      if (read_out(front) && !(queue.size() == 1 && front.write_end < kBacklogSmallFileBytes)) discard_front(queue);
      return std::move(*record);
    }
    // Reached only when no record is left, so the end of the capture never cuts off saved audio.
    // Dropping the queue is also what releases the worker from its second phase.
    if (std::holds_alternative<BacklogEnded>(state.status)) {
      drop_open_file_queue(state.queue);
      state.status = BacklogConsumed{};
      notify_waiters(backlog, guard);
      return BacklogAudioComplete{};
    }
    Duration elapsed = now(clock) - began;
    if (elapsed >= kReadAttempt) return BacklogWaiting{};
    // Woken after 3 ms without a record, the attempt waits up to 20 ms more; woken after 12 ms, it
    // waits the remaining 13 ms. A first wait that runs its full 20 ms is followed by one of 5 ms.
    Duration wait = elapsed < kReadShortWaitLimit ? kReadShortWait : kReadAttempt - elapsed;
    wait_backlog_worker_state(
        backlog, guard, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()));
  }
}

BacklogWorker& BacklogWorker::operator=(BacklogWorker&& other) noexcept {
  if (this != &other) {
    // The current worker is closed and joined before its members are replaced.
    close_dictation_backlog(*this);
    backlog = std::move(other.backlog);
    thread = std::move(other.thread);
  }
  return *this;
}

// Blocks until the worker thread has ended; unread audio is dropped.
BacklogWorker::~BacklogWorker() { close_dictation_backlog(*this); }

// Every failure also raises the capture's stop flag, so the microphone does not go on recording
// with nobody to save the audio.
Result<BacklogWorker> spawn_dictation_backlog_worker(Receiver<CaptureEvent> receiver,
                                                     std::shared_ptr<std::atomic<bool>> capture_stop_flag,
                                                     std::shared_ptr<std::atomic<bool>> abort_flag,
                                                     BacklogOptions options) {
  if (abort_flag && abort_flag->load(std::memory_order_acquire)) {
    if (capture_stop_flag) capture_stop_flag->store(true);
    return fail("Dictation cancelled.");
  }
  auto first = create_audio_spool();
  if (!first) {
    // No backlog exists yet to raise the flag, so it is done by hand.
    if (capture_stop_flag) capture_stop_flag->store(true);
    return fail("Dictation audio backlog could not create its temporary file: " + first.error().message +
                "; this recording is incomplete.");
  }
  BacklogWorker worker;
  worker.backlog = make_dictation_audio_backlog(std::move(capture_stop_flag), std::move(abort_flag), std::move(*first),
                                                std::move(options));
  // The thread gets its own reference to the backlog. The lambda is mutable because it moves its
  // captures on into the worker function.
  auto thread = spawn_named_thread("dictation-audio-backlog",
                                   [receiver = std::move(receiver), backlog = worker.backlog]() mutable {
                                     run_dictation_audio_backlog(std::move(receiver), std::move(backlog));
                                   });
  if (!thread) {
    std::string text = "Dictation audio backlog could not start its worker: " + thread.error().message +
                       "; this recording is incomplete.";
    // This guard is destroyed before `worker`, whose destructor takes the same lock again; in the
    // other order the thread would block on itself.
    BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
    fail_backlog_worker_state(*worker.backlog, guard, text);
    return fail(std::move(text));
  }
  worker.thread = std::move(*thread);
  return worker;
}

void close_dictation_backlog(BacklogWorker& worker) {
  if (worker.backlog) {
    // The scope ends before the join on purpose: the worker needs this lock to see that the queue
    // is gone, so joining while holding it would deadlock.
    BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
    close_backlog_worker_state(*worker.backlog, guard);
  }
  if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace murmlet
