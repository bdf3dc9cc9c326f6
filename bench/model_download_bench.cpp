// Download of a 256 MiB pinned file from the loopback HTTPS server of the tests, set against
// `curl -o` fetching the same file from the same server and `openssl dgst -sha256` hashing what
// curl wrote, in the same run. The goal is a download within 5% of that pair's time
// (download_per_reference below 1.05).
//
// The download's own second pass hashes the staged file (from the page cache) before comparing
// with the pin. Its time alone is reported as well, beside openssl's and the model verifier's on
// the same file, so the transfer and the digest pass can be compared apart.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "child_timing.h"
#include "install/model_download.h"
#include "models/model_verification.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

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
  const PinnedFile file{
      .url = url, .destination = folder / "download.bin", .size_bytes = kFileBytes, .sha256 = digest, .label = "model"};
  const fs::path curl_output = folder / "curl.bin";
  std::atomic<bool> cancel{false};

  double download_seconds = 0;
  double hash_seconds = 0;
  double verifier_seconds = 0;
  double curl_seconds = 0;
  double openssl_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto done = download_pinned_file(file, DownloadOrigin::hub, cancel, {}, environment);
    download_seconds += seconds_since(start);
    state.PauseTiming();
    if (!done) return state.SkipWithError(done.error().message.c_str());
    auto hash_start = std::chrono::steady_clock::now();
    if (!hash_staged_download(file.destination, kFileBytes))
      return state.SkipWithError("The download could not be hashed.");
    hash_seconds += seconds_since(hash_start);
    auto verifier_start = std::chrono::steady_clock::now();
    if (!hash_model_file(file.destination, kFileBytes, HashPriority::Priority)) {
      return state.SkipWithError("The verifier could not hash the download.");
    }
    verifier_seconds += seconds_since(verifier_start);
    fs::remove(file.destination);

    double curl = murmlet::bench::time_program(
        "curl", {"--silent", "--show-error", "--fail", "--cacert", certificates.authority_file.string(), "--connect-to",
                 connect_to, "--output", curl_output.string(), url});
    if (curl < 0) return state.SkipWithError("curl did not run.");
    curl_seconds += curl;
    double openssl = murmlet::bench::time_program("openssl", {"dgst", "-sha256", curl_output.string()});
    if (openssl < 0) return state.SkipWithError("openssl did not run.");
    openssl_seconds += openssl;
    fs::remove(curl_output);
    state.ResumeTiming();
  }
  auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["download_s"] = download_seconds / iterations;
  state.counters["hash_pass_s"] = hash_seconds / iterations;
  state.counters["verifier_s"] = verifier_seconds / iterations;
  state.counters["curl_s"] = curl_seconds / iterations;
  state.counters["openssl_s"] = openssl_seconds / iterations;
  // Below 1.05 meets the goal.
  state.counters["download_per_reference"] = download_seconds / (curl_seconds + openssl_seconds);
  state.counters["transfer_per_curl"] = (download_seconds - hash_seconds) / curl_seconds;
  state.counters["hash_pass_per_verifier"] = hash_seconds / verifier_seconds;
  state.counters["hash_pass_per_openssl"] = hash_seconds / openssl_seconds;
}
BENCHMARK(BM_DownloadPinnedFileAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
