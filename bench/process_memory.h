#pragma once
// What the kernel reports of a benchmark process's memory, for the peaks that benchmarks print.
#include <fstream>
#include <string>
#include <string_view>

namespace murmlet::bench {

// Sets the process's peak resident size back to what it holds now, so that a peak read afterwards
// is the peak of the work in between.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Kibibytes of a "/proc/self/status" line such as "VmHWM:", or -1 when there is none.
inline long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace murmlet::bench
