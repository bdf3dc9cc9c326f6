#pragma once
// The model choice that an automatic setup profile recommends for this computer, with the
// reasons the setup page shows under it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/setup_planning.h"
#include "store/settings.h"

namespace murmlet {

// What the recommendation reads of the computer. Apple silicon shares one memory pool between
// speech and the rest of the application, so there is no separate graphics memory.
struct HardwareProfile {
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::uint32_t> logical_cores;
};

// From the process's host facts, measured once.
HardwareProfile read_hardware_profile();

struct SetupRecommendation {
  ModelChoice models;
  std::vector<std::string> reasons;  // in the order they were added
};

// The rule for `accurate`, `balanced` or `light`: a speech model by profile, stepped down while
// dictation would take more than 45% of the memory. Callers skip it for `custom`.
SetupRecommendation recommend_setup_profile(const HardwareProfile& hardware, SetupProfile profile);

}  // namespace murmlet
