#pragma once
// The lines of the recognition log in a folder that a test's child process installed, parsed.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace murmlet::testing {

// Every line of "recognition.jsonl" in `folder` that parses, in order.
inline std::vector<json::Value> recognition_log_entries(const std::filesystem::path& folder) {
  std::vector<json::Value> entries;
  std::ifstream log(folder / "recognition.jsonl");
  for (std::string line; std::getline(log, line);) {
    if (auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse)) entries.push_back(std::move(*parsed));
  }
  return entries;
}

// The entries whose event is `event`.
inline std::vector<json::Value> recognition_log_entries_named(const std::filesystem::path& folder,
                                                              std::string_view event) {
  std::vector<json::Value> named;
  for (json::Value& entry : recognition_log_entries(folder)) {
    if (entry["event"].get<std::string>() == event) named.push_back(std::move(entry));
  }
  return named;
}

}  // namespace murmlet::testing
