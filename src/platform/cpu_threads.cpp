#include "platform/cpu_threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cpu_topology.h"
#include "platform/files.h"

namespace murmlet::platform {

namespace fs = std::filesystem;

namespace {

// Control-group and mount-table files are a few kilobytes; a host with thousands of mounts still
// fits well inside this.
constexpr std::size_t kMaxCgroupFileBytes = 1 << 20;
// The affinity mask is asked for with room for this many processors at most.
constexpr int kMaxMaskCpus = 1 << 16;

std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> quota_in_cpus(std::string_view quota_text, std::string_view period_text) {
  auto quota = whole_number(trim_line(quota_text));
  auto period = whole_number(trim_line(period_text));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The mount table writes a space, tab, line break or backslash in a path as a three-digit octal
// escape ("\040").
std::string unescape_mount_path(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char digit = text[i + k];
        if (digit < '0' || digit > '7') octal = false;
        value = value * 8 + (digit - '0');
      }
      if (octal) {
        path.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    path.push_back(text[i]);
  }
  return path;
}

enum class CgroupVersion { V1, V2 };

struct CgroupMount {
  fs::path root;         // the folder of the hierarchy that is mounted
  fs::path mount_point;  // where it is mounted
};

// The mount of the cgroup v2 hierarchy, or of the cgroup v1 hierarchy that carries the cpu
// controller.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mount_table, CgroupVersion version) {
  for (std::string_view line : lines_of(mount_table)) {
    std::vector<std::string_view> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    std::string_view type = *(dash + 1);
    if (version == CgroupVersion::V2 && type != "cgroup2") continue;
    if (version == CgroupVersion::V1) {
      if (type != "cgroup") continue;
      std::vector<std::string_view> options = split(*(dash + 3), ',');
      if (std::find(options.begin(), options.end(), std::string_view("cpu")) == options.end()) continue;
    }
    return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

// This process's path in the cgroup v2 hierarchy ("0::/path") or in the v1 hierarchy of the cpu
// controller ("4:cpu,cpuacct:/path").
std::optional<fs::path> find_cgroup_path(std::string_view process_cgroups, CgroupVersion version) {
  for (std::string_view line : lines_of(process_cgroups)) {
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view hierarchy = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (version == CgroupVersion::V2 && hierarchy == "0" && controllers.empty()) return fs::path(path);
    if (version == CgroupVersion::V1) {
      std::vector<std::string_view> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), std::string_view("cpu")) != names.end()) return fs::path(path);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = read_file_up_to(path, kMaxCgroupFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<double> quota_of_folder(const fs::path& folder, CgroupVersion version) {
  if (version == CgroupVersion::V2) {
    auto limit = read_small_file(folder / "cpu.max");
    return limit ? parse_cgroup_cpu_max(*limit) : std::nullopt;
  }
  auto quota = read_small_file(folder / "cpu.cfs_quota_us");
  auto period = read_small_file(folder / "cpu.cfs_period_us");
  return quota && period ? quota_in_cpus(*quota, *period) : std::nullopt;
}

// The tightest quota from the process's folder up to the mount point: a parent's limit binds
// every group below it.
std::optional<double> hierarchy_quota(std::string_view process_cgroups, std::string_view mount_table,
                                      CgroupVersion version) {
  auto mount = find_cgroup_mount(mount_table, version);
  auto path = find_cgroup_path(process_cgroups, version);
  if (!mount || !path) return std::nullopt;
  // Inside a control-group namespace the path may lie outside the mounted part (it starts with
  // "/.."): the mount point is then the process's own group as far as it can see.
  fs::path folder = mount->mount_point;
  fs::path relative = path->lexically_relative(mount->root);
  if (!relative.empty() && relative != "." && *relative.begin() != "..") folder = mount->mount_point / relative;

  std::optional<double> tightest;
  for (fs::path level = folder;; level = level.parent_path()) {
    if (auto quota = quota_of_folder(level, version); quota && (!tightest || *quota < *tightest)) tightest = quota;
    if (level == mount->mount_point || level == level.parent_path() || level.empty()) break;
  }
  return tightest;
}

std::optional<std::uint32_t> read_affinity_cpus() {
  for (int cpus = 1024; cpus <= kMaxMaskCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int status = ::sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (status == 0) return count > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(count)) : std::nullopt;
    // A mask smaller than the kernel's is refused with EINVAL; anything else will not change.
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_online_cpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0 || online > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(online);
}

}  // namespace

std::optional<std::uint32_t> cpu_thread_count(const CpuFacts& facts) {
  std::optional<std::uint32_t> cpus = facts.affinity_cpus.value_or(0) > 0 ? facts.affinity_cpus : facts.online_cpus;
  if (!cpus || *cpus == 0) return std::nullopt;
  std::uint32_t count = *cpus;
  if (facts.physical_cores.value_or(0) > 0) count = std::min(count, *facts.physical_cores);
  // Whole processors only: a thread on the fraction left over would be stopped for the rest of
  // every period while the others wait for it.
  if (facts.quota_cpus && *facts.quota_cpus > 0 && std::isfinite(*facts.quota_cpus)) {
    const double whole = std::floor(*facts.quota_cpus);
    if (whole < static_cast<double>(count)) count = static_cast<std::uint32_t>(whole);
  }
  return std::max<std::uint32_t>(count, 1);
}

std::optional<double> parse_cgroup_cpu_max(std::string_view text) {
  std::vector<std::string_view> fields = split(trim_line(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return quota_in_cpus(fields[0], fields[1]);
}

std::optional<double> read_cgroup_cpu_quota(const CgroupFiles& files) {
  auto process_cgroups = read_small_file(files.process_cgroups);
  auto mount_table = read_small_file(files.mount_table);
  if (!process_cgroups || !mount_table) return std::nullopt;
  std::optional<double> tightest;
  for (CgroupVersion version : {CgroupVersion::V2, CgroupVersion::V1}) {
    auto quota = hierarchy_quota(*process_cgroups, *mount_table, version);
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
  }
  return tightest;
}

CpuFacts read_cpu_facts() {
  // The machine's cores do not change while it runs; the mask and the quota may.
  static const std::optional<std::uint32_t> physical_cores = read_physical_cores();
  return CpuFacts{.affinity_cpus = read_affinity_cpus(),
                  .online_cpus = read_online_cpus(),
                  .physical_cores = physical_cores,
                  .quota_cpus = read_cgroup_cpu_quota()};
}

std::optional<std::uint32_t> usable_cpu_threads() { return cpu_thread_count(read_cpu_facts()); }

}  // namespace murmlet::platform
