/*
 * Checks that a build with test hooks takes its model pins from the file named by an environment
 * variable, and otherwise keeps the built-in ones. The test writes a pins document, then starts
 * its own binary again with --child=report_fixture_pin, and the child reports what it found
 * through its exit status. A new process is needed for each value because the pins are taken only
 * once per process.
 */
#include "models/test_pins_override.h"

#include <gtest/gtest.h>

#include "models/model_pins.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

// A started process takes its pins, once, from the file the variable names.
MURMLET_CHILD_ROUTINE(report_fixture_pin) {
  // Each way to fail has its own exit status, so the parent can tell them apart. Status 13 means a
  // built-in pin is still there: the file has to replace the whole set, not add to it.
  auto pin = find_file_pin(*current_model_pins(), "fixture/runtime.so");
  if (!pin) return 10;
  if (pin->size_bytes != 1234 || pin->sha256 != std::string(64, 'b')) return 11;
  if (current_model_pins()->windows_package_identities != R"({"groups":[]})") return 12;
  return find_file_pin(*current_model_pins(), "sherpa-onnx-qwen3-asr-1.7B-int8/tokenizer/vocab.json") ? 13 : 0;
}

TEST(TestPinsOverride, ATestBuildsChildProcessTakesTheFixturePins) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  ASSERT_TRUE(test_pins_override_enabled());
  ModelPins pins;
  pins.hosts.hub = "hub.test";
  pins.repositories.emplace("fixture", RepositoryPin{"owner/fixture", "v1"});
  pins.files.emplace("fixture/runtime.so", FilePin{1234, std::string(64, 'b')});
  pins.windows_package_identities = R"({"groups":[]})";
  testing::TempDir dir;
  testing::write_file(dir / "pins.json", test_model_pins_document(pins));
  const auto binary = testing::test_binary_path();
  auto with_pins = testing::run_program(binary, {binary, "--child=report_fixture_pin"},
                                        {{std::string(kTestModelPinsVariable), (dir / "pins.json").string()}});
  EXPECT_EQ(with_pins.exit_status, 0) << with_pins.standard_error;
  // Without the variable, or with a file that is no pins document, the built-in pins hold.
  testing::write_file(dir / "broken.json", "{");
  for (const std::string& value : {std::string(), (dir / "broken.json").string()}) {
    auto run = testing::run_program(binary, {binary, "--child=report_fixture_pin"},
                                    {{std::string(kTestModelPinsVariable), value}});
    // Status 10 says the child ran and did not find the fixture's pin; a crash or a failed start
    // would not give this number.
    EXPECT_EQ(run.exit_status, 10) << value;
  }
}

}  // namespace
}  // namespace murmlet
