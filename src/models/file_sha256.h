#pragma once
// One sequential SHA-256 pass over an open file, shared by the model verifier and the download
// engine's second pass over a staged download: reads of a fixed size into one buffer kept for the
// whole pass, with the kernel told that the file is read once from start to end, each read going
// straight into OpenSSL's SHA-256.
//
//   auto digest = sha256_file_pass(file, kSha256ReadBytes, {
//       .after_read = [&](std::uint64_t counted) -> Result<void> { ... }});

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "base/result.h"
#include "platform/files.h"

namespace murmlet {

// The read size of the verifier and of the staged-download pass.
inline constexpr std::size_t kSha256ReadBytes = 64 * 1024;

struct Sha256Digest {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::uint64_t counted_bytes = 0;
};

// Why a pass ended without a digest: a read failed, OpenSSL gave no SHA-256, or a hook ended the
// pass with its own error.
struct Sha256ReadFailed {
  platform::SystemError error;
};
struct Sha256Unavailable {};
using Sha256PassFailure = std::variant<Sha256ReadFailed, Sha256Unavailable, Error>;

struct Sha256PassHooks {
  // Before every read; an error ends the pass with it.
  std::function<Result<void>()> before_read;
  // After every read that gave bytes and their digest step, with the bytes counted so far; an
  // error ends the pass with it.
  std::function<Result<void>(std::uint64_t counted_bytes)> after_read;
};

// Reads `file` from its position to its end in reads of at most `read_bytes`.
std::expected<Sha256Digest, Sha256PassFailure> sha256_file_pass(const platform::UniqueFd& file, std::size_t read_bytes,
                                                                const Sha256PassHooks& hooks = {});

}  // namespace murmlet
