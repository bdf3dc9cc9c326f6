#include "audio/microphone_capture.h"

#include <array>
#include <utility>

#include "audio/capture_meter.h"
#include "audio/microphone_stream.h"
#include "base/channel.h"
#include "base/threads.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// One slot for meeting captures of the default input, one for those of a named device.
constinit std::array<std::atomic<bool>, 2> g_busy_slots{};
constinit std::atomic<std::uint64_t> g_next_capture_number{1};

// A taken busy slot, freed when the owner's work ends (or when work that never started is
// dropped).
struct BusySlot {
  std::size_t index = 0;
  bool held = false;

  BusySlot(std::size_t slot_index, bool is_held) : index(slot_index), held(is_held) {}
  BusySlot(BusySlot&& other) noexcept : index(other.index), held(std::exchange(other.held, false)) {}
  BusySlot& operator=(BusySlot&& other) noexcept {
    if (this != &other) {
      free();
      index = other.index;
      held = std::exchange(other.held, false);
    }
    return *this;
  }
  ~BusySlot() { free(); }

  void free() {
    if (held) g_busy_slots[index].store(false, std::memory_order_release);
    held = false;
  }
};

std::optional<BusySlot> take_busy_slot(std::size_t index) {
  bool expected = false;
  if (!g_busy_slots[index].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
  return BusySlot(index, true);
}

// The owner's one answer to its starter.
using ReadyAnswer = Result<void>;

struct MicrophoneWork {
  std::optional<BusySlot> slot;
  Sender<ReadyAnswer> ready;
  MicrophoneStreamRequest request;
};

struct OwnerTrace {
  const MicrophoneStreamRequest& request;
  void operator()(std::string_view event, std::uint64_t value) const {
    log_capture_trace(event, request.capture_number, request.cells.start, value, request.clock);
  }
};

void answer_starter(const Sender<ReadyAnswer>& ready, ReadyAnswer answer) {
  // A starter that gave up is gone; the answer then has no one to reach.
  (void)ready.try_send(std::move(answer));
}

bool raised(const std::shared_ptr<std::atomic<bool>>& flag) { return flag->load(std::memory_order_acquire); }

// Post-roll ends by the callback, or here: on an error, an abort, or 600 ms after the stop.
CaptureOutcome wait_for_post_roll(const CaptureCells& cells, const Clock& clock, std::uint64_t stop_ns) {
  CaptureShared& shared = *cells.shared;
  for (;;) {
    bool aborted = raised(shared.abort_flag);
    if (cells.error->load(std::memory_order_acquire) != 0 || aborted) {
      return aborted ? CaptureOutcome::Cancelled : CaptureOutcome::CaptureError;
    }
    if (shared.stopped.load(std::memory_order_acquire)) {
      return static_cast<CaptureOutcome>(shared.outcome.load(std::memory_order_acquire));
    }
    std::uint64_t elapsed_ns = capture_time_ns(capture_elapsed(clock, cells.start));
    if (elapsed_ns >= stop_ns &&
        elapsed_ns - stop_ns >= static_cast<std::uint64_t>(std::chrono::nanoseconds(kPostRollWallLimit).count())) {
      return CaptureOutcome::WallTimeout;
    }
    sleep_for(clock, 2ms);
  }
}

void run_microphone_owner(MicrophoneWork work) {
  const MicrophoneStreamRequest& request = work.request;
  const CaptureCells& cells = request.cells;
  CaptureShared& shared = *cells.shared;
  OwnerTrace trace{request};

  [&] {
    Result<MicrophoneStream> opened = open_microphone_stream(request);
    if (!opened) {
      trace("microphone-open-error", 0);
      answer_starter(work.ready, std::unexpected(opened.error()));
      return;
    }
    MicrophoneStream stream = std::move(*opened);
    if (raised(cells.stop_flag)) {
      answer_starter(work.ready, fail("Microphone startup was cancelled."));
      release_capture_stream(std::move(stream));
      return;
    }
    trace("microphone-stream-built", 0);
    trace("microphone-play", 0);
    if (Result<void> started = start_microphone_stream(stream); !started) {
      trace("microphone-play-error", 0);
      answer_starter(work.ready, fail("Cannot start microphone: " + started.error().message));
      release_capture_stream(std::move(stream));
      return;
    }
    trace("microphone-ready", 0);
    answer_starter(work.ready, ok());

    while (!raised(cells.stop_flag) && !raised(shared.abort_flag) &&
           cells.error->load(std::memory_order_acquire) == 0) {
      sleep_for(request.clock, 10ms);
    }
    // Whoever asked for the stop first set its time; everyone measures post-roll from it.
    std::uint64_t stop_ns =
        record_capture_stop_time_ns(shared, capture_time_ns(capture_elapsed(request.clock, cells.start))) - 1;
    CaptureOutcome outcome = wait_for_post_roll(cells, request.clock, stop_ns);

    shared.stopped.store(true, std::memory_order_release);
    std::uint64_t now_ns = capture_time_ns(capture_elapsed(request.clock, cells.start));
    shared.post_roll_wait_ms.store(now_ns > stop_ns ? (now_ns - stop_ns) / 1'000'000 : 0, std::memory_order_release);
    shared.outcome.store(static_cast<std::uint32_t>(outcome), std::memory_order_release);

    std::uint32_t first_error = cells.error->load(std::memory_order_acquire);
    if (first_error != 0) trace("microphone-error", first_error);
    pause_microphone_stream(stream);
    release_capture_stream(std::move(stream));
    std::uint32_t final_error = cells.error->load(std::memory_order_acquire);
    if (first_error == 0 && final_error != 0) trace("microphone-error", final_error);
    trace("microphone-stopped", final_error != 0 ? 1 : 0);
    CaptureStopSummary summary = describe_microphone_stop_outcome(shared);
    trace("microphone-post-roll-ms", static_cast<std::uint64_t>(summary.post_roll_ms));
    store_capture_level(*cells.level, 0.0f);
    // Both sends wait for room: the consumer reads until the end. A consumer that is gone makes
    // them return at once.
    if (final_error != 0) (void)cells.events.send(CaptureEvent(CaptureFailure{std::string(kCaptureFailureText)}));
    (void)cells.events.send(CaptureEvent(CaptureEnd{}));
  }();

  work.slot.reset();
}

}  // namespace

Result<MicrophoneCapture> start_microphone_capture(std::optional<std::string> microphone, Instant start,
                                                   CaptureMode mode, std::shared_ptr<std::atomic<bool>> stop_flag,
                                                   const CaptureEnvironment& environment) {
  std::optional<BusySlot> slot;
  if (mode == CaptureMode::Meeting) {
    slot = take_busy_slot(microphone && !microphone->empty() ? 1 : 0);
    if (!slot) return fail("The previous microphone capture is still closing. Retrying shortly.");
  }
  std::uint64_t capture_number = g_next_capture_number.fetch_add(1, std::memory_order_relaxed);
  log_capture_trace("microphone-start", capture_number, start, 0, environment.clock);

  auto events = make_bounded_channel<CaptureEvent>(kCaptureChannelCapacity);
  auto ready = make_bounded_channel<ReadyAnswer>(1);
  CaptureCells cells{
      .events = std::move(events.first),
      .error = std::make_shared<std::atomic<std::uint32_t>>(0),
      .trailing_gap = std::make_shared<TrailingGapCell>(),
      .level = std::make_shared<std::atomic<std::uint32_t>>(0),
      .stop_flag = stop_flag,
      .shared = std::make_shared<CaptureShared>(),
      .start = start,
  };
  MicrophoneCapture capture;
  capture.start = start;
  capture.stop_flag = stop_flag;
  capture.shared = cells.shared;
  capture.level = cells.level;
  capture.trailing_gap = cells.trailing_gap;
  capture.error = cells.error;
  capture.clock = environment.clock;

  MicrophoneWork work{std::move(slot), std::move(ready.first),
                      MicrophoneStreamRequest{std::move(microphone), std::move(cells), capture_number, mode,
                                              environment.backend, environment.clock}};
  auto spawned = spawn_named_thread("microphone-owner",
                                    [work = std::move(work)]() mutable { run_microphone_owner(std::move(work)); });
  // The work was never started and is gone, which freed the busy slot.
  if (!spawned) return std::unexpected(spawned.error());
  std::thread owner = std::move(*spawned);

  auto answer = ready.second.recv_until(environment.clock, now(environment.clock) + kMicrophoneReadyTimeout);
  if (answer && *answer) {
    capture.receiver = std::move(events.second);
    capture.owner = std::move(owner);
    return capture;
  }
  // The owner finishes its own steps and frees the slot; nobody waits for it (the rule in
  // base/threads.h).
  owner.detach();
  stop_flag->store(true, std::memory_order_release);
  // The handle was never given out: its release must not raise the abort flag of a capture that
  // has no holder to stop.
  capture.shared.reset();
  if (answer) return std::unexpected(answer->error());
  log_capture_trace("microphone-ready-timeout", capture_number, start, 0, environment.clock);
  return fail("Microphone did not become ready within 8 seconds.");
}

Result<MicrophoneCapture> open_microphone_capture(std::optional<std::string> microphone, Instant start,
                                                  const CaptureEnvironment& environment) {
  return start_microphone_capture(std::move(microphone), start, CaptureMode::Standard,
                                  std::make_shared<std::atomic<bool>>(false), environment);
}

}  // namespace murmlet
