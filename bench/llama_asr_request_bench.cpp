// One Qwen3-ASR request for 60 seconds of audio through request_local_speech_completion (WAV,
// Base64, JSON, HTTP and the strict reply check) against curl posting the same body to the same
// server, in alternating runs of one process. The server is this installation's llama-server,
// started by start_local_speech_server with a random-weight Qwen3-ASR pair that the tests'
// generators write (the tiny qwen3 text model and a "qwen3a" projector).
//
// Then the same request on restricted cores: the process pinned to half the processors it may
// use, our server (whose thread count follows the cores the process may use) against the same
// program started by hand with that many threads, and against the same program left to
// llama.cpp's default count (one thread per core of the machine), each sent the request through
// the same client in alternating runs.
//
// Usage: llama_asr_request_bench [runs=5] [pinned runs=5]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "json/json.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "platform/child_process.h"
#include "platform/loopback_http.h"
#include "recognition/engines/llama_asr.h"
#include "support/cpu_affinity.h"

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
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The NUL-separated command line of a running process.
std::vector<std::string> command_line_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    arguments.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return arguments;
}

// `arguments` without `option` and its value.
std::vector<std::string> without_option(std::vector<std::string> arguments, std::string_view option) {
  auto found = std::ranges::find(arguments, option);
  if (found != arguments.end() && found + 1 != arguments.end()) arguments.erase(found, found + 2);
  return arguments;
}

// `arguments` with `option` set to `value` (added at the end when absent).
std::vector<std::string> with_option(std::vector<std::string> arguments, std::string_view option,
                                     const std::string& value) {
  auto found = std::ranges::find(arguments, option);
  if (found != arguments.end() && found + 1 != arguments.end()) {
    *(found + 1) = value;
  } else {
    arguments.insert(arguments.end(), {std::string(option), value});
  }
  return arguments;
}

// The same llama-server started directly as a child of this process, without our supervisor, on a
// port of its own; a handle that request_local_speech_completion can use.
struct ServerByHand {
  platform::ChildProcess process;
  LocalSpeechServer handle;
};

std::optional<ServerByHand> start_by_hand(std::vector<std::string> command, const std::string& api_key) {
  auto port = platform::reserve_loopback_port();
  auto client = platform::make_loopback_client({.connect_timeout = std::chrono::milliseconds(1000),
                                                .default_timeout = std::chrono::milliseconds(60'000),
                                                .keep_no_connections = false});
  if (!port || !client || command.empty()) return std::nullopt;
  const std::string port_text = std::to_string(port->port);
  command = with_option(std::move(command), "--port", port_text);
  port->socket = platform::UniqueFd();
  const std::string program = command.front();
  auto child = platform::spawn_child({.program = program,
                                      .arguments = {command.begin() + 1, command.end()},
                                      .working_directory = fs::path(program).parent_path(),
                                      .extra_environment = {{"LLAMA_API_KEY", api_key}}});
  if (!child) return std::nullopt;
  ServerByHand server{.process = std::move(*child)};
  server.handle.base_url = "http://127.0.0.1:" + port_text;
  server.handle.api_key = api_key;
  server.handle.http_client = std::make_shared<platform::LoopbackClient>(std::move(*client));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = platform::poll_child(server.process); !ended || *ended) return std::nullopt;
    auto reply =
        platform::loopback_request(*server.handle.http_client, {.url = server.handle.base_url + "/health",
                                                                .headers = {"Authorization: Bearer " + api_key},
                                                                .timeout = std::chrono::milliseconds(250),
                                                                .max_reply_bytes = 65536});
    if (reply && reply->status == 200) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The request on restricted cores; false when a server could not be started.
bool compare_on_restricted_cores(const fs::path& root, const std::vector<float>& samples, int runs) {
  const std::uint32_t allowed = testing::allowed_cpus();
  testing::ScopedAffinity pinned(std::max<std::uint32_t>(1, allowed / 2));
  if (!pinned.pinned) {
    std::fprintf(stderr, "Could not pin this process to half its processors.\n");
    return false;
  }
  const std::string right_count = std::to_string(pinned.cpus);
  auto ours = start_local_speech_server(root, kModelId);
  if (!ours) {
    std::fprintf(stderr, "%s\n", ours.error().message.c_str());
    return false;
  }
  const std::vector<std::string> command = command_line_of(ours->server_pid);
  auto value_of = [&](std::string_view option) {
    auto found = std::ranges::find(command, option);
    return found == command.end() || found + 1 == command.end() ? std::string("none") : *(found + 1);
  };
  const std::string ours_threads = value_of("--threads");
  std::optional<ServerByHand> by_hand = start_by_hand(
      with_option(with_option(command, "--threads", right_count), "--threads-batch", right_count), ours->api_key);
  std::optional<ServerByHand> defaulted =
      start_by_hand(without_option(without_option(command, "--threads"), "--threads-batch"), ours->api_key);
  if (!by_hand || !defaulted) {
    std::fprintf(stderr, "Could not start llama-server by hand.\n");
    stop_local_speech_server(std::move(*ours));
    return false;
  }

  std::array<std::vector<double>, 3> ms;
  int failures = 0;
  const std::array<const LocalSpeechServer*, 3> servers = {&*ours, &by_hand->handle, &defaulted->handle};
  for (int i = 0; i < runs + 1; ++i) {
    // Each round starts with the next server: llama.cpp's threads spin for a while after their
    // work, so the request that follows the default server's fifteen threads starts on busy cores,
    // and a fixed order would charge that to the same server every time.
    for (std::size_t turn = 0; turn < servers.size(); ++turn) {
      const std::size_t k = (turn + static_cast<std::size_t>(i)) % servers.size();
      const auto start = std::chrono::steady_clock::now();
      if (!request_local_speech_completion(*servers[k], samples)) ++failures;
      if (i >= 1) ms[k].push_back(ms_since(start));  // the first round warms every server
    }
  }
  stop_local_speech_server(std::move(*ours));
  platform::kill_and_reap_child(by_hand->process);
  platform::kill_and_reap_child(defaulted->process);

  std::printf(
      "\nThe same request pinned to %u of %u processors (this rule's count: %s threads), %d alternating "
      "runs, %d failed:\n",
      pinned.cpus, allowed, ours_threads.c_str(), runs, failures);
  std::printf("  our server (start_local_speech_server):                        median %.1f ms\n", median(ms[0]));
  std::printf("  the same program by hand, --threads %s --threads-batch %s:        median %.1f ms\n",
              right_count.c_str(), right_count.c_str(), median(ms[1]));
  std::printf("  the same program by hand, llama.cpp's default thread count:      median %.1f ms\n", median(ms[2]));
  std::printf("  ratio (ours / by hand with the right count): %.3f\n", median(ms[0]) / median(ms[1]));
  std::printf("  ratio (llama.cpp's default / by hand with the right count): %.3f\n", median(ms[2]) / median(ms[1]));
  return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int pinned_runs = argc > 2 ? std::atoi(argv[2]) : 5;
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

  std::printf(
      "Qwen3-ASR request for 60 s of audio (%zu bytes of WAV, tiny random-weight pair), %d alternating runs, %d "
      "failed:\n",
      wav.size(), runs, failures);
  std::printf("  request_local_speech_completion (WAV, Base64, JSON, HTTP, parse): median %.1f ms\n", median(ours_ms));
  std::printf("  curl posting the prepared body:                                   median %.1f ms\n", median(curl_ms));
  std::printf("  ratio (ours / curl): %.3f\n", median(ours_ms) / median(curl_ms));
  std::fflush(stdout);

  const bool pinned_ok = compare_on_restricted_cores(root, samples, pinned_runs);
  model_pins_slot().replace(std::move(previous));
  fs::remove_all(root);
  return failures == 0 && pinned_ok ? 0 : 1;
}
