/*
 * Turns the events of one capture source into audio on that source's timeline and a record of what
 * was lost. The pump pulls events from the attached capture and hands each to the audio path, the
 * gap-report path or the disconnect path. A slot has at most one open outage: trouble opens it,
 * and the next chunk that is successfully placed closes and logs it. Gap reports from the capture
 * already have an end, so they go to the log without touching that outage. Slot, mixer and log are
 * changed without a lock here, while the status texts are written under theirs.
 */
#include "recording/supervisor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/overloaded.h"
#include "base/saturating.h"

namespace murmlet {

namespace {

// Both bounds are themselves accepted; a chunk at a rate outside them is dropped and opens an
// invalid-buffer outage.
constexpr std::uint32_t kLowestSourceRate = 8'000;
constexpr std::uint32_t kHighestSourceRate = 384'000;
// A microphone chunk that starts later than this after the previous audio ended left a gap.
constexpr double kMicrophoneGapSeconds = 0.020;
// How far a chunk may stray from where its segment expects it and still continue the segment.
constexpr double kSegmentToleranceSeconds = 0.020;
// The most one chunk may move its segment's start, so that clock drift is followed smoothly.
constexpr double kDriftStepSeconds = 0.0001;
// A chunk's length in seconds, up to this cap, is the share of its offset that gets corrected, so
// short chunks pull less on the segment than long ones.
constexpr double kDriftWeightCapSeconds = 0.1;
constexpr Duration kReconnectDelay = std::chrono::seconds(1);

double seconds_of(CaptureTime time) {
  return static_cast<double>(time.seconds) + static_cast<double>(time.nanoseconds) / 1e9;
}

// The permission flag changes the wording of a disconnection only. The return after the switch
// answers for a value that matches no enumerator.
std::string_view outage_reason(IssueKind kind, bool permission_off) {
  switch (kind) {
    case IssueKind::Disconnect: return permission_off ? "was not allowed by this computer" : "disconnected";
    case IssueKind::QueueOverflow: return "queue overflowed";
    case IssueKind::InvalidBuffer: return "returned an invalid audio buffer";
    case IssueKind::Gap: return "had an audio gap";
  }
  return "had an audio gap";
}

std::string name_of(const SourceSlot& slot) { return std::string(recording_source_name(slot.source)); }

std::string gap_status(const SourceSlot& slot) { return name_of(slot) + " has an audio gap. Recording continues."; }

SourceTimeline& timeline_of(const SourceSlot& slot, TimelineMixer& mixer) {
  return slot.source == kMicrophoneSource ? mixer.microphone_timeline : mixer.system_timeline;
}

bool is_microphone(const SourceSlot& slot) { return slot.source == kMicrophoneSource; }

void release_capture(SourceSlot& slot) { slot.capture.reset(); }

// A microphone that has delivered audio is counted as lost from the end of its last audio or
// reported gap, not from when the failure was noticed. With audio up to 12.0 s and a failure at
// 12.4 s, the outage starts at 12.0 s and the next attempt is due at 13.4 s. If an outage is
// already open, it keeps its own start and kind.
void disconnect_source(SourceSlot& slot, double at, SupervisorContext& context) {
  double start = at;
  if (is_microphone(slot) && slot.received) start = std::max(slot.last_audio_end, slot.last_gap_end);
  open_source_outage(slot, IssueKind::Disconnect, start, context);
  const Duration when = duration_from_seconds(at);
  // Only the first failure sets this, so repeated failures keep counting from the same moment
  // until audio flows again.
  if (!slot.first_attempt) slot.first_attempt = when;
  slot.reconnecting = true;
  // The stop has to be requested before the release, because the release destroys the function
  // that requests it.
  if (slot.capture && slot.capture->request_stop) slot.capture->request_stop();
  release_capture(slot);
  slot.next_attempt = when + kReconnectDelay;
}

// The slot must have an open outage, which is moved out here. An outage opened at 12.0 s and
// closed by a chunk at 13.5 s is logged as 1.5 s lost and traced as 1500.
void close_outage(SourceSlot& slot, double at, SupervisorContext& context) {
  RecordingIssue issue = std::move(*slot.outage);
  slot.outage.reset();
  issue.open = false;
  // A chunk stamped before the outage began would otherwise give a negative loss; this makes it
  // zero.
  issue.end = std::max(at, issue.start);
  issue.lost = issue.end - issue.start;
  std::string event = name_of(slot) + " resumed";
  if (slot.reconnecting) {
    event = "Reconnected to " + (slot.fallback ? std::string("the default microphone") : name_of(slot));
  }
  issue.message += " " + event + " at " + format_recording_time(issue.end) + ".";
  context.trace("meeting-gap", static_cast<std::uint64_t>(std::llround(issue.lost * 1000.0)));
  add_recording_issue(context.log, std::move(issue));
  if (is_microphone(slot) && slot.reconnecting) context.trace("microphone-reopened", slot.fallback ? 1 : 0);
  set_source_status(context.status, context.clock, slot.source, name_of(slot) + " reconnected", true);
  set_system_audio_state(context.status, slot.source, SystemAudioIssue::None);
  // Cleared only now, because the message and the trace above still read it to tell a reconnection
  // from a plain gap.
  slot.reconnecting = false;
  slot.permission_off = false;
  slot.first_attempt.reset();
  slot.attempts = 0;
}

// A chunk the timeline cannot take: the source gets an invalid-buffer outage and its segment is
// dropped unflushed, so that the next chunk starts afresh.
void reject_chunk(SourceSlot& slot, SupervisorContext& context) {
  open_source_outage(slot, IssueKind::InvalidBuffer, slot.last_audio_end, context);
  timeline_of(slot, context.mixer).segment.reset();
}

// Checks a chunk, decides whether it continues the current segment, places it, and only then
// updates the slot. An empty chunk changes nothing, so it cannot close an outage.
void take_audio(SourceSlot& slot, SourceAudio& chunk, SupervisorContext& context) {
  if (chunk.samples.empty()) return;
  const std::uint32_t rate = chunk.sample_rate;
  const auto count = static_cast<double>(chunk.samples.size());
  // A chunk may hold at most two seconds at its own rate: at 16,000 Hz, 32,000 samples pass and
  // 32,001 do not. The segment stays, but the open outage makes the next good chunk begin a new
  // one.
  if (rate < kLowestSourceRate || rate > kHighestSourceRate || chunk.samples.size() > 2 * std::uint64_t{rate}) {
    open_source_outage(slot, IssueKind::InvalidBuffer, slot.last_audio_end, context);
    return;
  }
  const double time = seconds_of(chunk.start);
  // Counting the end of a reported gap keeps a loss that is already logged from being found a
  // second time.
  const double mark = std::max(slot.last_audio_end, slot.last_gap_end);
  bool gap = chunk.gap || chunk.missed_frames > 0;
  // Before the first chunk there is no earlier audio to measure from, so a late first chunk is no
  // gap. With audio up to 4.000 s, a chunk at 4.015 s passes and one at 4.030 s opens a gap from
  // 4.000 s.
  if (is_microphone(slot) && slot.received && time > mark + kMicrophoneGapSeconds) gap = true;
  if (gap) {
    if (chunk.missed_frames > 0) {
      if (is_microphone(slot)) context.trace("microphone-error", 2);
      // The missed frames are taken to lie directly before this chunk: 4,800 frames at 48,000 Hz
      // before a chunk at 10.0 s start the outage at 9.9 s.
      double start = std::max(time - static_cast<double>(chunk.missed_frames) / rate, 0.0);
      open_source_outage(slot, IssueKind::QueueOverflow, start, context);
    } else {
      open_source_outage(slot, IssueKind::Gap, std::min(time, mark), context);
    }
  }

  SourceTimeline& timeline = timeline_of(slot, context.mixer);
  // An outage opened just above counts here too, so audio after a loss is placed by its own time
  // stamp and not joined to what came before.
  bool new_segment = slot.outage || chunk.gap || slot.resync || !timeline.segment || timeline.segment->rate != rate;
  if (!new_segment) {
    TimelineSegment& segment = *timeline.segment;
    const double expected = segment.start_seconds + static_cast<double>(segment.input_count) / rate;
    const double offset = time - expected;
    if (std::abs(offset) <= kSegmentToleranceSeconds) {
      // A 10 ms chunk arriving 5 ms late moves the start by 0.01 × 0.005 s, which is 0.00005 s. A
      // 100 ms chunk with the same offset would move it 0.0005 s and is held to 0.0001 s.
      segment.start_seconds +=
          std::clamp(std::min(count / rate, kDriftWeightCapSeconds) * offset, -kDriftStepSeconds, kDriftStepSeconds);
    } else if (offset > 0) {
      new_segment = true;
    } else {
      // Audio that runs backwards would overlap what the segment already placed.
      reject_chunk(slot, context);
      return;
    }
  }
  if (new_segment) {
    // The old segment is flushed before it is replaced; if that fails, the new chunk is given up
    // with it.
    if (timeline.segment && !flush_source_timeline(timeline, context.mixer.position)) {
      reject_chunk(slot, context);
      return;
    }
    timeline.segment = begin_timeline_segment(time, rate);
  }
  ResampledAudio resampled = resample_to_timeline(timeline, chunk.samples, false);
  if (!place_on_timeline(timeline, resampled.first_index, resampled.samples, context.mixer.position)) {
    reject_chunk(slot, context);
    return;
  }

  // Rejected chunks have returned by now, so an outage ends only with audio that really reached
  // the timeline.
  if (slot.outage) close_outage(slot, time, context);
  // A reported gap opens no outage, so its lasting status text has to be replaced here.
  if (slot.resync) {
    set_source_status(context.status, context.clock, slot.source, name_of(slot) + " reconnected", true);
    slot.resync = false;
  }
  slot.last_audio_end = time + count / rate;
  slot.received = true;
  slot.first_attempt.reset();
  slot.attempts = 0;
  // The chunk is already on its timeline, so a failure here goes to the shared fault text and
  // opens no outage.
  if (auto patched = patch_late_audio(context.mixer); !patched) {
    set_fault_text(context.fault, patched.error().message);
  }
}

void take_gap_report(SourceSlot& slot, const CaptureIssue& report, SupervisorContext& context) {
  if (is_microphone(slot)) context.trace("microphone-error", 2);
  const IssueKind kind = report.kind <= 3 ? static_cast<IssueKind>(report.kind) : IssueKind::InvalidBuffer;
  const std::string_view reason =
      kind == IssueKind::QueueOverflow ? "queue overflowed" : "returned an invalid audio buffer";
  RecordingIssue issue;
  issue.open = false;
  issue.start = seconds_of(report.first_start);
  issue.end = seconds_of(report.last_end);
  // The loss comes from the report's total and can be shorter than the span from start to end,
  // since one report may cover several losses.
  issue.lost = seconds_of(report.total);
  issue.count = report.count;
  issue.source = slot.source;
  issue.kind = kind;
  char lost[64];
  std::snprintf(lost, sizeof lost, "%.3f", issue.lost);
  issue.message = name_of(slot) + " " + std::string(reason) + " at " + format_recording_time(issue.start) + " to " +
                  format_recording_time(issue.end) + "; " + lost + " seconds of audio lost; recording continued.";
  add_recording_issue(context.log, issue);
  slot.resync = true;
  // With audio up to 5.0 s and a report ending at 5.4 s, a microphone chunk at 5.41 s is within
  // tolerance and opens no second gap.
  slot.last_gap_end = std::max(slot.last_gap_end, issue.end);
  set_source_status(context.status, context.clock, slot.source, gap_status(slot), false);
  // Whole milliseconds, truncated, of the duration the capture reported.
  const std::uint64_t whole_ms = report.total.seconds > kMaxU64 / 1000 ? kMaxU64 : report.total.seconds * 1000;
  // 2 s and 345,678,901 ns give 2345. An oversized duration stops at the largest value and does
  // not wrap.
  context.trace("meeting-gap", saturating_add(whole_ms, report.total.nanoseconds / 1'000'000));
}

}  // namespace

// Both functions share one source, which lives until the last of them is destroyed. The time
// passed to the first is ignored.
CaptureHandle capture_handle_for(MeetingCaptureSource source) {
  auto held = std::make_shared<MeetingCaptureSource>(std::move(source));
  return CaptureHandle{[held](double) { return next_source_event(*held); }, [held] { request_source_stop(*held); }};
}

void close_source_opener(std::optional<SourceOpener>& opener) {
  if (!opener) return;
  if (!opener->delivered && opener->stop_flag) opener->stop_flag->store(true);
  opener.reset();
}

// The source number is held to the two notice places. If the lock cannot be had, the text is
// dropped.
void set_source_status(PoisonableMutex<RecordingIssueState>& status, const Clock& clock, std::uint8_t source,
                       std::string text, bool expiring) {
  std::optional<Instant> expires_at;
  if (expiring) expires_at = now(clock) + kExpiringStatusLifetime;
  auto state = lock(status);
  if (!state) return;
  (*state)->notices[std::min<std::uint8_t>(source, 1)] = RecordingNotice{std::move(text), expires_at};
}

void set_system_audio_state(PoisonableMutex<RecordingIssueState>& status, std::uint8_t source, SystemAudioIssue state) {
  if (source != kSystemSource) return;
  auto held = lock(status);
  if (!held) return;
  (*held)->system_audio = state;
}

// The permission flag must be set before the call, since both the message and the status depend on
// it. While an outage is open, later trouble changes neither its start and kind nor the status.
// The end is filled in on closing.
void open_source_outage(SourceSlot& slot, IssueKind kind, double start, SupervisorContext& context) {
  if (slot.outage) return;
  const bool refused = kind == IssueKind::Disconnect && slot.permission_off;
  RecordingIssue issue;
  issue.open = true;
  issue.start = start;
  issue.message = name_of(slot) + " " + std::string(outage_reason(kind, slot.permission_off)) + " at " +
                  format_recording_time(start) + "; recording continued.";
  issue.count = 1;
  issue.lost = 0.0;
  issue.source = slot.source;
  issue.kind = kind;
  slot.outage = std::move(issue);
  if (kind != IssueKind::Disconnect) {
    set_source_status(context.status, context.clock, slot.source, gap_status(slot), false);
  } else if (!refused) {
    set_source_status(context.status, context.clock, slot.source, name_of(slot) + " lost — reconnecting…", false);
    set_system_audio_state(context.status, slot.source, SystemAudioIssue::DeviceLost);
  } else {
    set_source_status(context.status, context.clock, slot.source, std::string(kSystemAudioOffStatus), false);
    set_system_audio_state(context.status, slot.source, SystemAudioIssue::PermissionMissing);
  }
}

// While draining, a source that fails or ends is released without planning a reconnection. Every
// branch that gives up the capture returns false, which ends the pump.
void pump_source_events(SourceSlot& slot, double now, bool drain, SupervisorContext& context) {
  for (int taken = 0; taken < kPumpEventLimit && slot.capture; ++taken) {
    std::optional<SourceEvent> event = slot.capture->next_event(now);
    if (!event) return;
    bool go_on = std::visit(Overloaded{
                                [&](SourceAudio& chunk) {
                                  take_audio(slot, chunk, context);
                                  return true;
                                },
                                [&](SourceIssue& report) {
                                  take_gap_report(slot, report.issue, context);
                                  return true;
                                },
                                [&](SourceFailed&) {
                                  if (drain) {
                                    release_capture(slot);
                                  } else {
                                    disconnect_source(slot, now, context);
                                  }
                                  return false;
                                },
                                [&](SourceFault& fault) {
                                  // The fault carries its own time, so the reconnect delay runs
                                  // from then and not from when the event was read.
                                  const double at = seconds_of(fault.time);
                                  if (drain) {
                                    // The capture is released next, so no audio from it will close
                                    // this outage and it stays open in the slot.
                                    open_source_outage(slot, IssueKind::Disconnect, at, context);
                                    release_capture(slot);
                                  } else {
                                    disconnect_source(slot, at, context);
                                  }
                                  return false;
                                },
                                [&](SourceEnd&) {
                                  if (drain) {
                                    release_capture(slot);
                                  } else {
                                    if (is_microphone(slot)) context.trace("microphone-error", 3);
                                    disconnect_source(slot, now, context);
                                  }
                                  return false;
                                },
                            },
                            *event);
    if (!go_on) return;
  }
}

}  // namespace murmlet
