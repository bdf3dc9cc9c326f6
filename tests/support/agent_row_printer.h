#pragma once
// Readable failure messages for rows of the agent integration, and the marker file's text.
#include <filesystem>
#include <ostream>
#include <string>

#include "agent_integration/agent_integration.h"

namespace murmlet {

inline void PrintTo(const AgentTargetRow& row, std::ostream* out) {
  *out << "{" << row.target << ", " << agent_target_state_word(row.state);
  if (row.detail) *out << ", \"" << *row.detail << "\"";
  *out << "}";
}

namespace testing {

// The text of the marker file that the pass writes for `tool`, removed by the user or not.
inline std::string marker_text(const std::filesystem::path& tool, bool removed) {
  return "{\n  \"cli\": \"" + tool.string() + "\",\n  \"removed\": " + (removed ? "true" : "false") + "\n}";
}

}  // namespace testing

}  // namespace murmlet
