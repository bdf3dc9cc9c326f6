#include "setup/setup_recommendation.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "models/model_manager.h"

namespace murmlet {
namespace {

using Reasons = std::vector<std::string>;

constexpr std::uint64_t kGibibyte = 1024ULL * 1024 * 1024;
const std::string kShared = "This computer shares its memory between speech and the rest of the app.";
const std::string kQwenNotes = "Qwen3 keeps meeting notes local under Apache-2.0.";
const std::string kQ4Step = "Qwen Q4 replaces Q8 because dictation memory would exceed 45% of unified memory.";
const std::string kWhisperStep =
    "Whisper Small replaces Qwen speech because dictation memory would exceed 45% of unified memory.";
const std::string kDictationWarning =
    "Even this selection may use more than 45% of unified memory while dictating; close other apps.";
const std::string kNotesWarning =
    "Notes may use more than 45% of unified memory while it runs; close other apps before processing notes.";
const std::string kWhisperLight = "Whisper Small starts quickly and uses the least speech memory on this computer.";

SetupRecommendation recommend(std::optional<std::uint64_t> ram, SetupProfile profile) {
  return recommend_setup_profile(HardwareProfile{.total_ram_bytes = ram}, profile);
}

// Dictation memory of a speech model with the rules-only cleanup, from the estimate tables.
std::uint64_t dictation_bytes(const char* speech) {
  return model_ram_estimate(speech).value().high_bytes + 668'435'456ULL;
}

// The least memory of which `figure` is within 45%.
std::uint64_t least_memory_within(std::uint64_t figure) { return (figure * 100 + 44) / 45; }

TEST(SetupRecommendation, SpeechModelFollowsTheProfileAndStepsDownUnderTheMemoryBudget) {
  const std::uint64_t q8 = dictation_bytes("qwen3-asr-1.7b-q8-metal");
  const std::uint64_t whisper = dictation_bytes("whisper-small-metal");
  ASSERT_LT(whisper, dictation_bytes("qwen3-asr-1.7b-q4-metal"));
  ASSERT_LT(least_memory_within(whisper) * 45, 5'406'457'856ULL * 100) << "the notes model stays over the budget";

  struct Case {
    const char* name;
    std::optional<std::uint64_t> ram;
    SetupProfile profile;
    const char* speech;
    Reasons reasons;
  };
  const std::vector<Case> cases = {
      {"ample memory", 64 * kGibibyte, SetupProfile::Accurate, "qwen3-asr-1.7b-q8-metal", {kShared, kQwenNotes}},
      {"ample memory", 64 * kGibibyte, SetupProfile::Balanced, "qwen3-asr-1.7b-q4-metal", {kShared, kQwenNotes}},
      {"ample memory",
       64 * kGibibyte,
       SetupProfile::Light,
       "whisper-small-metal",
       {kShared, kWhisperLight, kQwenNotes}},
      {"unknown memory",
       std::nullopt,
       SetupProfile::Accurate,
       "qwen3-asr-1.7b-q8-metal",
       {kShared, "RAM capacity is unknown; the memory estimate could not be checked.", kQwenNotes}},
      {"zero memory",
       0,
       SetupProfile::Balanced,
       "qwen3-asr-1.7b-q4-metal",
       {kShared, "RAM capacity is unknown; the memory estimate could not be checked.", kQwenNotes}},
      {"both Qwen models too large",
       least_memory_within(whisper),
       SetupProfile::Accurate,
       "whisper-small-metal",
       {kShared, kQ4Step, kWhisperStep, kNotesWarning, kQwenNotes}},
      {"still too large",
       least_memory_within(whisper) - 1,
       SetupProfile::Accurate,
       "whisper-small-metal",
       {kShared, kQ4Step, kWhisperStep, kDictationWarning, kNotesWarning, kQwenNotes}},
      {"light never steps down",
       1 * kGibibyte,
       SetupProfile::Light,
       "whisper-small-metal",
       {kShared, kWhisperLight, kDictationWarning, kNotesWarning, kQwenNotes}},
      {"just within the budget",
       least_memory_within(q8),
       SetupProfile::Accurate,
       "qwen3-asr-1.7b-q8-metal",
       {kShared, kNotesWarning, kQwenNotes}},
      {"one byte short",
       least_memory_within(q8) - 1,
       SetupProfile::Accurate,
       "qwen3-asr-1.7b-q4-metal",
       {kShared, kQ4Step, kNotesWarning, kQwenNotes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(setup_profile_name(c.profile)));
    SetupRecommendation recommendation = recommend(c.ram, c.profile);
    EXPECT_EQ(recommendation.models.asr_model, c.speech);
    EXPECT_EQ(recommendation.models.cleanup_model, "local-rules");
    EXPECT_EQ(recommendation.models.notes_model, "qwen3-4b-instruct-2507");
    EXPECT_EQ(recommendation.reasons, c.reasons);
  }
}

}  // namespace
}  // namespace murmlet
