/*
 * Takes two figures out of the kernel's memory report and converts them to bytes. read_meminfo
 * fetches the text up to a cap and hands it to parse_meminfo, which goes through it line by line
 * and needs no file itself. Each figure is optional, so a failed read or a malformed line shows as
 * unknown and not as zero.
 */
#include "platform/meminfo.h"

#include <fcntl.h>

#include <charconv>
#include <limits>

#include "platform/files.h"

namespace murmlet::platform {
namespace {

// /proc/meminfo is a few kilobytes; anything longer is not the file we know.
constexpr std::size_t kMeminfoCapBytes = 64 * 1024;

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "<digits> kB" in bytes; nothing for any other form or a value that would overflow.
std::optional<std::uint64_t> parse_kibibytes(std::string_view value) {
  // Trimmed before the unit is looked for and again after it is removed: "  16384 kB" becomes
  // "16384" and yields 16777216.
  value = trim_spaces(value);
  constexpr std::string_view kUnit = " kB";
  if (!value.ends_with(kUnit)) return std::nullopt;
  value.remove_suffix(kUnit.size());
  value = trim_spaces(value);
  std::uint64_t kibibytes = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kibibytes);
  // The digits must fill the whole value, so "12x kB" is refused.
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  // Compared before multiplying, since an unsigned product would wrap around unnoticed.
  if (kibibytes > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kibibytes * 1024;
}

}  // namespace

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures figures;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on before the line is examined, so the `continue` below cannot meet the same line
    // again. A last line without a newline is still read.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // The whole name must match; if it occurs twice, the later line decides, even when it cannot
    // be parsed.
    if (name == "MemTotal") figures.total_bytes = parse_kibibytes(value);
    if (name == "MemAvailable") figures.available_bytes = parse_kibibytes(value);
  }
  return figures;
}

MemoryFigures read_meminfo() {
  auto file = open_path("/proc/meminfo", O_RDONLY);
  if (!file) return {};
  auto text = read_up_to(*file, kMeminfoCapBytes);
  if (!text) return {};
  return parse_meminfo(*text);
}

}  // namespace murmlet::platform
