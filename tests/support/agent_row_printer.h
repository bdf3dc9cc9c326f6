#pragma once
// Readable failure messages for rows of the agent integration.
#include <ostream>

#include "agent_integration/agent_integration.h"

namespace murmlet {

inline void PrintTo(const AgentTargetRow& row, std::ostream* out) {
  *out << "{" << row.target << ", " << agent_target_state_word(row.state);
  if (row.detail) *out << ", \"" << *row.detail << "\"";
  *out << "}";
}

}  // namespace murmlet
