// Download of a 256 MiB pinned file from the loopback HTTPS server of the tests, set against
// `curl -o` fetching the same file from the same server in the same run. The goal is a download
// within 10% of curl's time.
//
// The download includes what curl does not do: the second pass that hashes the staged file
// (from the page cache) and the comparison with the pin. The time of that pass alone is
// reported as well, so the transfer itself can be compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/model_download.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr std::uint64_t kFileBytes = 256ull << 20;
constexpr std::string_view kHost = "hub.test";

std::string varied_bytes(std::uint64_t count) {
  std::string bytes(count, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of `curl` with `arguments`, its output discarded; a negative value when it failed.
double time_curl(const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> texts = {"curl"};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  double elapsed = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void BM_DownloadPinnedFileAgainstCurl(benchmark::State& state) {
  testing::TempDir folder;
  const std::string body = varied_bytes(kFileBytes);
  const std::string digest = sha256_hex(body);
  testing::TestCertificates certificates = testing::make_test_certificates(folder.path(), {std::string(kHost)});
  testing::HttpsTestServer server(certificates);
  server.route("/model.bin", testing::file_response(body));

  const std::string connect_to = fmt::format("::127.0.0.1:{}", server.port());
  const std::string url = fmt::format("https://{}/model.bin", kHost);
  DownloadEnvironment environment{.certificate_authority_file = certificates.authority_file.string(),
                                  .connect_overrides = {connect_to}};
  const PinnedFile file{.url = url, .destination = folder / "download.bin", .size_bytes = kFileBytes,
                        .sha256 = digest, .label = "model"};
  const fs::path curl_output = folder / "curl.bin";
  std::atomic<bool> cancel{false};

  double download_seconds = 0;
  double hash_seconds = 0;
  double curl_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto done = download_pinned_file(file, DownloadOrigin::hub, cancel, {}, environment);
    download_seconds += seconds_since(start);
    state.PauseTiming();
    if (!done) return state.SkipWithError(done.error().message.c_str());
    auto hash_start = std::chrono::steady_clock::now();
    if (!hash_staged_download(file.destination, kFileBytes)) return state.SkipWithError("The download could not be hashed.");
    hash_seconds += seconds_since(hash_start);
    fs::remove(file.destination);

    double curl = time_curl({"--silent", "--show-error", "--fail", "--cacert", certificates.authority_file.string(),
                             "--connect-to", connect_to, "--output", curl_output.string(), url});
    if (curl < 0) return state.SkipWithError("curl did not run.");
    curl_seconds += curl;
    fs::remove(curl_output);
    state.ResumeTiming();
  }
  auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["download_s"] = download_seconds / iterations;
  state.counters["hash_pass_s"] = hash_seconds / iterations;
  state.counters["curl_s"] = curl_seconds / iterations;
  // Below 1.10 meets the goal.
  state.counters["download_per_curl"] = download_seconds / curl_seconds;
  state.counters["transfer_per_curl"] = (download_seconds - hash_seconds) / curl_seconds;
}
BENCHMARK(BM_DownloadPinnedFileAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
