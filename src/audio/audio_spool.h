#pragma once
// An audio spool: a private scratch file for raw audio in the temporary folder that never keeps
// a name there, so nothing else can open it and nothing is left on disk when it is dropped or
// the process ends in any way. The dictation's audio backlog and the recognition replay write
// their records into spools and read them back; the spool knows neither format.
//
//   AudioSpool spool = MURMLET_TRY(create_audio_spool());
//   MURMLET_TRY_VOID(spool_seek(spool, end));
//   MURMLET_TRY_VOID(spool_write_all(spool, as_bytes(record)));
//
// Every read and write happens at the file position, so a user positions first. A spool has
// one user at a time; its owner serialises access. Errors carry only the system's wording
// ("No space left on device") or the spool's own ("failed to fill whole buffer"); each caller
// puts them into its own sentence.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"
#include "platform/temp_file.h"

namespace murmlet {

struct AudioSpool {
  platform::UniqueFd file;  // opened for reading and writing; -1 once discarded
};

inline constexpr std::string_view kSpoolNamePrefix = "murmlet-audio-";
inline constexpr int kSpoolNameAttempts = 32;

// How a spool comes to have no name.
enum class SpoolCreation {
  // An unnamed file where the file system has them, else NamedThenRemoved.
  PreferUnnamed,
  // An exclusively created file "murmlet-audio-<pid>-<nanoseconds>-<number>" whose name is
  // removed at once; a name that exists already is skipped.
  NamedThenRemoved,
};

// A new, empty spool in the temporary folder (TMPDIR, else /tmp).
Result<AudioSpool> create_audio_spool(SpoolCreation creation = SpoolCreation::PreferUnnamed);

// The named way in `folder`, with the wall-clock reading given: up to 32 names, one per value of
// the process-wide spool number, "could not reserve a unique audio spool" when all exist.
Result<AudioSpool> create_named_audio_spool(const std::filesystem::path& folder, unsigned __int128 wall_clock_ns);

// The name that the named way tries for a process, a wall-clock reading and a spool number.
std::string audio_spool_name(std::uint64_t process_id, unsigned __int128 wall_clock_ns, std::uint64_t number);

// The spool number the next named attempt takes. Every attempt takes one, atomically, so
// concurrent creations never try the same name.
std::uint64_t next_audio_spool_number();

// Moves the file position to `offset` bytes from the start.
Result<void> spool_seek(AudioSpool& spool, std::uint64_t offset);

// Fills the whole buffer from the file position; "failed to fill whole buffer" when the file
// ends first. Bytes read before a failure are consumed.
Result<void> spool_read_exact(AudioSpool& spool, std::span<std::byte> buffer);

// Writes every byte at the file position; "failed to write whole buffer" when a write takes
// nothing.
Result<void> spool_write_all(AudioSpool& spool, std::span<const std::byte> bytes);

// Bytes a user without privileges may still fill on the temporary folder's file system.
Result<std::uint64_t> temp_dir_free_bytes();

// The space left for spooling, temp_dir_free_bytes unless a test stands in for it to reach a
// floor without filling a disk.
using FreeBytesQuery = std::function<Result<std::uint64_t>()>;

// Available blocks times fragment size, the largest 64-bit value when the product is larger.
std::uint64_t free_bytes_of(const platform::FileSystemSpace& space);

// Closes the spool's file, which frees its disk space; a discarded spool is left alone. A
// spool must not be used after this.
void discard_spool_file(AudioSpool& spool);

}  // namespace murmlet
