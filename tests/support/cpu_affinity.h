#pragma once
// Pins the calling thread to some of the processors it may run on, for as long as the object
// lives; the children it starts meanwhile inherit the narrower mask. The thread's own mask comes
// back at the end. Which processors depends on the process id, so that tests running side by side
// do not all crowd onto the first one.
#include <sched.h>
#include <unistd.h>

#include <cstdint>

namespace murmlet::testing {

struct ScopedAffinity {
  cpu_set_t before{};
  bool pinned = false;
  std::uint32_t cpus = 0;  // how many processors the thread is pinned to

  // `count` processors of the current mask, in a row (all of them when it holds fewer).
  explicit ScopedAffinity(std::uint32_t count) {
    if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
    const int allowed = CPU_COUNT(&before);
    if (allowed == 0) return;
    const int skip = static_cast<int>(::getpid()) % allowed;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    // Twice round the mask, so that a run that starts near its end wraps to its beginning.
    for (int step = 0, seen = 0; step < 2 * CPU_SETSIZE && cpus < count && cpus < static_cast<std::uint32_t>(allowed);
         ++step) {
      const int cpu = step % CPU_SETSIZE;
      if (!CPU_ISSET(cpu, &before)) continue;
      if (seen++ < skip) continue;
      if (CPU_ISSET(cpu, &narrow)) break;
      CPU_SET(cpu, &narrow);
      ++cpus;
    }
    pinned = cpus > 0 && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~ScopedAffinity() {
    if (pinned) (void)::sched_setaffinity(0, sizeof before, &before);
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;
};

// How many processors the calling thread may run on now; 0 when the mask cannot be read.
inline std::uint32_t allowed_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::uint32_t>(CPU_COUNT(&set));
}

}  // namespace murmlet::testing
