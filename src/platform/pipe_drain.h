#pragma once
// Reading a child's output stream to its end while keeping only its beginning, so that a child
// that prints without limit neither fills the memory nor blocks on a full pipe.

#include <cstddef>
#include <string>

#include "platform/files.h"

namespace murmlet::platform {

// Reads `file` until end of file, waiting for data as long as it takes (a non-blocking descriptor
// is polled): the first `keep_bytes` are returned, whatever follows is read in reads of at most
// `chunk_bytes` and dropped. Interrupted calls are retried; any other failure of a read ends the
// reading with that error.
SystemResult<std::string> read_to_end_keeping(const UniqueFd& file, std::size_t keep_bytes, std::size_t chunk_bytes);

}  // namespace murmlet::platform
