/*
 * Parses version text into its parts and orders two parsed versions. Parsing cuts the build off
 * first, then the pre-release, and checks each before the three numbers that remain. The
 * comparison does no checks of its own: it relies on the identifier rules that parsing enforced.
 */
#include "base/semantic_version.h"

#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

namespace murmlet {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// True for empty text as well, so callers rule that out first.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric part: digits only, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for 64 bits end up here as a range error, so the version is refused, not
  // wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, and empty text gives one empty part. That is how "1..2" or a trailing dot
// gets noticed by the callers.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones in a pre-release have no
// leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  for (std::string_view part : split(text, '.')) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

// Expects identifiers that passed the pre-release check. With a leading zero the length rule would
// fail: "01" would rank above "2".
std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
  const bool left_numeric = all_digits(left);
  const bool right_numeric = all_digits(right);
  if (left_numeric && right_numeric) {
    // Numeric identifiers carry no leading zeros, so the longer one is the larger number; this
    // also holds for numbers beyond 64 bits.
    if (left.size() != right.size()) return left.size() <=> right.size();
    // Of equal length, digit strings order as text just as they do as numbers.
    return left.compare(right) <=> 0;
  }
  if (left_numeric != right_numeric) return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left.compare(right) <=> 0;
}

}  // namespace

std::strong_ordering compare_semantic_versions(const SemanticVersion& left, const SemanticVersion& right) {
  if (auto order = std::tie(left.major, left.minor, left.patch) <=> std::tie(right.major, right.minor, right.patch);
      order != 0) {
    return order;
  }
  if (left.pre_release.empty() || right.pre_release.empty()) {
    // False orders before true, so the side that has a pre-release is the lower one: 1.0.0-rc.1
    // comes before 1.0.0.
    return left.pre_release.empty() <=> right.pre_release.empty();
  }
  std::vector<std::string_view> left_ids = split(left.pre_release, '.');
  std::vector<std::string_view> right_ids = split(right.pre_release, '.');
  for (std::size_t i = 0; i < left_ids.size() && i < right_ids.size(); ++i) {
    if (auto order = compare_identifiers(left_ids[i], right_ids[i]); order != 0) return order;
  }
  // All shared identifiers are equal here, so the count decides: "alpha" is below "alpha.1".
  return left_ids.size() <=> right_ids.size();
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  // Quotes the whole input, not the part still left to parse.
  const auto refuse = [&] { return fail("The version " + std::string(text) + " is not a semantic version."); };

  std::string_view rest = text;
  SemanticVersion version;
  // The build goes first because it may itself contain "-": "1.0.0+a-b" has the build "a-b" and no
  // pre-release. A second "+" stays in the build and is refused as an identifier character.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(version.build, false)) return refuse();
  }
  // Only the first "-" separates, so "1.0.0-x-y" has the pre-release "x-y". A bare "1.0.0-" is
  // refused, so an empty field in a parsed version means that the part was absent.
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!valid_identifiers(version.pre_release, true)) return refuse();
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return refuse();
  auto major = numeric_part(core[0]);
  auto minor = numeric_part(core[1]);
  auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return refuse();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace murmlet
