/*
 * Exercises the audio spool, a temporary file that keeps no name in its folder while it is in use,
 * through creation, positioned reads and writes, free-space figures and disposal. The fixture
 * points TMPDIR at a private folder, so a listing of that folder shows whether a spool left a name
 * behind. Tests of interruption and of a full device put a pipe or /dev/full in place of the
 * spool's file. Spool numbers come from a counter that creation moves on, so the naming test reads
 * it first and checks differences. The last test kills a second process that holds spools and
 * looks at what remains.
 */
#include "audio/audio_spool.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::names_in;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The result only views the text, so the text must outlive it. A temporary string passed inside a
// call lasts until that call's full statement ends.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string text_of(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct stat spool_file_status(const AudioSpool& spool) {
  struct stat info {};
  EXPECT_EQ(::fstat(spool.file.fd, &info), 0);
  return info;
}

// A folder on another file system than the temporary folder's (/dev/shm), removed afterwards.
TempDir folder_on_shared_memory() {
  // Must be set before the TempDir is built, since that is what places the folder there. TMPDIR
  // goes back to its former value on return, while the folder stays where it was made.
  ScopedEnv on_shm("TMPDIR", "/dev/shm");
  return TempDir();
}

class AudioSpoolTest : public ::testing::Test {
 protected:
  // Declared before `tmpdir`, which reads its path. Members are destroyed in reverse order, so
  // TMPDIR is restored before the folder goes away.
  TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
  // A fixed mask keeps the mode check independent of the caller's environment. Under 022 a file
  // requested with 0666 would come out as 0644, so seeing 0600 shows that the spool itself asked
  // for a private mode.
  mode_t old_mask = ::umask(022);
  ~AudioSpoolTest() override { ::umask(old_mask); }
};

TEST_F(AudioSpoolTest, CreatesAFileWithoutANameThatHoldsWhatIsWritten) {
  for (SpoolCreation creation : {SpoolCreation::PreferUnnamed, SpoolCreation::NamedThenRemoved}) {
    SCOPED_TRACE(static_cast<int>(creation));
    auto spool = create_audio_spool(creation);
    ASSERT_TRUE(spool) << spool.error().message;
    EXPECT_TRUE(names_in(dir.path()).empty());
    struct stat info = spool_file_status(*spool);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A link count of zero means that no directory entry refers to the file, here or in another
    // folder.
    EXPECT_EQ(info.st_nlink, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
    EXPECT_EQ(info.st_dev, folder.st_dev);

    ASSERT_TRUE(spool_write_all(*spool, bytes_of("first record|second record")));
    // Offset 6 skips "first " (five letters and a space), so the next six bytes are "record".
    ASSERT_TRUE(spool_seek(*spool, 6));
    std::array<std::byte, 6> word{};
    ASSERT_TRUE(spool_read_exact(*spool, word));
    EXPECT_EQ(text_of(word), "record");
    // Writing at a position overwrites in place.
    ASSERT_TRUE(spool_seek(*spool, 0));
    ASSERT_TRUE(spool_write_all(*spool, bytes_of("FIRST")));
    ASSERT_TRUE(spool_seek(*spool, 0));
    // 26 is the full length: 12 bytes, the bar, then 13. Overwriting the first five must not
    // shorten or extend the text.
    std::array<std::byte, 26> all{};
    ASSERT_TRUE(spool_read_exact(*spool, all));
    EXPECT_EQ(text_of(all), "FIRST record|second record");
  }
}

TEST_F(AudioSpoolTest, ReadingPastTheEndFailsAfterConsumingWhatWasThere) {
  auto spool = create_audio_spool();
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool_write_all(*spool, bytes_of(std::string(34, 'x'))));
  // From offset 24 only 10 of the 34 bytes remain, fewer than the 24 requested.
  ASSERT_TRUE(spool_seek(*spool, 24));
  std::array<std::byte, 24> buffer{};
  auto short_read = spool_read_exact(*spool, buffer);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");
  // The 10 bytes that were there are consumed.
  std::array<std::byte, 1> one{};
  // The position now stands at 34, the end, so even one byte fails. Had the short read put the
  // position back to 24, this read would succeed.
  EXPECT_FALSE(spool_read_exact(*spool, one));

  // Seeking beyond the end is allowed; it is the read there that fails.
  ASSERT_TRUE(spool_seek(*spool, 1000));
  auto beyond = spool_read_exact(*spool, one);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "failed to fill whole buffer");
  // An empty buffer is already full.
  EXPECT_TRUE(spool_read_exact(*spool, std::span<std::byte>()));
}

TEST_F(AudioSpoolTest, OffsetsBeyondTheFileSystemLimitAreRefused) {
  auto spool = create_audio_spool();
  ASSERT_TRUE(spool);
  // File offsets are signed, so the largest unsigned 64-bit value cannot be expressed as one.
  auto sought = spool_seek(*spool, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(sought);
  EXPECT_EQ(sought.error().message, "Invalid argument");
}

TEST_F(AudioSpoolTest, NamesCarryProcessTimeAndNumber) {
  EXPECT_EQ(audio_spool_name(4242, 17, 3), "murmlet-audio-4242-17-3");
  EXPECT_EQ(audio_spool_name(1, 0, 0), "murmlet-audio-1-0-0");
  // 2^64 is one more than a 64-bit integer holds. A time narrowed to 64 bits would print as 0 in
  // the name.
  unsigned __int128 past_64_bits = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(audio_spool_name(7, past_64_bits, 18), "murmlet-audio-7-18446744073709551616-18");
}

TEST_F(AudioSpoolTest, NamedCreationSkipsTakenNamesAndGivesUpAfterThirtyTwo) {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const unsigned __int128 instant = 1'700'000'000'123'456'789ull;

  // Two spools in the same nanosecond differ by their number.
  std::uint64_t before = next_audio_spool_number();
  // With the process and instant equal, only the numbers `before` and `before + 1` keep these two
  // names apart.
  auto first = create_named_audio_spool(dir.path(), instant);
  auto second = create_named_audio_spool(dir.path(), instant);
  ASSERT_TRUE(first && second);
  // Reading the counter does not advance it: two creations account for the whole difference of
  // two.
  EXPECT_EQ(next_audio_spool_number(), before + 2);
  EXPECT_TRUE(names_in(dir.path()).empty());

  // Three taken names are skipped; the spool takes the fourth and leaves the others alone.
  std::uint64_t start = next_audio_spool_number();
  std::vector<std::string> taken;
  // Process, instant and upcoming numbers are all known, so the test can occupy exactly the names
  // that creation will try next.
  for (std::uint64_t number = start; number < start + 3; ++number) {
    taken.push_back(audio_spool_name(pid, instant, number));
    testing::write_file(dir / taken.back(), "someone else's");
  }
  // The listing is compared element by element, so order matters. Names sort as text: numbers 9,
  // 10 and 11 come out as 10, 11, 9.
  std::sort(taken.begin(), taken.end());
  auto skipping = create_named_audio_spool(dir.path(), instant);
  ASSERT_TRUE(skipping) << skipping.error().message;
  // Three numbers went on taken names and the fourth, `start + 3`, on the spool.
  EXPECT_EQ(next_audio_spool_number(), start + 4);
  EXPECT_EQ(names_in(dir.path()), taken);
  EXPECT_EQ(testing::read_file(dir / taken.front()), "someone else's");

  // Thirty-two taken names in a row.
  start = next_audio_spool_number();
  for (std::uint64_t number = start; number < start + 32; ++number) {
    testing::write_file(dir / audio_spool_name(pid, instant, number), "");
  }
  auto refused = create_named_audio_spool(dir.path(), instant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "could not reserve a unique audio spool");
  // Each refused name uses up its number, and no thirty-third name is tried.
  EXPECT_EQ(next_audio_spool_number(), start + 32);
  // The three files from the previous step are still there beside the 32 new ones.
  EXPECT_EQ(names_in(dir.path()).size(), 3u + 32u);
}

TEST_F(AudioSpoolTest, CreationFailsWithTheSystemsWordsWhenTheFolderIsMissing) {
  // Replaces the fixture's TMPDIR for this test with a path that was never created.
  ScopedEnv missing("TMPDIR", (dir / "gone").c_str());
  for (SpoolCreation creation : {SpoolCreation::PreferUnnamed, SpoolCreation::NamedThenRemoved}) {
    auto spool = create_audio_spool(creation);
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error().message, "No such file or directory");
  }
  auto free_bytes = temp_dir_free_bytes();
  ASSERT_FALSE(free_bytes);
  EXPECT_EQ(free_bytes.error().message, "No such file or directory");
}

TEST_F(AudioSpoolTest, FollowsTheTemporaryFolderToItsFileSystem) {
  const TempDir shm = folder_on_shared_memory();
  const fs::path& other = shm.path();
  ASSERT_FALSE(other.empty());
  struct Case {
    const char* tmpdir;  // nullptr: unset
    fs::path expected_folder;
  };
  const Case cases[] = {
      {dir.path().c_str(), dir.path()},
      {other.c_str(), other},
      {nullptr, "/tmp"},
      {"", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_folder.string());
    ScopedEnv tmpdir_case("TMPDIR", c.tmpdir);
    auto spool = create_audio_spool();
    ASSERT_TRUE(spool) << spool.error().message;
    struct stat folder {};
    ASSERT_EQ(::stat(c.expected_folder.c_str(), &folder), 0);
    // The spool has no path to inspect, so the device number tells which file system it landed on.
    EXPECT_EQ(spool_file_status(*spool).st_dev, folder.st_dev);

    auto free_bytes = temp_dir_free_bytes();
    ASSERT_TRUE(free_bytes) << free_bytes.error().message;
    struct statvfs space {};
    ASSERT_EQ(::statvfs(c.expected_folder.c_str(), &space), 0);
    // Other programs may write meanwhile; the figure is that file system's, not another's.
    double expected = static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
    // f_bavail counts blocks of f_frsize bytes open to unprivileged users. The allowance of 256
    // MiB absorbs writes made between the two measurements.
    EXPECT_NEAR(static_cast<double>(*free_bytes), expected, 256.0 * 1024 * 1024);
  }
}

TEST(AudioSpoolSpace, FreeBytesSaturateAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t blocks;
    std::uint64_t fragment_bytes;
    std::uint64_t expected;
  };
  // The third and fourth rows sit on either side of the limit. kMax / 4096 is 2^52 - 1, whose
  // product 2^64 - 4096 still fits; one block more gives exactly 2^64, which would wrap to 0 and
  // so must become kMax.
  const Case cases[] = {
      {0, 4096, 0},
      {1'000'000, 4096, 4'096'000'000},
      {kMax / 4096, 4096, (kMax / 4096) * 4096},
      {kMax / 4096 + 1, 4096, kMax},
      {kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(free_bytes_of(platform::FileSystemSpace{c.blocks, c.fragment_bytes}), c.expected)
        << c.blocks << " x " << c.fragment_bytes;
  }
}

TEST_F(AudioSpoolTest, DiscardingClosesTheFileOnce) {
  auto spool = create_audio_spool();
  ASSERT_TRUE(spool);
  // Kept aside because discarding resets the spool's own copy to -1.
  int fd = spool->file.fd;
  ASSERT_GE(::fcntl(fd, F_GETFD), 0);
  discard_spool_file(*spool);
  EXPECT_EQ(spool->file.fd, -1);
  // Nothing may open a file between the discard and this check, since the system hands out the
  // lowest free descriptor and could reuse this number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  discard_spool_file(*spool);  // a discarded spool is left alone
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Shared by the handler, the test thread and the helper threads, hence atomic.
std::atomic<int> g_signals_caught{0};
void count_signal(int) { g_signals_caught.fetch_add(1); }

// A handler installed without SA_RESTART, so a blocked read or write returns early.
struct InterruptingSignal {
  struct sigaction saved {};
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR2, &action, &saved);
    // Counting starts afresh with each installation, so the expected totals of 1 and then 2 hold.
    g_signals_caught = 0;
  }
  ~InterruptingSignal() { sigaction(SIGUSR2, &saved, nullptr); }
};

// Whether the thread `thread` of this process is blocked in the system call `number`.
bool blocked_in(pid_t thread, long number) {
  // The first field of this file is the system call number while the thread is blocked in one, and
  // the word "running" while it runs. If the file cannot be read, `current` stays empty and the
  // answer is false.
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string current;
  file >> current;
  return current == std::to_string(number);
}

TEST(AudioSpoolSignals, ReadsAndWritesCompleteThroughSignals) {
  InterruptingSignal interrupting;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // A pipe stands in for the file, because only a pipe blocks long enough to be interrupted.
  AudioSpool reading{platform::UniqueFd(ends[0])};
  AudioSpool writing{platform::UniqueFd(ends[1])};
  // Two identifiers for one thread: pthread_kill takes the pthread handle, while /proc lists
  // threads by kernel id.
  pthread_t test_thread = pthread_self();
  const pid_t test_thread_id = ::gettid();

  // The signal reaches the spool's read while it blocks, and the bytes come once it blocks again.
  std::thread late_writer([&] {
    // Signalling before the read blocks would run the handler between calls and interrupt nothing,
    // so the helper waits first. Afterwards it needs both conditions: "blocked" alone could still
    // describe the read before the signal arrived.
    EXPECT_TRUE(testing::eventually([&] { return blocked_in(test_thread_id, SYS_read); }, testing::kThreadWaitBound))
        << "the spool's read to block";
    pthread_kill(test_thread, SIGUSR2);
    EXPECT_TRUE(
        testing::eventually([&] { return g_signals_caught.load() == 1 && blocked_in(test_thread_id, SYS_read); },
                            testing::kThreadWaitBound))
        << "the read to go on after the signal";
    ASSERT_EQ(::write(writing.file.fd, "0123456789", 10), 10);
  });
  std::array<std::byte, 10> got{};
  auto read = spool_read_exact(reading, got);
  // Joined before any assertion that can return, because destroying a joinable thread terminates
  // the program.
  late_writer.join();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(text_of(got), "0123456789");
  EXPECT_EQ(g_signals_caught.load(), 1);

  // Four times the pipe's buffer, so the write blocks until the drain starts.
  std::string payload(256 * 1024, 'p');
  // The alphabet repeats every 26 bytes, which does not divide 8192, so a lost or repeated buffer
  // shifts the letters and shows in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string drained;
  std::thread late_reader([&] {
    EXPECT_TRUE(testing::eventually([&] { return blocked_in(test_thread_id, SYS_write); }, testing::kThreadWaitBound))
        << "the spool's write to block";
    // The pipe is full by now, so the interrupted write reports the bytes already taken instead of
    // an error. The spool has to continue after them; starting over would send them twice.
    pthread_kill(test_thread, SIGUSR2);
    EXPECT_TRUE(
        testing::eventually([&] { return g_signals_caught.load() == 2 && blocked_in(test_thread_id, SYS_write); },
                            testing::kThreadWaitBound))
        << "the write to go on after the signal";
    char buffer[8192];
    // The writing end stays open, so no end of file arrives; the byte count is what ends the loop.
    while (drained.size() < payload.size()) {
      ssize_t n = ::read(reading.file.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      drained.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto written = spool_write_all(writing, bytes_of(payload));
  late_reader.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(drained, payload);
  EXPECT_EQ(g_signals_caught.load(), 2);
}

TEST(AudioSpoolErrors, AFullDeviceIsReportedInTheSystemsWords) {
  // /dev/full refuses every byte with ENOSPC, which the spool reports in the system's words.
  auto full = platform::open_path("/dev/full", O_WRONLY);
  ASSERT_TRUE(full);
  AudioSpool spool{std::move(*full)};
  auto written = spool_write_all(spool, bytes_of("audio"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No space left on device");
}

// Holds spools of both kinds with data in them, says so by catching SIGUSR1, and waits to be
// killed.
MURMLET_CHILD_ROUTINE(hold_audio_spools) {
  // Keeps both spools open. Without it each would be closed at the end of its pass through the
  // loop.
  std::vector<AudioSpool> spools;
  std::string megabyte(1 << 20, 'a');
  for (SpoolCreation creation : {SpoolCreation::PreferUnnamed, SpoolCreation::NamedThenRemoved}) {
    auto spool = create_audio_spool(creation);
    if (!spool || !spool_write_all(*spool, std::as_bytes(std::span(megabyte)))) return 1;
    spools.push_back(std::move(*spool));
  }
  // Installed only after both spools are written, because the parent takes the caught signal as
  // the sign that they are ready.
  signal(SIGUSR1, [](int) {});
  // pause returns after a handled signal, so it is called again.
  for (;;) pause();
}

TEST_F(AudioSpoolTest, NothingIsLeftWhenTheOwningProcessIsKilled) {
  // A folder of their own: the child's output files go to the test's temporary folder.
  fs::path spools = dir / "spools";
  fs::create_directory(spools);
  // Starts this same test binary, with an argument that selects the routine above.
  auto child = testing::start_program(testing::test_binary_path(), {"murmlet_tests", "--child=hold_audio_spools"},
                                      {{"TMPDIR", spools.string()}});
  ASSERT_TRUE(child.wait_until_catching(SIGUSR1, testing::kProcessWaitBound));
  EXPECT_TRUE(names_in(spools).empty());
  // The child holds both files open, each without a name.
  int deleted = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    std::error_code error;
    // A link that cannot be read gives an empty target and is not counted. Linux appends "
    // (deleted)" to the path of an open file that has no name, and the folder prefix leaves out
    // the child's other descriptors.
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with(spools.string()) && target.ends_with(" (deleted)")) ++deleted;
  }
  EXPECT_EQ(deleted, 2);
  // SIGKILL cannot be caught, so no destructor runs in the child; the kernel closes the
  // descriptors and, with no name left, frees the files.
  child.send(SIGKILL);
  ASSERT_TRUE(child.wait_for_exit(testing::kProcessWaitBound));
  EXPECT_TRUE(names_in(spools).empty());
}

}  // namespace
}  // namespace murmlet
