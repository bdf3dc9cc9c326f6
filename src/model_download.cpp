/*
 * Fetches one pinned file into its destination and accepts it only when both its size and its
 * SHA-256 match the pin. download_pinned_file leads the work: the HTTP handlers of one
 * PinnedTransfer change its state during each GET, and fetch_into_destination repeats the GET for
 * each redirect it follows. The stored file is then flushed, closed and read back for hashing, in
 * that order. A handler reports trouble by keeping an error in the transfer and stopping the
 * request, so that error is looked at before the client's own answer.
 */
#include "model_download.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_client.h"

namespace murmlet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent = "Murmlet/" MURMLET_VERSION;
constexpr auto kConnectTimeout = 30s;
constexpr auto kRequestTimeout = 3600s;
// Counted from the moment the final answer's head is accepted, so time spent on redirects is not
// included.
constexpr auto kDownloadTimeLimit = 3600s;
constexpr std::size_t kReadPieceBytes = 256 * 1024;
constexpr std::size_t kWriteBufferBytes = 8 * 1024;
constexpr std::size_t kHashReadBytes = 64 * 1024;

constexpr std::string_view kCancelled = "Install cancelled.";
constexpr std::string_view kRedirectedToUntrustedHost =
    "The download was redirected to a host Murmlet does not trust. Nothing was installed.";
constexpr std::string_view kUnexpectedSize = "The server offered an unexpected download size. Nothing was installed.";

// The dot must stand right before the domain with something in front of it. For "example.org",
// "a.example.org" passes, while "badexample.org" fails on the 'd' and "example.org" itself fails
// on size, which also keeps the index from wrapping. Without the empty test, an unset domain would
// match hosts that end in a dot.
bool ends_with_subdomain_of(std::string_view host, std::string_view domain) {
  return !domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Used for the checksum: lower_hex writes small letters, but a pin may be written in capitals.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Other 3xx codes, such as 304, are left to on_head, which refuses them.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view canonical_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The HTTP client's wording of a refused request: "HTTP status client error (404 Not Found)".
std::string status_error_text(int status) {
  std::string_view kind = status < 500 ? "client error" : "server error";
  std::string_view reason = canonical_reason(status);
  // A code without a listed reason stands alone: 418 gives "HTTP status client error (418)".
  if (reason.empty()) return fmt::format("HTTP status {} ({})", kind, status);
  return fmt::format("HTTP status {} ({} {})", kind, status, reason);
}

// The staged file, written through a small buffer: pieces that do not fit in it are written
// straight through, so a 256 KiB piece costs one system call. A download that fails leaves what
// it received in the file, so the buffer is flushed on every way out.
struct StagedFileWriter {
  platform::UniqueFd file;
  // Never holds more than kWriteBufferBytes, so the space reserved in the constructor is enough.
  std::vector<char> buffer;

  explicit StagedFileWriter(platform::UniqueFd opened) : file(std::move(opened)) { buffer.reserve(kWriteBufferBytes); }
  // Rules out copying as well, so the file and its unwritten bytes keep a single owner; the
  // transfer therefore builds the writer in place.
  StagedFileWriter(StagedFileWriter&&) = delete;
  // An error cannot be reported from here. The success path calls flush itself first, which leaves
  // nothing for this one to do.
  ~StagedFileWriter() { (void)flush(); }

  platform::SystemResult<void> flush() {
    if (buffer.empty()) return {};
    auto written = platform::write_all(file, std::string_view(buffer.data(), buffer.size()));
    // Emptied even after a failed write, so that the destructor does not send the same bytes
    // again.
    buffer.clear();
    return written;
  }

  platform::SystemResult<void> write(std::string_view piece) {
    // Flushing first keeps the bytes in order. With 8,000 bytes waiting, a piece of 500 would make
    // 8,500, over 8,192, so the 8,000 are written and the 500 then wait in the buffer.
    if (buffer.size() + piece.size() > kWriteBufferBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (piece.size() >= kWriteBufferBytes) return platform::write_all(file, piece);
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    return {};
  }
};

Result<platform::HttpClient> build_download_client(const DownloadEnvironment& environment) {
  auto client = platform::make_http_client({
      .user_agent = std::string(kUserAgent),
      .connect_timeout = kConnectTimeout,
      .request_timeout = kRequestTimeout,
      .max_piece_bytes = kReadPieceBytes,
      .certificate_authority_file = environment.certificate_authority_file,
      .resolve_overrides = environment.resolve_overrides,
  });
  if (!client) return fail(fmt::format("Cannot prepare the download: {}", client.error()));
  return std::move(*client);
}

// One download in progress. The handlers run inside the HTTP client's request on this thread;
// the first failure is kept and stops the request.
struct PinnedTransfer {
  // The reference members are borrowed from the caller, so a transfer must not outlive the
  // download_pinned_file call that made it.
  const PinnedFile& file;
  TrustedHosts trusted;
  const DownloadHosts& hosts;
  const std::atomic<bool>& cancel;
  const DownloadProgressSink& progress;
  const Clock& clock;

  // The address of the GET in progress, against which a relative Location is resolved.
  std::string current_url;
  // Counts the GET in progress too, so it is 1 while the first answer is read.
  std::size_t visited_count = 0;
  std::optional<std::string> next_url;  // a redirect the policy follows
  std::optional<Error> failure;
  // Filled only once a final head has passed its checks and the destination is open; later steps
  // read its presence as "the body has begun".
  std::optional<StagedFileWriter> writer;
  Instant deadline{};
  std::uint64_t received_bytes = 0;

  platform::HttpNext stop_with(std::string message) {
    failure = Error{std::move(message)};
    return platform::HttpNext::stop;
  }

  // The checks before every read: progress, the cancel flag, the time limit.
  platform::HttpNext before_read() {
    // Progress comes first, so the sink also hears of the last bytes before a cancel. A cancel is
    // tested before the deadline and wins when both apply.
    if (progress) progress(received_bytes, file.size_bytes);
    if (cancel.load(std::memory_order_acquire)) return stop_with(std::string(kCancelled));
    if (now(clock) > deadline) {
      return stop_with(
          fmt::format("The {} download exceeded the time limit. Check the connection and try again.", file.label));
    }
    return platform::HttpNext::read_on;
  }

  // Sorts an answer in order: errors, redirects that may be followed, the remaining 3xx codes, and
  // then everything else, which is taken as the file itself.
  platform::HttpNext on_head(const platform::HttpResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
      return stop_with(fmt::format("The {} download was refused: {}", file.label, status_error_text(head.status)));
    }
    if (is_redirect_status(head.status)) {
      const std::string* location = platform::find_header(head, "location");
      std::optional<std::string> target =
          location ? platform::resolve_url_reference(current_url, *location) : std::nullopt;
      if (target && may_follow_redirect(*target, visited_count, trusted, hosts)) {
        // Stopping with next_url set and no failure is what tells fetch_into_destination to go
        // round again.
        next_url = std::move(*target);
        return platform::HttpNext::stop;
      }
    }
    // Reached by a redirect with no usable Location, by one the policy turns down, and by codes
    // such as 304.
    if (head.status >= 300 && head.status <= 399) return stop_with(std::string(kRedirectedToUntrustedHost));

    if (const std::string* length = platform::find_header(head, "content-length")) {
      std::optional<std::uint64_t> offered = parse_content_length(*length);
      // A missing or unreadable length is let through, because the received bytes are counted
      // anyway.
      if (offered && *offered != file.size_bytes) return stop_with(std::string(kUnexpectedSize));
    }

    // Opened only after the checks above, so a refused answer leaves an existing file as it was.
    // Truncating drops the remains of an earlier attempt.
    auto created = platform::open_path(file.destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) return stop_with(cannot_stage_download(platform::error_text(created.error())));
    writer.emplace(std::move(*created));
    deadline = now(clock) + kDownloadTimeLimit;
    return before_read();
  }

  platform::HttpNext on_body_piece(std::string_view piece) {
    if (!writer) {
      // The client delivers every head before its body; this only keeps a broken answer from
      // being written anywhere.
      return stop_with(fmt::format("The {} download was interrupted: the answer had no head.", file.label));
    }
    received_bytes += piece.size();
    // Tested before writing, so the piece that goes over is not stored: with 1,000 bytes pinned
    // and 900 received, a piece of 200 makes 1,100 and ends the download.
    if (received_bytes > file.size_bytes) {
      return stop_with(fmt::format("The {} download was larger than the pinned file.", file.label));
    }
    if (auto written = writer->write(piece); !written) {
      return stop_with(cannot_save_download(platform::error_text(written.error())));
    }
    return before_read();
  }
};

// Sends GETs from the download's first address, following the redirects the policy allows,
// until the answer whose body is the file has been read into the destination.
Result<void> fetch_into_destination(platform::HttpClient& client, PinnedTransfer& transfer) {
  const platform::HttpGetHandlers handlers{
      .on_head = [&](const platform::HttpResponseHead& head) { return transfer.on_head(head); },
      .on_body_piece = [&](std::string_view piece) { return transfer.on_body_piece(piece); },
  };
  transfer.current_url = transfer.file.url;
  for (;;) {
    ++transfer.visited_count;
    // A moved-from optional still counts as filled, so without this reset the loop would go on
    // after the final answer.
    transfer.next_url.reset();
    auto answer = platform::http_get(client, transfer.current_url, {"Accept: application/octet-stream"}, handlers);
    // Comes before the client's answer because a handler's own message says why the request was
    // stopped.
    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (!answer) {
      const platform::HttpFailure& failure = answer.error();
      if (failure.head_received && transfer.writer) {
        return fail(fmt::format("The {} download was interrupted: {}", transfer.file.label, failure.text));
      }
      return fail(fmt::format("The {} download could not start: {}", transfer.file.label, failure.text));
    }
    // A redirect's deliberate stop has to arrive here as a success, since an error has already
    // returned above.
    if (!transfer.next_url) return ok();
    transfer.current_url = std::move(*transfer.next_url);
  }
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lower_hex(const unsigned char* bytes, unsigned int count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (unsigned int i = 0; i < count; ++i) {
    // The high half goes first: 0x3f becomes "3f".
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0f];
  }
  return hex;
}

}  // namespace

// Names are compared byte for byte, and an empty configured name matches no host. The Moonshine
// choice accepts one exact host and no subdomains.
bool is_trusted_host(TrustedHosts trusted, std::string_view host, const DownloadHosts& names) {
  switch (trusted) {
    case TrustedHosts::hub:
      return (!names.hub.empty() && host == names.hub) || ends_with_subdomain_of(host, names.hub_domain) ||
             ends_with_subdomain_of(host, names.hub_short_domain);
    case TrustedHosts::code_host_release:
      return (!names.code_host.empty() && host == names.code_host) ||
             ends_with_subdomain_of(host, names.code_user_content_domain);
    case TrustedHosts::moonshine_download:
      return !names.moonshine_download.empty() && host == names.moonshine_download;
  }
  return false;
}

bool may_follow_redirect(const std::string& next_url, std::size_t visited_count, TrustedHosts trusted,
                         const DownloadHosts& names) {
  // The count includes the request that was just answered, so a limit of 2 would let the first and
  // second answers redirect but not the third.
  if (visited_count > kMaxVisitedBeforeRedirect) return false;
  std::optional<platform::UrlParts> parts = platform::parse_url(next_url);
  return parts && parts->scheme == "https" && is_trusted_host(trusted, parts->host, names);
}

const DownloadEnvironment& default_download_environment() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const DownloadEnvironment environment;
  return environment;
}

Result<void> download_pinned_file(const PinnedFile& file, TrustedHosts trusted, const std::atomic<bool>& cancel,
                                  const DownloadProgressSink& progress, const DownloadEnvironment& environment) {
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // Held for the whole call because the transfer refers to the hosts inside it.
  std::shared_ptr<const ModelPins> pins = current_model_pins();
  platform::HttpClient client = MURMLET_TRY(build_download_client(environment));
  PinnedTransfer transfer{file, trusted, pins->hosts, cancel, progress, environment.clock};
  MURMLET_TRY_VOID(fetch_into_destination(client, transfer));
  if (!transfer.writer) return fail(fmt::format("The {} download could not start: the answer had no head.", file.label));

  // Up to 8 KiB may still be waiting, and the destructor would drop a write error that must fail
  // the download.
  if (auto flushed = transfer.writer->flush(); !flushed) {
    return fail(cannot_save_download(platform::error_text(flushed.error())));
  }
  // Some write errors only show on closing, so this comes before the file is read back.
  if (auto closed = platform::close_file(transfer.writer->file); !closed) {
    return fail(cannot_save_download(platform::error_text(closed.error())));
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // The handlers catch only a body that is too long; one that ends early is caught here.
  if (transfer.received_bytes != file.size_bytes) {
    return fail(fmt::format("The download is incomplete ({} of {} bytes). Try again.", transfer.received_bytes,
                            file.size_bytes));
  }
  // Hashes what is on disk rather than the pieces as they arrived, so a fault in storing them is
  // noticed too.
  std::string digest = MURMLET_TRY(hash_staged_download(file.destination, file.size_bytes));
  if (!equal_ignoring_ascii_case(digest, file.sha256)) {
    return fail(fmt::format("The downloaded {} file did not match its pinned checksum. Nothing was installed.",
                            file.label));
  }
  return ok();
}

// Gives the SHA-256 as 64 small hex digits, and only for a file of exactly the expected size.
Result<std::string> hash_staged_download(const fs::path& path, std::uint64_t expected_size_bytes) {
  auto opened = platform::open_path(path, O_RDONLY);
  if (!opened) return fail("The download could not be read: " + platform::error_text(opened.error()));
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("The download could not be read completely.");
  }
  std::uint64_t count = 0;
  for (;;) {
    auto piece = platform::read_up_to(*opened, kHashReadBytes);
    if (!piece) return fail("The download could not be read completely.");
    if (piece->empty()) break;
    count += piece->size();
    // Ends the loop as soon as the file is too long, so one that keeps growing cannot hold it
    // here.
    if (count > expected_size_bytes) return fail("The download grew while it was being checked.");
    if (EVP_DigestUpdate(context.get(), piece->data(), piece->size()) != 1) {
      return fail("The download could not be read completely.");
    }
  }
  if (count != expected_size_bytes) {
    return fail(fmt::format("The download is incomplete ({} of {} bytes). Try again.", count, expected_size_bytes));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_bytes = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_bytes) != 1) {
    return fail("The download could not be read completely.");
  }
  return lower_hex(digest.data(), digest_bytes);
}

Result<void> check_install_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kCancelled));
  return ok();
}

// Accepts digits with one optional leading plus; "+" alone, spaces, commas and values beyond 64
// bits give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161, a 5 still fits and gives the largest value, while a 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Covers a failed write, flush or close; failing to open the destination is worded as staging
// instead.
std::string cannot_save_download(std::string_view error) { return fmt::format("Cannot save the download: {}", error); }

std::string cannot_stage_download(std::string_view error) { return fmt::format("Cannot stage the download: {}", error); }

std::string cannot_back_up_existing(std::string_view label, std::string_view error) {
  return fmt::format("Cannot back up the existing {}: {}", label, error);
}

std::string cannot_prepare_model_repair(std::string_view error) {
  return fmt::format("Cannot prepare model repair: {}", error);
}

std::string cannot_prepare_runtime_repair(std::string_view error) {
  return fmt::format("Cannot prepare runtime repair: {}", error);
}

std::string cannot_stage_punctuation(std::string_view error) {
  return fmt::format("Cannot stage punctuation: {}", error);
}

}  // namespace murmlet
