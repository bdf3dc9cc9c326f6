#include "platform/heap.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace murmlet::platform {

void fix_heap_thresholds(std::size_t bytes) {
  const int limit = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  // Setting either value also turns off glibc's own adjustment of both.
  (void)::mallopt(M_MMAP_THRESHOLD, limit);
  (void)::mallopt(M_TRIM_THRESHOLD, limit);
}

void return_free_heap_memory() { (void)::malloc_trim(0); }

}  // namespace murmlet::platform
