/*
 * Counts physical cores by parsing the text of /proc/cpuinfo and logical ones by asking the
 * scheduler. count_physical_cores works on text alone and touches no file; read_physical_cores
 * feeds it up to 4 MiB. Failures and unusable answers come back as nothing, not as zero.
 */
#include "platform/cpu_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <utility>

#include "platform/files.h"

namespace murmlet::platform {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The whole text must be decimal digits that fit 64 bits: "3" gives 3, while "", "-1" and "3 x"
// give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> count_physical_cores(std::string_view cpuinfo) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  std::optional<std::uint64_t> package;
  std::optional<std::uint64_t> core;
  // Both ids are cleared even when one is missing, so an incomplete entry can't borrow an id from
  // the one before. The set merges hardware threads: two processors with package 0, core 0 count
  // as one core.
  auto end_entry = [&] {
    if (package && core) cores.emplace(*package, *core);
    package.reset();
    core.reset();
  };
  while (!cpuinfo.empty()) {
    std::size_t newline = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, newline);
    cpuinfo.remove_prefix(newline == std::string_view::npos ? cpuinfo.size() : newline + 1);
    std::size_t colon = line.find(':');
    if (trim(line).empty()) {
      end_entry();
      continue;
    }
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      // Entries not separated by a blank line still end here; after a blank line both ids are
      // already empty and nothing is added.
      end_entry();
    } else if (key == "physical id") {
      package = number(value);
    } else if (key == "core id") {
      core = number(value);
    }
  }
  // The last entry may have no blank line after it.
  end_entry();
  if (cores.empty() || cores.size() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::uint32_t> read_physical_cores() {
  auto file = open_path("/proc/cpuinfo", O_RDONLY);
  if (!file) return std::nullopt;
  auto text = read_up_to(*file, 4 * 1024 * 1024);
  if (!text) return std::nullopt;
  return count_physical_cores(*text);
}

std::optional<std::uint64_t> read_logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails when the kernel's mask is larger than cpu_set_t, and the online count then stands
  // in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

}  // namespace murmlet::platform
