#pragma once
// The kernel's memory figures, from /proc/meminfo.

#include <cstdint>
#include <optional>
#include <string_view>

namespace murmlet::platform {

struct MemoryFigures {
  std::optional<std::uint64_t> total_bytes;      // MemTotal
  std::optional<std::uint64_t> available_bytes;  // MemAvailable: what can be used without swapping
};

// Reads the "MemTotal" and "MemAvailable" lines ("<name>: <number> kB"); a line that is missing
// or does not read as a number leaves its figure unknown.
MemoryFigures parse_meminfo(std::string_view text);

// The figures of this machine now; unknown where /proc/meminfo cannot be read.
MemoryFigures read_meminfo();

}  // namespace murmlet::platform
