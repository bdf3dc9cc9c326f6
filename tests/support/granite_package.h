#pragma once
// An installed Granite package made by a test: small files in place of the model and the
// runtime's libraries, the fake transcribe library as runtime/libtranscribe.so (a copy: the
// build's file is never changed), and the pins of every file in a document the worker reads
// through MURMLET_TEST_MODEL_PINS.

#include <filesystem>
#include <string>

#include "models/model_pins.h"

namespace murmlet::testing {

struct GranitePackageFixture {
  std::filesystem::path models;         // the models folder
  std::filesystem::path package;        // its Granite folder
  std::filesystem::path pins_document;  // for MURMLET_TEST_MODEL_PINS
  ModelPins pins;
};

// Under `folder`: "models" with the package, and the pins document beside it.
GranitePackageFixture make_granite_package(const std::filesystem::path& folder,
                                           const std::filesystem::path& transcribe_library);

// For a benchmark, which runs once per process: the package above with the fake transcribe
// library under `folder`, its script (the accepted commit, then `script_lines`) written there, and
// this process's environment set so that every worker it starts uses them, with HOME and the data
// folder inside `folder` too.
GranitePackageFixture install_granite_package_for_this_process(const std::filesystem::path& folder,
                                                               const std::filesystem::path& transcribe_library,
                                                               const std::string& script_lines);

}  // namespace murmlet::testing
