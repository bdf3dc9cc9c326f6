/*
 * Checks how a memory size and a profile turn into a set of models with reasons, and how the
 * hardware report carries and prints them. The first test feeds in invented memory sizes placed
 * right at the budget's edges, with limits derived from the model estimate tables. The second
 * measures the real computer and compares the figures with ones read independently from the
 * system. The last prints reports built from fixed profiles and compares the complete JSON text,
 * so key order, nulls and wording all count.
 */
#include "setup/setup_recommendation.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "models/model_manager.h"
#include "support/program_run.h"
#include "support/record_doors.h"

namespace murmlet {
namespace {

using Reasons = std::vector<std::string>;

constexpr std::uint64_t kGibibyte = 1024ULL * 1024 * 1024;
// Reasons are compared as whole lists, so wording and order both matter. This sentence comes first
// in each expected list and the Qwen3 notes sentence comes last.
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
  // Only the memory is set; the other fields keep their defaults, so differences between rows come
  // from memory and profile alone.
  return recommend_setup_profile(HardwareProfile{.total_ram_bytes = ram}, profile);
}

// Dictation memory of a speech model with the rules-only cleanup, from the estimate tables.
std::uint64_t dictation_bytes(const char* speech) {
  // value() throws for a model without an estimate, which fails the test instead of letting it run
  // on with a made-up limit.
  return model_ram_estimate(speech).value().high_bytes + 668'435'456ULL;
}

// The least memory of which `figure` is within 45%.
std::uint64_t least_memory_within(std::uint64_t figure) { return (figure * 100 + 44) / 45; }

TEST(SetupRecommendation, SpeechModelFollowsTheProfileAndStepsDownUnderTheMemoryBudget) {
  const std::uint64_t q8 = dictation_bytes("qwen3-asr-1.7b-q8-metal");
  const std::uint64_t whisper = dictation_bytes("whisper-small-metal");
  // The rows set at Whisper's limit expect Q4 to be passed over, which can only happen if Q4 needs
  // more memory than Whisper.
  ASSERT_LT(whisper, dictation_bytes("qwen3-asr-1.7b-q4-metal"));
  // The right-hand figure is the notes model's estimate. The rows at Whisper's limit expect the
  // notes warning, so at that memory size notes must still take more than 45%.
  ASSERT_LT(least_memory_within(whisper) * 45, 5'406'457'856ULL * 100) << "the notes model stays over the budget";

  struct Case {
    const char* name;
    std::optional<std::uint64_t> ram;
    SetupProfile profile;
    const char* speech;
    Reasons reasons;
  };
  // Accurate starts at Q8 and steps to Q4, then Whisper; each step adds its reason, and the
  // dictation warning appears only if even Whisper is too large. Notes have their own warning and
  // no smaller model to fall back on. A memory of 0 is treated as unknown: no step is taken, and
  // one sentence says the check was impossible. For Light at 1 GiB the budget is about 483 million
  // bytes, less than the 668,435,456 added for dictation alone, so it warns without a step.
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
    // The profile is part of the trace because three rows share the name "ample memory".
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(setup_profile_name(c.profile)));
    SetupRecommendation recommendation = recommend(c.ram, c.profile);
    EXPECT_EQ(recommendation.models.asr_model, c.speech);
    // Neither the profile nor the memory size changes the cleanup and notes models; only the
    // speech model varies.
    EXPECT_EQ(recommendation.models.cleanup_model, "local-rules");
    EXPECT_EQ(recommendation.models.notes_model, "qwen3-4b-instruct-2507");
    EXPECT_EQ(recommendation.reasons, c.reasons);
  }
}

// MemTotal of /proc/meminfo in bytes, read here apart from the code under test.
std::optional<std::uint64_t> meminfo_total_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  // A missing file ends the loop at once and gives no value, which the caller turns into a test
  // failure.
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kilobytes = 0;
    std::string unit;
    // Lines without a number and a unit fail to parse and are passed over. "MemTotal: 16384 kB"
    // gives 16384 * 1024 = 16,777,216 bytes.
    if (fields >> key >> kilobytes >> unit && key == "MemTotal:" && unit == "kB") return kilobytes * 1024;
  }
  return std::nullopt;
}

TEST(HardwareReport, MeasuresThisComputerAndRecommendsEachAutomaticProfileInOrder) {
  const HardwareReport report = build_hardware_report();
  const HardwareProfile& hardware = report.hardware;
  // These values are not measured: an empty HardwareProfile carries the same platform and chip, as
  // the JSON test below shows, and has no graphics values either.
  EXPECT_EQ(hardware.platform, "macos");
  EXPECT_TRUE(hardware.apple_silicon);
  EXPECT_EQ(hardware.gpu_name, std::nullopt);
  EXPECT_EQ(hardware.gpu_driver_version, std::nullopt);
  EXPECT_EQ(hardware.gpu_compute_capability, std::nullopt);
  EXPECT_EQ(hardware.total_vram_bytes, std::nullopt);
  EXPECT_FALSE(hardware.cuda_ok);

  const std::optional<std::uint64_t> memtotal = meminfo_total_bytes();
  ASSERT_TRUE(memtotal.has_value());
  ASSERT_TRUE(hardware.total_ram_bytes.has_value());
  // The larger minus the smaller, because the values are unsigned and a plain difference could
  // wrap round to a huge number. The two readings may differ by up to 4096 bytes.
  EXPECT_LE(std::max(*hardware.total_ram_bytes, *memtotal) - std::min(*hardware.total_ram_bytes, *memtotal), 4096U);

  const testing::ProgramRun nproc = testing::run_program("/usr/bin/nproc", {"nproc"});
  ASSERT_EQ(nproc.exit_status, 0) << nproc.standard_error;
  // nproc counts the processors this process may use, which can be fewer than are installed. stoul
  // stops at the newline that ends the output.
  EXPECT_EQ(hardware.logical_cores, static_cast<std::uint32_t>(std::stoul(nproc.standard_output)));

  // A later report reuses the first measurement.
  EXPECT_EQ(build_hardware_report().hardware.total_ram_bytes, hardware.total_ram_bytes);

  // Pointers pair each profile with its field in the report without copying the recommendation.
  for (auto [profile, recommendation] :
       {std::pair{SetupProfile::Accurate, &report.accurate}, std::pair{SetupProfile::Balanced, &report.balanced},
        std::pair{SetupProfile::Light, &report.light}}) {
    SCOPED_TRACE(std::string(setup_profile_name(profile)));
    // Worked out from the report's own hardware, so the test holds on a computer of any size and
    // shows mixed-up fields wherever two profiles lead to different models or reasons.
    const SetupRecommendation expected = recommend_setup_profile(hardware, profile);
    EXPECT_EQ(recommendation->models, expected.models);
    EXPECT_EQ(recommendation->reasons, expected.reasons);
  }
}

TEST(HardwareReport, WritesTheTenHardwareKeysAndAllThreeRecommendationsOnBothDoors) {
  // The reasons arrays are spelled out instead of being built from the constants above, so the
  // text is checked exactly as it appears in the JSON.
  const std::string unknown_reasons = R"(["This computer shares its memory between speech and the rest of the app.",)"
                                      R"("RAM capacity is unknown; the memory estimate could not be checked.",)"
                                      R"("Qwen3 keeps meeting notes local under Apache-2.0."])";
  const std::string light_unknown_reasons =
      R"(["This computer shares its memory between speech and the rest of the app.",)"
      R"("Whisper Small starts quickly and uses the least speech memory on this computer.",)"
      R"("RAM capacity is unknown; the memory estimate could not be checked.",)"
      R"("Qwen3 keeps meeting notes local under Apache-2.0."])";
  // The first text keeps the order in which the keys are written; the second has them sorted by
  // name. Values that are not known must appear as null, not be left out. The parentheses around
  // DoorTexts are needed because the preprocessor would otherwise split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(
      testing::written_through_both_doors(hardware_report_json(hardware_report_for(HardwareProfile{}))),
      (testing::DoorTexts{
          R"({"hardware":{"platform":"macos","appleSilicon":true,"totalRamBytes":null,"physicalCores":null,)"
          R"("logicalCores":null,"gpuName":null,"gpuDriverVersion":null,"gpuComputeCapability":null,)"
          R"("totalVramBytes":null,"cudaOk":false},"recommendations":{)"
          R"("accurate":{"asrModel":"qwen3-asr-1.7b-q8-metal","cleanupModel":"local-rules",)"
          R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
              unknown_reasons +
              R"(},"balanced":{"asrModel":"qwen3-asr-1.7b-q4-metal","cleanupModel":"local-rules",)"
              R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
              unknown_reasons +
              R"(},"light":{"asrModel":"whisper-small-metal","cleanupModel":"local-rules",)"
              R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
              light_unknown_reasons + "}}}",
          R"({"hardware":{"appleSilicon":true,"cudaOk":false,"gpuComputeCapability":null,"gpuDriverVersion":null,)"
          R"("gpuName":null,"logicalCores":null,"physicalCores":null,"platform":"macos","totalRamBytes":null,)"
          R"("totalVramBytes":null},"recommendations":{)"
          R"("accurate":{"asrModel":"qwen3-asr-1.7b-q8-metal","cleanupModel":"local-rules",)"
          R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
              unknown_reasons +
              R"(},"balanced":{"asrModel":"qwen3-asr-1.7b-q4-metal","cleanupModel":"local-rules",)"
              R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
              unknown_reasons +
              R"(},"light":{"asrModel":"whisper-small-metal","cleanupModel":"local-rules",)"
              R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
              light_unknown_reasons + "}}}",
      }));

  // Sets each optional field, so no null is left to hide a value printed under the wrong key.
  // Sizes are printed as plain byte counts: 64 GiB is 68719476736 and 12 GiB is 12884901888.
  HardwareProfile every_value_set{
      .total_ram_bytes = 64 * kGibibyte,
      .physical_cores = 8,
      .logical_cores = 16,
      .gpu_name = "Test GPU",
      .gpu_driver_version = "1.2",
      .gpu_compute_capability = "8.9",
      .total_vram_bytes = 12 * kGibibyte,
      .cuda_ok = true,
  };
  const std::string ample_reasons = R"(["This computer shares its memory between speech and the rest of the app.",)"
                                    R"("Qwen3 keeps meeting notes local under Apache-2.0."])";
  const std::string light_ample_reasons =
      R"(["This computer shares its memory between speech and the rest of the app.",)"
      R"("Whisper Small starts quickly and uses the least speech memory on this computer.",)"
      R"("Qwen3 keeps meeting notes local under Apache-2.0."])";
  // One text serves both doors, because the recommendation keys are already in alphabetical order:
  // accurate, balanced, light, and within each asrModel, cleanupModel, notesModel, reasons.
  const std::string recommendations =
      R"("recommendations":{"accurate":{"asrModel":"qwen3-asr-1.7b-q8-metal","cleanupModel":"local-rules",)"
      R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
      ample_reasons +
      R"(},"balanced":{"asrModel":"qwen3-asr-1.7b-q4-metal","cleanupModel":"local-rules",)"
      R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
      ample_reasons +
      R"(},"light":{"asrModel":"whisper-small-metal","cleanupModel":"local-rules",)"
      R"("notesModel":"qwen3-4b-instruct-2507","reasons":)" +
      light_ample_reasons + "}}}";
  // The graphics card and cudaOk change only the hardware part; models and reasons are what 64 GiB
  // gives without them.
  EXPECT_EQ(testing::written_through_both_doors(hardware_report_json(hardware_report_for(every_value_set))),
            (testing::DoorTexts{
                R"({"hardware":{"platform":"macos","appleSilicon":true,"totalRamBytes":68719476736,)"
                R"("physicalCores":8,"logicalCores":16,"gpuName":"Test GPU","gpuDriverVersion":"1.2",)"
                R"("gpuComputeCapability":"8.9","totalVramBytes":12884901888,"cudaOk":true},)" +
                    recommendations,
                R"({"hardware":{"appleSilicon":true,"cudaOk":true,"gpuComputeCapability":"8.9",)"
                R"("gpuDriverVersion":"1.2","gpuName":"Test GPU","logicalCores":16,"physicalCores":8,)"
                R"("platform":"macos","totalRamBytes":68719476736,"totalVramBytes":12884901888},)" +
                    recommendations,
            }));
}

}  // namespace
}  // namespace murmlet
