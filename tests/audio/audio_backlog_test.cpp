/*
 * Exercises the audio backlog between capture and recognition: a worker thread takes capture
 * events from a channel and spools the chunks to nameless temporary files, and a reader gets them
 * back in order. Both sides share one state behind a lock, which the tests inspect through a
 * BacklogGuard. The status runs from running to ended when the capture ends and to consumed once
 * all is read; failing or cancelling drops the files and sets the capture's stop flag. Many tests
 * run a real worker and wait with bounded polls, while others build a backlog without a worker and
 * take it through its states step by step.
 */
#include "audio/audio_backlog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t kFloor = kBacklogFreeDiskFloorBytes;

// Size of a record on disk: a 24-byte header and 4 bytes for each sample. 1000 samples take 4,024
// bytes.
std::uint64_t record_bytes(std::uint64_t samples) { return kBacklogRecordHeaderBytes + 4 * samples; }

// Samples that differ from chunk to chunk and from sample to sample.
CaptureChunk make_chunk(std::size_t samples, std::uint64_t seed, std::uint32_t rate = 16'000) {
  CaptureChunk chunk;
  chunk.samples.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // The added ones keep the very first sample of seed 0 from being plain zero.
    chunk.samples[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i + 1) * static_cast<double>(seed + 1)));
  }
  chunk.sample_rate = rate;
  chunk.level = 0.01f * static_cast<float>(seed % 97);
  // The remainder keeps the nanoseconds below one second, as a readable record requires. Seed 9
  // gives 27 seconds and 1,111,111,101 reduced to 111,111,101 nanoseconds.
  chunk.start = CaptureTime{seed * 3, static_cast<std::uint32_t>((seed * 123'456'789) % 1'000'000'000)};
  return chunk;
}

void expect_same_audio(const BacklogRecord& record, const CaptureChunk& chunk) {
  EXPECT_EQ(record.sample_rate, chunk.sample_rate);
  // Comparing the bit patterns tells 0 from -0, which an ordinary comparison of floats would treat
  // as equal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(record.level), std::bit_cast<std::uint32_t>(chunk.level));
  EXPECT_EQ(record.start, chunk.start);
  ASSERT_EQ(record.samples.size(), chunk.samples.size());
  // Bit for bit, not merely close. (Compared sample by sample: memcmp may not be handed the null
  // data of an empty buffer, even for no bytes.)
  const auto bits = [](float sample) { return std::bit_cast<std::uint32_t>(sample); };
  EXPECT_TRUE(std::ranges::equal(record.samples, chunk.samples, {}, bits, bits));
}

std::string status_text(const BacklogStatus& status) {
  struct Namer {
    std::string operator()(const BacklogRunning&) const { return "running"; }
    std::string operator()(const BacklogEnded&) const { return "ended"; }
    std::string operator()(const BacklogFailed& failed) const { return "failed: " + failed.text; }
    std::string operator()(const BacklogCancelled&) const { return "cancelled"; }
    std::string operator()(const BacklogConsumed&) const { return "consumed"; }
  };
  // A status type without an overload here stops the build, so a new one cannot be left out by
  // accident.
  return std::visit(Namer{}, status);
}

// Takes the lock itself, so it must not be called while the caller holds a guard of the same
// backlog. With a guard in hand, use status_text on backlog_status.
std::string status_of(DictationAudioBacklog& backlog) {
  BacklogGuard guard = lock_backlog_worker_state(backlog);
  return status_text(backlog_status(guard));
}

// Waits (in real time) until `ready` holds of the locked state.
template <class Predicate>
bool wait_for_state(DictationAudioBacklog& backlog, Predicate ready) {
  const bool manual = std::holds_alternative<ManualClock>(backlog.options.clock);
  return testing::eventually(
      [&] {
        // A fresh guard for each attempt: the lock is free between attempts, so the worker can get
        // on.
        BacklogGuard guard = lock_backlog_worker_state(backlog);
        if (ready(guard)) return true;
        // On the real clock the worker's signal ends this wait early; a wait on a manual clock
        // would last until the test moves it.
        if (!manual) wait_backlog_worker_state(backlog, guard, 20'000'000);
        // Asks again, because the wait may have ended on a signal, on its time limit or not have
        // happened at all.
        return ready(guard);
      },
      testing::kThreadWaitBound, 1ms);
}

// Wants the exact number, so pass the full sum of everything sent and read nothing meanwhile.
bool wait_for_spooled(DictationAudioBacklog& backlog, std::uint64_t bytes) {
  return wait_for_state(backlog, [&](const BacklogGuard& guard) { return spooled_bytes(guard) == bytes; });
}

bool wait_until_stopped(DictationAudioBacklog& backlog) {
  // Ended does not count as stopped, since there may still be records to read; failed, cancelled
  // and consumed do.
  return wait_for_state(backlog, [](const BacklogGuard& guard) {
    BacklogStatus status = backlog_status(guard);
    return !std::holds_alternative<BacklogRunning>(status) && !std::holds_alternative<BacklogEnded>(status);
  });
}

// Reads until something other than BacklogWaiting comes back, for at most the bound of a thread
// wait. A deadline, not a count of attempts, bounds it: a loaded machine's worker may take far
// longer than a few hundred read attempts to spool a large chunk.
BacklogRead read_next(DictationAudioBacklog& backlog) {
  // Also the result when the bound runs out, so a caller that expected a record sees "waiting" in
  // its failure text.
  BacklogRead read = BacklogWaiting{};
  // No pause between attempts is needed: a read with nothing to give already waits for a short
  // time itself.
  testing::eventually(
      [&] {
        read = read_backlog_record(backlog);
        return !std::holds_alternative<BacklogWaiting>(read);
      },
      testing::kThreadWaitBound, std::chrono::milliseconds(0));
  return read;
}

std::string describe(const BacklogRead& read) {
  if (std::holds_alternative<BacklogRecord>(read)) return "record";
  if (std::holds_alternative<BacklogWaiting>(read)) return "waiting";
  if (std::holds_alternative<BacklogAudioComplete>(read)) return "complete";
  // The three other results are ruled out above; std::get would throw if a further kind were ever
  // added.
  return "stopped, " + status_text(std::get<BacklogStopped>(read).status);
}

using testing::eventually;

class BacklogTest : public ::testing::Test {
 protected:
  // Must come before tmpdir, which points the backlog's temporary files into this folder.
  TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> abort_flag = std::make_shared<std::atomic<bool>>(false);
  // Space is practically unlimited unless a test lowers it. It is atomic because the worker thread
  // reads it while the test may store to it.
  std::shared_ptr<std::atomic<std::uint64_t>> free_bytes = std::make_shared<std::atomic<std::uint64_t>>(~0ull);

  BacklogOptions options(Clock clock = system_clock()) {
    // The query holds its own reference to the counter, so it stays valid as long as some backlog
    // keeps these options.
    return BacklogOptions{clock, [free = free_bytes]() -> Result<std::uint64_t> { return free->load(); }};
  }

  // Members are destroyed in reverse, so the worker goes first. A worker still running at the end
  // of a test does not see its channel close.
  struct Started {
    Sender<CaptureEvent> sender;
    BacklogWorker worker;
  };

  Started start(Clock clock = system_clock()) {
    auto [sender, receiver] = make_bounded_channel<CaptureEvent>(4096);
    auto worker = spawn_dictation_backlog_worker(std::move(receiver), stop_flag, abort_flag, options(clock));
    // ASSERT macros cannot be used in a function that returns a value, so a failed start is thrown
    // and GoogleTest reports it.
    if (!worker) throw std::runtime_error(worker.error().message);
    return Started{std::move(sender), std::move(*worker)};
  }

  // Runs after the locals of the test body are gone but while the folder still exists.
  void TearDown() override {
    // Spool files never have a name, whatever happened to the backlog.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
};

TEST_F(BacklogTest, GivesEveryChunkBackInOrderAndBitForBit) {
  auto [sender, worker] = start();
  // The thread names itself as it starts.
  EXPECT_TRUE(eventually([] { return testing::threads_named("dictation-audio") == 1; }));
  std::vector<CaptureChunk> sent;
  std::uint64_t total = 0;
  // Covers an empty chunk, a single sample and both sides of 2048. The 45 chunks are five rounds
  // of these nine sizes, and as nine is odd, each size occurs at both sample rates.
  const std::size_t sizes[] = {160, 0, 1, 2047, 2048, 2049, 4096, 16'000, 333};
  for (std::uint64_t i = 0; i < 45; ++i) {
    sent.push_back(make_chunk(sizes[i % std::size(sizes)], i, i % 2 ? 48'000 : 16'000));
    total += record_bytes(sent.back().samples.size());
    ASSERT_TRUE(sender.send(sent.back()));
  }
  // The latest time a capture can give.
  sent.push_back(make_chunk(5, 99));
  sent.back().start = CaptureTime{~0ull, 999'999'999};
  ASSERT_TRUE(sender.send(sent.back()));
  total += record_bytes(sent.back().samples.size());
  ASSERT_TRUE(sender.send(CaptureEnd{}));
  // The end is the last event, so once it is seen all chunks are spooled. Nothing has been read
  // yet, hence the peak is the full total.
  ASSERT_TRUE(wait_for_state(*worker.backlog, [](const BacklogGuard& guard) {
    return std::holds_alternative<BacklogEnded>(backlog_status(guard));
  }));
  EXPECT_EQ(worker.backlog->peak_spooled_bytes.load(), total);

  for (std::size_t i = 0; i < sent.size(); ++i) {
    BacklogRead read = read_next(*worker.backlog);
    ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << i << ": " << describe(read);
    SCOPED_TRACE(i);
    expect_same_audio(std::get<BacklogRecord>(read), sent[i]);
  }
  // The complete result is given once and is what turns the status into consumed; a further read
  // reports a stopped backlog.
  EXPECT_TRUE(std::holds_alternative<BacklogAudioComplete>(read_next(*worker.backlog)));
  EXPECT_EQ(status_of(*worker.backlog), "consumed");
  // Reading is over; the backlog keeps saying so.
  EXPECT_EQ(describe(read_backlog_record(*worker.backlog)), "stopped, consumed");
  {
    BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
    // The queue itself is gone, not merely empty, so the files are released as soon as all is
    // read.
    EXPECT_FALSE((*guard.held)->queue.has_value());
  }
  // Reading everything is the normal end and must not ask the capture to stop.
  EXPECT_FALSE(stop_flag->load());
  // Once everything is consumed the worker ends by itself.
  EXPECT_TRUE(eventually([] { return testing::threads_named("dictation-audio") == 0; }));
  close_dictation_backlog(worker);
  close_dictation_backlog(worker);  // a second close is harmless
  EXPECT_EQ(status_of(*worker.backlog), "consumed");
}

TEST_F(BacklogTest, RefusesChunksPastTheLimits) {
  const std::uint64_t r = record_bytes(1000);
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint64_t quota;
    std::uint64_t free;
    const char* refusal;  // nullptr: stored
  };
  // The limits are tested on both sides by one sample or one byte. For the floor, the space left
  // after writing counts: floor + r leaves exactly the floor and is allowed. With only 10 bytes
  // free the record is larger than the space, where a bare unsigned subtraction would wrap round
  // to a huge number.
  const Case cases[] = {
      {"largest chunk", kBacklogMaxChunkSamples, kBacklogQuotaBytes, ~0ull, nullptr},
      {"one sample more", kBacklogMaxChunkSamples + 1, kBacklogQuotaBytes, ~0ull, "audio chunk exceeds 4 MiB"},
      {"quota reached exactly", 1000, r, ~0ull, nullptr},
      {"quota passed by a byte", 1000, r - 1, ~0ull, "temporary audio quota reached"},
      {"floor kept exactly", 1000, kBacklogQuotaBytes, kFloor + r, nullptr},
      {"floor missed by a byte", 1000, kBacklogQuotaBytes, kFloor + r - 1, "temporary disk safety floor reached"},
      {"almost no space", 1000, kBacklogQuotaBytes, 10, "temporary disk safety floor reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag belongs to the fixture, and a refused case before this one has set it.
    stop_flag->store(false);
    free_bytes->store(c.free);
    auto [sender, worker] = start();
    {
      BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
      (*guard.held)->quota_bytes = c.quota;
    }
    CaptureChunk chunk = make_chunk(c.samples, 7);
    ASSERT_TRUE(sender.send(chunk));
    BacklogRead read = read_next(*worker.backlog);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << describe(read);
      expect_same_audio(std::get<BacklogRecord>(read), chunk);
      EXPECT_FALSE(stop_flag->load());
    } else {
      EXPECT_EQ(describe(read),
                std::string("stopped, failed: Dictation audio backlog could not save captured audio: ") + c.refusal);
      EXPECT_TRUE(stop_flag->load());
    }
  }
}

TEST_F(BacklogTest, AFailingSpaceQueryFailsTheSaveWithItsText) {
  // Free space cannot be told here, which must count as a failure to save rather than as enough
  // room. The query's own text is passed on unchanged after the prefix.
  BacklogOptions failing{system_clock(), []() -> Result<std::uint64_t> { return fail("Input/output error"); }};
  auto [sender, receiver] = make_bounded_channel<CaptureEvent>(16);
  auto worker = spawn_dictation_backlog_worker(std::move(receiver), stop_flag, abort_flag, failing);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(sender.send(make_chunk(10, 1)));
  EXPECT_EQ(describe(read_next(*worker->backlog)),
            "stopped, failed: Dictation audio backlog could not save captured audio: Input/output error");
}

TEST_F(BacklogTest, StartsANewFileWhenARecordWouldPassEightMebibytes) {
  const std::size_t last_samples = 1000;
  const std::uint64_t r = record_bytes(last_samples);
  const std::uint64_t first = record_bytes(kBacklogMaxChunkSamples);
  // The second record leaves the file at exactly 8 MiB − r, or one sample (4 bytes) more.
  const std::size_t fitting = static_cast<std::size_t>((kBacklogFileRotationBytes - r - first - 24) / 4);
  // Confirms that the division above left no remainder; otherwise the file would not come out at
  // exactly 8 MiB and the case would miss the boundary.
  ASSERT_EQ(first + record_bytes(fitting), kBacklogFileRotationBytes - r);
  struct Case {
    std::size_t second_samples;
    std::size_t files;
  };
  // In the first case the third record fills the file to exactly 8 MiB, which is still allowed.
  // One sample more in the second record makes that 8 MiB + 4 bytes, so the third record opens a
  // second file.
  for (const Case& c : {Case{fitting, 1}, Case{fitting + 1, 2}}) {
    SCOPED_TRACE(c.second_samples);
    auto [sender, worker] = start();
    std::vector<CaptureChunk> chunks = {make_chunk(kBacklogMaxChunkSamples, 1), make_chunk(c.second_samples, 2),
                                        make_chunk(last_samples, 3)};
    for (const CaptureChunk& chunk : chunks) ASSERT_TRUE(sender.send(chunk));
    std::uint64_t total = first + record_bytes(c.second_samples) + r;
    // All three must be on disk, with nothing read, before the files are counted.
    ASSERT_TRUE(wait_for_spooled(*worker.backlog, total));
    {
      BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
      const SpoolQueue& queue = *(*guard.held)->queue;
      ASSERT_EQ(queue.size(), c.files);
      // A single file is full to the limit; with two, the last one holds just the third record.
      EXPECT_EQ(queue.back().write_end, c.files == 1 ? kBacklogFileRotationBytes : r);
    }
    for (const CaptureChunk& chunk : chunks) {
      BacklogRead read = read_next(*worker.backlog);
      ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << describe(read);
      expect_same_audio(std::get<BacklogRecord>(read), chunk);
    }
    // Both full files were read out and discarded; only a small last file would have stayed.
    BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
    // In the second case the last file holds only 4,024 bytes and is the only one left, so it is
    // kept for later records.
    EXPECT_EQ((*guard.held)->queue->size(), c.files == 1 ? 0u : 1u);
  }
}

TEST_F(BacklogTest, KeepsOnlyALoneSmallReadOutFile) {
  auto [sender, worker] = start();
  DictationAudioBacklog& backlog = *worker.backlog;
  // Gives one pair per file: how far it is read and how far it is written. Equal numbers mean that
  // the file is read out.
  auto queue_shape = [&] {
    BacklogGuard guard = lock_backlog_worker_state(backlog);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> shape;
    for (const SpoolFile& file : *(*guard.held)->queue) shape.emplace_back(file.read_offset, file.write_end);
    return shape;
  };
  using Shape = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::uint64_t small = record_bytes(1000);

  // A small read-out file stays and takes the next record.
  ASSERT_TRUE(sender.send(make_chunk(1000, 1)));
  ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read_next(backlog)));
  // 4,024 of 4,024 bytes are read and the file is still there. The next record is appended, which
  // makes 8,048 of 8,048.
  EXPECT_EQ(queue_shape(), (Shape{{small, small}}));
  ASSERT_TRUE(sender.send(make_chunk(1000, 2)));
  ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read_next(backlog)));
  EXPECT_EQ(queue_shape(), (Shape{{2 * small, 2 * small}}));

  // Just below 4 MiB it still stays; a record too large for it goes into a new file, which the
  // reader reaches past the read-out one.
  const std::size_t filler = static_cast<std::size_t>((kBacklogSmallFileBytes - 4 - 2 * small - 24) / 4);
  // The filler is sized to leave the file one sample short of the limit: 4,194,304 - 4 - 8,048 -
  // 24 leaves 4,186,228 bytes, or 1,046,557 samples.
  ASSERT_TRUE(sender.send(make_chunk(filler, 3)));
  ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read_next(backlog)));
  const std::uint64_t below = kBacklogSmallFileBytes - 4;
  EXPECT_EQ(queue_shape(), (Shape{{below, below}}));
  // 4 MiB of samples and the 24-byte header on top of 4 MiB - 4 make 8 MiB + 20 bytes, too much
  // for one file.
  CaptureChunk largest = make_chunk(kBacklogMaxChunkSamples, 4);
  ASSERT_TRUE(sender.send(largest));
  BacklogRead read = read_next(backlog);
  ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << describe(read);
  expect_same_audio(std::get<BacklogRecord>(read), largest);
  // The new file is read out and 4 MiB or more: discarded too.
  EXPECT_EQ(queue_shape(), Shape{});

  // An empty queue gets a new file for the next record.
  CaptureChunk after = make_chunk(50, 5);
  ASSERT_TRUE(sender.send(after));
  read = read_next(backlog);
  ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << describe(read);
  expect_same_audio(std::get<BacklogRecord>(read), after);
  EXPECT_EQ(queue_shape(), (Shape{{record_bytes(50), record_bytes(50)}}));
}

TEST_F(BacklogTest, FailsOnCaptureTroubleWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<CaptureEvent> events;
    bool drop_sender;
    const char* failure;
  };
  CaptureChunk missed = make_chunk(100, 1);
  // A single missed frame is enough, because a recording with holes must not pass as complete.
  missed.missed_frames = 1;
  CaptureChunk gap = make_chunk(100, 2);
  gap.after_gap = true;
  // The first and the last case spool a good chunk before the trouble, so they also show what
  // becomes of audio already stored.
  const Case cases[] = {
      {"missed frames", {make_chunk(100, 0), missed}, false, "Dictation audio backlog capture reported missing audio"},
      {"after a gap", {gap}, false, "Dictation audio backlog capture reported missing audio"},
      {"capture failure",
       {CaptureFailure{"Microphone capture failed or its audio queue overflowed; this recording is incomplete."}},
       false,
       "Dictation audio backlog capture failed: Microphone capture failed or its audio queue overflowed; this "
       "recording is incomplete."},
      {"channel closed", {make_chunk(100, 3)}, true, "Dictation audio backlog capture disconnected before End"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to see the flag being set by its own failure.
    stop_flag->store(false);
    // Held as a whole in an optional rather than unpacked, so that the sender inside can be
    // replaced below.
    std::optional<Started> started(start());
    for (const CaptureEvent& event : c.events) ASSERT_TRUE(started->sender.send(event));
    // Assigning the sender of an unrelated channel drops the only sender the worker's channel had.
    // A channel that closes without a CaptureEnd is a failure, not an end.
    if (c.drop_sender) started->sender = make_channel<CaptureEvent>().first;
    DictationAudioBacklog& backlog = *started->worker.backlog;
    ASSERT_TRUE(wait_until_stopped(backlog));
    EXPECT_EQ(status_of(backlog), std::string("failed: ") + c.failure);
    EXPECT_TRUE(stop_flag->load());
    // A chunk spooled before the failure is lost with the files.
    EXPECT_EQ(describe(read_backlog_record(backlog)), std::string("stopped, failed: ") + c.failure);
    // Nobody closes the backlog here, so the join returns only because the failure itself ended
    // the worker.
    started->worker.thread.join();  // the worker ends on its own after a failure
  }
}

TEST_F(BacklogTest, StaysAfterTheEndUntilEverythingIsRead) {
  auto [sender, worker] = start();
  ASSERT_TRUE(sender.send(make_chunk(100, 1)));
  ASSERT_TRUE(sender.send(CaptureEnd{}));
  ASSERT_TRUE(wait_for_state(*worker.backlog, [](const BacklogGuard& guard) {
    return std::holds_alternative<BacklogEnded>(backlog_status(guard));
  }));
  // The worker lets go of the channel and waits for its reader.
  EXPECT_TRUE(eventually([&] { return sender.is_disconnected(); }));
  // Watches for a while instead of looking once, as a worker ending too early might still be alive
  // at the first look.
  EXPECT_TRUE(testing::stays_false([] { return testing::threads_named("dictation-audio") != 1; }, 60ms))
      << "the worker ended before its reader";
  EXPECT_EQ(status_of(*worker.backlog), "ended");
  ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read_next(*worker.backlog)));
  ASSERT_TRUE(std::holds_alternative<BacklogAudioComplete>(read_next(*worker.backlog)));
  // Returns because the reader has taken everything; no close is involved.
  worker.thread.join();
}

TEST_F(BacklogTest, ClosingCancelsAndStopsTheCapture) {
  auto [sender, worker] = start();
  ASSERT_TRUE(sender.send(make_chunk(100, 1)));
  // Makes sure that the chunk was stored before closing, otherwise the worker might drop it and
  // the peak would be 0.
  ASSERT_TRUE(wait_for_spooled(*worker.backlog, record_bytes(100)));
  close_dictation_backlog(worker);
  // Closing also joins the thread, so from here on nothing else touches the state.
  EXPECT_FALSE(worker.thread.joinable());
  EXPECT_EQ(status_of(*worker.backlog), "cancelled");
  EXPECT_TRUE(stop_flag->load());
  EXPECT_EQ(describe(read_backlog_record(*worker.backlog)), "stopped, cancelled");
  // The peak outlives the files, which are discarded by the cancelling.
  EXPECT_EQ(worker.backlog->peak_spooled_bytes.load(), record_bytes(100));
}

TEST_F(BacklogTest, AnAbortClosesTheBacklogWithinTwentyMilliseconds) {
  ManualClock manual = make_manual_clock();
  auto [sender, worker] = start(manual);
  wait_for_waiters(manual, 1);  // the worker waits on the channel
  // Setting the flag wakes nobody. The worker notices it only when its current wait ends.
  abort_flag->store(true);
  // Only the clock ends the wait.
  EXPECT_TRUE(testing::stays_false([&] { return status_of(*worker.backlog) != "running"; }, 30ms))
      << status_of(*worker.backlog);
  // One full wait of the worker, so this is the longest an abort can go unnoticed while no events
  // arrive.
  advance(manual, 20ms);
  ASSERT_TRUE(wait_until_stopped(*worker.backlog));
  EXPECT_EQ(status_of(*worker.backlog), "cancelled");
  EXPECT_TRUE(stop_flag->load());
  worker.thread.join();
  // The ended worker has let go of its receiver, so the capture side can tell that nobody listens.
  EXPECT_TRUE(sender.is_disconnected());
}

TEST_F(BacklogTest, DropsAnEventThatArrivesAfterClosing) {
  ManualClock manual = make_manual_clock();
  auto [sender, worker] = start(manual);
  wait_for_waiters(manual, 1);
  {
    BacklogGuard guard = lock_backlog_worker_state(*worker.backlog);
    // Closes the state only. Unlike close_dictation_backlog this leaves the thread alone, so the
    // worker is still waiting on the channel without knowing.
    close_backlog_worker_state(*worker.backlog, guard);
  }
  // Sending still succeeds, because the waiting worker holds the receiver.
  ASSERT_TRUE(sender.send(make_chunk(100, 1)));
  // The worker takes the chunk, finds the backlog closed and ends without the clock moving.
  worker.thread.join();
  EXPECT_TRUE(sender.is_disconnected());
  EXPECT_EQ(status_of(*worker.backlog), "cancelled");
  // A peak of 0 proves that the late chunk was never written.
  EXPECT_EQ(worker.backlog->peak_spooled_bytes.load(), 0u);
}

TEST_F(BacklogTest, TheFirstEndingStands) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "fail <text>", "close", "end", "consume"
    const char* status;
  };
  // Failed, cancelled and consumed are final, so a later step cannot replace them. Ended is not: a
  // close or a failure still overrides it, since audio may be unread.
  const Case cases[] = {
      {"second failure", {"fail first", "fail second"}, "failed: first"},
      {"close after failure", {"fail first", "close"}, "failed: first"},
      {"failure after close", {"close", "fail late"}, "cancelled"},
      {"close after end", {"end", "close"}, "cancelled"},
      {"failure after end", {"end", "fail late"}, "failed: late"},
      {"close after consumption", {"end", "consume", "close"}, "consumed"},
      {"failure after consumption", {"end", "consume", "fail late"}, "consumed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = create_audio_spool();
    ASSERT_TRUE(spool);
    stop_flag->store(false);
    // No worker is started, so only the steps below change the state and their order is certain.
    auto backlog = make_dictation_audio_backlog(stop_flag, abort_flag, std::move(*spool), options());
    for (const std::string& step : c.steps) {
      // Handled before the guard is taken, because reading locks the state itself. An ended
      // backlog with no records gives the complete result at once.
      if (step == "consume") {
        EXPECT_TRUE(std::holds_alternative<BacklogAudioComplete>(read_backlog_record(*backlog)));
        continue;
      }
      BacklogGuard guard = lock_backlog_worker_state(*backlog);
      // The five skipped characters are the word and its space: "fail first" fails with the text
      // "first".
      if (step.starts_with("fail ")) fail_backlog_worker_state(*backlog, guard, step.substr(5));
      if (step == "close") close_backlog_worker_state(*backlog, guard);
      // With no worker to receive a CaptureEnd, the status is set by hand.
      if (step == "end") (*guard.held)->status = BacklogEnded{};
    }
    EXPECT_EQ(status_of(*backlog), c.status);
    BacklogGuard guard = lock_backlog_worker_state(*backlog);
    EXPECT_FALSE((*guard.held)->queue.has_value());
    EXPECT_EQ(spooled_bytes(guard), 0u);
    // Only closing and failing stop the capture; reading everything does not.
    bool closed_or_failed = std::any_of(c.steps.begin(), c.steps.end(),
                                        [](const std::string& step) { return step != "end" && step != "consume"; });
    EXPECT_EQ(stop_flag->load(), closed_or_failed);
  }
}

TEST_F(BacklogTest, RejectsDamagedRecords) {
  // Builds a record header by hand: sample count at 0, rate at 4, seconds at 12 and nanoseconds at
  // 20. Bytes 8 to 11 stay zero.
  auto header = [](std::uint32_t count, std::uint32_t nanoseconds) {
    std::array<std::byte, kBacklogRecordHeaderBytes> bytes{};
    auto put = [&](std::size_t at, std::uint64_t value, int width) {
      // Lowest byte first, whatever the machine's own order: 16,000 is 0x3E80 and is stored as 80
      // 3E 00 00.
      for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
    };
    put(0, count, 4);
    put(4, 16'000, 4);
    put(12, 5, 8);
    put(20, nanoseconds, 4);
    return bytes;
  };
  struct Case {
    const char* name;
    std::uint32_t count;
    std::uint32_t nanoseconds;
    std::uint64_t write_end;
    const char* detail;             // nullptr: read back
    bool after_one_record = false;  // the failure comes with the second read
  };
  // The file always holds 32 bytes, the header and two samples; the cases vary the header and the
  // claimed write end. An end of 31 cuts into the second sample, 24 leaves no room for the one
  // sample announced, and 10 does not even hold a header. 64 claims a second record of 32 bytes
  // that the file does not have.
  const Case cases[] = {
      {"valid", 2, 999'999'999, 32, nullptr},
      {"nanoseconds of a whole second", 2, 1'000'000'000, 32, "invalid or partial audio record"},
      {"count past the limit", kBacklogMaxChunkSamples + 1, 0, 32, "invalid or partial audio record"},
      {"header without its samples", 1, 0, 24, "invalid or partial audio record"},
      {"samples cut short", 2, 0, 31, "invalid or partial audio record"},
      {"partial header", 0, 0, 10, "partial audio header"},
      // A second record claimed by the write end but never written.
      {"end past the data", 2, 0, 64, "failed to fill whole buffer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = create_audio_spool();
    ASSERT_TRUE(spool);
    auto bytes = header(c.count, c.nanoseconds);
    std::array<float, 2> samples = {0.25f, -0.5f};
    ASSERT_TRUE(spool_write_all(*spool, bytes));
    ASSERT_TRUE(spool_write_all(*spool, std::as_bytes(std::span(samples))));
    stop_flag->store(false);
    auto backlog = make_dictation_audio_backlog(stop_flag, abort_flag, std::move(*spool), options());
    {
      // The reader goes by this recorded end, not by the size of the file, so changing it is
      // enough to fake a short or overlong file.
      BacklogGuard guard = lock_backlog_worker_state(*backlog);
      (*guard.held)->queue->front().write_end = c.write_end;
    }
    BacklogRead read = read_backlog_record(*backlog);
    if (c.detail == nullptr) {
      ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << describe(read);
      const BacklogRecord& record = std::get<BacklogRecord>(read);
      EXPECT_EQ(record.samples, (std::vector<float>{0.25f, -0.5f}));
      EXPECT_EQ(record.start, (CaptureTime{5, c.nanoseconds}));
      EXPECT_FALSE(stop_flag->load());
      continue;
    }
    if (c.after_one_record) {
      // The first record is whole and must still come through. The fault appears only when the
      // next read runs past the data.
      ASSERT_TRUE(std::holds_alternative<BacklogRecord>(read)) << describe(read);
      read = read_backlog_record(*backlog);
    }
    EXPECT_EQ(describe(read),
              std::string("stopped, failed: Dictation audio backlog could not read captured audio: ") + c.detail);
    EXPECT_TRUE(stop_flag->load());
  }
}

TEST_F(BacklogTest, AnInterruptedLockFailsTheBacklog) {
  auto spool = create_audio_spool();
  ASSERT_TRUE(spool);
  auto backlog = make_dictation_audio_backlog(stop_flag, abort_flag, std::move(*spool), options());
  try {
    // The exception unwinds while the lock is held, which marks the state as broken for later
    // holders.
    auto guard = lock(backlog->state);
    throw std::runtime_error("a holder fails half way");
  } catch (const std::runtime_error&) {}
  BacklogGuard guard = lock_backlog_worker_state(*backlog);
  // Locking still hands back a guard, but one without access to the state. Callers of
  // lock_backlog_worker_state must therefore look at held before using it.
  EXPECT_FALSE(guard.held.has_value());
  EXPECT_EQ(status_text(backlog_status(guard)), "failed: Dictation audio backlog worker state was interrupted");
  EXPECT_EQ(spooled_bytes(guard), 0u);
  // The stop flag lies outside the lock, so the capture can be stopped although the state is out
  // of reach.
  EXPECT_TRUE(stop_flag->load());
  wait_backlog_worker_state(*backlog, guard, 1'000'000'000);  // returns at once
  guard.held.reset();
  EXPECT_EQ(describe(read_backlog_record(*backlog)),
            "stopped, failed: Dictation audio backlog worker state was interrupted");
}

TEST_F(BacklogTest, ReportsWaitingWhileNoAudioComes) {
  ManualClock manual = make_manual_clock();
  auto spool = create_audio_spool();
  ASSERT_TRUE(spool);
  auto backlog = make_dictation_audio_backlog(stop_flag, abort_flag, std::move(*spool), options(manual));
  std::atomic<bool> returned = false;
  // Reads on its own thread, since the read blocks until this thread moves the clock.
  std::thread reader([&] {
    EXPECT_TRUE(std::holds_alternative<BacklogWaiting>(read_backlog_record(*backlog)));
    returned = true;
  });
  // The first wait is 20 ms; the reader then waits out the rest of its 25 ms.
  wait_for_waiters(manual, 1);
  advance(manual, 20ms);
  // Finding the reader waiting again proves that it did not return after the first 20 ms, so the
  // check below is no race.
  wait_for_waiters(manual, 1);
  EXPECT_FALSE(returned.load());
  advance(manual, 5ms);
  reader.join();
  EXPECT_TRUE(returned.load());
  // Waiting is not an ending: the backlog is still open and a later read may bring audio.
  EXPECT_EQ(status_of(*backlog), "running");
}

TEST_F(BacklogTest, StartRefusals) {
  {
    // The abort is set before the start, so the spawn has to look at it before it takes up work.
    abort_flag->store(true);
    auto [sender, receiver] = make_bounded_channel<CaptureEvent>(16);
    auto worker = spawn_dictation_backlog_worker(std::move(receiver), stop_flag, abort_flag, options());
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().message, "Dictation cancelled.");
    // A refused start must also stop the capture and release the receiver it was given; otherwise
    // the capture would go on recording for nobody.
    EXPECT_TRUE(stop_flag->load());
    EXPECT_TRUE(sender.is_disconnected());
  }
  {
    // Both flags are still set from the block above and would hide the result of this one.
    abort_flag->store(false);
    stop_flag->store(false);
    // The folder does not exist, so no temporary file can be created in it.
    ScopedEnv missing("TMPDIR", (dir / "gone").c_str());
    auto [sender, receiver] = make_bounded_channel<CaptureEvent>(16);
    auto worker = spawn_dictation_backlog_worker(std::move(receiver), stop_flag, abort_flag, options());
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().message,
              "Dictation audio backlog could not create its temporary file: No such file or directory; "
              "this recording is incomplete.");
    EXPECT_TRUE(stop_flag->load());
    EXPECT_TRUE(sender.is_disconnected());
  }
  // 256 MiB, that is 256 times 1,048,576 bytes. Changing the quota has to be done here as well.
  EXPECT_EQ(kBacklogQuotaBytes, 268'435'456u);
}

}  // namespace
}  // namespace murmlet
