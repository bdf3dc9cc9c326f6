/*
 * Picks a speech model for a setup profile, compares its estimated dictation memory with a share
 * of the machine's RAM, and steps down a fixed chain of models while the estimate is over it.
 * Sentences explaining the outcome are gathered on the way, so their order follows the order of
 * the checks. The report applies the same rule to the three automatic profiles on one reading of
 * the hardware, and the JSON functions turn the result into records.
 */
#include "setup/setup_recommendation.h"

#include <string_view>

#include "store/model_ids.h"

namespace murmlet {

namespace {

constexpr std::string_view kMemoryWord = "unified memory";
// The reason sentences spell out 45% themselves, so a new value here needs those three texts
// changed too.
constexpr std::uint32_t kBudgetPercent = 45;

struct Downgrade {
  std::string_view from;
  std::string_view to;
  std::string_view step;
};

// Each step's target is the next one's source, so Q8 can fall to Q4 and then to Whisper Small,
// where no entry matches and the search ends. The chain must stay free of cycles: the loop in
// recommend_setup_profile has no other bound on its steps.
constexpr Downgrade kDowngradeChain[] = {
    {"qwen3-asr-1.7b-q8-metal", "qwen3-asr-1.7b-q4-metal", "Qwen Q4 replaces Q8"},
    {"qwen3-asr-1.7b-q4-metal", "whisper-small-metal", "Whisper Small replaces Qwen speech"},
};

// figure × 100 > total × 45, exactly.
bool exceeds_budget(std::uint64_t figure_bytes, std::uint64_t total_bytes) {
  // The products are formed in 128 bits because a 64-bit one could wrap, and no division rounds
  // the limit. With 16,000,000,000 bytes in total, 7,200,000,000 is still within budget and
  // 7,200,000,001 is over.
  return static_cast<unsigned __int128>(figure_bytes) * 100 >
         static_cast<unsigned __int128>(total_bytes) * kBudgetPercent;
}

const Downgrade* next_downgrade(std::string_view speech_model) {
  for (const Downgrade& step : kDowngradeChain) {
    if (step.from == speech_model) return &step;
  }
  return nullptr;
}

}  // namespace

HardwareProfile read_hardware_profile() {
  const HostFacts& facts = host_facts();
  HardwareProfile profile;
  // Facts that could not be measured stay empty rather than zero.
  if (facts.ram_known) profile.total_ram_bytes = facts.ram_bytes;
  if (facts.physical_cpus_known) profile.physical_cores = facts.physical_cpus;
  if (facts.logical_cpus_known) profile.logical_cores = facts.logical_cpus;
  return profile;
}

SetupRecommendation recommend_setup_profile(const HardwareProfile& hardware, SetupProfile profile) {
  SetupRecommendation recommendation;
  std::vector<std::string>& reasons = recommendation.reasons;
  reasons.emplace_back("This computer shares its memory between speech and the rest of the app.");

  ModelChoice& models = recommendation.models;
  switch (profile) {
    case SetupProfile::Accurate: models.asr_model = "qwen3-asr-1.7b-q8-metal"; break;
    case SetupProfile::Balanced:
    case SetupProfile::Custom:  // not asked for; the middle choice is the harmless answer
      models.asr_model = "qwen3-asr-1.7b-q4-metal";
      break;
    case SetupProfile::Light:
      models.asr_model = "whisper-small-metal";
      // Added only when Light was asked for; arriving at this model by downgrades gives the
      // downgrade reasons instead.
      reasons.emplace_back("Whisper Small starts quickly and uses the least speech memory on this computer.");
      break;
  }
  models.cleanup_model = kLocalRulesModelId;
  models.notes_model = "qwen3-4b-instruct-2507";

  // A total of zero is treated as unknown; compared as a number, it would put every nonzero
  // estimate over budget and force the last model of the chain.
  if (hardware.total_ram_bytes && *hardware.total_ram_bytes != 0) {
    const std::uint64_t total = *hardware.total_ram_bytes;
    for (;;) {
      // Estimated afresh on each pass, since the speech model has changed. Without an estimate the
      // current choice stands.
      auto estimate = profile_memory_estimate(models);
      if (!estimate || !exceeds_budget(estimate->dictation_bytes, total)) break;
      const Downgrade* step = next_downgrade(models.asr_model);
      if (step == nullptr) break;
      models.asr_model = std::string(step->to);
      reasons.push_back(std::string(step->step) + " because dictation memory would exceed 45% of " +
                        std::string(kMemoryWord) + ".");
    }
    if (auto estimate = profile_memory_estimate(models)) {
      if (exceeds_budget(estimate->dictation_bytes, total)) {
        reasons.push_back("Even this selection may use more than 45% of " + std::string(kMemoryWord) +
                          " while dictating; close other apps.");
      }
      // Notes memory only leads to a warning; it never changes a model.
      if (exceeds_budget(estimate->notes_bytes, total)) {
        reasons.push_back("Notes may use more than 45% of " + std::string(kMemoryWord) +
                          " while it runs; close other apps before processing notes.");
      }
    }
  } else {
    reasons.emplace_back("RAM capacity is unknown; the memory estimate could not be checked.");
  }

  if (models.notes_model == "qwen3-4b-instruct-2507") {
    reasons.emplace_back("Qwen3 keeps meeting notes local under Apache-2.0.");
  }
  return recommendation;
}

HardwareReport hardware_report_for(HardwareProfile hardware) {
  HardwareReport report;
  report.accurate = recommend_setup_profile(hardware, SetupProfile::Accurate);
  report.balanced = recommend_setup_profile(hardware, SetupProfile::Balanced);
  report.light = recommend_setup_profile(hardware, SetupProfile::Light);
  // Moved last, because the three calls above still read it.
  report.hardware = std::move(hardware);
  return report;
}

HardwareReport build_hardware_report() { return hardware_report_for(read_hardware_profile()); }

json::Record hardware_profile_json(const HardwareProfile& hardware) {
  // Tests presence, not value, so a count of 0 is written as 0 and only a missing one as null.
  auto number_or_null = [](const auto& value) { return value ? json::Record(*value) : json::Record(nullptr); };
  json::Record record = json::Record::object();
  record["platform"] = hardware.platform;
  record["appleSilicon"] = hardware.apple_silicon;
  record["totalRamBytes"] = number_or_null(hardware.total_ram_bytes);
  record["physicalCores"] = number_or_null(hardware.physical_cores);
  record["logicalCores"] = number_or_null(hardware.logical_cores);
  record["gpuName"] = json::text_or_null(hardware.gpu_name);
  record["gpuDriverVersion"] = json::text_or_null(hardware.gpu_driver_version);
  record["gpuComputeCapability"] = json::text_or_null(hardware.gpu_compute_capability);
  record["totalVramBytes"] = number_or_null(hardware.total_vram_bytes);
  record["cudaOk"] = hardware.cuda_ok;
  return record;
}

json::Record setup_recommendation_json(const SetupRecommendation& recommendation) {
  json::Record record = json::Record::object();
  record["asrModel"] = recommendation.models.asr_model;
  record["cleanupModel"] = recommendation.models.cleanup_model;
  record["notesModel"] = recommendation.models.notes_model;
  record["reasons"] = recommendation.reasons;
  return record;
}

json::Record hardware_report_json(const HardwareReport& report) {
  json::Record recommendations = json::Record::object();
  recommendations["accurate"] = setup_recommendation_json(report.accurate);
  recommendations["balanced"] = setup_recommendation_json(report.balanced);
  recommendations["light"] = setup_recommendation_json(report.light);
  json::Record record = json::Record::object();
  record["hardware"] = hardware_profile_json(report.hardware);
  record["recommendations"] = std::move(recommendations);
  return record;
}

}  // namespace murmlet
