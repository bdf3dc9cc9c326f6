/*
 * Fetches the pinned package over HTTP into one file and accepts it only if its length and digest
 * match the pin. One transfer object carries the state across requests: the client calls its
 * handlers with each head and body piece, and they leave behind either a failure, a next address
 * or an open writer. The request loop reads these after each request to decide whether to give up,
 * follow a redirect or finish. Only then is the buffer flushed and the file closed, and that has
 * to happen before the digest is taken from disk.
 */
#include "media_support/package_download.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "base/text_utf8.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace murmlet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMediaUserAgent = "Murmlet/" MURMLET_VERSION;
constexpr auto kMediaConnectTimeout = 30s;
constexpr auto kMediaRequestTimeout = 900s;
// Measured by the deadline set once a final head is accepted, separately from the client's own
// request timeout.
constexpr auto kMediaDownloadTimeLimit = 900s;
constexpr std::size_t kMediaReadPieceBytes = 256 * 1024;
constexpr std::size_t kMediaWriteBufferBytes = 8 * 1024;
// Redirects followed before the next one is refused.
constexpr int kMediaMaxRedirects = 4;

constexpr std::string_view kMediaUnexpectedSize =
    "The server offered an unexpected download size. Check the pinned package details.";
constexpr std::string_view kMediaTimeLimit =
    "The media support download exceeded the time limit. Check the connection and try again.";
constexpr std::string_view kMediaTooLarge = "The media support download was larger than the pinned package.";
constexpr std::string_view kMediaIncomplete = "The media support download was incomplete. Try again.";
constexpr std::string_view kMediaChecksumMismatch =
    "The downloaded media package did not match its pinned checksum. Nothing was installed; try again.";

bool may_follow_media_redirect(const std::string& next_url, int followed, const MediaPackagePin& package) {
  // The count is of redirects already followed: with 3 behind it a fourth may go ahead, with 4 the
  // next is refused.
  if (followed >= kMediaMaxRedirects) return false;
  std::optional<platform::UrlParts> parts = platform::parse_url(next_url);
  if (!parts || parts->scheme != "https") return false;
  // The comparison is exact, so the pin's hosts must be spelled as the URL parser returns them.
  return std::ranges::find(package.redirect_hosts, parts->host) != package.redirect_hosts.end();
}

// The package file, written through an 8 KiB buffer.
struct PackageFileWriter {
  platform::UniqueFd file;
  std::vector<char> buffer;

  platform::SystemResult<void> flush() {
    if (buffer.empty()) return {};
    auto written = platform::write_all(file, std::string_view(buffer.data(), buffer.size()));
    // Cleared even when the write failed, so the bytes are not kept for another try; callers treat
    // the failure as final.
    buffer.clear();
    return written;
  }

  // Fills the buffer and flushes each time it is full. A piece of 20,000 bytes into an empty
  // buffer causes two writes of 8,192 and leaves 3,616 waiting, so the last bytes reach the file
  // only through a final flush by the caller.
  platform::SystemResult<void> write(std::string_view piece) {
    while (!piece.empty()) {
      std::size_t room = kMediaWriteBufferBytes - buffer.size();
      std::size_t taken = std::min(room, piece.size());
      buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
      piece.remove_prefix(taken);
      if (buffer.size() == kMediaWriteBufferBytes) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
    }
    return {};
  }
};

// One download in progress; the handlers run inside the client's request on this thread and the
// first failure stops the request.
struct MediaTransfer {
  // The pin, path and clock are borrowed and must outlive the transfer.
  const MediaPackagePin& package;
  const fs::path& destination;
  const Clock& clock;

  std::string current_url;
  int followed_redirects = 0;
  // Set only when a redirect was accepted. It tells the request loop that the handler stopped in
  // order to go elsewhere, not because of an error.
  std::optional<std::string> next_url;
  std::optional<Error> failure;
  // Empty until a final head has been accepted and the file opened, which makes it the sign that a
  // body was expected.
  std::optional<PackageFileWriter> writer;
  Instant deadline{};
  std::uint64_t received_bytes = 0;

  platform::HttpNext stop_with(std::string message) {
    failure = Error{std::move(message)};
    return platform::HttpNext::stop;
  }

  // Runs before every read of the body.
  platform::HttpNext check_deadline() {
    // A read at exactly the deadline is still allowed.
    if (now(clock) > deadline) return stop_with(std::string(kMediaTimeLimit));
    return platform::HttpNext::read_on;
  }

  platform::HttpNext on_head(const platform::HttpResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
      return stop_with("The media support download was refused: " + http_status_error_text(head.status));
    }
    if (is_redirect_status(head.status)) {
      const std::string* location = platform::find_header(head, "location");
      std::optional<std::string> target =
          location ? platform::resolve_url_reference(current_url, *location) : std::nullopt;
      // A missing or unusable location and a refused target all fall through to the 3xx check
      // below, which ends the download.
      if (target && may_follow_media_redirect(*target, followed_redirects, package)) {
        next_url = std::move(*target);
        return platform::HttpNext::stop;
      }
    }
    if (head.status >= 300 && head.status <= 399) return stop_with(std::string(kMediaRedirectUntrustedMessage));

    if (const std::string* length = platform::find_header(head, "content-length")) {
      std::optional<std::uint64_t> offered = parse_content_length(*length);
      // A missing or unreadable length is let through, because the bytes are counted as they
      // arrive and compared with the pin at the end.
      if (offered && *offered != package.size_bytes) return stop_with(std::string(kMediaUnexpectedSize));
    }

    // Opened only now, so error answers, redirects and wrong sizes never create or truncate the
    // file.
    auto created = platform::open_path(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) return stop_with(cannot_stage_download(platform::error_text(created.error())));
    writer.emplace(PackageFileWriter{std::move(*created), {}});
    writer->buffer.reserve(kMediaWriteBufferBytes);
    // The clock starts at the final answer, so time spent on redirects doesn't count.
    deadline = now(clock) + kMediaDownloadTimeLimit;
    return check_deadline();
  }

  platform::HttpNext on_body_piece(std::string_view piece) {
    if (!writer) return stop_with("The media support download was interrupted: the answer had no head.");
    received_bytes += piece.size();
    // Checked before writing. With a pin of 1,000 bytes and 900 received, a piece of 200 brings
    // the count to 1,100 and none of that piece is stored.
    if (received_bytes > package.size_bytes) return stop_with(std::string(kMediaTooLarge));
    if (auto written = writer->write(piece); !written) {
      return stop_with(cannot_save_download(platform::error_text(written.error())));
    }
    return check_deadline();
  }
};

Result<platform::HttpClient> build_media_client(const DownloadEnvironment& environment) {
  auto client = platform::make_http_client({
      .user_agent = std::string(kMediaUserAgent),
      .connect_timeout = kMediaConnectTimeout,
      .request_timeout = kMediaRequestTimeout,
      .max_piece_bytes = kMediaReadPieceBytes,
      .certificate_authority_file = environment.certificate_authority_file,
      .connect_overrides = environment.connect_overrides,
  });
  if (!client) return fail(fmt::format("Cannot prepare the download: {}", client.error()));
  return std::move(*client);
}

Result<void> fetch_media_package(platform::HttpClient& client, MediaTransfer& transfer) {
  const platform::HttpGetHandlers handlers{
      .on_head = [&](const platform::HttpResponseHead& head) { return transfer.on_head(head); },
      .on_body_piece = [&](std::string_view piece) { return transfer.on_body_piece(piece); },
  };
  transfer.current_url = transfer.package.url;
  for (;;) {
    // Cleared before each request, or an address from the previous round would be mistaken for a
    // new redirect.
    transfer.next_url.reset();
    auto answer = platform::http_get(client, transfer.current_url, {"Accept: application/octet-stream"}, handlers);
    // Looked at before the client's own answer, because the handler's message says why the request
    // was stopped.
    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (!answer) {
      const platform::HttpFailure& failure = answer.error();
      if (failure.head_received && transfer.writer) {
        return fail("The media support download was interrupted: " + failure.text);
      }
      return fail("The media support download could not start: " + failure.text);
    }
    // A redirect stop has to arrive here as a successful answer to be followed; without a next
    // address the transfer is over.
    if (!transfer.next_url) return ok();
    ++transfer.followed_redirects;
    transfer.current_url = std::move(*transfer.next_url);
  }
}

}  // namespace

Result<void> download_media_package(const MediaPackagePin& package, const fs::path& destination,
                                    const DownloadEnvironment& environment) {
  platform::HttpClient client = MURMLET_TRY(build_media_client(environment));
  MediaTransfer transfer{package, destination, environment.clock};
  MURMLET_TRY_VOID(fetch_media_package(client, transfer));
  // A request can succeed without the head handler having opened a file, and the steps below need
  // the writer.
  if (!transfer.writer) return fail("The media support download could not start: the answer had no head.");
  if (auto flushed = transfer.writer->flush(); !flushed) {
    return fail(cannot_save_download(platform::error_text(flushed.error())));
  }
  if (auto closed = platform::close_file(transfer.writer->file); !closed) {
    return fail(cannot_save_download(platform::error_text(closed.error())));
  }
  // Too many bytes were already refused while receiving, so a mismatch here means the body ended
  // early.
  if (transfer.received_bytes != package.size_bytes) return fail(std::string(kMediaIncomplete));

  std::string digest = MURMLET_TRY(hash_staged_download(destination, package.size_bytes));
  // Letter case is ignored because the pin may spell its hexadecimal digits either way.
  if (!equals_ignoring_ascii_case(digest, package.sha256)) return fail(std::string(kMediaChecksumMismatch));
  return ok();
}

}  // namespace murmlet
