#pragma once
// The random-weight Qwen3-ASR set that the runtime tests generate (support/generators), installed
// as "qwen3-asr-1.7b" with the real Silero detector, and a spoken clip to feed it. Only built into
// the runtime-labelled test binary, as runtime_models.h is.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "models/test_pins_override.h"
#include "support/child_routines.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

// A models folder with the generated set as "qwen3-asr-1.7b" (its int8 file names) and a detector
// model in the speech-vad folder.
struct GeneratedInstall {
  TempDir folder;
  std::filesystem::path root = folder / "models";
  std::filesystem::path wav = folder / "speech.wav";

  explicit GeneratedInstall(const std::filesystem::path& detector = silero_vad_model()) {
    const std::filesystem::path models = optional_model_dir(root, "qwen3-asr-1.7b");
    run_generator("qwen3_asr_onnx.py", {models.string()});
    std::filesystem::rename(models / "encoder.onnx", models / "encoder.int8.onnx");
    std::filesystem::rename(models / "decoder.onnx", models / "decoder.int8.onnx");
    std::filesystem::create_directories(speech_vad_dir(root));
    std::filesystem::copy_file(detector, silero_model_path(root));
    write_speech_wav(wav, {"Hello world, this is a short test of speech recognition."}, 0, 3.0);
  }

  ProgramRun child(const std::string& routine, std::vector<std::string> arguments) const {
    const std::string binary = test_binary_path();
    std::vector<std::string> argv = {binary, "--child=" + routine};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(binary, argv);
  }
};

// The generated set installed as "qwen3-asr-1.7b" for the real recognition worker: its files and
// the optional runtime folder's pinned, the pins handed to the worker through the test-build
// variable. The worker binds the sherpa-onnx of the installation.
struct WorkerInstall : GeneratedInstall {
  ScopedEnv pins_env{std::string(kTestModelPinsVariable), (folder / "pins.json").c_str()};

  explicit WorkerInstall(const std::function<void(const std::filesystem::path&)>& change = {}) {
    const std::filesystem::path models = optional_model_dir(root, "qwen3-asr-1.7b");
    if (change) change(models);
    ModelPins pins = *current_model_pins();
    OptionalSherpaModel model = find_optional_sherpa_model("qwen3-asr-1.7b").value();
    for (const SpeechModelFile& file : model.files) {
      const std::string bytes = read_file(models / file.local_name);
      pins.files[model.repository_key + "/" + file.remote_name] = FilePin{bytes.size(), sha256_hex(bytes)};
    }
    unsigned seed = 1;
    for (const char* name : {"onnxruntime.dll", "onnxruntime_providers_shared.dll", "sherpa-onnx-c-api.dll"}) {
      pins.files[std::string("sherpa-runtime-win-x64/") + name] =
          write_model_file(sherpa_runtime_dir(root) / name, model_bytes(64, seed++));
    }
    pins.files["silero_vad.onnx"] = write_model_file(sherpa_runtime_dir(root) / "silero_vad.onnx",
                                                              read_file(silero_vad_model()));
    write_file(folder / "pins.json", test_model_pins_document(pins));
  }
};

}  // namespace murmlet::testing
