// The pin override as the release build compiles it (without MURMLET_TEST_PINS_OVERRIDE): with
// a valid pins file named by the variable, it still answers nothing. Exits 0 when so.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/test_pins_override.h"

int main() {
  using namespace murmlet;
  ModelPins pins;
  pins.files.emplace("fixture/file.bin", FilePin{3, std::string(64, 'a')});
  const auto path = std::filesystem::temp_directory_path() / ("release-pins-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream file(path);
    file << test_model_pins_document(pins);
  }
  ::setenv(std::string(kTestModelPinsVariable).c_str(), path.c_str(), 1);
  const bool enabled = test_pins_override_enabled();
  const bool read = test_model_pins_override().has_value();
  std::filesystem::remove(path);
  if (enabled || read) {
    std::fprintf(stderr, "the release build read the pins override (enabled %d, read %d)\n", enabled, read);
    return 1;
  }
  return 0;
}
