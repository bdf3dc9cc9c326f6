#pragma once
// Proof that an installed model or runtime file is the one that was pinned, without hashing
// multi-gigabyte files on every look.
//
// A receipt records that a file (canonical models folder, canonical file path, expected digest)
// hashed correctly while it had a given stamp (size, modification, birth and status-change
// times, device and inode). While a fresh look shows the same stamp the receipt answers without
// hashing. Receipts are kept in memory and in "<models folder>/.murmlet-verification-v1.json".
// A caller either waits for the digest or queues a background verification on the thread
// "model-verification" and hears "pending"; the listener set-up installs refreshes the model
// options when that background work ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/process_slot.h"
#include "base/result.h"

namespace murmlet {

// The answer of every installed-file check, one byte.
//
// Some parts of the program speak of these answers as ready, missing and failed. The meaning
// is this one: a file that is absent, has the wrong size, cannot be read or hashed to another
// digest is Missing; the third answer, Pending, only ever means that a background verification
// is queued or running, and where other code says "failed" for the third, most severe answer of
// a fold, it is this value. "Ready" is Installed.
enum class InstallCheck : std::uint8_t {
  Installed = 0,  // verified
  Missing = 1,
  Pending = 2,
};

// Folds answers worst first: any Pending gives Pending, else any Missing gives Missing, else
// Installed (also for no answers at all).
InstallCheck fold_install_checks(std::initializer_list<InstallCheck> checks);
InstallCheck fold_install_checks(std::span<const InstallCheck> checks);

// Whether a check may hash now and wait for the digest, or only queue the work and answer
// Pending. Installs and loads wait; lists that only show states do not.
enum class WaitForDigest : bool { No = false, Yes = true };

// One expected file: its name inside a folder (may contain "/"), pinned size and digest.
struct ExpectedFile {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

struct StampTime {
  std::int64_t seconds = 0;  // since 1970-01-01 UTC; a time before it cannot be saved
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const StampTime&, const StampTime&) = default;
};

struct StatusChangeTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const StatusChangeTime&, const StatusChangeTime&) = default;
};

// What identifies the exact state of a regular file.
struct FileStamp {
  std::uint64_t bytes = 0;
  StampTime modified;
  std::optional<StampTime> created;  // absent where the file system keeps no birth time
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<StatusChangeTime> changed;  // always present here
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline constexpr std::string_view kVerificationCacheFileName = ".murmlet-verification-v1.json";

// The cached check. Never fails: every file-system problem answers Missing.
InstallCheck verify_model_file(WaitForDigest wait, const std::filesystem::path& root, const std::filesystem::path& path,
                               std::uint64_t expected_size, std::string_view expected_sha256);

// verify_model_file of "<folder>/<name>" for each file, folded worst first.
InstallCheck check_model_file_list(std::span<const ExpectedFile> files, const std::filesystem::path& folder,
                                   const std::filesystem::path& root, WaitForDigest wait);

// The uncached check the installers use right after a download: true when the file has the
// expected size and digest and did not change while it was hashed; the hashing error as the
// message.
Result<bool> verify_pinned_model_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                      std::string_view expected_sha256);

// The stamp of a regular file, read from the open file; nothing for anything else.
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path);

// A priority hasher (a caller that waits) goes before background work at the hashing gate.
enum class HashPriority { Priority, Background };

// SHA-256 of the file as 64 lower-case hexadecimal digits. One file is hashed at a time in the
// whole process; waiting hashers overtake background hashing between its 64 KiB chunks.
Result<std::string> hash_model_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                    HashPriority priority);

// The hashing function the verifier uses. Tests put a counting one in place.
using ModelFileHasher = std::function<Result<std::string>(const std::filesystem::path&, std::uint64_t, HashPriority)>;

// The hasher in force: hash_model_file unless a test put another in place (an empty one means
// hash_model_file too).
ProcessSlot<ModelFileHasher>& model_file_hasher_slot();

// The callback run after a background verification that someone asked about has ended, on the
// thread that did the work and without the verifier's lock; none while empty.
ProcessSlot<std::function<void()>>& model_verification_listener_slot();

// Waits until no background verification is queued or running and joins the worker thread.
void wait_for_model_verification_idle();

// Drops the queued background work, lets the file being hashed finish and joins the worker.
// Called when the program shuts down.
void stop_model_verification();

}  // namespace murmlet
