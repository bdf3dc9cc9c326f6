#pragma once
// Blocking transfers of whole messages over pipes, and the descriptor moves a worker makes to
// keep its protocol pipe apart from what native code prints. A write to a pipe whose reader has
// gone is EPIPE here, never a SIGPIPE that would end the process.

#include <cstddef>
#include <string_view>

#include "platform/files.h"

namespace murmlet::platform {

// The standard streams' descriptor numbers, which POSIX fixes.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// The other end closed before `size` bytes arrived.
inline constexpr int kEndOfInput = -1;

// Fills `size` bytes, waiting as long as it takes (also on a non-blocking descriptor); an end of
// input before that is the error kEndOfInput. Interrupted calls are retried.
SystemResult<void> read_exact(const UniqueFd& file, char* buffer, std::size_t size);
SystemResult<void> read_exact(int fd, char* buffer, std::size_t size);

// Writes every byte, waiting as long as it takes; a reader that has gone is EPIPE.
SystemResult<void> write_all_to_pipe(const UniqueFd& file, std::string_view bytes);
SystemResult<void> write_all_to_pipe(int fd, std::string_view bytes);

// A close-on-exec duplicate of `fd` numbered `lowest` or higher.
SystemResult<UniqueFd> duplicate_descriptor_from(int fd, int lowest);

// Makes `target` a copy of `source` (dup2); `target` is not close-on-exec afterwards.
SystemResult<void> copy_descriptor_onto(int source, int target);

}  // namespace murmlet::platform
