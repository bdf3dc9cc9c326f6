// One Qwen3-ASR request for 60 seconds of audio through request_local_speech_completion (WAV,
// Base64, JSON, HTTP and the strict reply check) against curl posting the same body to the same
// server, in alternating runs of one process. The server is this installation's llama-server,
// started by start_local_speech_server with a random-weight Qwen3-ASR pair that the tests'
// generators write (the tiny qwen3 text model and a "qwen3a" projector).
//
// Usage: llama_asr_request_bench [runs=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "json/json.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "platform/child_process.h"
#include "recognition/engines/llama_asr.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr std::string_view kModelId = "qwen3-asr-1.7b-q8-metal";

// Runs the program with its arguments to its end; its exit code, or -1.
int run(const std::vector<std::string>& args) {
  auto child = platform::spawn_child({.program = args[0], .arguments = {args.begin() + 1, args.end()}});
  if (!child) return -1;
  auto exit = platform::wait_for_child(*child);
  return exit && exit->exit_code ? *exit->exit_code : -1;
}

FilePin pin_of(const fs::path& file) {
  return FilePin{fs::file_size(file), hash_model_file(file, fs::file_size(file), HashPriority::Priority).value()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string pattern = (fs::temp_directory_path() / "asr-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());

  const GgufSpeechModel model = find_qwen3_gguf_model(kModelId).value();
  const fs::path folder = optional_model_dir(root, kModelId);
  fs::create_directories(folder);
  const fs::path decoder = folder / model.decoder.file_name;
  const fs::path projector = folder / model.projector.file_name;
  if (run({"/usr/bin/python3", MURMLET_GENERATORS_DIR "/text_model_gguf.py", decoder.string(), MURMLET_GGUF_PY_DIR}) !=
          0 ||
      run({"/usr/bin/python3", MURMLET_GENERATORS_DIR "/qwen3_asr_projector_gguf.py", projector.string(),
           MURMLET_GGUF_PY_DIR}) != 0) {
    std::fprintf(stderr, "Could not generate the speech model pair.\n");
    return 1;
  }
  ModelPins pins = built_in_model_pins();
  pins.files[model.decoder.repository_key + "/" + model.decoder.file_name] = pin_of(decoder);
  pins.files[model.projector.repository_key + "/" + model.projector.file_name] = pin_of(projector);
  auto previous = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));

  auto server = start_local_speech_server(root, kModelId);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }

  std::vector<float> samples(960'000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)) * std::sin(1e-4 * static_cast<double>(i)));
  }
  // The body that request_local_speech_completion sends, for curl; the key goes in a header file.
  const std::string wav = encode_speech_wav(samples).value();
  json::Record audio{{"type", "input_audio"}, {"input_audio", {{"data", encode_base64(wav)}, {"format", "wav"}}}};
  json::Record body{{"messages", json::Record::array({{{"role", "user"}, {"content", json::Record::array({audio})}}})},
                    {"temperature", 0},
                    {"max_tokens", speech_request_max_tokens(samples.size())},
                    {"cache_prompt", false}};
  std::ofstream(root / "body.json") << body.dump();
  std::ofstream(root / "headers.txt") << "Authorization: Bearer " << server->api_key
                                      << "\nContent-Type: application/json\n";
  const std::vector<std::string> curl = {"/usr/bin/curl",
                                         "-s",
                                         "-f",
                                         "-o",
                                         "/dev/null",
                                         "-H",
                                         "@" + (root / "headers.txt").string(),
                                         "--data-binary",
                                         "@" + (root / "body.json").string(),
                                         server->base_url + "/v1/chat/completions"};

  std::vector<double> ours_ms, curl_ms;
  int failures = 0;
  for (int i = 0; i < runs + 1; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!request_local_speech_completion(*server, samples)) ++failures;
    const double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (run(curl) != 0) ++failures;
    const double direct = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= 1) {  // the first pair warms both paths
      ours_ms.push_back(ours);
      curl_ms.push_back(direct);
    }
  }
  stop_local_speech_server(std::move(*server));
  model_pins_slot().replace(std::move(previous));
  fs::remove_all(root);

  std::printf(
      "Qwen3-ASR request for 60 s of audio (%zu bytes of WAV, tiny random-weight pair), %d alternating runs, %d "
      "failed:\n",
      wav.size(), runs, failures);
  std::printf("  request_local_speech_completion (WAV, Base64, JSON, HTTP, parse): median %.1f ms\n", median(ours_ms));
  std::printf("  curl posting the prepared body:                                   median %.1f ms\n", median(curl_ms));
  std::printf("  ratio (ours / curl): %.3f\n", median(ours_ms) / median(curl_ms));
  return failures == 0 ? 0 : 1;
}
