// Downloading and verifying a 64 MiB update package from the loopback HTTPS server of the tests
// (the GET with its progress callback, the bytes kept in memory, the minisign check with
// libsodium), set against the same file fetched with `curl -o` and checked with `minisign -V` in
// the same run. download_per_reference is the download's time over the sum of the two;
// peak_per_package is the most memory the download added while it ran (the process's peak
// resident set, reset before it), over the package's size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "child_timing.h"
#include "process_memory.h"
#include "setup/update_package.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr std::uint64_t kPackageBytes = 64ull << 20;

// Fills the buffer from a linear congruential generator whose 32-bit state wraps around, as
// unsigned arithmetic allows. The fixed seed gives the same bytes on every run. The top byte is
// taken because the low bits of such a generator repeat after very few steps.
std::string varied_bytes(std::uint64_t count) {
  std::string bytes(count, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The key, signature and server are made once, before the loop. Each round then times our download
// and, with the benchmark's timer paused, curl and minisign on the same URL, so the reported time
// is the download's alone while the counters compare both.
void BM_DownloadUpdateAgainstCurlAndMinisign(benchmark::State& state) {
  testing::TempDir folder;
  const fs::path package_file = folder / "package.tar.gz";
  {
    // The stream closes at the end of this block, so the whole package is written out before
    // minisign signs it.
    std::ofstream out(package_file, std::ios::binary);
    const std::string bytes = varied_bytes(kPackageBytes);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path public_key = folder / "key.pub";
  const fs::path secret_key = folder / "key.sec";
  const fs::path signature = folder / "package.tar.gz.minisig";
  // Points the home folder at the scratch folder, so that the tools started below neither read nor
  // write the user's own settings and keys.
  setenv("HOME", folder.path().c_str(), 1);
  // -W makes a key without a password, so nothing waits for input. The signing runs only once the
  // key exists.
  if (murmlet::bench::time_program("minisign", {"-G", "-W", "-p", public_key.string(), "-s", secret_key.string()}) <
          0 ||
      murmlet::bench::time_program("minisign", {"-S", "-s", secret_key.string(), "-m", package_file.string(), "-x",
                                                signature.string(), "-t", "benchmark"}) < 0) {
    return state.SkipWithError("minisign could not make the key or the signature.");
  }

  testing::TestCertificates certificates = testing::make_test_certificates(folder.path(), {});
  testing::HttpsTestServer server(certificates);
  server.route("/package.tar.gz", testing::file_response(read_whole(package_file)));
  const std::string url = fmt::format("https://127.0.0.1:{}/package.tar.gz", server.port());
  // The key, like the signature below, is the base64 form of the whole minisign file, comment line
  // included, not just of its key line.
  const ReleaseFeedConfig feed{.public_key = encode_base64(read_whole(public_key)),
                               .current_version = "0.28.8",
                               .certificate_authority_file = certificates.authority_file.string()};
  const ReleaseHandle release{.version = "0.29.0",
                              .download_url = url,
                              .signature = encode_base64(read_whole(signature)),
                              .download_timeout = std::chrono::seconds(900)};
  const fs::path curl_output = folder / "curl.tar.gz";
  const fs::path curl_signature = folder / "curl.tar.gz.minisig";
  // The signature covers the package's bytes and not its file name, so this copy also fits the
  // file curl saves.
  fs::copy_file(signature, curl_signature);

  double download_seconds = 0;
  double curl_seconds = 0;
  double minisign_seconds = 0;
  double peak_per_package = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The peak read after the download is this download's.
    bench::reset_peak_resident();
    // The baseline is taken after the reset and right before the download, so memory already held
    // by the process is not charged to it.
    const long resident_before_kib = bench::status_kib("VmRSS:");
    std::uint64_t received = 0;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto package = download_update_package(
        feed, release, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; });
    download_seconds += seconds_since(start);
    state.PauseTiming();
    if (!package || package->size() != kPackageBytes) {
      return state.SkipWithError(package ? "The package arrived short." : package.error().message.c_str());
    }
    const long peak_kib = bench::status_kib("VmHWM:");
    // Keeps the worst round, not the mean, and counts a negative difference as 0. A baseline of
    // 200,000 KiB and a peak of 265,536 KiB give 65,536 KiB, which is 1.0 package.
    peak_per_package = std::max(peak_per_package, static_cast<double>(std::max(0L, peak_kib - resident_before_kib)) *
                                                      1024.0 / static_cast<double>(kPackageBytes));
    package = std::string();

    double curl = murmlet::bench::time_program(
        "curl", {"--silent", "--show-error", "--fail", "--cacert", certificates.authority_file.string(), "--output",
                 curl_output.string(), url});
    if (curl < 0) return state.SkipWithError("curl did not run.");
    double minisign = murmlet::bench::time_program(
        "minisign", {"-V", "-q", "-p", public_key.string(), "-m", curl_output.string(), "-x", curl_signature.string()});
    if (minisign < 0) return state.SkipWithError("minisign -V did not verify.");
    curl_seconds += curl;
    minisign_seconds += minisign;
    // Each round's curl thus creates its output anew instead of overwriting an old one.
    fs::remove(curl_output);
    // The timer must run again before the round ends, as the next round starts by pausing it.
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
  state.counters["download_s"] = download_seconds / iterations;
  state.counters["curl_s"] = curl_seconds / iterations;
  state.counters["minisign_s"] = minisign_seconds / iterations;
  // A download of 0.5 s against 0.3 s for curl and 0.1 s for minisign gives 1.25; below 1 ours is
  // faster.
  state.counters["download_per_reference"] = download_seconds / (curl_seconds + minisign_seconds);
  state.counters["peak_per_package"] = peak_per_package;
}
BENCHMARK(BM_DownloadUpdateAgainstCurlAndMinisign)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
