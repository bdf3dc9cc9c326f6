/*
 * Opens a microphone or system-audio source for a meeting, sends it or the reason it failed
 * through the request's reply channel, and then lets the caller poll it for events. A poll that
 * returns no value means nothing has arrived yet. One poll can find several events at once, so the
 * surplus is parked in the source, as `held` or `pending`, and handed out before the channel is
 * read again. A stop request only asks the capture to end and leaves the source open to further
 * polls.
 */
#include "recording/capture_sources.h"

#include <utility>

#include "base/threads.h"

namespace murmlet {

namespace {

constexpr auto kSystemAudioStartLimit = std::chrono::seconds(5);
// Waiting in short slices lets a raised stop flag be noticed within about 10 ms instead of after
// the full five seconds.
constexpr auto kStartPoll = std::chrono::milliseconds(10);
constexpr std::string_view kStartLateText = "System audio did not start within five seconds: ";

// Stops the capture thread without waiting for it: it finishes and tears down the tap on its own
// (the rule in base/threads.h).
void release_system_audio(SystemAudioCapture& capture) {
  // A capture that was moved from holds nothing to stop.
  if (!capture.stop_flag) return;
  capture.stop_flag->store(true);
  if (capture.stop) (void)capture.stop->try_send(StopSignal{});
  // Clearing these makes a second call harmless: an opening that fails releases the capture, and
  // the destructor then releases it again.
  capture.stop.reset();
  if (capture.thread.joinable()) capture.thread.detach();
  capture.events.reset();
  capture.pending.clear();
}

Result<MeetingCaptureSource> open_system_audio_source(const MeetingSourceRequest& request,
                                                      const CaptureSourceEnvironment& environment) {
  PermissionState permission = environment.permission_status();
  if (permission == PermissionState::NotDetermined || permission == PermissionState::Denied) {
    return fail(std::string(kSystemAudioPermissionOffText));
  }
  if (permission == PermissionState::Unsupported) return fail(std::string(kSystemAudioUnsupportedText));
  if (request.stop_flag->load()) return fail(std::string(kSystemAudioCancelledText));
  bool idle = false;
  // Claims the shared busy flag, so a second opening is refused while it is set. This function
  // clears it only when the thread cannot be spawned; a new early return before the spawn would
  // have to clear it too, or later openings would keep being refused.
  if (!system_audio_busy_flag().compare_exchange_strong(idle, true)) {
    return fail("The previous system audio capture is still closing. Retrying shortly.");
  }

  auto [event_sender, event_receiver] = make_bounded_channel<SystemAudioChunk>(kSystemAudioEventCapacity);
  auto [stop_sender, stop_receiver] = make_bounded_channel<StopSignal>(1);
  auto [result_sender, result_receiver] = make_bounded_channel<Result<void>>(1);
  SystemAudioCapture capture;
  capture.stop.emplace(std::move(stop_sender));
  // This is the recorder's own flag, not a copy. From here on, destroying `capture` raises it,
  // because release_system_audio takes a set pointer to mean there is something to stop.
  capture.stop_flag = request.stop_flag;
  capture.fault = std::make_shared<FaultSlot>();
  capture.thread_finished = std::make_shared<std::atomic<bool>>(false);
  capture.events.emplace(std::move(event_receiver));
  capture.stats = std::make_shared<IssueStats>();
  capture.capture_start = request.capture_start;
  capture.clock = environment.system.clock;

  SystemAudioCaptureInputs inputs{request.stop_flag,
                                  std::move(stop_receiver),
                                  std::move(result_sender),
                                  std::move(event_sender),
                                  capture.stats,
                                  capture.fault,
                                  request.capture_start,
                                  true};
  // The thread owns its inputs and shares `finished`, so it can outlive a released capture. The
  // flag is raised only after the run returns; a poll that sees it knows that no further chunk
  // will be queued.
  auto thread = spawn_named_thread(
      std::string(kSystemAudioThreadName),
      [inputs = std::move(inputs), system = environment.system, finished = capture.thread_finished]() mutable {
        run_system_audio_capture(std::move(inputs), system);
        finished->store(true);
      });
  if (!thread) {
    system_audio_busy_flag().store(false);
    capture.stop_flag.reset();  // nothing runs that the recorder's flag would need to stop
    return fail("Cannot start system audio capture thread: " + thread.error().message);
  }
  capture.thread = std::move(*thread);

  const Clock& clock = environment.clock;
  Instant deadline = now(clock) + kSystemAudioStartLimit;
  for (;;) {
    // The slice never passes the deadline: 4.995 s into the wait it ends at 5 s, not at 5.005 s.
    // An answer is looked at before the deadline, so one received in the last slice still counts.
    auto answer = result_receiver.recv_until(clock, std::min(deadline, now(clock) + kStartPoll));
    if (answer) {
      if (!*answer) {
        release_system_audio(capture);
        return std::unexpected(answer->error());
      }
      // The capture did start, but the recording was stopped meanwhile, so it is given up.
      if (request.stop_flag->load()) {
        release_system_audio(capture);
        return fail(std::string(kSystemAudioCancelledText));
      }
      return MeetingCaptureSource{std::move(capture)};
    }
    // The thread dropped its sender without answering, so waiting longer would bring nothing.
    if (answer.error() == RecvUntilFailure::Disconnected) {
      release_system_audio(capture);
      return fail(std::string(kStartLateText) + "channel is empty and sending half is closed");
    }
    if (now(clock) >= deadline) {
      release_system_audio(capture);
      return fail(std::string(kStartLateText) + "timed out waiting on channel");
    }
    if (request.stop_flag->load()) {
      release_system_audio(capture);
      return fail(std::string(kSystemAudioCancelledText));
    }
  }
}

Result<MeetingCaptureSource> open_microphone_source(const MeetingSourceRequest& request,
                                                    const CaptureSourceEnvironment& environment) {
  MicrophoneCapture capture = MURMLET_TRY(start_microphone_capture(
      request.device_id, request.capture_start, CaptureMode::Meeting, request.stop_flag, environment.microphone));
  // The capture is released on the way out when its receiver cannot be taken.
  Receiver<CaptureEvent> receiver = MURMLET_TRY(take_audio_receiver(capture));
  return MeetingCaptureSource{MicrophoneSource{std::nullopt, std::move(receiver), std::move(capture)}};
}

std::optional<SourceEvent> next_microphone_event(MicrophoneSource& source) {
  // Set by the previous poll when a trailing gap had to go first; for example, that poll gave the
  // issue and this one gives the end.
  if (source.held) {
    SourceEvent held = std::move(*source.held);
    source.held.reset();
    return held;
  }
  SourceEvent event;
  auto received = source.receiver.try_recv();
  if (!received) {
    if (received.error() == TryRecvFailure::Empty) {
      // The error counts only once the queue is empty, so chunks captured before the failure are
      // delivered first.
      if (source.capture.error && source.capture.error->load() != 0) {
        event = SourceFailed{};
      } else {
        return std::nullopt;
      }
    } else {
      event = SourceEnd{};
    }
  } else if (auto* chunk = std::get_if<CaptureChunk>(&*received)) {
    return SourceAudio{std::move(chunk->samples), chunk->start, chunk->missed_frames, chunk->sample_rate,
                       chunk->after_gap};
  } else if (std::holds_alternative<CaptureFailure>(*received)) {
    event = SourceFailed{};  // the text is not passed on
  } else {
    event = SourceEnd{};
  }

  // Frames dropped at the end that no chunk reported come first, as an issue.
  std::optional<TrailingGap> gap;
  // Only a failure or the end gets this far. Taking the gap out of its cell reports it once; a
  // broken lock counts as no gap.
  if (source.capture.trailing_gap) {
    auto cell = lock(*source.capture.trailing_gap);
    if (cell) gap = std::exchange(**cell, std::nullopt);
  }
  if (!gap) return event;
  source.held = std::move(event);
  // The length comes from the lost frames, not from the gap's start and end: 4,800 frames at
  // 48,000 Hz give 0.1 s. A rate of 0 is raised to 1 to avoid dividing by zero.
  double seconds =
      static_cast<double>(gap->missed_frames) / static_cast<double>(std::max<std::uint32_t>(gap->sample_rate, 1));
  CaptureTime total = capture_time_from(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
  return SourceIssue{
      CaptureIssue{gap->start, gap->end, total, 1, static_cast<std::uint64_t>(CaptureIssueKind::QueueOverflow)}};
}

std::string_view fault_trace_name(std::uint64_t kind) {
  switch (kind) {
    case static_cast<std::uint64_t>(FaultKind::Stalled): return "system-audio-stalled";
    case static_cast<std::uint64_t>(FaultKind::PermissionRevoked): return "system-audio-permission-revoked";
    default: return "system-audio-error";
  }
}

// `pending` must not be empty. A fault is traced here, as it is handed out, rather than when it is
// queued behind other issues.
SourceEvent take_pending(SystemAudioCapture& capture) {
  SourceEvent event = std::move(capture.pending.front());
  capture.pending.pop_front();
  if (std::holds_alternative<SourceFault>(event)) {
    log_capture_trace(fault_trace_name(capture.fault->kind.load()), 0, capture.capture_start, 1, capture.clock);
  }
  return event;
}

std::optional<SourceEvent> next_system_audio_event(SystemAudioCapture& capture) {
  // Both signs of the end are read before the channel. Read after an empty receive, `finished`
  // could cover a chunk queued in between, and the stream would be closed with that chunk
  // undelivered.
  std::optional<CaptureTime> fault = capture_fault_time(*capture.fault);
  bool finished = capture.thread_finished->load();
  // Comes before the `ended` test, because the poll that sets `ended` may leave events here.
  if (!capture.pending.empty()) return take_pending(capture);
  if (capture.ended || !capture.events) return SourceEnd{};

  auto received = capture.events->try_recv();
  if (received) {
    // One chunk can become three events; its issues go ahead of its audio.
    if (!received->queue_overflow.empty()) capture.pending.push_back(SourceIssue{received->queue_overflow});
    if (!received->invalid_buffer.empty()) capture.pending.push_back(SourceIssue{received->invalid_buffer});
    SystemAudioAudio& audio = received->chunk;
    capture.pending.push_back(SourceAudio{std::move(audio.samples), audio.start, audio.missed_frames, audio.sample_rate,
                                          audio.discontinuity});
    return take_pending(capture);
  }
  // A receive without a chunk is not the end by itself; a fault or the finished thread must
  // confirm it.
  if (!fault && !finished) return std::nullopt;

  // The stream is over: the issues no chunk carried, the fault, then the end.
  CaptureIssue overflow = read_capture_issue(capture.stats->queue_overflow, CaptureIssueKind::QueueOverflow);
  CaptureIssue invalid = read_capture_issue(capture.stats->invalid_buffer, CaptureIssueKind::InvalidBuffer);
  if (overflow.count != 0) capture.pending.push_back(SourceIssue{overflow});
  if (invalid.count != 0) capture.pending.push_back(SourceIssue{invalid});
  if (fault) capture.pending.push_back(SourceFault{*fault});
  // Set while events may still wait. With an overflow and a fault, this poll gives the issue, the
  // next the fault, and every later one SourceEnd.
  capture.ended = true;
  if (capture.pending.empty()) return SourceEnd{};
  return take_pending(capture);
}

}  // namespace

SystemAudioCapture::~SystemAudioCapture() { release_system_audio(*this); }

void open_meeting_capture_source(MeetingSourceRequest request, const CaptureSourceEnvironment& environment) {
  Result<MeetingCaptureSource> opened = request.kind == CaptureSourceKind::System
                                            ? open_system_audio_source(request, environment)
                                            : open_microphone_source(request, environment);
  // A recorder that stopped waiting gets nothing: the source is released with the failed send.
  (void)request.reply.try_send(std::move(opened));
}

std::optional<SourceEvent> next_source_event(MeetingCaptureSource& source) {
  return std::visit(
      [](auto& kind) -> std::optional<SourceEvent> {
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, MicrophoneSource>) {
          return next_microphone_event(kind);
        } else {
          return next_system_audio_event(kind);
        }
      },
      source.source);
}

void request_source_stop(MeetingCaptureSource& source) {
  if (auto* microphone = std::get_if<MicrophoneSource>(&source.source)) {
    MicrophoneCapture& capture = microphone->capture;
    // The stop time, measured from the capture's start, is recorded before the flag goes up, so it
    // is already there when the flag is seen.
    if (capture.shared) record_capture_stop_time(*capture.shared, now(capture.clock) - capture.start);
    if (capture.stop_flag) capture.stop_flag->store(true);
    return;
  }
  auto& system = std::get<SystemAudioCapture>(source.source);
  if (system.stop_flag) system.stop_flag->store(true);
  // The channel holds one signal, so a repeated stop request may be refused; the flag is already
  // raised by then.
  if (system.stop) (void)system.stop->try_send(StopSignal{});
}

}  // namespace murmlet
