/*
 * Drives pump_source_events with scripted capture sources on virtual time and checks what comes
 * out: filed issues, the status notice, trace lines and whether the source is still attached. Most
 * behaviour is covered by a table of SupervisorCase entries, each played by supervise, which
 * attaches sources, pumps, mixes and advances the clock in 5 ms steps. Three further tests pump
 * slots directly to check the life of a notice, the limit on events per pump and an hour of two
 * sources together. The last of them also reads the written system track back and measures the
 * phase of its tone.
 */
#include "recording/supervisor.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "recording/scripted_capture.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::make_scripted_source;
using testing::scripted_chunk;
using testing::scripted_report;
using testing::scripted_run;
using testing::ScriptedEvent;
using testing::TempDir;
using testing::TraceLine;

constexpr std::uint32_t k48 = 48'000;

// The source is attached (again, as a reconnection would) at `at`, with these events.
struct Attachment {
  // The earliest time of attachment, in virtual seconds. supervise also waits until the slot has
  // no capture, so an entry whose time comes while the previous source is still attached is held
  // back until the pump lets that source go.
  double at = 0.0;
  std::vector<ScriptedEvent> events;
};

// One script and what must come of it. Expectations left out of a case mean nothing may turn up:
// no messages, no notice, no traces, no capture at the end. The cases use designated initializers,
// which must follow the order of declaration, so moving a field here means reordering the cases
// that name it.
struct SupervisorCase {
  std::string name;
  std::uint8_t source = kMicrophoneSource;
  std::vector<Attachment> attachments;
  // Virtual seconds at which the run stops. An event due later than this is never handed out.
  double until = 0.0;
  // From this time on the pump is told that the recording is draining; without a value it never
  // is. In the drain a source that fails or ends is let go without an issue, but a system fault
  // still files a disconnect.
  std::optional<double> drain_from;
  // Every filed issue in start order; an outage still open at the end is filed open.
  std::vector<std::string> messages;
  // Includes an outage still open at the end, however short: the lost system source is out only
  // from 2.0 to 2.5 s and still counts as one.
  std::size_t long_outages = 0;
  // Text of the notice for the case's own source after the last step. No value means that there
  // must be no notice.
  std::optional<std::string> status;
  // Compared only when there is a notice. The "reconnected" texts carry an expiry time, while the
  // gap and lost texts stay up without one.
  bool status_expires = false;
  // Moves to DeviceLost only in cases of the system source; a microphone that fails leaves it at
  // None.
  SystemAudioIssue state = SystemAudioIssue::None;
  // Compared as a whole list, so the order and number of the lines matter as well as their values.
  std::vector<TraceLine> traces;
  bool attached_at_end = false;
};

// The second list goes behind the first without sorting. A scripted source looks only at its front
// event, so one placed ahead of events due earlier would hold them back. Join lists in order of
// due time, as with the report due at 1.05 s that goes before the chunk due at 1.1 s.
std::vector<ScriptedEvent> join(std::vector<ScriptedEvent> first, std::vector<ScriptedEvent> second) {
  for (auto& event : second) first.push_back(std::move(event));
  return first;
}

std::vector<TraceLine> repeated(TraceLine line, int times) { return std::vector<TraceLine>(times, line); }

// Suits cases whose only traces are gaps; a case that also expects "microphone-error" lines writes
// its list out in full.
std::vector<TraceLine> gaps_of(std::vector<std::uint64_t> milliseconds) {
  std::vector<TraceLine> lines;
  for (auto ms : milliseconds) lines.push_back({"meeting-gap", ms});
  return lines;
}

// 52 reported overflows of the system audio, 3 s apart, none merging with the one before.
SupervisorCase ring_overflow_case() {
  SupervisorCase c{.name = "the 51st and 52nd short issues push the oldest into the summary", .source = kSystemSource};
  std::vector<ScriptedEvent> events;
  for (int k = 0; k < 52; ++k) {
    // Report k covers 10 ms from 3k seconds and is handed out half a second after its start. For k
    // = 1 that is 3.00 to 3.01 s, due at 3.5 s.
    events.push_back(scripted_report(3.0 * k + 0.5, 3.0 * k, 3.0 * k + 0.01, 0.01, 1, IssueKind::QueueOverflow));
  }
  c.attachments = {{0.0, std::move(events)}};
  // The last report is due at 153.5 s, so stopping at 154 s takes in all 52.
  c.until = 3.0 * 51 + 1.0;
  // Reports 0 and 1 are the two pushed out of the list. Together they lost 2 x 0.010 = 0.020 s,
  // and they span 0 to 3.01 s, which prints as 0:00 to 0:03.
  c.messages.push_back(
      "Earlier System audio queue overflows: 2 occurrences, 0.020 seconds of audio lost from 0:00 to 0:03; recording "
      "continued.");
  for (int k = 2; k < 52; ++k) {
    // Start and end print alike because they lie in the same whole second: for k = 2, 6.00 and
    // 6.01 s both read 0:06.
    std::string at = format_recording_time(3.0 * k);
    c.messages.push_back("System audio queue overflowed at " + at + " to " + at +
                         "; 0.010 seconds of audio lost; recording continued.");
  }
  // No audio follows the reports, so no reconnection text takes the place of this one.
  c.status = "System audio has an audio gap. Recording continues.";
  // A trace line is written for each report as it is taken, so folding two issues into the summary
  // removes none of the 52 lines.
  c.traces = repeated({"meeting-gap", 10}, 52);
  c.attached_at_end = true;
  return c;
}

std::vector<SupervisorCase> supervisor_cases() {
  std::vector<ScriptedEvent> stutter;
  // Chunks of 20 ms start at 0, 0.05, 0.10, 0.15 and 0.20 s, which leaves four holes of 30 ms,
  // 0.120 s in total. Nothing follows the fifth chunk, so no fifth hole is measured.
  for (int k = 0; k < 5; ++k) stutter.push_back(scripted_chunk(0.05 * k, 0.02, k48));
  // A microphone chunk 15 ms late joins on and one 30 ms late is a gap, yet the same 30 ms on the
  // system source files nothing. A chunk at 0.47 s, when audio already reaches 0.5 s, is rejected,
  // so the outage lasts from 0.5 s to the next chunk at 0.6 s. Dropped samples become time at the
  // chunk's rate: 4,800 at 48 kHz are 0.1 s, so a chunk at 1.0 s opens the outage at 0.9 s, while
  // one at 0.05 s reaches back only to 0, giving 50 ms.
  return {
      {.name = "20 ms chunks 50 ms apart merge into one gaps issue",
       .attachments = {{0.0, stutter}},
       .until = 0.5,
       .messages = {"Microphone gaps: 4 occurrences, 0.120 seconds of audio lost from 0:00 to 0:00; recording "
                    "continued."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = gaps_of({30, 30, 30, 30}),
       .attached_at_end = true},
      {.name = "a 4 s disconnect stays whole beside a later short one",
       .attachments = {{0.0, {scripted_chunk(0.0, 0.02, k48), ScriptedEvent{0.5, SourceEnd{}}}},
                       {4.0, {scripted_chunk(4.02, 0.1, k48), ScriptedEvent{4.5, SourceEnd{}}}},
                       {5.0, {scripted_chunk(5.0, 0.1, k48)}}},
       .until = 5.5,
       .messages = {"Microphone disconnected at 0:00; recording continued. Reconnected to Microphone at 0:04.",
                    "Microphone disconnected at 0:04; recording continued. Reconnected to Microphone at 0:05."},
       .long_outages = 1,
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = {{"microphone-error", 3},
                  {"meeting-gap", 4000},
                  {"microphone-reopened", 0},
                  {"microphone-error", 3},
                  {"meeting-gap", 880},
                  {"microphone-reopened", 0}},
       .attached_at_end = true},
      ring_overflow_case(),
      {.name = "a reported gap of count 3 is filed in the summary form",
       .attachments = {{0.0, {scripted_report(12.5, 10.0, 12.0, 0.5, 3, IssueKind::QueueOverflow)}}},
       .until = 13.0,
       .messages = {"Microphone queue overflows: 3 occurrences, 0.500 seconds of audio lost from 0:10 to 0:12; "
                    "recording continued."},
       .status = "Microphone has an audio gap. Recording continues.",
       .traces = {{"microphone-error", 2}, {"meeting-gap", 500}},
       .attached_at_end = true},
      {.name = "a single reported gap of over 3 s stays whole",
       .attachments = {{0.0, {scripted_report(14.0, 10.0, 13.5, 3.5, 1, IssueKind::InvalidBuffer)}}},
       .until = 14.5,
       .messages = {"Microphone returned an invalid audio buffer at 0:10 to 0:13; 3.500 seconds of audio lost; "
                    "recording continued."},
       .long_outages = 1,
       .status = "Microphone has an audio gap. Recording continues.",
       .traces = {{"microphone-error", 2}, {"meeting-gap", 3500}},
       .attached_at_end = true},
      {.name = "a reported gap restarts the segment and the next audio reports the reconnection",
       .attachments = {{0.0, join(scripted_run(0.0, 1.0, 0.1, k48),
                                  join({scripted_report(1.05, 0.99, 1.0, 0.01, 1, IssueKind::QueueOverflow)},
                                       scripted_run(1.0, 1.5, 0.1, k48)))}},
       .until = 2.0,
       .messages = {"Microphone queue overflowed at 0:00 to 0:01; 0.010 seconds of audio lost; recording continued."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = {{"microphone-error", 2}, {"meeting-gap", 10}},
       .attached_at_end = true},
      {.name = "a 4,000 Hz chunk at 5.0 s, then valid audio at 5.1 s",
       .attachments = {{0.0, join(scripted_run(0.0, 5.0, 0.1, k48),
                                  {scripted_chunk(5.0, 0.1, 4'000), scripted_chunk(5.1, 0.1, k48)})}},
       .until = 5.5,
       .messages = {"Microphone returned an invalid audio buffer at 0:05; recording continued. Microphone resumed at "
                    "0:05."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = gaps_of({100}),
       .attached_at_end = true},
      {.name = "a chunk of more than two seconds is an invalid buffer",
       .attachments = {{0.0, join(scripted_run(0.0, 1.0, 0.1, k48),
                                  {scripted_chunk(1.0, 2.5, k48), scripted_chunk(3.5, 0.1, k48)})}},
       .until = 4.0,
       .messages = {"Microphone returned an invalid audio buffer at 0:01; recording continued. Microphone resumed at "
                    "0:03."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = gaps_of({2500}),
       .attached_at_end = true},
      {.name = "dropped samples open a queue overflow that far back",
       .attachments = {{0.0, join(scripted_run(0.0, 0.9, 0.1, k48), {scripted_chunk(1.0, 0.1, k48, 4'800)})}},
       .until = 1.5,
       .messages = {"Microphone queue overflowed at 0:00; recording continued. Microphone resumed at 0:01."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = {{"microphone-error", 2}, {"meeting-gap", 100}},
       .attached_at_end = true},
      {.name = "dropped samples never reach back before the start",
       .attachments = {{0.0, {scripted_chunk(0.05, 0.1, k48, 4'800)}}},
       .until = 0.5,
       .messages = {"Microphone queue overflowed at 0:00; recording continued. Microphone resumed at 0:00."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = {{"microphone-error", 2}, {"meeting-gap", 50}},
       .attached_at_end = true},
      {.name = "a microphone chunk 15 ms late continues its segment",
       .attachments = {{0.0, join(scripted_run(0.0, 0.5, 0.1, k48), scripted_run(0.515, 1.0, 0.1, k48))}},
       .until = 1.5,
       .attached_at_end = true},
      {.name = "a microphone chunk 30 ms late is a gap",
       .attachments = {{0.0, join(scripted_run(0.0, 0.5, 0.1, k48), scripted_run(0.53, 1.0, 0.1, k48))}},
       .until = 1.5,
       .messages = {"Microphone had an audio gap at 0:00; recording continued. Microphone resumed at 0:00."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = gaps_of({30}),
       .attached_at_end = true},
      {.name = "a system chunk 30 ms late only starts a new segment",
       .source = kSystemSource,
       .attachments = {{0.0, join(scripted_run(0.0, 0.5, 0.1, k48), scripted_run(0.53, 1.0, 0.1, k48))}},
       .until = 1.5,
       .attached_at_end = true},
      {.name = "a chunk 30 ms early is rejected and the next one closes the outage",
       .attachments = {{0.0, join(scripted_run(0.0, 0.5, 0.1, k48),
                                  {scripted_chunk(0.47, 0.1, k48), scripted_chunk(0.6, 0.1, k48)})}},
       .until = 1.0,
       .messages = {"Microphone returned an invalid audio buffer at 0:00; recording continued. Microphone resumed at "
                    "0:00."},
       .status = "Microphone reconnected",
       .status_expires = true,
       .traces = gaps_of({100}),
       .attached_at_end = true},
      {.name = "a change of rate starts a new segment without an issue",
       .attachments = {{0.0, join(scripted_run(0.0, 0.5, 0.1, k48), scripted_run(0.5, 1.0, 0.1, 44'100))}},
       .until = 1.5,
       .attached_at_end = true},
      {.name = "a system fault disconnects at its own time and the next capture reconnects",
       .source = kSystemSource,
       .attachments = {{0.0, join(scripted_run(0.0, 2.0, 0.1, k48),
                                  {ScriptedEvent{2.05, SourceFault{testing::capture_seconds(2.0)}}})},
                       {3.0, {scripted_chunk(3.0, 0.1, k48)}}},
       .until = 3.5,
       .messages = {"System audio disconnected at 0:02; recording continued. Reconnected to System audio at 0:03."},
       .status = "System audio reconnected",
       .status_expires = true,
       .traces = gaps_of({1000}),
       .attached_at_end = true},
      {.name = "a lost system source says so until it is back",
       .source = kSystemSource,
       .attachments = {{0.0, join(scripted_run(0.0, 2.0, 0.1, k48),
                                  {ScriptedEvent{2.05, SourceFault{testing::capture_seconds(2.0)}}})}},
       .until = 2.5,
       .messages = {"System audio disconnected at 0:02; recording continued."},
       .long_outages = 1,  // filed open
       .status = "System audio lost — reconnecting…",
       .state = SystemAudioIssue::DeviceLost},
      {.name = "a microphone failure disconnects from its last audio",
       .attachments = {{0.0, join(scripted_run(0.0, 1.0, 0.1, k48), {ScriptedEvent{1.2, SourceFailed{}}})}},
       .until = 1.5,
       .messages = {"Microphone disconnected at 0:01; recording continued."},
       .long_outages = 1,  // filed open
       .status = "Microphone lost — reconnecting…"},
      {.name = "a failure in the drain releases the source without an outage",
       .attachments = {{0.0, join(scripted_run(0.0, 1.0, 0.1, k48), {ScriptedEvent{1.2, SourceFailed{}}})}},
       .until = 1.5,
       .drain_from = 1.1},
      {.name = "the end of the queue in the drain releases the source quietly",
       .attachments = {{0.0, join(scripted_run(0.0, 1.0, 0.1, k48), {ScriptedEvent{1.2, SourceEnd{}}})}},
       .until = 1.5,
       .drain_from = 1.1},
      {.name = "a fault in the drain files a disconnect at its time",
       .source = kSystemSource,
       .attachments = {{0.0, join(scripted_run(0.0, 1.0, 0.1, k48),
                                  {ScriptedEvent{1.2, SourceFault{testing::capture_seconds(1.1)}}})}},
       .until = 1.5,
       .drain_from = 1.1,
       .messages = {"System audio disconnected at 0:01; recording continued."},
       .long_outages = 1,  // filed open
       .status = "System audio lost — reconnecting…",
       .state = SystemAudioIssue::DeviceLost},
  };
}

// What a run left behind, copied out because the log, status and traces are local to supervise.
struct SupervisedRun {
  std::vector<RecordingIssue> issues;
  std::size_t long_outages = 0;
  RecordingIssueState status;
  std::vector<TraceLine> traces;
  bool attached = false;
  std::optional<std::string> fault;
};

// Pumps the slot every 5 ms of virtual time as the recorder loop does, mixing 0.75 s behind.
SupervisedRun supervise(const SupervisorCase& c) {
  TempDir dir;
  TimelineMixer mixer = testing::make_track_mixer(dir.path(), RecorderMode::Both);
  ManualClock clock = make_manual_clock();
  PoisonableMutex<RecordingIssueState> status;
  IssueLog log;
  CaptureFault fault;
  testing::TraceSink traces;
  // The pump works on these locals through the context, and the results are read back from log,
  // status and fault after the loop.
  SupervisorContext context{mixer, status, log, fault, clock, traces.sink()};
  SourceSlot slot{.source = c.source, .wanted = true};
  std::size_t next = 0;
  for (int step = 0;; ++step) {
    // Worked out from the step count instead of summed, so rounding errors do not build up over a
    // long run.
    const double at = step * 0.005;
    if (at > c.until) break;
    // The pump empties slot.capture when a source ends or fails, and that makes room for the next
    // attachment. Attaching before the pump lets the new source be polled in the same step.
    if (next < c.attachments.size() && !slot.capture && at >= c.attachments[next].at) {
      slot.capture = testing::scripted_capture(make_scripted_source(c.attachments[next].events));
      ++next;
    }
    pump_source_events(slot, at, c.drain_from && at >= *c.drain_from, context);
    // A 0.1 s chunk is handed out 0.1 s after it starts, so it reaches the mixer 0.65 s before the
    // mix gets to it. Up to 0.75 s the target is held at 0, since a negative value must not be
    // cast to an unsigned type.
    const auto target = at > 0.75 ? static_cast<std::uint64_t>((at - 0.75) * kTrackSampleRate) : 0;
    EXPECT_TRUE(mix_timeline(mixer, target, false)) << c.name << " at " << at;
    // The pump gets the virtual seconds and the context's clock separately. Both must move by the
    // same 5 ms, or expiry times would drift away from the script.
    advance(clock, 5ms);
  }
  SupervisedRun run;
  // Has to come before the two reads below, or an outage that never closed would be missing from
  // both the issues and the count.
  if (slot.outage) add_recording_issue(log, *slot.outage);
  run.issues = collect_recording_issues(log);
  run.long_outages = log.long_outages.size();
  run.status = **lock(status);
  run.traces = traces.snapshot();
  run.attached = slot.capture.has_value();
  run.fault = read_capture_fault_text(fault);
  return run;
}

TEST(RecordingSupervisor, TurnsScriptedTimelinesIntoIssuesStatusAndTraces) {
  for (const SupervisorCase& c : supervisor_cases()) {
    SCOPED_TRACE(c.name);
    SupervisedRun run = supervise(c);
    std::vector<std::string> messages;
    for (const auto& issue : run.issues) messages.push_back(issue.message);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(run.long_outages, c.long_outages);
    const auto& notice = run.status.notices[c.source];
    EXPECT_EQ(notice ? std::optional(notice->text) : std::nullopt, c.status);
    if (notice) {
      EXPECT_EQ(notice->expires_at.has_value(), c.status_expires);
    }
    // The sources are the indexes 0 and 1, so 1 - c.source picks the other one.
    EXPECT_FALSE(run.status.notices[1 - c.source]) << "the other source's status stays untouched";
    EXPECT_EQ(run.status.system_audio, c.state);
    EXPECT_EQ(run.traces, c.traces);
    EXPECT_EQ(run.attached, c.attached_at_end);
    EXPECT_EQ(run.fault, std::nullopt) << "bad device input never ends the recording";
    for (const auto& issue : run.issues) EXPECT_EQ(issue.source, c.source);
  }
}

TEST(RecordingSupervisor, AReconnectionTextShowsForFiveSeconds) {
  TempDir dir;
  TimelineMixer mixer = testing::make_track_mixer(dir.path(), RecorderMode::Microphone);
  ManualClock clock = make_manual_clock();
  PoisonableMutex<RecordingIssueState> status;
  IssueLog log;
  CaptureFault fault;
  testing::TraceSink traces;
  SupervisorContext context{mixer, status, log, fault, clock, traces.sink()};
  SourceSlot slot{.source = kMicrophoneSource, .wanted = true};
  // The chunks cover 0 to 0.1 s and 0.2 to 0.3 s, leaving a hole of 100 ms. The second is not due
  // until 0.3 s, so the pump at 0.1 s takes only the first.
  slot.capture =
      testing::scripted_capture(make_scripted_source({scripted_chunk(0.0, 0.1, k48), scripted_chunk(0.2, 0.1, k48)}));
  pump_source_events(slot, 0.1, false, context);
  pump_source_events(slot, 0.35, false, context);  // the gap closes now
  // Nothing advances the manual clock in this test, so this is the same instant the pump saw and
  // the five seconds count from here.
  const Instant closed = now(clock);
  // A notice without an expiry time counts as shown at any moment. One with an expiry is already
  // gone at that exact instant, which is why 4999 ms passes and 5 s does not.
  const auto shown_at = [&](Instant at) {
    const auto& notice = (**lock(status)).notices[kMicrophoneSource];
    return notice && (!notice->expires_at || *notice->expires_at > at);
  };
  EXPECT_TRUE(shown_at(closed + 4999ms));
  EXPECT_FALSE(shown_at(closed + 5s));
}

TEST(RecordingSupervisor, APumpTakesAtMost512Events) {
  TempDir dir;
  TimelineMixer mixer = testing::make_track_mixer(dir.path(), RecorderMode::Microphone);
  ManualClock clock = make_manual_clock();
  PoisonableMutex<RecordingIssueState> status;
  IssueLog log;
  CaptureFault fault;
  testing::TraceSink traces;
  SupervisorContext context{mixer, status, log, fault, clock, traces.sink()};
  std::vector<ScriptedEvent> flood;
  // All 600 are due at once, so only the pump's own limit can hold any back. Each report leaves
  // one "meeting-gap" line, which makes the trace count the number of events taken.
  for (int k = 0; k < 600; ++k) flood.push_back(scripted_report(0.0, k, k + 0.001, 0.001, 1, IssueKind::Gap));
  auto source = make_scripted_source(std::move(flood));
  SourceSlot slot{.source = kMicrophoneSource, .wanted = true};
  slot.capture = testing::scripted_capture(source);
  pump_source_events(slot, 1.0, false, context);
  EXPECT_EQ(traces.count("meeting-gap"), 512u);
  // The other 88 events are still queued in the source. The limit puts them off to the next pump
  // and loses none.
  pump_source_events(slot, 1.0, false, context);
  EXPECT_EQ(traces.count("meeting-gap"), 600u);
}

// The phase lag, in 16 kHz samples, of the 440 Hz tone in `samples` (starting at track index
// `first`) against the tone at the true time.
double tone_lag_samples(const std::vector<float>& samples, std::uint64_t first) {
  // Multiplying by the sine and the cosine of the true tone and adding up splits the samples into
  // two parts. Over whole cycles the unwanted products cancel, and one second holds exactly 440
  // cycles.
  const double omega = 2.0 * 3.14159265358979 * 440.0;
  double in_phase = 0.0;
  double quadrature = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(first + i) / kTrackSampleRate;
    in_phase += samples[i] * std::sin(omega * t);
    quadrature += samples[i] * std::cos(omega * t);
  }
  // For a tone late by an angle p the sums are in proportion to cos p and -sin p, so atan2 gives
  // back p whatever the loudness; dividing by omega turns it into seconds. The result wraps at
  // half a period: 16,000 / 440 is about 36.4 samples, so only lags within about 18 samples either
  // way can be told apart. Empty or silent input comes out as 0.
  return std::atan2(-quadrature, in_phase) / omega * kTrackSampleRate;
}

std::vector<float> track_samples(const std::filesystem::path& path, std::uint64_t first, std::uint64_t count) {
  std::ifstream file(path, std::ios::binary);
  // Sample data is read from byte 80 on, two bytes a sample, so a first of 1,000 seeks to byte
  // 2,080.
  file.seekg(static_cast<std::streamoff>(80 + 2 * first));
  std::vector<std::int16_t> values(count);
  file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(2 * count));
  // A read past the end puts the stream in a failed state, so a track that is too short is caught
  // here.
  EXPECT_TRUE(file) << "the track must hold the samples asked for";
  std::vector<float> samples;
  for (auto value : values) samples.push_back(static_cast<float>(value) / 32767.0F);
  return samples;
}

// An hour of a jittery 48 kHz microphone that loses a chunk now and then and reports a thousand
// short gaps, beside 44.1 kHz system audio whose clock runs 100 ppm fast.
TEST(RecordingSupervisor, AVirtualHourOfTroubledSourcesStaysAlignedAndBounded) {
  constexpr double kHour = 3600.0;
  TempDir dir;
  TimelineMixer mixer = testing::make_track_mixer(dir.path(), RecorderMode::Both);
  ManualClock clock = make_manual_clock();
  PoisonableMutex<RecordingIssueState> status;
  IssueLog log;
  CaptureFault fault;
  testing::TraceSink traces;
  SupervisorContext context{mixer, status, log, fault, clock, traces.sink()};

  std::vector<ScriptedEvent> reports;
  for (int k = 0; k < 1000; ++k) {
    // The last report starts at 1.0 + 3.55 x 999 = 3547.45 s and is due 50 ms later, so the whole
    // thousand fits into the hour.
    const double at = 1.0 + 3.55 * k;
    reports.push_back(scripted_report(at + 0.05, at, at + 0.01, 0.004, 1, IssueKind::QueueOverflow));
  }
  auto microphone = make_scripted_source(std::move(reports));
  // 480 samples at 48 kHz make a chunk of 10 ms, so after every 3,000 chunks, about 30 s, a hole
  // of 30 ms follows. Jitter delays only the delivery; the start time stamped on a chunk stays
  // true.
  microphone->live = testing::LiveTone{.rate = k48, .chunk_samples = 480, .jitter = 0.012, .skip_every = 3'000};
  auto system = make_scripted_source({});
  // 100 ppm over an hour comes to 0.36 s, or 5,760 track samples, if chunks were placed by
  // counting samples alone. The other seed gives this source its own run of delays, unlike the
  // microphone's.
  system->live = testing::LiveTone{.rate = 44'100, .chunk_samples = 441, .speed = 1.0001, .jitter = 0.004, .seed = 7};
  SourceSlot microphone_slot{.source = kMicrophoneSource, .wanted = true};
  SourceSlot system_slot{.source = kSystemSource, .wanted = true};
  microphone_slot.capture = testing::scripted_capture(microphone);
  system_slot.capture = testing::scripted_capture(system);

  std::size_t most_retained = 0;
  for (int step = 0; step * 0.005 <= kHour; ++step) {
    const double at = step * 0.005;
    pump_source_events(microphone_slot, at, false, context);
    pump_source_events(system_slot, at, false, context);
    const auto target = at > 0.75 ? static_cast<std::uint64_t>((at - 0.75) * kTrackSampleRate) : 0;
    ASSERT_TRUE(mix_timeline(mixer, target, false)) << "at " << at;
    // Taken after every step, because the size at the end would not show a ring that had grown
    // past its limit in between.
    most_retained = std::max(most_retained, log.ring.size());
  }
  EXPECT_EQ(read_capture_fault_text(fault), std::nullopt);
  EXPECT_TRUE(microphone_slot.capture && system_slot.capture) << "no source was dropped";
  EXPECT_LE(most_retained, kRetainedIssueLimit);
  EXPECT_TRUE(log.long_outages.empty());
  std::uint64_t filed = 0;
  for (const auto& issue : collect_recording_issues(log)) {
    EXPECT_EQ(issue.source, kMicrophoneSource) << issue.message;
    // One merged issue can stand for several occurrences, so the counts are added up instead of
    // the entries. A cycle of 3,000 chunks and its hole lasts 30.03 s, which gives 119 holes in
    // the hour; asking for 100 leaves some room.
    filed += issue.count;
  }
  // The thousand reports, and a gap for each 30 ms lost after every 3,000 chunks of 10 ms.
  EXPECT_GE(filed, 1000u + 100u);
  for (const auto& issue : collect_recording_issues(log)) {
    EXPECT_TRUE(issue.kind == IssueKind::QueueOverflow || issue.kind == IssueKind::Gap) << issue.message;
  }

  // The system audio lies where its true time puts it, a second before the last mixed sample.
  const std::uint64_t end = mixer.position;
  // The window runs from two seconds to one second before the end of the mix. Its full second of
  // samples gives tone_lag_samples the whole cycles it needs.
  const std::uint64_t first = end - 2 * kTrackSampleRate;
  const double lag =
      tone_lag_samples(track_samples(testing::system_track_path(dir.path()), first, kTrackSampleRate), first);
  EXPECT_LT(std::abs(lag), 3.0) << "system audio after an hour at 100 ppm fast";
  // The full hour comes to 44,100 x 3,600 x 1.0001 = 158,775,876 samples. The allowance of 1,000
  // is a little over two chunks of 441, enough for one still being captured at the end and one
  // held back by jitter.
  EXPECT_GT(system->live->delivered, static_cast<std::uint64_t>(44'100 * kHour * 1.0001) - 1'000);
}

}  // namespace
}  // namespace murmlet
