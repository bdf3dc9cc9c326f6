/*
 * Runs one meeting recording on the calling thread, from the readiness reply to the final result.
 * A loop services a microphone slot and a system-audio slot: it collects opened captures,
 * schedules retries, pumps their events and mixes the timeline a little behind the clock. Openings
 * can block, so they run on threads of their own and answer through a channel. Failures of track
 * work are kept as a shared fault text, which ends the loop and decides the result. After the loop
 * the captures are drained, the tracks completed and closed, and the result sent before the
 * remaining opener threads are joined.
 */
#include "recording/recorder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "audio/audio.h"
#include "audio/system_audio.h"
#include "audio/system_audio_capture.h"
#include "base/saturating.h"
#include "base/threads.h"
#include "recording/active_recording.h"
#include "recording/issue_log.h"
#include "recording/track_writer.h"

namespace murmlet {

namespace {

constexpr Duration kLoopInterval = std::chrono::milliseconds(5);
constexpr double kMixLagSeconds = 0.75;
constexpr double kHeaderFlushSeconds = 1.0;
constexpr double kDrainSeconds = 5.0;
constexpr Duration kPermissionRetryDelay = std::chrono::seconds(1);
constexpr Duration kFallbackAfter = std::chrono::seconds(5);

constexpr std::string_view kSystemAudioPermissionAppendix = " System audio permission is off.";
constexpr std::string_view kFallbackAppendix = " Trying the current default microphone.";

// The flag is raised as the last act of the thread's body, so a join after seeing it set has next
// to nothing to wait for.
struct OpenerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Holds references to the inputs and the log, both of which live in run_recorder and must outlast
// it.
struct Recorder {
  RecorderInputs& inputs;
  Instant start;
  IssueLog& log;
  SupervisorContext context;
  std::array<SourceSlot, 2> slots;
  std::vector<OpenerThread> opener_threads;
};

Duration elapsed_since(const Recorder& recorder) { return now(recorder.inputs.clock) - recorder.start; }

double seconds_of(Duration duration) { return std::chrono::duration<double>(duration).count(); }

double seconds_since(const Recorder& recorder) { return seconds_of(elapsed_since(recorder)); }

// An empty device id counts as none, so such a recording starts on the default input and has no
// fallback step.
bool has_configured_device(const Recorder& recorder) {
  return recorder.inputs.microphone_device && !recorder.inputs.microphone_device->empty();
}

// Without `all`, threads still at work are left for a later pass, so the recording loop does not
// block on a slow opening.
void join_finished_openers(Recorder& recorder, bool all) {
  auto& threads = recorder.opener_threads;
  for (auto it = threads.begin(); it != threads.end();) {
    if (all || it->finished->load()) {
      join_unless_current(it->thread);
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

// Each attempt gets its own channel and stop flag, so giving up on one attempt does not cancel the
// next. The single place in the channel lets the opener answer without waiting for the recorder.
void start_opener(Recorder& recorder, SourceSlot& slot) {
  auto [answer, answers] = make_bounded_channel<Result<CaptureHandle>>(1);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  SourceOpenRequest request{
      std::move(answer), slot.source == kMicrophoneSource ? CaptureSourceKind::Microphone : CaptureSourceKind::System,
      std::nullopt, recorder.start, stop_flag};
  // After the fallback the device stays absent, which selects the default input.
  if (slot.source == kMicrophoneSource && has_configured_device(recorder) && !slot.fallback) {
    request.device = recorder.inputs.microphone_device;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // When no thread starts, the request is dropped with the body, and the opener reads as one
  // that vanished without answering.
  auto thread = recorder.inputs.start_opener_thread(
      [opener = recorder.inputs.opener, request = std::move(request), finished]() mutable {
        opener(std::move(request));
        finished->store(true);
      });
  if (thread) recorder.opener_threads.push_back(OpenerThread{std::move(*thread), finished});
  slot.opener = SourceOpener{std::move(answers), stop_flag, false};
}

// Records a failed opening or one that vanished, in which case the text is empty, and schedules
// the next attempt. Times are offsets from the recording start.
void fail_attempt(Recorder& recorder, SourceSlot& slot, std::string_view text, Duration at) {
  SupervisorContext& context = recorder.context;
  // A missing permission is recognised only by how the error text begins, so that wording and this
  // constant must change together.
  const bool permission = slot.source == kSystemSource && text.starts_with(kSystemAudioPermissionOffText);
  if (permission) {
    // Traced and noted in the outage only on the first of consecutive permission failures, since
    // the retry comes round every second.
    if (!slot.permission_off) {
      context.trace("system-audio-permission", 0);
      if (slot.outage) slot.outage->message += kSystemAudioPermissionAppendix;
    }
    set_source_status(context.status, context.clock, slot.source, std::string(kSystemAudioOffStatus), false);
    slot.permission_off = true;
    open_source_outage(slot, IssueKind::Disconnect, slot.last_audio_end, context);
    set_system_audio_state(context.status, slot.source, SystemAudioIssue::PermissionMissing);
  } else {
    slot.permission_off = false;
    open_source_outage(slot, IssueKind::Disconnect, slot.last_audio_end, context);
  }
  slot.reconnecting = true;
  if (!slot.first_attempt) slot.first_attempt = at;
  // The count stops at its maximum instead of wrapping to zero, which would shorten the delay
  // again.
  if (slot.attempts != ~std::uint32_t{0}) ++slot.attempts;
  // 1.5 s, 2 s, 2.5 s, then 3 s.
  const Duration delay = permission
                             ? kPermissionRetryDelay
                             : std::chrono::milliseconds(1000) +
                                   std::chrono::milliseconds(std::min<std::uint64_t>(500ULL * slot.attempts, 2000));
  slot.next_attempt = at + delay;
  // A retry is not put off past the moment of fallback: with a first attempt at 10 s and a failure
  // at 13.5 s, a 3 s delay would give 16.5 s, and this cuts it to 15 s.
  if (slot.source == kMicrophoneSource && has_configured_device(recorder) && !slot.fallback) {
    slot.next_attempt = std::min(slot.next_attempt, *slot.first_attempt + kFallbackAfter);
  }
}

// An empty channel means the opening is still under way. A closed channel without an answer is
// handled like an error, so a vanished opener is retried too.
void take_opener_answer(Recorder& recorder, SourceSlot& slot, Duration at) {
  if (!slot.opener) return;
  auto answer = slot.opener->answer.try_recv();
  if (!answer && answer.error() == TryRecvFailure::Empty) return;
  if (answer && *answer) {
    slot.capture = std::move(**answer);
    // Marked before the close because the opener's stop flag also serves the capture it delivered.
    slot.opener->delivered = true;
    close_source_opener(slot.opener);
    return;
  }
  close_source_opener(slot.opener);
  fail_attempt(recorder, slot, answer ? std::string_view(answer->error().message) : std::string_view(), at);
}

// One pass for a slot. The answer is taken first, so a capture that has just arrived prevents the
// fallback; the fallback comes before the reopening, so its new opener starts in the same pass.
void service_slot(Recorder& recorder, SourceSlot& slot, Duration at) {
  take_opener_answer(recorder, slot, at);

  // Five whole seconds of failed attempts on a configured microphone.
  if (slot.source == kMicrophoneSource && !slot.capture && !slot.fallback && has_configured_device(recorder) &&
      slot.first_attempt && at - *slot.first_attempt >= kFallbackAfter) {
    // An opening still pending on the configured device is given up here; its thread stays in the
    // list and is joined once it finishes.
    close_source_opener(slot.opener);
    open_source_outage(slot, IssueKind::Disconnect, slot.last_audio_end, recorder.context);
    slot.fallback = true;
    slot.reconnecting = true;
    slot.next_attempt = at;
    if (slot.outage) slot.outage->message += kFallbackAppendix;
  }

  if (!slot.capture && !slot.opener && at >= slot.next_attempt) {
    // While permission is off the attempts go untraced, as one is made about every second.
    if (!slot.permission_off) {
      if (slot.source == kMicrophoneSource) {
        recorder.context.trace("microphone-reopen-attempt", slot.fallback ? 1 : 0);
      } else {
        recorder.context.trace("system-audio-restart", slot.fallback ? 1 : 0);
      }
    }
    start_opener(recorder, slot);
    // Counting from the start of the opening, not from its failure, lets an opening that never
    // answers reach the five-second fallback as well.
    if (!slot.first_attempt) slot.first_attempt = at;
  }

  pump_source_events(slot, seconds_of(at), false, recorder.context);
}

// Rounds down to whole samples. Times before the start give 0, since converting a negative value
// to an unsigned integer is undefined.
std::uint64_t samples_at(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<std::uint64_t>(std::floor(seconds * kTrackSampleRate));
}

// Keeps the failure and lets the caller carry on, so the remaining steps still run; run_loop and
// finish read the text later.
void keep_fault(Recorder& recorder, const Result<void>& done) {
  if (!done) set_fault_text(*recorder.inputs.fault, done.error().message);
}

// Leaves on the stop flag or on a fault. Captures may still be running then; finish stops and
// drains them.
void run_loop(Recorder& recorder) {
  RecorderInputs& inputs = recorder.inputs;
  double last_flush = 0.0;
  while (!inputs.stop->load()) {
    if (read_capture_fault_text(*inputs.fault)) break;
    const Duration elapsed = elapsed_since(recorder);
    const double at = seconds_of(elapsed);
    for (SourceSlot& slot : recorder.slots) {
      if (slot.wanted) service_slot(recorder, slot, elapsed);
    }
    // Mixing behind the clock gives late chunks time to arrive: at 10 s the mix reaches 9.25 s,
    // and during the first 0.75 s the target is 0.
    keep_fault(recorder, mix_timeline(inputs.mixer, samples_at(at - kMixLagSeconds), false));
    // Regular flushes keep the headers close to the audio already written, which matters if the
    // process ends before finish runs.
    if (at - last_flush >= kHeaderFlushSeconds) {
      keep_fault(recorder, flush_track_headers(inputs.mixer.mixed, inputs.mixer.microphone, inputs.mixer.system));
      last_flush = at;
    }
    join_finished_openers(recorder, false);
    sleep_for(inputs.clock, kLoopInterval);
  }
}

bool any_capture(const Recorder& recorder) {
  return std::ranges::any_of(recorder.slots, [](const SourceSlot& slot) { return slot.capture.has_value(); });
}

// A track of a recording that received nothing is cut back to its header, so that it reads as
// the empty recording it is rather than as seconds of silence.
Result<void> empty_track(TrackWriter& writer) {
  // Reset so that the header flush and the duration in finish see an empty track. A failed cut is
  // tried once more before it is reported.
  writer.samples_written = 0;
  auto cut = writer.calls->truncate(writer.file, kTrackHeaderBytes);
  if (!cut) cut = writer.calls->truncate(writer.file, kTrackHeaderBytes);
  if (!cut) return fail("Cannot finalize empty meeting audio: " + platform::error_text(cut.error()));
  return ok();
}

void finish(Recorder& recorder) {
  RecorderInputs& inputs = recorder.inputs;
  TimelineMixer& mixer = inputs.mixer;
  // Taken before the drain, so that waiting for the captures does not by itself lengthen the
  // recording.
  const double stop_time = seconds_since(recorder);

  for (SourceSlot& slot : recorder.slots) {
    if (slot.opener) {
      // A capture that was delivered but not yet collected is adopted here, so that it is stopped
      // and drained like the others.
      if (auto answer = slot.opener->answer.try_recv(); answer && *answer) {
        slot.capture = std::move(**answer);
        slot.opener->delivered = true;
      }
      close_source_opener(slot.opener);
    }
    if (slot.capture && slot.capture->request_stop) slot.capture->request_stop();
  }

  // Ends as soon as no capture is left, or after five seconds, so a capture that never reports its
  // end cannot hold up the result.
  while (any_capture(recorder) && seconds_since(recorder) < stop_time + kDrainSeconds) {
    for (SourceSlot& slot : recorder.slots) pump_source_events(slot, seconds_since(recorder), true, recorder.context);
    if (any_capture(recorder)) sleep_for(inputs.clock, kLoopInterval);
  }
  // A capture that outlasted the drain is released, with an outage opened from the end of its last
  // audio.
  for (SourceSlot& slot : recorder.slots) {
    if (!slot.capture) continue;
    open_source_outage(slot, IssueKind::Disconnect, slot.last_audio_end, recorder.context);
    slot.capture.reset();
  }

  keep_fault(recorder, flush_source_timeline(mixer.microphone_timeline, mixer.position));
  keep_fault(recorder, flush_source_timeline(mixer.system_timeline, mixer.position));
  // Computed after both flushes, which may still write. The largest value covers the stop time and
  // audio written beyond it, and never lies behind what is already mixed.
  const std::uint64_t target = std::max({samples_at(stop_time), mixer.microphone_timeline.write_watermark,
                                         mixer.system_timeline.write_watermark, mixer.position});
  keep_fault(recorder, mix_timeline(mixer, target, true));

  const bool received = std::ranges::any_of(recorder.slots, [](const SourceSlot& slot) { return slot.received; });
  // The cut follows the last mix, which would otherwise fill the tracks again, and precedes the
  // header flush, which must see the zero lengths.
  if (!received) {
    for (TrackWriter* writer : {&mixer.mixed, &mixer.microphone, &mixer.system}) {
      keep_fault(recorder, empty_track(*writer));
    }
  }
  keep_fault(recorder, flush_track_headers(mixer.mixed, mixer.microphone, mixer.system));

  const double duration = static_cast<double>(mixer.mixed.samples_written) / static_cast<double>(kTrackSampleRate);
  // An outage still open here lasted to the end of the recording: one starting at 50 s in a 62.5 s
  // recording lost 12.5 s and is traced as 12500. One that starts after the end counts as 0.
  for (SourceSlot& slot : recorder.slots) {
    if (!slot.outage) continue;
    RecordingIssue outage = std::move(*slot.outage);
    slot.outage.reset();
    outage.lost = std::max(duration - outage.start, 0.0);
    recorder.context.trace("meeting-gap", static_cast<std::uint64_t>(std::llround(outage.lost * 1000.0)));
    add_recording_issue(recorder.log, std::move(outage));
  }

  std::vector<RecordingIssue> issues = collect_recording_issues(recorder.log);
  if (auto status = lock(*inputs.status)) {
    (*status)->final_issues = issues;
    (*status)->final_warnings.clear();
    for (const RecordingIssue& issue : issues) (*status)->final_warnings.push_back(issue.message);
  }

  RecorderResult result = RecordedAudio{std::move(issues), duration};
  // A fault outranks the recorded audio, and also the message that no audio was received.
  if (auto fault = read_capture_fault_text(*inputs.fault)) {
    result = fail(*fault);
  } else if (!received) {
    set_fault_text(*inputs.fault, std::string(kNoAudioReceivedText));
    result = fail(std::string(kNoAudioReceivedText));
  }

  // Zeroed so that the level displays do not stay at the last measured value.
  mixer.mixed_level->store(0.0F);
  mixer.source_levels->microphone.store(0.0F);
  mixer.source_levels->system.store(0.0F);
  // The tracks are closed before the result goes out, so its receiver finds finished files; the
  // busy marker is released after both.
  close_track_writer(mixer.mixed);
  close_track_writer(mixer.microphone);
  close_track_writer(mixer.system);
  if (inputs.result) (void)inputs.result->send(std::move(result));
  inputs.busy.reset();
}

}  // namespace

// Adapts the meeting capture sources to the recorder's opener call. The environment is shared
// read-only, so several opener threads can use it at once and it lives as long as a copy of the
// call does.
SourceOpenerCall capture_source_opener(CaptureSourceEnvironment environment) {
  auto shared = std::make_shared<const CaptureSourceEnvironment>(std::move(environment));
  return [shared](SourceOpenRequest request) {
    auto [reply, replies] = make_bounded_channel<Result<MeetingCaptureSource>>(1);
    open_meeting_capture_source(MeetingSourceRequest{std::move(reply), std::move(request.device), request.start,
                                                     request.stop_flag, request.kind},
                                *shared);
    // The opening has already returned, so its reply is waiting and no blocking receive is needed.
    auto opened = replies.try_recv();
    if (!opened) return;  // vanished without answering
    if (!*opened) {
      (void)request.answer.try_send(std::unexpected(opened->error()));
      return;
    }
    // A recorder that stopped waiting gets nothing: the capture goes with the failed send.
    (void)request.answer.try_send(capture_handle_for(std::move(**opened)));
  };
}

OpenerThreadStart named_opener_threads() {
  return [](std::move_only_function<void()> body) {
    return spawn_sized_named_thread(std::string(kSourceOpenerThreadName), std::move(body), kRecorderThreadStackBytes);
  };
}

// Owns the inputs for the whole recording; the slots, the supervisor context and the loop work on
// references into this frame.
void run_recorder(RecorderInputs inputs) {
  IssueLog log;
  Recorder recorder{
      inputs, now(inputs.clock),
      log,    SupervisorContext{inputs.mixer, *inputs.status, log, *inputs.fault, inputs.clock, inputs.trace},
      {},     {}};
  // Without a trace function from the caller, events go to the capture log. The start and clock
  // are copied into the function, so it does not depend on this frame.
  if (!recorder.context.trace) {
    recorder.context.trace = [start = recorder.start, clock = inputs.clock](std::string_view event,
                                                                            std::uint64_t value) {
      log_capture_trace(event, 0, start, value, clock);
    };
  }
  const RecorderMode mode = inputs.mixer.mode;
  recorder.slots[0].source = kMicrophoneSource;
  recorder.slots[0].wanted = mode != RecorderMode::System;
  recorder.slots[1].source = kSystemSource;
  recorder.slots[1].wanted = mode != RecorderMode::Microphone;

  // An unsupported system ends the recording before any source is opened, and both readiness and
  // result report it. A permission that is merely off does not stop it here: the opening fails and
  // is retried.
  if (recorder.slots[1].wanted && inputs.permission_status() == PermissionState::Unsupported) {
    const std::string text(kSystemAudioUnsupportedText);
    if (inputs.readiness) (void)inputs.readiness->send(fail(text));
    close_track_writer(inputs.mixer.mixed);
    close_track_writer(inputs.mixer.microphone);
    close_track_writer(inputs.mixer.system);
    set_fault_text(*inputs.fault, text);
    if (inputs.result) (void)inputs.result->send(fail(text));
    inputs.busy.reset();
    return;
  }
  // Sent before any source is opened, so success here does not mean that a microphone or system
  // audio is working.
  if (inputs.readiness) (void)inputs.readiness->send(ok());

  run_loop(recorder);
  finish(recorder);
  // Joined last because an opening may still block for seconds, and the result should not wait for
  // it.
  join_finished_openers(recorder, true);
}

}  // namespace murmlet
