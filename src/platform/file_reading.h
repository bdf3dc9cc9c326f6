#pragma once
// Reads of large files into the caller's buffer: streaming, or at a position; and the one open of
// a file that must be a regular file, which neither waits on a FIFO nor reads a device.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace murmlet::platform {

// `path` opened for reading without waiting, once it is a regular file: EISDIR for a folder,
// EINVAL for anything else that is not a regular file (a FIFO, a device), and ELOOP for a final
// symbolic link when links are not followed.
SystemResult<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow);

// The whole regular file at `path`, opened as open_regular_file does; EFBIG when it holds more
// than `max_bytes`. read_file_up_to is this with links followed. (Both are defined in files.cpp
// beside it, so that the command-line tool's small part of the platform layer has them.)
SystemResult<std::string> read_regular_file_up_to(const std::filesystem::path& path, std::size_t max_bytes,
                                                  FollowLinks follow);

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
