#pragma once
// The C library's heap: how much freed memory it may keep, and handing free memory back.

#include <cstddef>

namespace murmlet::platform {

// Serves every allocation of at least `bytes` from its own mapping, returned to the system when
// freed, and gives back a free heap top larger than `bytes`. glibc otherwise raises both limits
// each time a large block is freed, after which large blocks come from the heap and stay there.
void fix_heap_thresholds(std::size_t bytes);

// Gives the system back the free pages of every heap arena (glibc's malloc_trim).
void return_free_heap_memory();

}  // namespace murmlet::platform
