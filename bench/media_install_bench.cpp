// Installing a 64 MiB media package from the loopback HTTPS server of the tests (download with
// its size and digest checks, unpacking under the package rules, the notice checks, the
// provenance record, the version probe, the move into place and converter.json), set against the
// same archive fetched with `curl -o`, hashed with `sha256sum` and unpacked with `unzip` in the
// same run. install_per_reference is the install's time over the sum of the three.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "child_timing.h"
#include "media_support/media_install.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

// 64 shifted left by 20 bits is 67,108,864 bytes. The other entries are a few short texts, so this
// one sets the size of the package.
constexpr std::uint64_t kLibraryBytes = 64ull << 20;
constexpr std::string_view kHost = "release.test";

// Fills the string from a fixed seed, so every run gets the same bytes and the same digest. The
// arithmetic wraps modulo 2^32 by the rules for unsigned types. The top byte is taken because the
// low bits of such a generator repeat after short cycles; the lowest one merely alternates.
std::string varied_bytes(std::uint64_t count) {
  std::string bytes(count, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Gives the digest as lowercase hex with two digits per byte, so a byte of 10 becomes "0a" and the
// 32 bytes of SHA-256 become 64 characters. Without the zero padding, digests with small bytes
// would come out too short.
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

// Every entry sits under one top folder named after the package. In place of a real FFmpeg there
// is a shell script that prints a version line, so starting it costs next to nothing beside the
// download and the unpacking.
std::string package_archive() {
  const std::string name(kMediaPackageName);
  return testing::make_zip_archive({
      {.name = name + "/bin/ffmpeg", .data = "#!/bin/sh\necho 'ffmpeg version 9.0.2-murmlet'\n"},
      {.name = name + "/lib/libavcodec.62.dylib", .data = varied_bytes(kLibraryBytes)},
      {.name = name + "/LICENSE.txt", .data = "GNU LESSER GENERAL PUBLIC LICENSE\n"},
      {.name = name + "/NOTICE.txt", .data = "LGPL build\n"},
      {.name = name + "/SOURCE.txt", .data = "Source beside the package\n"},
      {.name = name + "/notices/configure-command.txt", .data = "./configure\n"},
      {.name = name + "/notices/ffmpeg-buildconf.txt", .data = "configuration:\n"},
  });
}

void BM_InstallMediaPackageAgainstCurlSha256sumUnzip(benchmark::State& state) {
  testing::TempDir folder;
  const std::string archive = package_archive();
  // The certificate is issued for the host name in the URL, not for the loopback address, because
  // TLS checks the name that was asked for.
  testing::TestCertificates certificates = testing::make_test_certificates(folder.path(), {std::string(kHost)});
  testing::HttpsTestServer server(certificates);
  const std::string target = std::string(kMediaPackagePath);
  server.route(target, testing::file_response(archive));

  const std::string connect_to = fmt::format("::127.0.0.1:{}", server.port());
  const std::string url = fmt::format("https://{}{}", kHost, target);
  // Size and digest are computed from the very archive the server hands out, so a change to
  // package_archive needs no change here.
  const MediaPackagePin package{
      .url = url,
      .size_bytes = archive.size(),
      .sha256 = sha256_hex(archive),
      .build_reference = "Built by the benchmark",
      .redirect_hosts = {std::string(kHost)},
  };
  const DownloadEnvironment environment{.certificate_authority_file = certificates.authority_file.string(),
                                        .connect_overrides = {connect_to}};
  const fs::path data = folder / "data";
  fs::create_directories(data);
  // fs::canonical throws on a path that does not exist, so the folder has to be created first.
  const DataStore store = make_data_store(fs::canonical(data));
  const MediaInstallRequest request{
      .store = store,
      .package = package,
      .environment = environment,
      .save_converter_config = [&](const fs::path& executable) -> Result<fs::path> {
        MURMLET_TRY_VOID(save_file_atomically(data / "converter.json", "\"" + executable.string() + "\""));
        return executable;
      },
  };
  const fs::path curl_output = folder / "curl.zip";
  const fs::path unzip_folder = folder / "unzipped";

  double install_seconds = 0;
  double curl_seconds = 0;
  double sha256sum_seconds = 0;
  double unzip_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto installed = install_media_package(request);
    install_seconds += seconds_since(start);
    state.PauseTiming();
    if (!installed) return state.SkipWithError(installed.error().message.c_str());
    // Clears the unpacked package, so the next iteration installs afresh. A missing folder is no
    // error for remove_all.
    fs::remove_all(data / "tools");

    // curl goes first because the other two programs read the file it writes. It checks the server
    // against the same authority file as the install, and --fail turns an HTTP error status into a
    // failed run instead of a saved error page.
    double curl = murmlet::bench::time_program(
        "curl", {"--silent", "--show-error", "--fail", "--cacert", certificates.authority_file.string(), "--connect-to",
                 connect_to, "--output", curl_output.string(), url});
    if (curl < 0) return state.SkipWithError("curl did not run.");
    double sha256sum = murmlet::bench::time_program("sha256sum", {curl_output.string()});
    if (sha256sum < 0) return state.SkipWithError("sha256sum did not run.");
    // With -o unzip overwrites without asking; a prompt would stall the run.
    double unzip =
        murmlet::bench::time_program("unzip", {"-q", "-o", curl_output.string(), "-d", unzip_folder.string()});
    if (unzip < 0) return state.SkipWithError("unzip did not run.");
    // The three times are added together only after all three programs have succeeded, so the sums
    // cover the same iterations.
    curl_seconds += curl;
    sha256sum_seconds += sha256sum;
    unzip_seconds += unzip;
    fs::remove(curl_output);
    fs::remove_all(unzip_folder);
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
  state.counters["install_s"] = install_seconds / iterations;
  state.counters["curl_s"] = curl_seconds / iterations;
  state.counters["sha256sum_s"] = sha256sum_seconds / iterations;
  state.counters["unzip_s"] = unzip_seconds / iterations;
  // An install of 1.5 s against 0.4 s, 0.3 s and 0.5 s for the three programs gives 1.5 / 1.2 =
  // 1.25.
  state.counters["install_per_reference"] = install_seconds / (curl_seconds + sha256sum_seconds + unzip_seconds);
}
// Real time counts the waiting for the network, the disk and child processes, which CPU time would
// leave out.
BENCHMARK(BM_InstallMediaPackageAgainstCurlSha256sumUnzip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
