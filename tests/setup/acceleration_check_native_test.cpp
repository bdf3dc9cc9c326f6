// The acceleration check with the llama.cpp server this installation carries.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/native_runtimes.h"
#include "setup/acceleration_check.h"
#include "support/fresh_resource_state.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(AccelerationProbe, TheCarriedServerListsItsDevicesAndEnds) {
  testing::FreshResourceState fresh;
  const fs::path carried = platform::installed_native_runtimes()->llama_dir;
  ASSERT_FALSE(carried.empty());
  testing::TempDir models;
  AccelerationProbeCache cache;
  const AccelerationReport report = check_model_acceleration(models.path(), cache, AccelerationProbeSettings{});
  // This installation builds llama.cpp for the CPU only.
  EXPECT_EQ(report.text_gpu,
            (TextGpuStatus{
                .available = false, .backend = "none", .devices = {}, .detail = std::string(kNoCompatibleGpuDetail)}));
  const json::Record written = acceleration_report_json(report);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"textGpu", "textRuntime", "asrRuntime", "cpuOnly", "speechDetail"}));
  ASSERT_TRUE(written["asrRuntime"].is_object());
  EXPECT_EQ(written["asrRuntime"].size(), 7u);
  EXPECT_TRUE(written["speechDetail"].get<std::string>().starts_with("0 Qwen and Whisper speech models installed"));
  // The answer is kept: the next check finds it in the cache.
  ASSERT_TRUE(lock(cache.entry).value()->has_value());
  EXPECT_EQ(lock(cache.entry).value()->value().executable, carried / "llama-server");
}

}  // namespace
}  // namespace murmlet
