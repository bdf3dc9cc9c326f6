#pragma once
// The download engine: single files whose size and SHA-256 digest are pinned, fetched over HTTPS
// from the fixed download sources into a staging folder and proven against their pins before an
// install uses them.
//
// A download runs on the calling install thread, builds its own client (no connection is kept
// between files), follows redirects only to hosts trusted for that download, never resumes a
// partial file, and checks the install's cancel flag between reads. The staged file stays where
// it was written whatever the outcome; the install that owns the staging folder removes it.
//
//   auto done = download_pinned_file(
//       {.url = url, .destination = staging / "silero_vad.onnx", .size_bytes = pin.size_bytes,
//        .sha256 = pin.sha256, .label = "speech detector"},
//       DownloadOrigin::hub, cancel, [&](std::uint64_t received, std::uint64_t total) { ... });

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"
#include "models/installed_models.h"
#include "models/model_pins.h"

namespace murmlet {

// The hosts a download's redirects may lead to.
enum class TrustedHosts {
  hub,                // the hub's primary host, and hosts under its domain or its short domain
  code_host_release,  // the code host itself, and hosts under its user-content domain
  moonshine_download  // exactly the Moonshine download server
};

// Whether `host` (lower case, as a URL parser gives it) is one of `trusted`.
bool is_trusted_host(TrustedHosts trusted, std::string_view host, const DownloadHosts& names);

// A redirect is followed while at most this many addresses have been visited, so at most this
// many redirects are followed in one download.
inline constexpr std::size_t kMaxVisitedBeforeRedirect = 7;

// Whether a download may go on to `next_url` after visiting `visited_count` addresses: the
// address must be `https`, have a host, and the host must be trusted.
bool may_follow_redirect(const std::string& next_url, std::size_t visited_count, TrustedHosts trusted,
                         const DownloadHosts& names);

// Where an install's built-in table says a file comes from: the model hub (or, for a file of the
// Moonshine server, that server), or a release of the code host.
enum class DownloadOrigin { hub, code_host };

// One file to download, with its pins.
struct PinnedFile {
  std::string url;
  std::filesystem::path destination;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 hexadecimal digits, in either case
  std::string label;   // names the file in messages: "ONNX Runtime", "speech detector", "model"
};

// Told (bytes received so far, pinned size) before every read, starting with 0.
using DownloadProgressSink = std::function<void(std::uint64_t received_bytes, std::uint64_t pinned_size_bytes)>;

// How downloads reach their hosts. The defaults are the system's trust store, name resolution
// and steady clock; tests send the configured host names to a server on 127.0.0.1 whose
// certificate their own authority signed, and move time with a manual clock.
struct DownloadEnvironment {
  std::string certificate_authority_file;
  std::vector<std::string> connect_overrides;  // "host:port:address:port", an empty port for any
  Clock clock = SteadyClock{};
};

// The environment of every download that is not given one: the system's defaults unless a test
// put its own in place for the whole process (install threads download with it).
ProcessSlot<DownloadEnvironment>& default_download_environment_slot();
DownloadEnvironment default_download_environment();

// Downloads `file` into its destination (created or truncated) and proves its size and digest.
// Redirects stay on the hub's hosts, or on the code host's release hosts; the host names are
// those of the model pins in force.
Result<void> download_pinned_file(const PinnedFile& file, DownloadOrigin origin, const std::atomic<bool>& cancel,
                                  const DownloadProgressSink& progress,
                                  const DownloadEnvironment& environment = default_download_environment());

// Where download_install_file reports: the install entry's id, the bytes of the install counted
// before this file, and the install's total.
struct InstallFileProgress {
  std::string_view install_id;
  std::uint64_t offset_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// download_pinned_file for an install that reports through the install-state table: progress
// min(total - 1, offset + received) of total as the bytes arrive, the verifying state before the
// digest is checked. A hub-origin URL on the Moonshine server keeps its redirects there.
Result<void> download_install_file(const PinnedFile& file, DownloadOrigin origin, const InstallFileProgress& progress,
                                   const std::atomic<bool>& cancel,
                                   const DownloadEnvironment& environment = default_download_environment());

// Where download_speech_model_files reports: the install entry's id, every byte of the install
// counted before the model files (runtime and speech detector), and the install's total.
struct SpeechModelProgress {
  std::string_view install_id;
  std::uint64_t base_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Downloads the decoder and then the projector of a llama.cpp speech model from the hub into
// `staging_folder`, proves each, and activates the staging folder as `final_folder`. On failure
// the caller removes the staging folder.
Result<void> download_speech_model_files(const std::filesystem::path& models_root, const GgufSpeechModel& model,
                                         const std::filesystem::path& staging_folder,
                                         const std::filesystem::path& final_folder, const std::atomic<bool>& cancel,
                                         const SpeechModelProgress& progress,
                                         const DownloadEnvironment& environment = default_download_environment());

// The SHA-256 of a finished download as 64 lower-case hexadecimal digits, read again from disk
// in a second pass; fails when the file is not exactly `expected_size_bytes` long.
Result<std::string> hash_staged_download(const std::filesystem::path& path, std::uint64_t expected_size_bytes);

// "Install cancelled." once the install's cancel flag is set.
Result<void> check_install_cancelled(const std::atomic<bool>& cancel);

// The number in a Content-Length value: decimal digits with an optional leading "+", within 64
// bits; nothing for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The HTTP client's wording of a refused request: "HTTP status client error (404 Not Found)".
std::string http_status_error_text(int status);

// The statuses whose Location a download follows (when its own rule trusts the host).
bool is_redirect_status(int status);

// The sentences that installs make of a system error text.
std::string cannot_save_download(std::string_view error);
std::string cannot_stage_download(std::string_view error);
std::string cannot_prepare_model_repair(std::string_view error);
std::string cannot_prepare_runtime_repair(std::string_view error);
std::string cannot_stage_punctuation(std::string_view error);

}  // namespace murmlet
