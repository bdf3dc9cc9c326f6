#pragma once
// The model side of first-run setup: which downloads a settings record implies, how a profile's
// model choice goes into a copy of the settings, the memory a choice is expected to take, and
// the host's memory and processor counts, measured once per process.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model_ids.h"
#include "store/settings.h"

namespace murmlet {

// Every setup downloads the second-generation punctuation package.
inline constexpr std::string_view kSetupPunctuationPackageId = "murmlet-punct-v2";
// Notes by the cloud service: nothing to download.

// The three models of a dictation setup, as a profile recommends them.
struct ModelChoice {
  std::string asr_model;
  std::string cleanup_model;
  std::string notes_model;
  bool operator==(const ModelChoice&) const = default;
};

// The speech model, the punctuation package, then the notes model unless it is the cloud or
// already listed. The cleanup model is never part of it.
std::vector<std::string> setup_download_items(const Settings& settings);

// A copy with `setupProfile` set; the first automatic profile also acknowledges the punctuation
// recommendations; a choice replaces the three model ids.
Settings settings_with_profile_models(const Settings& settings, SetupProfile profile,
                                      const std::optional<ModelChoice>& choice);

struct ProfileMemoryEstimate {
  std::uint64_t dictation_bytes = 0;
  std::uint64_t notes_bytes = 0;
  bool operator==(const ProfileMemoryEstimate&) const = default;
};

// From the high RAM figures of the three models; nothing when any of them has no estimate.
std::optional<ProfileMemoryEstimate> profile_memory_estimate(const ModelChoice& choice);

struct HostFacts {
  bool ram_known = false;
  std::uint64_t ram_bytes = 0;
  bool physical_cpus_known = false;
  std::uint32_t physical_cpus = 0;
  bool logical_cpus_known = false;
  std::uint32_t logical_cpus = 0;  // 0 when the count does not fit
};

// What the facts are measured with; an empty member uses the machine's own probe.
struct HostProbes {
  std::function<std::optional<std::uint64_t>()> total_ram_bytes;
  std::function<std::optional<std::uint32_t>()> physical_cpus;
  std::function<std::optional<std::uint64_t>()> logical_cpus;
};

// One measurement, memory first, then physical and logical processors. An answer of 0 counts
// as unknown.
HostFacts measure_host_facts(const HostProbes& probes = {});

// The process's facts: the first caller measures, concurrent first callers wait for it, and
// every later caller reads the same values.
const HostFacts& host_facts();

}  // namespace murmlet
