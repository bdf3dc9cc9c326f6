// A chat completion through the local text server's client (run_local_chat_completion) against
// the same request sent straight to the same llama-server over a plain socket: the overhead ratio
// of our client, from interleaved runs in one process. The server is this installation's
// llama.cpp build, started by the local text server with a tiny generated qwen3 model. Each side's
// processor time on the calling thread is printed too: on a busy machine the wall-clock times
// mostly measure the server's scheduling, while the processor times show the client's own cost.
//
// Usage: local_text_chat_bench [runs=200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "models/local_text_generation.h"
#include "models/local_text_server.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/text_runtime.h"
#include "bench_programs.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;
using namespace std::chrono_literals;

constexpr std::string_view kModelId = "qwen3-4b-instruct-2507";

// POST `body` to the server in one plain HTTP/1.1 exchange; true on a 200 answer read to its end.
bool post_directly(std::uint16_t port, const std::string& key, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200") && reply.find("\"choices\"") != std::string::npos;
}

// Processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string pattern = (fs::temp_directory_path() / "chat-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("TMPDIR", root.c_str(), 1);

  const auto descriptor = find_text_model_descriptor(kModelId).value();
  const fs::path model = *local_text_model_path(root, kModelId);
  fs::create_directories(model.parent_path());
  if (bench::run_program({"/usr/bin/python3", MURMLET_GENERATORS_DIR "/text_model_gguf.py", model.string(), MURMLET_GGUF_PY_DIR}) != 0) {
    std::fprintf(stderr, "Could not generate the text model.\n");
    return 1;
  }
  ModelPins pins = built_in_model_pins();
  pins.files[descriptor.repository_key + "/" + descriptor.file_name] =
      FilePin{fs::file_size(model), hash_model_file(model, fs::file_size(model), HashPriority::Priority).value()};
  auto previous = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
  // The start reads the file's verification without waiting for it: let it finish first.
  if (check_local_text_model_file(root, kModelId, WaitForDigest::Yes) != InstallCheck::Installed) {
    std::fprintf(stderr, "The generated model does not verify.\n");
    return 1;
  }

  LocalJobControl start_control{.deadline = job_deadline_in(60s)};
  auto server = start_local_text_server(root, kModelId, start_control);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(server->base_url.substr(17)));
  const json::Record body{{"messages", json::Record::array({{{"role", "system"}, {"content", "Give a short title."}},
                                                           {{"role", "user"}, {"content", "We met and planned."}}})},
                          {"temperature", 0},
                          {"max_tokens", 8},
                          {"stream", false},
                          {"cache_prompt", true}};
  const std::string body_text = body.dump();

  std::vector<double> client_ms, direct_ms, client_cpu_ms, direct_cpu_ms;
  int failures = 0;
  for (int i = 0; i < runs + 10; ++i) {
    LocalJobControl control{.deadline = job_deadline_in(60s)};
    const double client_cpu_start = thread_cpu_ms();
    auto start = std::chrono::steady_clock::now();
    if (!run_local_chat_completion(server->base_url, server->api_key, body, control)) ++failures;
    const double through_client = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double direct_cpu_start = thread_cpu_ms();
    start = std::chrono::steady_clock::now();
    if (!post_directly(port, server->api_key, body_text)) ++failures;
    const double direct = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double direct_cpu_end = thread_cpu_ms();
    if (i >= 10) {  // the first runs warm both paths
      client_ms.push_back(through_client);
      direct_ms.push_back(direct);
      client_cpu_ms.push_back(direct_cpu_start - client_cpu_start);
      direct_cpu_ms.push_back(direct_cpu_end - direct_cpu_start);
    }
  }
  stop_text_runtime_process(std::move(*server));
  model_pins_slot().replace(std::move(previous));
  fs::remove_all(root);

  std::printf("chat completion (8 tokens, tiny qwen3, llama-server on 127.0.0.1), %d interleaved runs, %d failed:\n",
              runs, failures);
  std::printf("  through the local text server's client: median %.3f ms\n", median(client_ms));
  std::printf("  the same request sent directly:          median %.3f ms\n", median(direct_ms));
  std::printf("  overhead ratio (client / direct): %.3f (goal <= 1.05)\n", median(client_ms) / median(direct_ms));
  std::printf("  processor time of the calling thread: client median %.3f ms, direct median %.3f ms\n",
              median(client_cpu_ms), median(direct_cpu_ms));
  return failures == 0 ? 0 : 1;
}
