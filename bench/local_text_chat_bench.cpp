// A chat completion through the local text server's client (run_local_chat_completion) against
// the same request sent straight to the same llama-server over a plain socket: the overhead ratio
// of our client, from interleaved runs in one process. A third column sends the same request
// through one bare libcurl easy handle (curl_easy_perform, the same headers and body, a fresh
// connection each time), which tells libcurl's own cost from our client's. The server is this
// installation's llama.cpp build, started by the local text server with a tiny generated qwen3
// model. Each path's processor time on the calling thread is printed too: on a busy machine the
// wall-clock times mostly measure the server's scheduling, while the processor times show the
// client's own cost.
//
// Two models are measured: a tiny one, whose answer takes about 2 ms, so that the client's fixed
// cost per request stands out, and a small one, whose steps cost what a small real model's do.
//
// Usage: local_text_chat_bench [runs=200] (a quarter of them on the small model)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/text_models.h"
#include "text_runtime/local_text_generation.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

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
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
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

// One libcurl easy handle set up once as our client sets up each request (no proxy, no redirect,
// no signals, a fresh connection closed after the exchange), then performed for every run.
struct BareCurl {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  std::string reply;

  BareCurl(std::uint16_t port, const std::string& key, std::string request_body)
      : url("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"), body(std::move(request_body)) {
    for (const std::string& header : {"Authorization: Bearer " + key, std::string("Connection: close"),
                                      std::string("Content-Type: application/json"), std::string("Expect:")}) {
      headers = curl_slist_append(headers, header.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
          static_cast<std::string*>(user)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  }
  ~BareCurl() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  // True on a 200 answer read to its end.
  bool post() {
    reply.clear();
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           reply.find("\"choices\"") != std::string::npos;
  }
};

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

// One generated model: its path and what the generator is given beyond the path.
struct BenchModel {
  std::string label;
  std::vector<std::string> sizes;  // embedding, layers, feed-forward; empty for the tiny model
  int runs;
};

// The three paths' medians on one generated model; false when the model or the server could not
// be had, or a request failed.
bool measure(const fs::path& root, const BenchModel& bench_model) {
  const auto descriptor = find_text_model_descriptor(kModelId).value();
  const fs::path model = *local_text_model_path(root, kModelId);
  fs::create_directories(model.parent_path());
  std::vector<std::string> generate{"/usr/bin/python3", MURMLET_GENERATORS_DIR "/text_model_gguf.py", model.string(),
                                    MURMLET_GGUF_PY_DIR};
  generate.insert(generate.end(), bench_model.sizes.begin(), bench_model.sizes.end());
  if (bench::run_program(generate) != 0) {
    std::fprintf(stderr, "Could not generate the text model.\n");
    return false;
  }
  ModelPins pins = built_in_model_pins();
  pins.files[descriptor.repository_key + "/" + descriptor.file_name] =
      FilePin{fs::file_size(model), hash_model_file(model, fs::file_size(model), HashPriority::Priority).value()};
  auto previous = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
  // The start reads the file's verification without waiting for it: let it finish first.
  if (check_local_text_model_file(root, kModelId, WaitForDigest::Yes) != InstallCheck::Installed) {
    std::fprintf(stderr, "The generated model does not verify.\n");
    model_pins_slot().replace(std::move(previous));
    return false;
  }

  LocalJobControl start_control{.deadline = job_deadline_in(60s)};
  auto server = start_local_text_server(root, kModelId, start_control);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    model_pins_slot().replace(std::move(previous));
    return false;
  }
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(server->base_url.substr(17)));
  const json::Record body{{"messages", json::Record::array({{{"role", "system"}, {"content", "Give a short title."}},
                                                            {{"role", "user"}, {"content", "We met and planned."}}})},
                          {"temperature", 0},
                          {"max_tokens", 8},
                          {"stream", false},
                          {"cache_prompt", true}};
  const std::string body_text = body.dump();

  BareCurl bare_curl(port, server->api_key, body_text);

  // Each run sends the request once along every path, the path that goes first turning from run
  // to run, so that a busy machine slows all three alike.
  enum Path { client, direct, curl };
  constexpr int kPaths = 3;
  std::array<std::vector<double>, kPaths> wall_ms, cpu_ms;
  int failures = 0;
  for (int i = 0; i < bench_model.runs + 10; ++i) {
    for (int turn = 0; turn < kPaths; ++turn) {
      const Path path = static_cast<Path>((i + turn) % kPaths);
      LocalJobControl control{.deadline = job_deadline_in(60s)};
      const double cpu_start = thread_cpu_ms();
      const auto start = std::chrono::steady_clock::now();
      bool answered = false;
      switch (path) {
        case client:
          answered = run_local_chat_completion(server->base_url, server->api_key, body, control).has_value();
          break;
        case direct: answered = post_directly(port, server->api_key, body_text); break;
        case curl: answered = bare_curl.post(); break;
      }
      const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const double cpu = thread_cpu_ms() - cpu_start;
      if (!answered) ++failures;
      if (i >= 10) {  // the first runs warm every path
        wall_ms[path].push_back(wall);
        cpu_ms[path].push_back(cpu);
      }
    }
  }
  stop_text_runtime_process(std::move(*server));
  model_pins_slot().replace(std::move(previous));
  const double model_mb = static_cast<double>(fs::file_size(model)) / 1e6;
  fs::remove(model);

  std::printf(
      "chat completion (8 tokens at most, %s qwen3 of %.1f MB, llama-server on 127.0.0.1), %d interleaved runs, "
      "%d failed:\n",
      bench_model.label.c_str(), model_mb, bench_model.runs, failures);
  std::printf("  through the local text server's client:     median %.3f ms, processor %.3f ms\n",
              median(wall_ms[client]), median(cpu_ms[client]));
  std::printf("  the same request through bare libcurl:      median %.3f ms, processor %.3f ms\n",
              median(wall_ms[curl]), median(cpu_ms[curl]));
  std::printf("  the same request sent directly (a socket):  median %.3f ms, processor %.3f ms\n",
              median(wall_ms[direct]), median(cpu_ms[direct]));
  std::printf("  overhead ratio (client / direct): %.3f (goal <= 1.05)\n",
              median(wall_ms[client]) / median(wall_ms[direct]));
  std::printf("  libcurl's share (bare libcurl / direct): %.3f\n", median(wall_ms[curl]) / median(wall_ms[direct]));
  std::printf("  our client's own share (client / bare libcurl): %.3f\n",
              median(wall_ms[client]) / median(wall_ms[curl]));
  std::printf("  our client's own cost (client - direct): %.3f ms wall, %.3f ms processor\n",
              median(wall_ms[client]) - median(wall_ms[direct]), median(cpu_ms[client]) - median(cpu_ms[direct]));
  return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string pattern = (fs::temp_directory_path() / "chat-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("TMPDIR", root.c_str(), 1);

  // The tiny model answers in about 2 ms, so that the client's fixed cost per request stands out;
  // the small one costs per step what a small real model does (about 200 MB of weights read per
  // token), which is what a cleanup or title request waits on.
  const std::vector<BenchModel> models{{"a tiny", {}, runs},
                                       {"a small", {"1024", "4", "2816"}, std::max(10, runs / 4)}};
  bool measured = true;
  for (const BenchModel& model : models) measured = measure(root, model) && measured;
  fs::remove_all(root);
  return measured ? 0 : 1;
}
