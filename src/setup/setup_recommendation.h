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

// What the recommendation reads of the computer. The platform, the processor family and the
// graphics fields are the product's own values, kept as its records keep them: the rule counts
// on one memory pool shared between speech and the rest of the application, and runs nothing on
// a dedicated graphics card.
struct HardwareProfile {
  std::string platform = "macos";
  bool apple_silicon = true;
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::uint32_t> logical_cores;  // none when the count does not fit 32 bits
  std::optional<std::string> gpu_name;
  std::optional<std::string> gpu_driver_version;
  std::optional<std::string> gpu_compute_capability;
  std::optional<std::uint64_t> total_vram_bytes;
  bool cuda_ok = false;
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

// The answer of get_hardware_profile: the computer and the choice of each automatic profile.
struct HardwareReport {
  HardwareProfile hardware;
  SetupRecommendation accurate;
  SetupRecommendation balanced;
  SetupRecommendation light;
};

// The recommendations for `hardware`, built in the order accurate, balanced, light.
HardwareReport hardware_report_for(HardwareProfile hardware);

// This computer's report. Never fails; its first call measures the host (blocking system calls),
// so it runs on the blocking pool.
HardwareReport build_hardware_report();

// {"platform", "appleSilicon", "totalRamBytes", "physicalCores", "logicalCores", "gpuName",
// "gpuDriverVersion", "gpuComputeCapability", "totalVramBytes", "cudaOk"}; absent values null.
json::Record hardware_profile_json(const HardwareProfile& hardware);
// {"asrModel", "cleanupModel", "notesModel", "reasons"}.
json::Record setup_recommendation_json(const SetupRecommendation& recommendation);
// {"hardware", "recommendations": {"accurate", "balanced", "light"}}.
json::Record hardware_report_json(const HardwareReport& report);

}  // namespace murmlet
