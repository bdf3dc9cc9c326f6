#pragma once
// Reads of large files into the caller's buffer: streaming, or at a position.

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

namespace murmlet::platform {

// One read(2) of at most `size` bytes into `buffer`, repeated when a signal interrupts it;
// 0 at the end of the file.
SystemResult<std::size_t> read_chunk(const UniqueFd& file, void* buffer, std::size_t size);

// Reads `size` bytes at `offset` from the start without moving the file position, repeating
// reads that a signal interrupted or that came back short; fewer bytes only where the file ends.
// The bytes read. An offset beyond what the system can address is EINVAL.
SystemResult<std::size_t> read_at(const UniqueFd& file, std::uint64_t offset, void* buffer, std::size_t size);

// Tells the kernel the file will be read once from start to end, so it reads ahead further.
// Only advice: a refusal changes nothing.
void advise_sequential_read(const UniqueFd& file);

}  // namespace murmlet::platform
