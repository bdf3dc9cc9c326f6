/*
 * Runs the capture code against a fake tap and a manual clock, so that times, status codes and
 * call orders come out exact. The early tests check single steps: status text, host time
 * conversion, issue and fault slots, the I/O procedure that mixes buffers into packets, and the
 * forwarder that turns packets into chunks. The later ones start a real capture thread through
 * CaptureRun, feed it buffers, and read its answer, its chunks and its fault. In those tests the
 * clock moves while the loop is waiting, and the thread is joined before the recorded fault and
 * tap calls are compared.
 */
#include "audio/system_audio_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "support/fake_system_audio_tap.h"
#include "support/manual_clock_driver.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::TapBufferEntry;
using platform::TapTimeStamp;
using testing::FakeTap;

CaptureTime ms(std::uint64_t milliseconds) { return capture_time_from_ns(milliseconds * 1'000'000); }

TEST(SystemAudioStatusText, PrintsFourPrintableBytesAsCharactersElseTheNumber) {
  struct Case {
    std::int32_t status;
    std::string text;
  };
  // The bytes are read from the highest down: 0x21 0x64 0x65 0x76 gives '!dev'. Space (0x20) still
  // counts as printable, so four spaces are quoted, while the single byte 0x7f is enough to turn
  // the whole status into a decimal number.
  for (const Case& c : std::vector<Case>{{0x21646576, "'!dev'"},
                                         {-50, "-50"},
                                         {0, "0"},
                                         {0x77686174, "'what'"},
                                         {0x7f646576, "2137286006"},
                                         {0x20202020, "'    '"}}) {
    EXPECT_EQ(format_core_audio_status(c.status), c.text) << c.status;
  }
}

TEST(TapClockMapping, PlacesHostTimesAroundTheAnchorAndSaturates) {
  // The fields are the host time of the anchor, the numerator and denominator that turn host units
  // into nanoseconds, and the capture time at the anchor. Here 3'000 units are 3'000 * 125 / 3 =
  // 125'000 ns.
  TapClock clock{1'000'000, 125, 3, ms(500)};
  // 3 units are 125 ns.
  EXPECT_EQ(capture_time_ns(host_time_to_offset(clock, 1'000'000 + 3'000)), 500'000'000u + 125'000u);
  // Host times are unsigned, so a time before the anchor has to be subtracted from the anchor's
  // offset and not computed as a negative difference.
  EXPECT_EQ(capture_time_ns(host_time_to_offset(clock, 1'000'000 - 3'000)), 500'000'000u - 125'000u);
  // Far before the capture start: 0, not a wrapped value.
  EXPECT_EQ(capture_time_ns(host_time_to_offset(TapClock{10'000'000'000, 1, 1, ms(500)}, 0)), 0u);
  // The largest tick count times the largest numerator needs more than 64 bits, so the product has
  // to stop at the maximum and not wrap to a small time.
  TapClock huge{0, std::numeric_limits<std::uint32_t>::max(), 1, ms(0)};
  EXPECT_EQ(capture_time_ns(host_time_to_offset(huge, std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CaptureIssues, MergeSpansEveryOccurrenceAndPublishMirrorsThem) {
  CaptureIssue issue;
  EXPECT_TRUE(issue.empty());
  // Merging into an empty issue sets everything from the one occurrence: start 1000 ms, end 1000 +
  // 10 = 1010 ms, lost time 10 ms, count 1, and the kind's code 1.
  merge_capture_issue(issue, CaptureIssueKind::QueueOverflow, ms(1000), ms(10));
  EXPECT_EQ(issue, (CaptureIssue{ms(1000), ms(1010), ms(10), 1, 1}));
  // The start moves back to the earlier 400 ms. The end stays at 1010 ms because 400 + 20 = 420 ms
  // lies before it. Lost time adds up to 10 + 20 = 30 ms, which is the sum of the occurrences and
  // not the width of the span.
  merge_capture_issue(issue, CaptureIssueKind::InvalidBuffer, ms(400), ms(20));  // the kind stays
  EXPECT_EQ(issue, (CaptureIssue{ms(400), ms(1010), ms(30), 2, 1}));

  IssueSlot slot;
  // The slot has no field for the kind that a reader could rely on here, so the caller passes the
  // kind when reading and gets back an issue equal to the published one.
  publish_capture_issue(slot, issue);
  EXPECT_EQ(read_capture_issue(slot, CaptureIssueKind::QueueOverflow), issue);
  // Publishing an empty issue is how a slot is cleared: the count goes to 0, and a read then
  // yields an empty issue.
  publish_capture_issue(slot, CaptureIssue{});
  EXPECT_EQ(slot.count.load(), 0u);
  EXPECT_TRUE(read_capture_issue(slot, CaptureIssueKind::QueueOverflow).empty());
}

TEST(CaptureFaults, TheFirstFaultWins) {
  FaultSlot slot;
  EXPECT_FALSE(capture_fault_time(slot));
  record_capture_fault(slot, FaultKind::Stalled, ms(2500));
  // The later failure changes neither kind nor time: the slot keeps code 4 for the stall and its
  // 2500 ms.
  record_capture_fault(slot, FaultKind::Failed, ms(2600));
  EXPECT_EQ(slot.kind.load(), 4u);
  EXPECT_EQ(capture_fault_time(slot), ms(2500));
  FaultSlot late;
  // kNoFault marks an empty slot, so a fault at the very largest time is stored one below it and
  // still reads as a fault.
  record_capture_fault(late, FaultKind::Failed, kMaxCaptureTime);
  EXPECT_EQ(late.time_ns.load(), kNoFault - 1);
}

// An I/O context on a 48 kHz device whose host time (in nanoseconds) is `host_now`, anchored so
// that host time 0 is the capture start.
struct IoFixture {
  // The I/O procedure reads this through the host_time callback, so a test can tell the time of
  // the call from the time in the buffer's stamp.
  std::uint64_t host_now = 5'000'000'000;
  TapIoContext context;
  std::optional<Receiver<TapPacket>> packets;

  // The capacity sets how many packets can wait before the I/O procedure has to drop one. The
  // host_time callback keeps a pointer to this fixture, so the fixture must stay where it was
  // built.
  explicit IoFixture(std::size_t capacity = 16) {
    auto [sender, receiver] = make_bounded_channel<TapPacket>(capacity);
    context.packets.emplace(std::move(sender));
    packets.emplace(std::move(receiver));
    context.rate = 48'000.0;
    // With a ratio of 1 to 1 and both anchors at zero, a host time in nanoseconds is also the
    // capture time, which lets the tests compare the two directly.
    context.clock = TapClock{0, 1, 1, {}};
    context.host_time = [this] { return host_now; };
  }

  // Calls the I/O procedure on the test's own thread and takes one packet from the channel. If
  // packets were already waiting, the oldest comes back and not the one from this call, so tests
  // that need a full channel call the procedure directly.
  TapPacket run(std::vector<TapBufferEntry> entries, const TapTimeStamp* time) {
    system_audio_io_proc(&context, std::span<const TapBufferEntry>(entries), time);
    auto packet = packets->try_recv();
    EXPECT_TRUE(packet) << "no packet was queued";
    // The check above does not end the test, so an empty packet stands in for a missing one and
    // the caller's own checks go on to fail without reading an empty optional.
    return packet ? std::move(*packet) : TapPacket{};
  }
};

TEST(SystemAudioIoProc, MixesEveryChannelToMonoWithClampingAndTheFullDivisor) {
  // The default room for 16 packets keeps overflow out of this test.
  IoFixture io;
  TapTimeStamp stamp{platform::kTapHostTimeValid, 2'000'000'000, 0.0};
  // Samples are interleaved, left then right. Frame 0 becomes (1 - 0.25) / 2 = 0.375, frame 1
  // becomes (0.5 + 0) / 2 = 0.25, and the others (0.5 - 0.25) / 2 = 0.125.
  std::vector<float> stereo;
  for (int f = 0; f < 512; ++f) {
    stereo.push_back(f == 0 ? 3.0f : 0.5f);  // 3.0 is clamped to 1
    stereo.push_back(f == 1 ? std::numeric_limits<float>::quiet_NaN() : -0.25f);
  }
  TapPacket mixed = io.run({testing::tap_entry(stereo, 2)}, &stamp);
  ASSERT_EQ(mixed.samples.size(), 512u);
  EXPECT_FLOAT_EQ(mixed.samples[0], (1.0f - 0.25f) * 0.5f);
  EXPECT_FLOAT_EQ(mixed.samples[1], 0.5f * 0.5f);  // the NaN adds nothing but still counts as a channel
  EXPECT_FLOAT_EQ(mixed.samples[2], 0.125f);
  // The packet starts at the stamp's 2 s, not at the 5 s that host_now gives.
  EXPECT_EQ(mixed.start, ms(2000));
  EXPECT_FALSE(mixed.discontinuity);
  // The callback time is taken from the current host time and not from the stamp. The stall check
  // depends on when callbacks arrive, whatever their stamps say.
  EXPECT_EQ(io.context.last_callback_host_time.load(), io.host_now);

  // Two mono buffers of 480 and 512 frames: 480 frames, the rest of the second ignored.
  std::vector<float> first(480, 0.2f);
  std::vector<float> second(512, 0.6f);
  // Separate buffers count as further channels of the same frames, so the sample is (0.2 + 0.6) /
  // 2 = 0.4, and the shorter buffer sets the length.
  TapPacket planar = io.run({testing::tap_entry(first, 1), testing::tap_entry(second, 1)}, &stamp);
  ASSERT_EQ(planar.samples.size(), 480u);
  EXPECT_FLOAT_EQ(planar.samples[479], 0.4f);

  // Entries without data or channels do not count; with none left there is no packet.
  std::vector<float> none;
  // The span points into a temporary vector that lives until the end of this statement, which is
  // long enough because the procedure runs within the call.
  system_audio_io_proc(&io.context, std::span<const TapBufferEntry>(std::vector<TapBufferEntry>{{{}, 2}}), &stamp);
  EXPECT_FALSE(io.packets->try_recv());
}

TEST(SystemAudioIoProc, MarksDiscontinuitiesFromSampleTimesMissingHostTimesAndOverflow) {
  // Room for one packet makes the second undelivered packet overflow at the end of the test. Until
  // then run() empties the channel after each call.
  IoFixture io(1);
  std::vector<float> buffer(512, 0.1f);
  // The sample time decides continuity: 512 frames starting at 1000 lead to 1512, and those
  // starting at 1512 lead to 2024. The third stamp says 2026, which breaks the sequence.
  TapTimeStamp first{platform::kTapHostTimeValid | platform::kTapSampleTimeValid, 1'000'000'000, 1000.0};
  EXPECT_FALSE(io.run({testing::tap_entry(buffer, 1)}, &first).discontinuity);
  TapTimeStamp next{platform::kTapHostTimeValid | platform::kTapSampleTimeValid, 1'010'666'666, 1512.0};
  EXPECT_FALSE(io.run({testing::tap_entry(buffer, 1)}, &next).discontinuity);
  TapTimeStamp jumped{platform::kTapHostTimeValid | platform::kTapSampleTimeValid, 1'030'000'000, 2026.0};
  EXPECT_TRUE(io.run({testing::tap_entry(buffer, 1)}, &jumped).discontinuity);  // 2 frames off

  // Without a host time: now minus the buffer's length, and a discontinuity.
  TapPacket unstamped = io.run({testing::tap_entry(buffer, 1)}, nullptr);
  EXPECT_TRUE(unstamped.discontinuity);
  // 512 frames at 48 kHz last 10'666'666 ns in whole nanoseconds, so the start is 5'000'000'000 -
  // 10'666'666 = 4'989'333'334 ns.
  EXPECT_EQ(capture_time_ns(unstamped.start), io.host_now - 512ull * 1'000'000'000 / 48'000);

  // A full packet channel drops the packet; the next one carries the discontinuity.
  TapTimeStamp plain{platform::kTapHostTimeValid, 1'100'000'000, 0.0};
  // Two calls without a read in between: the first packet takes the only place and the second is
  // dropped, which sets overflow_pending.
  system_audio_io_proc(&io.context, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(buffer, 1)}),
                       &plain);
  system_audio_io_proc(&io.context, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(buffer, 1)}),
                       &plain);
  EXPECT_TRUE(io.context.overflow_pending.load());
  // This packet was queued before the loss, so it is not marked. Reading it also makes room for
  // the packet that will carry the mark.
  EXPECT_FALSE(io.packets->try_recv()->discontinuity);
  EXPECT_TRUE(io.run({testing::tap_entry(buffer, 1)}, &plain).discontinuity);
}

TEST(ForwardTapPacket, DropsImpossiblePacketsAndOverflowAsIssuesThatTheNextChunkCarries) {
  // A single place in the chunk channel lets the test cause a queue overflow with two packets in a
  // row.
  auto [sender, receiver] = make_bounded_channel<SystemAudioChunk>(1);
  TapForwarder forwarder{sender, {}, {}, std::make_shared<IssueStats>()};
  auto packet = [](std::size_t frames, std::uint64_t start_ms) {
    return TapPacket{std::vector<float>(frames, 0.1f), ms(start_ms), false};
  };

  // More than two seconds is an invalid buffer of that length; exactly two seconds is audio.
  forward_tap_packet(forwarder, 48'000, packet(96'001, 100));
  // The issue can be read in the shared stats while it still waits for a chunk to carry it.
  EXPECT_EQ(read_capture_issue(forwarder.stats->invalid_buffer, CaptureIssueKind::InvalidBuffer).count, 1u);
  // The packet counts as an occurrence but adds no time, since no length can be worked out from a
  // rate that is refused.
  forward_tap_packet(forwarder, 1'000, packet(10, 200));  // a rate that cannot be: length 0
  forward_tap_packet(forwarder, 48'000, packet(0, 300));  // nothing: dropped silently
  forward_tap_packet(forwarder, 48'000, packet(96'000, 400));
  auto chunk = receiver.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.samples.size(), 96'000u);
  EXPECT_EQ(chunk->chunk.sample_rate, 48'000u);
  // Start 100 ms plus the length of 2'000'020'833 ns gives the end. The second occurrence at 200
  // ms lies inside that span and has length 0, so it raises the count to 2 and nothing else. The
  // empty packet at 300 ms is not counted. The last 2 is the code for an invalid buffer.
  EXPECT_EQ(chunk->invalid_buffer,
            (CaptureIssue{ms(100), capture_time_from_ns(2'100'020'833), capture_time_from_ns(2'000'020'833), 2, 2}));
  EXPECT_TRUE(chunk->queue_overflow.empty());
  // Once a chunk has carried the issue the shared count returns to 0, so the same loss is not
  // reported twice.
  EXPECT_EQ(forwarder.stats->invalid_buffer.count.load(), 0u);

  // The channel holds one chunk: the second becomes a queue overflow until a chunk carries it.
  forward_tap_packet(forwarder, 48'000, packet(480, 500));
  forward_tap_packet(forwarder, 48'000, packet(480, 510));
  // 480 frames at 48 kHz last 10 ms, so the lost packet spans 510 to 520 ms.
  EXPECT_EQ(read_capture_issue(forwarder.stats->queue_overflow, CaptureIssueKind::QueueOverflow),
            (CaptureIssue{ms(510), ms(520), ms(10), 1, 1}));
  // This is the chunk from 500 ms. Taking it out frees the one place, without which the next
  // packet would overflow too and only enlarge the issue.
  ASSERT_TRUE(receiver.try_recv());
  forward_tap_packet(forwarder, 48'000, packet(480, 520));
  auto carried = receiver.try_recv();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->queue_overflow, (CaptureIssue{ms(510), ms(520), ms(10), 1, 1}));
  EXPECT_EQ(forwarder.stats->queue_overflow.count.load(), 0u);
}

// One capture thread on the fake tap and a manual clock, with the opener's ends of its channels.
struct CaptureRun {
  // Declared first because capture_start below reads the clock inside it, and members are
  // initialised in the order of their declaration.
  std::shared_ptr<FakeTap> tap = std::make_shared<FakeTap>();
  PermissionState consent = PermissionState::Ready;
  // The test changes the consent while the capture thread may be asking for it, so both sides take
  // this mutex.
  std::mutex consent_mutex;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<Sender<StopSignal>> stop;
  std::optional<Receiver<Result<void>>> start_result;
  std::optional<Receiver<SystemAudioChunk>> events;
  std::shared_ptr<IssueStats> stats = std::make_shared<IssueStats>();
  std::shared_ptr<FaultSlot> fault = std::make_shared<FaultSlot>();
  // Read when the fixture is built and not in start(), so a clock advance between the two counts
  // as time since the capture start.
  Instant capture_start = now(tap->clock);
  std::thread thread;

  // Plays the part of the opener: makes the three channels, keeps the ends that post a stop and
  // read answers and chunks, and moves the other ends into the thread. Stats and fault are shared,
  // so they can still be read after the thread has ended.
  void start() {
    auto [stop_sender, stop_receiver] = make_bounded_channel<StopSignal>(1);
    auto [result_sender, result_receiver] = make_bounded_channel<Result<void>>(1);
    auto [event_sender, event_receiver] = make_bounded_channel<SystemAudioChunk>(kSystemAudioEventCapacity);
    stop.emplace(std::move(stop_sender));
    start_result.emplace(std::move(result_receiver));
    events.emplace(std::move(event_receiver));
    SystemAudioEnvironment environment{testing::fake_tap_backend(tap),
                                       [this] {
                                         std::lock_guard hold(consent_mutex);
                                         return consent;
                                       },
                                       tap->clock};
    // The flag is raised before the thread exists and the tests expect it lowered once the thread
    // has ended, so the capture itself clears it on its way out.
    system_audio_busy_flag().store(true);
    thread = spawn_named_thread(
                 std::string(kSystemAudioThreadName),
                 [inputs = SystemAudioCaptureInputs{stop_flag, std::move(stop_receiver), std::move(result_sender),
                                                    std::move(event_sender), stats, fault, capture_start, true},
                  environment]() mutable { run_system_audio_capture(std::move(inputs), environment); })
                 .value();
  }

  // Advances the clock once the loop waits again.
  void step(Duration by) {
    // Without this the clock could move before the loop has set its next deadline. The deadline
    // would then be counted from the later time, and the loop would sleep past the moment the test
    // checks.
    testing::wait_for_pending_waiter(tap->clock);
    advance(tap->clock, by);
  }

  // Reads chunks until the thread closes the event channel; the thread is joined after.
  std::vector<SystemAudioChunk> drain() {
    // The blocking read returns nothing once the sending end is gone, so the loop ends by itself
    // when the capture thread does. It must run once per started thread, because joining a thread
    // a second time throws.
    std::vector<SystemAudioChunk> chunks;
    while (auto chunk = events->recv()) chunks.push_back(std::move(*chunk));
    thread.join();
    return chunks;
  }

  // A failed assertion leaves the test with the thread still running, and destroying a joinable
  // thread would end the whole program. The flag and the closed stop channel both ask for the end,
  // and the clock step wakes a loop waiting on time.
  ~CaptureRun() {
    if (thread.joinable()) {
      stop_flag->store(true);
      stop.reset();
      advance(tap->clock, 1s);
      thread.join();
    }
  }
};

TEST(SystemAudioCapture, EachStartUpFailureHasItsTextFaultAndTeardown) {
  using platform::TapDescriptionFailure;
  // The script runs on the fake tap before the thread starts, and each case breaks one step of the
  // start-up.
  struct Case {
    std::string label;
    std::function<void(FakeTap&)> script;
    std::string text;
    std::vector<std::string> torn_down;  // teardown calls after the failure
  };
  // The cases follow the order of the start-up, and the teardown grows with it, newest object
  // first. A refused tap leaves nothing to destroy, a bad format leaves the tap, a missing clock
  // the device and the tap, and a refused start the I/O procedure as well.
  const std::vector<Case> cases = {
      {"no interface",
       [](FakeTap& t) { t.interface_available = false; },
       "Recording system audio is not supported on this computer.",
       {}},
      {"no tap class",
       [](FakeTap& t) { t.description_failure = TapDescriptionFailure::NoTapInterface; },
       "Recording system audio is not supported on this computer.",
       {}},
      {"no foundation",
       [](FakeTap& t) { t.description_failure = TapDescriptionFailure::NoFoundation; },
       "Foundation is unavailable.",
       {}},
      {"no description",
       [](FakeTap& t) { t.description_failure = TapDescriptionFailure::NoDescription; },
       "Cannot describe the system audio tap.",
       {}},
      {"no identifier",
       [](FakeTap& t) { t.description_failure = TapDescriptionFailure::NoIdentifier; },
       "The system audio tap has no identifier.",
       {}},
      {"tap creation",
       [](FakeTap& t) { t.create_tap_status = 0x21646576; },
       "Cannot create the system audio tap (Core Audio '!dev').",
       {}},
      {"format query",
       [](FakeTap& t) { t.read_format_status = -50; },
       "Cannot read the system audio format (Core Audio -50).",
       {"destroy_tap"}},
      {"integer format",
       [](FakeTap& t) { t.format.is_float = false; },
       "System audio uses an unsupported audio format.",
       {"destroy_tap"}},
      {"16-bit float",
       [](FakeTap& t) { t.format.bits_per_channel = 16; },
       "System audio uses an unsupported audio format.",
       {"destroy_tap"}},
      {"rate too high",
       [](FakeTap& t) { t.format.sample_rate = 384'001.0; },
       "System audio uses an unsupported audio format.",
       {"destroy_tap"}},
      {"no channels",
       [](FakeTap& t) { t.format.channels = 0; },
       "System audio uses an unsupported audio format.",
       {"destroy_tap"}},
      {"not linear PCM",
       [](FakeTap& t) { t.format.format_id = 0x61616320; },
       "System audio uses an unsupported audio format.",
       {"destroy_tap"}},
      {"device creation",
       [](FakeTap& t) { t.create_device_status = 0x6e6f7065; },
       "Cannot open the system audio tap device (Core Audio 'nope').",
       {"destroy_tap"}},
      {"clock",
       [](FakeTap& t) { t.timebase_missing = true; },
       "The sound server's audio clock is unavailable.",
       {"destroy_device", "destroy_tap"}},
      {"I/O procedure",
       [](FakeTap& t) { t.create_io_proc_status = -1; },
       "Cannot receive system audio (Core Audio -1).",
       {"destroy_device", "destroy_tap"}},
      {"device start",
       [](FakeTap& t) { t.start_status = 0x73746f70; },
       "Cannot start system audio capture (Core Audio 'stop').",
       {"destroy_io_proc", "destroy_device", "destroy_tap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CaptureRun run;
    c.script(*run.tap);
    // The clock moves after capture_start was taken and before the thread runs, so a start-up
    // fault must be stamped 250 ms and not 0.
    advance(run.tap->clock, 250ms);
    run.start();
    auto answer = run.start_result->recv();
    // The outer check is for an answer at all, the inner one for a failure in it. A failed
    // assertion here ends the whole test, including the cases still to come.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, c.text);
    // Draining also joins the thread, so the fault, the busy flag and the recorded calls below are
    // final when they are read.
    EXPECT_TRUE(run.drain().empty());
    // A start-up failure has the code 1, unlike the 4 of a stall and the 5 of a withdrawn
    // permission.
    EXPECT_EQ(run.fault->kind.load(), 1u);
    EXPECT_EQ(capture_fault_time(*run.fault), ms(250));
    EXPECT_FALSE(system_audio_busy_flag().load());
    std::vector<std::string> calls = fake_tap_calls(*run.tap);
    std::vector<std::string> teardown;
    for (const std::string& call : calls) {
      // Keeps the destroy calls in the order they were made, so the comparison checks the order as
      // well as the set.
      if (call.starts_with("destroy")) teardown.push_back(call);
    }
    EXPECT_EQ(teardown, c.torn_down);
  }
}

TEST(SystemAudioCapture, AStopBeforeOrDuringStartUpCancelsWithoutAFault) {
  for (bool by_channel : {false, true}) {
    SCOPED_TRACE(by_channel ? "stop posted during start-up" : "stop flag raised before");
    CaptureRun run;
    if (!by_channel) run.stop_flag->store(true);
    // Set before the thread starts, so that the thread is certain to be held inside the tap's
    // creation in the second round.
    run.tap->hold_create_tap = by_channel;
    run.start();
    if (by_channel) {
      testing::wait_for_fake_tap_call(*run.tap, "create_tap");
      // The stop is posted between the arrival in create_tap and the release. The capture
      // therefore finds it after the tap exists and before the device is started.
      ASSERT_TRUE(run.stop->try_send(StopSignal{}));
      testing::release_fake_tap(*run.tap);
    }
    auto answer = run.start_result->recv();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().message, "System audio startup was cancelled.");
    run.drain();
    // A cancelled start is answered with an error but is not a fault, so the slot stays empty.
    EXPECT_FALSE(capture_fault_time(*run.fault));
    std::vector<std::string> calls = fake_tap_calls(*run.tap);
    EXPECT_EQ(std::ranges::count(calls, "start"), 0);
  }
}

TEST(SystemAudioCapture, DeliversStampedChunksAndDrainsEverythingOnAStop) {
  CaptureRun run;
  run.start();
  auto answer = run.start_result->recv();
  // The answer holds two layers: whether one arrived, and whether it is a success. The error text
  // is read in the one case where an answer came and it is a failure.
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().message : "");
  ASSERT_TRUE(run.tap->device_description);
  EXPECT_EQ(run.tap->device_description->name, "Murmlet meeting audio");
  // The process number is part of the identifier, and a further part follows its last dot.
  EXPECT_TRUE(run.tap->device_description->uid.starts_with("studio.hollowmere.lanternwick.next.meeting-audio." +
                                                           std::to_string(::getpid()) + "."));
  EXPECT_EQ(run.tap->device_description->tap_uid, "tap-uid");

  // Buffers captured 100 ms and 110 ms after the capture start, in host time.
  std::vector<float> stereo(2 * 480, 0.5f);
  // The clock has not moved since the capture start, so this host time is capture time 0, and
  // adding 100 ms places a buffer at 100 ms.
  std::uint64_t start_host = testing::fake_host_time(*run.tap);
  for (std::uint64_t at : {100u, 110u}) {
    TapTimeStamp stamp{platform::kTapHostTimeValid, start_host + at * 1'000'000, 0.0};
    ASSERT_TRUE(testing::deliver_tap_buffers(
        *run.tap, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(stereo, 2)}), &stamp));
  }
  run.step(5ms);
  // A stop posted: the loop ends at its next wait, and audio still queued is forwarded.
  TapTimeStamp late{platform::kTapHostTimeValid, start_host + 120'000'000, 0.0};
  ASSERT_TRUE(testing::deliver_tap_buffers(
      *run.tap, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(stereo, 2)}), &late));
  // The clock is not advanced after this, so the posted stop alone has to end the wait.
  ASSERT_TRUE(run.stop->try_send(StopSignal{}));
  std::vector<SystemAudioChunk> chunks = run.drain();
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The times come from the stamps: 100, 110 and 120 ms, although the clock has moved by no more
    // than 5 ms.
    EXPECT_EQ(chunks[i].chunk.start, ms(100 + 10 * i));
    EXPECT_EQ(chunks[i].chunk.sample_rate, 48'000u);
    EXPECT_EQ(chunks[i].chunk.samples, std::vector<float>(480, 0.5f));
  }
  EXPECT_FALSE(capture_fault_time(*run.fault));
  std::vector<std::string> calls = fake_tap_calls(*run.tap);
  // The device stops before its I/O procedure is destroyed, then the device goes, and the tap it
  // was built on goes last.
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stop", "destroy_io_proc", "destroy_device", "destroy_tap"}));
  EXPECT_FALSE(system_audio_busy_flag().load());
}

TEST(SystemAudioCapture, ReportsAStallTwoSecondsAfterTheLastCallback) {
  CaptureRun run;
  run.start();
  ASSERT_TRUE(run.start_result->recv().value());
  std::vector<float> mono(480, 0.1f);
  // The first callback arrives 500 ms in, so the limit of two seconds runs out at 2500 ms and not
  // at 2000.
  run.step(500ms);
  ASSERT_TRUE(testing::deliver_tap_buffers(
      *run.tap, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(mono, 1)}), nullptr));
  run.step(1995ms);  // 1.995 s of silence: still running
  // The step first waits for the loop to be waiting again, which shows it survived 2495 ms. These
  // 5 ms then reach the limit exactly.
  run.step(5ms);
  std::vector<SystemAudioChunk> chunks = run.drain();
  EXPECT_EQ(chunks.size(), 1u);
  EXPECT_EQ(run.fault->kind.load(), 4u);
  EXPECT_EQ(capture_fault_time(*run.fault), ms(2500));
  // The channel that carried the start's success is used again for the reason the capture ended,
  // so the first answer has to be read before the second can be found here.
  EXPECT_EQ(run.start_result->try_recv().value().error().message, "System audio stopped delivering audio.");
}

TEST(SystemAudioCapture, ReportsAStallAfterThreeSecondsWithoutAnyCallback) {
  CaptureRun run;
  run.start();
  ASSERT_TRUE(run.start_result->recv().value());
  // Without a first callback the wait is counted from the start and is a second longer than
  // between callbacks.
  run.step(2995ms);  // 2.995 s without any callback: still running
  run.step(5ms);
  run.drain();
  EXPECT_EQ(run.fault->kind.load(), 4u);
  EXPECT_EQ(capture_fault_time(*run.fault), ms(3000));
}

TEST(SystemAudioCapture, EndsWhenThePermissionIsWithdrawn) {
  CaptureRun run;
  run.start();
  ASSERT_TRUE(run.start_result->recv().value());
  std::vector<float> mono(480, 0.1f);
  // A buffer every 400 ms keeps the stall check quiet, so the permission is the only thing left
  // that can end the capture.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::deliver_tap_buffers(
        *run.tap, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(mono, 1)}), nullptr));
    run.step(400ms);
  }
  // The check at 1.2 s found the permission (the loop waits again once it has run); the next one
  // is due a whole second later.
  testing::wait_for_pending_waiter(run.tap->clock);
  {
    std::lock_guard hold(run.consent_mutex);
    run.consent = PermissionState::Denied;
  }
  // The clock goes to 1600, 2000 and 2400 ms. The next check is due at 2200 ms, so the wake at
  // 2400 ms is the first to see the denial, and that is the time of the fault.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::deliver_tap_buffers(
        *run.tap, std::span<const TapBufferEntry>(std::vector{testing::tap_entry(mono, 1)}), nullptr));
    run.step(400ms);
  }
  run.drain();
  EXPECT_EQ(run.fault->kind.load(), 5u);
  EXPECT_EQ(capture_fault_time(*run.fault), ms(2400));
  std::string text = run.start_result->try_recv().value().error().message;
  EXPECT_EQ(text, "System audio permission is off. Allow Murmlet to record system audio in the desktop's settings.");
  EXPECT_EQ(text.size(), 95u);
}

TEST(SystemAudioCapture, AnOpenerThatGaveUpGetsNoCaptureAndNoFault) {
  CaptureRun run;
  run.tap->hold_create_tap = true;
  run.start();
  testing::wait_for_fake_tap_call(*run.tap, "create_tap");
  // Dropping the receiver while the tap is still being created means that the capture has nobody
  // to answer when it is ready.
  run.start_result.reset();
  testing::release_fake_tap(*run.tap);
  run.drain();
  EXPECT_FALSE(capture_fault_time(*run.fault));
  std::vector<std::string> calls = fake_tap_calls(*run.tap);
  std::vector<std::string> tail(calls.end() - 5, calls.end());
  // Unlike a stop during start-up, this is noticed after the device has started, so the list has a
  // start followed by the full teardown.
  EXPECT_EQ(tail, (std::vector<std::string>{"start", "stop", "destroy_io_proc", "destroy_device", "destroy_tap"}));
}

}  // namespace
}  // namespace murmlet
