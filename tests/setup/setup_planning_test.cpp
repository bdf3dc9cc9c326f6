/*
 * Checks the decisions made before setup downloads or changes anything: which models to fetch, how
 * a profile alters the settings, how much memory a choice needs, and what is known about the host.
 * The planning functions are called with plain values and compared with fixed results, and the
 * host probes are replaced by lambdas so that odd readings can be fed in. Only the shared
 * host_facts() test measures the real machine. The last test counts processor cores from sample
 * cpuinfo text.
 */
#include "setup/setup_planning.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "platform/cpu_topology.h"

namespace murmlet {
namespace {

using Items = std::vector<std::string>;

TEST(SetupPlanning, DownloadListHasSpeechPunctuationAndNotesWithoutDuplicates) {
  struct Case {
    const char* asr;
    const char* notes;
    Items expected;
  };
  // The order is speech, punctuation, notes, and a repeated id keeps its first place:
  // "lfm2.5-1.2b" as both speech and notes model gives two items, not three.
  const Case cases[] = {
      {"moonshine-medium",
       "qwen3-4b-instruct-2507",
       {"moonshine-medium", "murmlet-punct-v2", "qwen3-4b-instruct-2507"}},
      {"whisper-small-metal", "openrouter", {"whisper-small-metal", "murmlet-punct-v2"}},
      {"lfm2.5-1.2b", "lfm2.5-1.2b", {"lfm2.5-1.2b", "murmlet-punct-v2"}},
      {"whisper-small-metal", "murmlet-punct-v2", {"whisper-small-metal", "murmlet-punct-v2"}},
      {"", "qwen3-4b-instruct-2507", {"", "murmlet-punct-v2", "qwen3-4b-instruct-2507"}},
      // Only the exact cloud id is skipped.
      {"whisper-small-metal", "OpenRouter", {"whisper-small-metal", "murmlet-punct-v2", "OpenRouter"}},
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.asr_model = c.asr;
    settings.notes_model = c.notes;
    settings.cleanup_model = "lfm2.5-2.6b";  // never downloaded by setup
    EXPECT_EQ(setup_download_items(settings), c.expected) << c.asr << " / " << c.notes;
  }
}

TEST(SetupPlanning, ProfileGoesIntoACopyAndTheFirstAutomaticProfileAcknowledgesPunctuation) {
  const ModelChoice choice{"qwen3-asr-1.7b-q4-metal", "local-rules", "qwen3-4b-instruct-2507"};
  struct Case {
    std::optional<SetupProfile> before;
    SetupProfile applied;
    bool flags_set;
  };
  // The flags are set only when no profile was chosen before and the new one is automatic. Custom
  // as a first choice leaves them false, and so does a move from Accurate to Light.
  const Case cases[] = {
      {std::nullopt, SetupProfile::Balanced, true},
      {std::nullopt, SetupProfile::Custom, false},
      {SetupProfile::Accurate, SetupProfile::Light, false},
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.setup_profile = c.before;
    // Copied before the call, so the comparison below would reveal a function that edits its
    // argument in place.
    const Settings original = settings;

    Settings with_choice = settings_with_profile_models(settings, c.applied, choice);
    EXPECT_EQ(settings, original);
    EXPECT_EQ(with_choice.setup_profile, c.applied);
    EXPECT_EQ(with_choice.punctuation_recommendation_acknowledged, c.flags_set);
    EXPECT_EQ(with_choice.punctuation_v2_recommendation_acknowledged, c.flags_set);
    EXPECT_EQ(with_choice.asr_model, choice.asr_model);
    EXPECT_EQ(with_choice.cleanup_model, choice.cleanup_model);
    EXPECT_EQ(with_choice.notes_model, choice.notes_model);

    // Without a choice only the profile (and the flags) change.
    Settings without = settings_with_profile_models(settings, c.applied, std::nullopt);
    // Built from the untouched settings plus the permitted changes; comparing whole Settings
    // objects then catches a change to a field not named here.
    Settings expected = original;
    expected.setup_profile = c.applied;
    expected.punctuation_recommendation_acknowledged = c.flags_set;
    expected.punctuation_v2_recommendation_acknowledged = c.flags_set;
    EXPECT_EQ(without, expected);
  }
}

TEST(SetupPlanning, MemoryEstimateAddsHighFiguresAndOverheadsOrIsUnknown) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  auto estimate = profile_memory_estimate({"qwen3-asr-1.7b-q8-metal", "lfm2.5-1.2b", "qwen3-4b-instruct-2507"});
  ASSERT_TRUE(estimate.has_value());
  // 5,750 MiB for the two models is 6,029,312,000 bytes, and the dictation overhead brings it to
  // 6,697,747,456. Notes have a smaller overhead of their own, added on the next line:
  // 5,406,457,856 bytes in all.
  EXPECT_EQ(estimate->dictation_bytes, 3600 * kMiB + 2150 * kMiB + 668'435'456ULL);
  EXPECT_EQ(estimate->notes_bytes, 4900 * kMiB + 268'435'456ULL);

  // One unknown id voids the whole estimate, even though the other half could still be added up.
  EXPECT_FALSE(profile_memory_estimate({"qwen3-asr-1.7b-q8-metal", "local-rules", "no-such-model"}).has_value());
  EXPECT_FALSE(profile_memory_estimate({"no-such-model", "local-rules", "qwen3-4b-instruct-2507"}).has_value());
}

TEST(SetupPlanning, HostFactsKeepEachKnownFlagApart) {
  HostProbes probes;
  probes.total_ram_bytes = [] { return std::optional<std::uint64_t>(17'179'869'184ULL); };
  probes.physical_cpus = [] { return std::optional<std::uint32_t>(); };
  probes.logical_cpus = [] { return std::optional<std::uint64_t>(10); };
  HostFacts facts = measure_host_facts(probes);
  EXPECT_TRUE(facts.ram_known);
  EXPECT_EQ(facts.ram_bytes, 17'179'869'184ULL);
  EXPECT_FALSE(facts.physical_cpus_known);
  EXPECT_TRUE(facts.logical_cpus_known);
  EXPECT_EQ(facts.logical_cpus, 10U);

  // A probe that answers 0 bytes counts as unknown, just like one that gives no answer.
  probes.total_ram_bytes = [] { return std::optional<std::uint64_t>(0); };
  probes.physical_cpus = [] { return std::optional<std::uint32_t>(8); };
  // 2^33 is 8,589,934,592, more than 32 bits can hold. The count must come back as unknown and 0,
  // not as a truncated number marked as known.
  probes.logical_cpus = [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 33); };
  facts = measure_host_facts(probes);
  EXPECT_FALSE(facts.ram_known);
  EXPECT_TRUE(facts.physical_cpus_known);
  EXPECT_EQ(facts.physical_cpus, 8U);
  EXPECT_FALSE(facts.logical_cpus_known);
  EXPECT_EQ(facts.logical_cpus, 0U);
}

TEST(SetupPlanning, HostFactsAreMeasuredOnceAndSharedByConcurrentCallers) {
  std::vector<const HostFacts*> seen(4);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own slot and the vector is not resized, so no lock is needed; the slots are read after the
  // joins.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &host_facts(); });
  for (auto& thread : threads) thread.join();
  for (const HostFacts* facts : seen) EXPECT_EQ(facts, seen[0]);
  // This machine can always tell how many processors the test may use.
  EXPECT_TRUE(seen[0]->logical_cpus_known);
  EXPECT_GT(seen[0]->logical_cpus, 0U);
}

TEST(CpuTopology, CountsDistinctCoresAcrossPackagesAndHyperThreads) {
  // As (package, core) pairs these are (0,0), (0,0), (0,1) and (1,0), so three are distinct.
  // Counting processors would give 4, and counting core ids alone would give 2.
  const char* two_packages =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"  // a second thread of core 0
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n";
  EXPECT_EQ(platform::count_physical_cores(two_packages), 3U);
  // Without package and core ids the answer is unknown, not a guess from the two processor
  // entries.
  EXPECT_FALSE(platform::count_physical_cores("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n").has_value());
  EXPECT_FALSE(platform::count_physical_cores("").has_value());
}

}  // namespace
}  // namespace murmlet
