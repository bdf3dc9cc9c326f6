/*
 * Makes nameless scratch files in the temporary folder and moves raw bytes in and out of them.
 * Creation first asks for a file without a name and falls back to an exclusively created one whose
 * name is removed before the spool is handed out. Reads and writes start at the file position, so
 * callers seek first, and platform errors come back as text in the Result.
 */
#include "audio/audio_spool.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "platform/file_reading.h"
#include "platform/process.h"

namespace murmlet {
namespace {

std::atomic<std::uint64_t> g_spool_number{0};

std::unexpected<Error> system_failure(const platform::SystemError& error) { return fail(platform::error_text(error)); }

// std::to_string has no overload for 128-bit integers. Digits come out lowest first and are read
// backwards at the end: 105 is stored as 5, 0, 1. The largest value has 39 digits, so 40 places
// suffice.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  char digits[40];
  std::size_t count = 0;
  while (value != 0) {
    digits[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(std::make_reverse_iterator(digits + count), std::make_reverse_iterator(digits));
}

// Nanoseconds since the Unix epoch; 0 for a clock set before it.
unsigned __int128 wall_clock_ns() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A negative count would turn into a huge number in the unsigned type.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

}  // namespace

std::string audio_spool_name(std::uint64_t process_id, unsigned __int128 wall_clock_ns, std::uint64_t number) {
  std::string name(kSpoolNamePrefix);
  name += std::to_string(process_id);
  name += '-';
  name += decimal(wall_clock_ns);
  name += '-';
  name += std::to_string(number);
  return name;
}

std::uint64_t next_audio_spool_number() { return g_spool_number.load(std::memory_order_relaxed); }

Result<AudioSpool> create_named_audio_spool(const std::filesystem::path& folder, unsigned __int128 wall_clock_ns) {
  auto process_id = platform::current_process_id();
  for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
    std::uint64_t number = g_spool_number.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path path = folder / audio_spool_name(process_id, wall_clock_ns, number);
    auto opened = platform::open_path(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!opened) {
      // Only a taken name is worth another number; an error such as a missing folder would not go
      // away with a new name.
      if (opened.error().code == EEXIST) continue;
      return system_failure(opened.error());
    }
    auto removed = platform::remove_file(path);
    if (!removed) {
      // Never hand out a spool that still has a name: close it and try the removal once more.
      platform::UniqueFd closing = std::move(*opened);
      (void)platform::close_file(closing);
      (void)platform::remove_file(path);
      // Reports the first removal's error, whatever the second attempt gave.
      return system_failure(removed.error());
    }
    return AudioSpool{std::move(*opened)};
  }
  return fail("could not reserve a unique audio spool");
}

Result<AudioSpool> create_audio_spool(SpoolCreation creation) {
  std::filesystem::path folder = platform::temporary_folder();
  if (creation == SpoolCreation::PreferUnnamed) {
    // An unnamed file has no moment at all in which a crash could leave a name behind.
    auto opened = platform::open_unnamed_file(folder, 0600);
    if (opened) return AudioSpool{std::move(*opened)};
    // Only missing support leads on to the named way; other errors, such as denied access, are
    // reported as they are.
    if (!platform::unnamed_files_unsupported(opened.error())) return system_failure(opened.error());
  }
  return create_named_audio_spool(folder, wall_clock_ns());
}

Result<void> spool_seek(AudioSpool& spool, std::uint64_t offset) {
  auto sought = platform::seek_file(spool.file, offset);
  if (!sought) return system_failure(sought.error());
  return {};
}

Result<void> spool_read_exact(AudioSpool& spool, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    // A read may return fewer bytes than asked: a 24-byte buffer can fill as 10 and then 14. Zero
    // bytes means the end of the file.
    auto got = platform::read_chunk(spool.file, buffer.data(), buffer.size());
    if (!got) return system_failure(got.error());
    if (*got == 0) return fail("failed to fill whole buffer");
    buffer = buffer.subspan(*got);
  }
  return {};
}

Result<void> spool_write_all(AudioSpool& spool, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto put = platform::write_chunk(spool.file, bytes.data(), bytes.size());
    if (!put) return system_failure(put.error());
    // Looping on after a write that took nothing might not end. Bytes written earlier stay in the
    // file and have moved the position, so a caller must seek before trying again.
    if (*put == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(*put);
  }
  return {};
}

std::uint64_t free_bytes_of(const platform::FileSystemSpace& space) {
  std::uint64_t bytes = 0;
  // A wrapped product could look like a nearly full disk, so overflow yields the largest value
  // instead.
  if (__builtin_mul_overflow(space.available_blocks, space.fragment_bytes, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

Result<std::uint64_t> temp_dir_free_bytes() {
  auto space = platform::file_system_space(platform::temporary_folder());
  if (!space) return system_failure(space.error());
  return free_bytes_of(*space);
}

void discard_spool_file(AudioSpool& spool) { (void)platform::close_file(spool.file); }

}  // namespace murmlet
