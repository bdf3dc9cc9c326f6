#pragma once
// How many processor cores this machine has and how many the process may use.

#include <cstdint>
#include <optional>
#include <string_view>

namespace murmlet::platform {

// The number of distinct ("physical id", "core id") pairs in /proc/cpuinfo text; nothing when
// no processor entry names both (some virtual machines and ARM kernels leave them out).
std::optional<std::uint32_t> count_physical_cores(std::string_view cpuinfo);

// Physical cores of this machine; nothing when /proc/cpuinfo cannot be read or does not tell.
std::optional<std::uint32_t> read_physical_cores();

// The processors this process may run on (its affinity mask, else the online count); nothing
// when unknown or zero.
std::optional<std::uint64_t> read_logical_cpus();

}  // namespace murmlet::platform
