#pragma once
// The scripted stand-in for sherpa-onnx's C API (fakes/native/scripted_sherpa_onnx.cpp) for one
// test: a models folder, the script the library reads and the record of the calls it saw.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_library.h"
#include "recognition/engines/sherpa_runtime.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

struct ScriptedSherpa {
  TempDir folder;
  std::filesystem::path root = folder / "models";
  std::filesystem::path script = folder / "script.txt";
  std::filesystem::path record = folder / "calls.txt";
  ScopedEnv env{"MURMLET_FAKE_SHERPA_SCRIPT", script.c_str()};

  explicit ScriptedSherpa(std::string_view lines = "") { write_script(lines); }

  void write_script(std::string_view lines) {
    write_file(script, "record " + record.string() + "\n" + std::string(lines));
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The first recorded call that starts with `prefix`, or an empty text.
  std::string call(std::string_view prefix) const {
    for (const std::string& line : calls()) {
      if (line.starts_with(prefix)) return line;
    }
    return {};
  }

  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& line : calls()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  Result<OptionalSherpaRuntime> bind(std::string_view id, const char* library = SCRIPTED_SHERPA_ONNX_LIBRARY) {
    auto opened = platform::open_native_library(library);
    if (!opened) return fail("open: " + opened.error().text);
    return bind_optional_sherpa_runtime(std::move(*opened), root, id);
  }
};

// The GPU runtime on the stand-in library: the CUDA model's files and the runtime folder, pinned
// (in force once the test puts `pins` in place).
struct ScriptedGpuRuntime {
  TempDir folder;
  std::filesystem::path root = folder / "models";
  std::filesystem::path script = folder / "script.txt";
  ScopedEnv env{"MURMLET_FAKE_SHERPA_SCRIPT", script.c_str()};
  ModelPins pins = *current_model_pins();

  explicit ScriptedGpuRuntime(std::string_view id, std::string_view lines = "") {
    write_file(script, std::string(lines));
    unsigned seed = 1;
    GpuSpeechModel model = find_cuda_speech_model(id).value();
    for (const SpeechModelFile& file : model.files) {
      pins.files[model.repository_key + "/" + file.remote_name] =
          write_model_file(optional_model_dir(root, id) / file.local_name, model_bytes(64, seed++));
    }
    for (const ExpectedFile& file : gpu_runtime_files()) {
      const std::string key = file.name == "silero_vad.onnx" ? "silero_vad.onnx" : "gpu-runtime-cuda13/" + file.name;
      pins.files[key] = write_model_file(gpu_runtime_dir(root) / file.name, model_bytes(64, seed++));
    }
  }

  void install_library(const char* library) {
    pins.files["gpu-runtime-cuda13/libsherpa-onnx-c-api.so"] =
        write_model_file(gpu_runtime_dir(root) / "libsherpa-onnx-c-api.so", read_file(library));
  }
};

}  // namespace murmlet::testing
