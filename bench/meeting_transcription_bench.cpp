// A meeting track through the OpenRouter speech path against a fake OpenRouter on 127.0.0.1 that
// answers every chunk at once, set against the bare loop of the same work in the same run: the
// samples read, mixed and resampled a second at a time, and each 30-second chunk encoded as its
// WAV attachment in base64 inside the request body, with no request. The ratio is what the
// chunk cutter, the requests and the answers' checks add. The peak resident memory is measured
// for a ten-minute and a one-hour track, each in a process of its own: it must stay flat in the
// length, as the path holds one chunk and one second, never the track.
//
// The fake server runs in a child process, so that what it records of every request is not
// counted as the path's memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <numbers>
#include <string>
#include <vector>

#include "ai/openrouter_client.h"
#include "audio/saved_wav.h"
#include "meetings/cloud_transcription.h"
#include "recognition/recognizer.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 16'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void put_le(std::FILE* file, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), file);
}

// Speech-like audio: ten seconds of a tone whose loudness rises and falls like syllables, then
// two seconds of silence, over and over; 16-bit mono, written a second at a time.
void write_track(const fs::path& path, std::uint64_t seconds) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(seconds * kRate * 2);
  std::fputs("RIFF", file);
  put_le(file, 36 + data_bytes, 4);
  std::fputs("WAVEfmt ", file);
  put_le(file, 16, 4);
  put_le(file, 1, 2);
  put_le(file, 1, 2);
  put_le(file, kRate, 4);
  put_le(file, kRate * 2, 4);
  put_le(file, 2, 2);
  put_le(file, 16, 2);
  std::fputs("data", file);
  put_le(file, data_bytes, 4);
  std::vector<std::int16_t> second(kRate);
  for (std::uint64_t s = 0; s < seconds; ++s) {
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(s * kRate + i) / kRate;
      const bool speaking = std::fmod(t, 12.0) < 10.0;
      const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
      const double value = speaking ? 0.3 * envelope * std::sin(2 * std::numbers::pi * 220.0 * t) : 0.0;
      second[i] = static_cast<std::int16_t>(std::lround(value * 32'767));
    }
    std::fwrite(second.data(), sizeof(std::int16_t), second.size(), file);
  }
  std::fclose(file);
}

// The same reading, mixing, resampling and encoding with no cutter and no request.
std::size_t bare_loop(const fs::path& path) {
  WavSampleReader reader = open_wav_sample_reader(path).value();
  std::vector<float> second;
  std::vector<float> chunk;
  chunk.reserve(kCloudChunkMaxSamples + kRate);
  std::size_t encoded = 0;
  double sum = 0;
  std::uint16_t in_frame = 0;
  const auto flush = [&] {
    encoded += cloud_transcription_detail::chunk_request_body("v/listen", chunk).dump().size();
    chunk.clear();
  };
  while (auto next = next_wav_sample(reader)) {
    const float sample = next->value();
    sum += std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
    if (++in_frame < reader.channels) continue;
    second.push_back(static_cast<float>(sum / reader.channels));
    sum = 0;
    in_frame = 0;
    if (second.size() == reader.sample_rate) {
      const std::vector<float> resampled = resample_to_16k(second, reader.sample_rate);
      chunk.insert(chunk.end(), resampled.begin(), resampled.end());
      second.clear();
      if (chunk.size() >= kCloudChunkMaxSamples) flush();
    }
  }
  if (!chunk.empty()) flush();
  return encoded;
}

struct FakeServer {
  pid_t pid = -1;
  int release_fd = -1;  // closing it ends the server
  std::uint16_t port = 0;
  fs::path authority_file;
};

// Forked before this process starts any thread.
FakeServer start_fake_server(const fs::path& folder) {
  int port_pipe[2];
  int release_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(release_pipe) != 0) std::exit(2);
  testing::TestCertificates certificates = testing::make_test_certificates(folder, {"localhost"});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(release_pipe[1]);
    testing::HttpsTestServer server(certificates);
    server.route("POST", "/api/v1/chat/completions", [](const testing::RecordedRequest&) {
      return testing::json_response(200, R"({"choices":[{"finish_reason":"stop","message":{"content":"words"}}]})");
    });
    const std::uint16_t port = server.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(2);
    char byte = 0;
    while (::read(release_pipe[0], &byte, 1) > 0) {}
    server.stop();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(release_pipe[0]);
  FakeServer fake{.pid = pid, .release_fd = release_pipe[1], .port = 0, .authority_file = certificates.authority_file};
  if (::read(port_pipe[0], &fake.port, sizeof fake.port) != sizeof fake.port) std::exit(2);
  ::close(port_pipe[0]);
  return fake;
}

// In a child process of its own: the track through the cloud path; prints the seconds, the
// segments and the growth of the peak resident memory in KiB, and answers the seconds (negative
// on a failure).
double measure_cloud_path(const FakeServer& fake, const fs::path& track) {
  std::fflush(stdout);
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result_pipe[0]);
    OpenRouterSettings settings;
    settings.api_base = fmt::format("https://127.0.0.1:{}", fake.port);
    settings.maker_origin = "https://maker.example.invalid";
    settings.certificate_authority_file = fake.authority_file.string();
    openrouter_settings_slot().replace(settings);
    std::atomic<bool> cancel{false};
    const long before = peak_resident_kib();
    const auto start = std::chrono::steady_clock::now();
    auto result = transcribe_meeting_track_with_openrouter("v/listen", "sk-or-v1-bench", track, cancel);
    const double seconds = seconds_since(start);
    const long growth = peak_resident_kib() - before;
    const std::string line = result ? fmt::format("{:.3f} {} {}", seconds, result->segments.size(), growth)
                                    : "failed " + result.error().message;
    (void)::write(result_pipe[1], line.data(), line.size());
    ::_exit(result ? 0 : 1);
  }
  ::close(result_pipe[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
  ::close(result_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::printf("%s\n", line.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::strtod(line.c_str(), nullptr);
}

}  // namespace

int main() {
  testing::TempDir folder;
  FakeServer fake = start_fake_server(folder.path());
  const fs::path short_track = folder / "ten-minutes.wav";
  const fs::path long_track = folder / "one-hour.wav";
  write_track(short_track, 600);
  write_track(long_track, 3'600);

  std::printf("cloud path, ten minutes: seconds segments peak-growth-KiB\n");
  const double short_seconds = measure_cloud_path(fake, short_track);
  std::printf("cloud path, one hour: seconds segments peak-growth-KiB\n");
  const double long_seconds = measure_cloud_path(fake, long_track);

  const auto start = std::chrono::steady_clock::now();
  const std::size_t encoded = bare_loop(long_track);
  const double bare_seconds = seconds_since(start);
  std::printf("bare loop, one hour: %.3f s for %zu bytes of request bodies\n", bare_seconds, encoded);
  std::printf("ratio, cloud path / bare loop (one hour): %.2f\n", long_seconds / bare_seconds);

  ::close(fake.release_fd);
  int status = 0;
  ::waitpid(fake.pid, &status, 0);
  return short_seconds < 0 || long_seconds < 0 ? 1 : 0;
}
