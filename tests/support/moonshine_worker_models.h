#pragma once
// A models folder in which the real recognition worker (Murmlet --recognition-worker) loads
// "moonshine-medium" from the fake Moonshine library (tests/fakes/native/fake_moonshine.cpp):
// the library copied into the default runtime layout, the model's files present, pins that name
// the copy in a document the worker reads through the test-build override, and the fake's script.
// The two variables are set in this process for the object's life, so every worker it starts
// inherits them.
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/test_pins_override.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

inline constexpr std::string_view kWorkerMoonshineModel = "moonshine-medium";

struct MoonshineWorkerModels {
  // `script` follows the "record" and "record_samples" lines the fixture writes first.
  MoonshineWorkerModels(const std::string& library, const std::string& script)
      : root(temp / "models"),
        pins_env(std::string(kTestModelPinsVariable), (temp / "pins.json").c_str()),
        script_env("MURMLET_FAKE_MOONSHINE_SCRIPT", (temp / "script.txt").c_str()) {
    const std::string bytes = read_file(library);
    write_file(moonshine_runtime_paths(root).library, bytes);
    ModelPins pins = *current_model_pins();
    pins.windows_package_identities =
        fmt::format(R"({{"groups":[{{"id":"moonshine-runtime","files":[{{"name":"{}","bytes":{},"sha256":"{}"}}]}}]}})",
                    moonshine_runtime_paths(root).library.filename().string(), bytes.size(), sha256_hex(bytes));
    write_file(temp / "pins.json", test_model_pins_document(pins));
    const std::filesystem::path model = moonshine_model_dir(root, kWorkerMoonshineModel);
    for (const char* name : {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json",
                             "tokenizer.bin", "frontend.ort"}) {
      write_file(model / name, "model");
    }
    write_script(script);
  }

  void write_script(const std::string& script) {
    write_file(temp / "script.txt", fmt::format("record {}\nrecord_samples\n{}", calls_path().string(), script));
  }
  std::filesystem::path calls_path() const { return temp / "calls.txt"; }
  // The fake's record, one call a line, of every process that loaded it.
  std::vector<std::string> calls() const {
    std::vector<std::string> rows;
    std::ifstream file(calls_path());
    for (std::string row; std::getline(file, row);) rows.push_back(row);
    return rows;
  }
  // The add-audio calls only.
  std::vector<std::string> added() const {
    std::vector<std::string> rows;
    for (const std::string& row : calls()) {
      if (row.starts_with("add ")) rows.push_back(row);
    }
    return rows;
  }

  TempDir temp;
  std::filesystem::path root;
  ScopedEnv pins_env;
  ScopedEnv script_env;
};

}  // namespace murmlet::testing
