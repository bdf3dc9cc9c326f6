#pragma once
// How many threads an engine that computes on the CPU should run: one per core this process may
// actually use. A count above that only makes the engine's threads wait for each other: llama.cpp
// and whisper.cpp meet at a barrier after every layer, so one thread without a core of its own
// holds up all the others.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace murmlet::platform {

// What the system reports about the processors this process may use; a fact it could not read
// is absent.
struct CpuFacts {
  std::optional<std::uint32_t> affinity_cpus;   // processors in this process's affinity mask
  std::optional<std::uint32_t> online_cpus;     // processors the system reports online
  std::optional<std::uint32_t> physical_cores;  // the machine's cores, without their hyperthreads
  std::optional<double> quota_cpus;             // processors' worth of time the control group allows
};

// One thread per usable core: the processors of the affinity mask (the online count when the mask
// cannot be read), at most the physical cores, at most the whole processors of a CPU quota, and at
// least 1. Nothing when neither the mask nor the online count is known.
std::optional<std::uint32_t> cpu_thread_count(const CpuFacts& facts);

// Where the control-group quota is read from; tests point these at files of their own.
struct CgroupFiles {
  std::filesystem::path process_cgroups = "/proc/self/cgroup";
  std::filesystem::path mount_table = "/proc/self/mountinfo";
};

// The tightest CPU quota on the way from this process's control group up to the root of its
// hierarchy, in processors (quota divided by period), from cgroup v2's cpu.max or cgroup v1's
// cpu.cfs_quota_us and cpu.cfs_period_us; nothing when no level sets one or nothing can be read.
std::optional<double> read_cgroup_cpu_quota(const CgroupFiles& files = {});

// cpu.max's "quota period" in processors; nothing for "max" (no limit) or text that is not that.
std::optional<double> parse_cgroup_cpu_max(std::string_view text);

// The facts of this process now: its affinity mask, the online count, the physical cores (read
// once per process) and the control group's quota.
CpuFacts read_cpu_facts();

// cpu_thread_count(read_cpu_facts()).
std::optional<std::uint32_t> usable_cpu_threads();

}  // namespace murmlet::platform
