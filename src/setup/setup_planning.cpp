/*
 * Works out what a setup profile means for downloads, settings and memory, and measures the host
 * it would run on. The planning functions return new values and leave their arguments untouched.
 * The host facts are the one piece of shared state, measured on first use and then kept for the
 * process.
 */
#include "setup/setup_planning.h"

#include <algorithm>
#include <limits>

#include "base/once_cell.h"
#include "base/saturating.h"
#include "models/model_manager.h"
#include "platform/cpu_topology.h"
#include "platform/meminfo.h"

namespace murmlet {

namespace {

// Working memory beside the models while dictating, and while notes are generated.
constexpr std::uint64_t kDictationOverheadBytes = 668'435'456;
constexpr std::uint64_t kNotesOverheadBytes = 268'435'456;

}  // namespace

std::vector<std::string> setup_download_items(const Settings& settings) {
  std::vector<std::string> items = {settings.asr_model, std::string(kSetupPunctuationPackageId)};
  // A notes model equal to the speech model is listed once, so its files are not requested twice.
  if (settings.notes_model != kOpenRouterModelId && std::ranges::find(items, settings.notes_model) == items.end()) {
    items.push_back(settings.notes_model);
  }
  return items;
}

Settings settings_with_profile_models(const Settings& settings, SetupProfile profile,
                                      const std::optional<ModelChoice>& choice) {
  Settings next = clone_settings(settings);
  next.setup_profile = profile;
  // Asks the original settings, because `next` already has a profile by now and would never count
  // as a first choice.
  if (profile != SetupProfile::Custom && !settings.setup_profile) {
    next.punctuation_recommendation_acknowledged = true;
    next.punctuation_v2_recommendation_acknowledged = true;
  }
  if (choice) {
    next.asr_model = choice->asr_model;
    next.cleanup_model = choice->cleanup_model;
    next.notes_model = choice->notes_model;
  }
  return next;
}

std::optional<ProfileMemoryEstimate> profile_memory_estimate(const ModelChoice& choice) {
  auto speech = model_ram_estimate(choice.asr_model);
  auto cleanup = model_ram_estimate(choice.cleanup_model);
  auto notes = model_ram_estimate(choice.notes_model);
  // A partial sum would understate the need, so one unknown model voids both figures.
  if (!speech || !cleanup || !notes) return std::nullopt;
  return ProfileMemoryEstimate{
      .dictation_bytes =
          saturating_add(saturating_add(speech->high_bytes, cleanup->high_bytes), kDictationOverheadBytes),
      .notes_bytes = saturating_add(notes->high_bytes, kNotesOverheadBytes),
  };
}

HostFacts measure_host_facts(const HostProbes& probes) {
  HostFacts facts;
  // A supplied probe that returns nothing leaves the fact unknown; the machine's own reading is
  // not tried after it.
  auto ram = probes.total_ram_bytes ? probes.total_ram_bytes() : platform::read_meminfo().total_bytes;
  if (ram && *ram != 0) {
    facts.ram_known = true;
    facts.ram_bytes = *ram;
  }
  auto physical = probes.physical_cpus ? probes.physical_cpus() : platform::read_physical_cores();
  if (physical && *physical != 0) {
    facts.physical_cpus_known = true;
    facts.physical_cpus = *physical;
  }
  auto logical = probes.logical_cpus ? probes.logical_cpus() : platform::read_logical_cpus();
  // The range check must come before the cast: 4,294,967,296 would otherwise be narrowed to 0 and
  // still be marked as known.
  if (logical && *logical != 0 && *logical <= std::numeric_limits<std::uint32_t>::max()) {
    facts.logical_cpus_known = true;
    facts.logical_cpus = static_cast<std::uint32_t>(*logical);
  }
  return facts;
}

const HostFacts& host_facts() {
  static OnceCell<HostFacts> facts;
  return facts.get_or_init([] { return measure_host_facts(); });
}

}  // namespace murmlet
