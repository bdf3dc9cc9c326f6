#include "bin/murmlet_cli/output.h"

#include <cstdio>

namespace murmlet::cli {

CliResult<void> print_json(const json::Value& value) {
  // Generic values keep their members in a sorted map, so the order the application sent
  // them in is already gone.
  auto text = json::write_pretty(value);
  if (!text) return failed_error("The result holds text that is not valid UTF-8 and cannot be printed.");
  text->push_back('\n');
  write_standard_output(*text);
  return {};
}

CliResult<void> print_json(const json::Record& value) {
  auto text = json::write_pretty(value);
  if (!text) return failed_error("The result holds text that is not valid UTF-8 and cannot be printed.");
  text->push_back('\n');
  write_standard_output(*text);
  return {};
}

json::Value member_or_null(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? json::Value(nullptr) : *found;
}

void write_standard_output(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace murmlet::cli
