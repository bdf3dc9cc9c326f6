#pragma once
// How a failed expectation shows a checklist row: its state word and its detail.
#include <ostream>

#include "setup/setup_checklist.h"

namespace murmlet {

inline void PrintTo(const SetupCheckRow& row, std::ostream* out) {
  *out << setup_check_state_name(row.state) << " \"" << row.detail.value_or("(no detail)") << "\"";
}

}  // namespace murmlet
