#pragma once
// Streaming reads of large files into the caller's buffer.

#include <cstddef>

#include "platform/files.h"

namespace murmlet::platform {

// One read(2) of at most `size` bytes into `buffer`, repeated when a signal interrupts it;
// 0 at the end of the file.
SystemResult<std::size_t> read_chunk(const UniqueFd& file, void* buffer, std::size_t size);

// Tells the kernel the file will be read once from start to end, so it reads ahead further.
// Only advice: a refusal changes nothing.
void advise_sequential_read(const UniqueFd& file);

}  // namespace murmlet::platform
