/*
 * Downloads pinned files into a staging place and accepts each one only when its byte count and
 * SHA-256 digest equal the pins. The three public download functions each fill a FetchRules and
 * hand it to fetch_pinned_file, which drives the HTTP client through a PinnedTransfer. That object
 * carries the state between the client's handlers: on_head judges the answer and opens the file,
 * on_body_piece counts and writes. Hashing starts only after the file is flushed and closed. A
 * failure returns as a sentence for the user, and the staged file is not deleted here.
 */
#include "install/model_download.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/saturating.h"
#include "base/text_utf8.h"
#include "install/install_state.h"
#include "install/model_staging.h"
#include "models/file_sha256.h"
#include "models/model_verification.h"
#include "platform/file_reading.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace murmlet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// MURMLET_VERSION has to be a macro for a string literal, since the two literals are joined at
// compile time.
constexpr std::string_view kUserAgent = "Murmlet/" MURMLET_VERSION;
constexpr auto kConnectTimeout = 30s;
constexpr auto kRequestTimeout = 3600s;
// Counted from the accepted head by the environment's clock and tested only between pieces. A
// server that falls silent never reaches that test, so only the two timeouts above, handed to the
// HTTP client, can end such a wait.
constexpr auto kDownloadTimeLimit = 3600s;
constexpr std::size_t kReadPieceBytes = 256 * 1024;
constexpr std::size_t kWriteBufferBytes = 8 * 1024;
constexpr std::size_t kInstallHashReadBytes = 256 * 1024;

constexpr std::string_view kDownloadCancelled = kInstallCancelledMessage;
constexpr std::string_view kRedirectedToUntrustedHost =
    "The download was redirected to a host Murmlet does not trust. Nothing was installed.";
constexpr std::string_view kUnexpectedSize = "The server offered an unexpected download size. Nothing was installed.";
constexpr std::string_view kCouldNotReadCompletely = "The download could not be read completely.";
constexpr std::string_view kSpeechModelLabel = "speech model";

std::string incomplete_text(std::uint64_t received, std::uint64_t expected) {
  return fmt::format("The download is incomplete ({} of {} bytes). Try again.", received, expected);
}

std::string checksum_mismatch_text(std::string_view label) {
  return fmt::format("The downloaded {} file did not match its pinned checksum. Nothing was installed.", label);
}

std::string labelled_time_limit_text(std::string_view label) {
  return fmt::format("The {} download exceeded the time limit. Check the connection and try again.", label);
}

// The checks a download makes between reads. After every piece all three run in this order;
// before the first read each member of the family has an order of its own.
enum class CheckStep { progress, cancel, deadline };
// The order decides what is reported before any byte arrives. With the pinned order the sink gets
// a report of 0 bytes even when the cancel flag is already set; the install order reports nothing
// until the first piece; the speech model order reports 0 bytes only if not cancelled. After a
// piece, progress goes first, so the bytes just written are reported even when the next check
// stops the download.
constexpr CheckStep kPinnedFirstChecks[] = {CheckStep::progress, CheckStep::cancel, CheckStep::deadline};
constexpr CheckStep kInstallFirstChecks[] = {CheckStep::cancel, CheckStep::deadline};
constexpr CheckStep kSpeechModelFirstChecks[] = {CheckStep::cancel, CheckStep::progress, CheckStep::deadline};
constexpr CheckStep kChecksAfterPiece[] = {CheckStep::progress, CheckStep::cancel, CheckStep::deadline};

// What differs between the members of the download family while the bytes arrive.
struct FetchRules {
  TrustedHosts trusted = TrustedHosts::hub;
  // A view, not a copy: the array behind it must outlive the transfer, as the constants above do.
  std::span<const CheckStep> first_checks;
  std::function<void(std::uint64_t received_bytes)> report_progress;
  std::string time_limit_text;
};

// The dot is tested apart, so a name that merely ends in the same letters is refused. For the
// domain "example.org" (11 characters), "a.example.org" passes, "badexample.org" fails on the dot,
// and ".example.org" fails because 12 is not more than 12. The bare domain itself does not match
// either, and an empty domain matches nothing.
bool ends_with_subdomain_of(std::string_view host, std::string_view domain) {
  return !domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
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

// The staged file, written through a small buffer: pieces that do not fit in it are written
// straight through, so a 256 KiB piece costs one system call. A download that fails leaves what
// it received in the file, so the buffer is flushed on every way out.
struct StagedFileWriter {
  platform::UniqueFd file;
  std::vector<char> buffer;

  explicit StagedFileWriter(platform::UniqueFd opened) : file(std::move(opened)) { buffer.reserve(kWriteBufferBytes); }
  StagedFileWriter(StagedFileWriter&&) = delete;
  // Runs before the member `file` is destroyed, so the descriptor is still open for the last
  // bytes. The result is dropped here, which is why the successful path has to flush and close
  // explicitly to learn of an error.
  ~StagedFileWriter() { (void)flush(); }

  platform::SystemResult<void> flush() {
    if (buffer.empty()) return {};
    auto written = platform::write_all(file, std::string_view(buffer.data(), buffer.size()));
    // Cleared even when the write failed, so the destructor's flush does not write the same bytes
    // a second time.
    buffer.clear();
    return written;
  }

  platform::SystemResult<void> write(std::string_view piece) {
    // Keeps the bytes in order: whatever is buffered goes out before a piece that does not fit
    // beside it. With 8000 bytes waiting, a 300-byte piece makes 8300 > 8192, so the 8000 are
    // written and the 300 buffered. A piece of 8192 or more can only find the buffer empty after
    // this step, so it may go straight to the file.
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
      .connect_overrides = environment.connect_overrides,
  });
  if (!client) return fail(fmt::format("Cannot prepare the download: {}", client.error()));
  return std::move(*client);
}

// One download in progress. The handlers run inside the HTTP client's request on this thread;
// the first failure is kept and stops the request.
struct PinnedTransfer {
  // The five references are borrowed, so what they name must live until the transfer ends;
  // fetch_pinned_file holds the model pins for that reason.
  const PinnedFile& file;
  const FetchRules& rules;
  const DownloadHosts& hosts;
  const std::atomic<bool>& cancel;
  const Clock& clock;

  std::string current_url;
  std::size_t visited_count = 0;
  std::optional<std::string> next_url;  // a redirect the policy follows
  std::optional<Error> failure;
  // Set only once an answer is accepted as the file, so it also tells whether a body may be
  // written and whether a failure counts as interrupted or as not started.
  std::optional<StagedFileWriter> writer;
  // Has no meaning until on_head sets it, which happens just before the first run_checks.
  Instant deadline{};
  std::uint64_t received_bytes = 0;

  platform::HttpNext stop_with(std::string message) {
    failure = Error{std::move(message)};
    return platform::HttpNext::stop;
  }

  // Stops at the first check that fails, so later steps in the list are not run. The deadline test
  // is strict: a piece arriving exactly at the limit is still accepted.
  platform::HttpNext run_checks(std::span<const CheckStep> steps) {
    for (CheckStep step : steps) {
      switch (step) {
        case CheckStep::progress:
          if (rules.report_progress) rules.report_progress(received_bytes);
          break;
        case CheckStep::cancel:
          if (cancel.load(std::memory_order_acquire)) return stop_with(std::string(kDownloadCancelled));
          break;
        case CheckStep::deadline:
          if (now(clock) > deadline) return stop_with(rules.time_limit_text);
          break;
      }
    }
    return platform::HttpNext::read_on;
  }

  // Judges the answer from worst to best: refused statuses, redirects, then the offered size. The
  // destination is touched only after all of them pass, so an error page or a redirect's body
  // never reaches the file.
  platform::HttpNext on_head(const platform::HttpResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
      return stop_with(fmt::format("The {} download was refused: {}", file.label, http_status_error_text(head.status)));
    }
    if (is_redirect_status(head.status)) {
      const std::string* location = platform::find_header(head, "location");
      // A Location may be relative, so it is resolved against the address just requested, not the
      // first one. Stopping with `next_url` set and `failure` empty is the signal for
      // fetch_into_destination to send another request.
      std::optional<std::string> target =
          location ? platform::resolve_url_reference(current_url, *location) : std::nullopt;
      if (target && may_follow_redirect(*target, visited_count, rules.trusted, hosts)) {
        next_url = std::move(*target);
        return platform::HttpNext::stop;
      }
    }
    // Catches a redirect without a usable Location, one the policy refused, and the 3xx codes that
    // is_redirect_status leaves out, such as 304.
    if (head.status >= 300 && head.status <= 399) return stop_with(std::string(kRedirectedToUntrustedHost));

    // Lets a wrong file be refused before a byte is stored. A missing or unreadable length is no
    // failure, because the bytes are counted as they arrive and compared again at the end.
    if (const std::string* length = platform::find_header(head, "content-length")) {
      std::optional<std::uint64_t> offered = parse_content_length(*length);
      if (offered && *offered != file.size_bytes) return stop_with(std::string(kUnexpectedSize));
    }

    // O_TRUNC drops what an earlier attempt left in the file, so each download starts from byte 0;
    // nothing is resumed.
    auto created = platform::open_path(file.destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) return stop_with(cannot_stage_download(platform::error_text(created.error())));
    writer.emplace(std::move(*created));
    deadline = now(clock) + kDownloadTimeLimit;
    return run_checks(rules.first_checks);
  }

  platform::HttpNext on_body_piece(std::string_view piece) {
    if (!writer) {
      // The client delivers every head before its body; this only keeps a broken answer from
      // being written anywhere.
      return stop_with(fmt::format("The {} download was interrupted: the answer had no head.", file.label));
    }
    // Counted before writing, so nothing of an oversized piece is stored. With 1000 bytes pinned
    // and 900 received, a piece of 200 makes 1100 and is refused whole.
    received_bytes += piece.size();
    if (received_bytes > file.size_bytes) {
      return stop_with(fmt::format("The {} download was larger than the pinned file.", file.label));
    }
    if (auto written = writer->write(piece); !written) {
      return stop_with(cannot_save_download(platform::error_text(written.error())));
    }
    return run_checks(kChecksAfterPiece);
  }
};

// Sends GETs from the download's first address, following the redirects the policy allows,
// until the answer whose body is the file has been read into the destination.
Result<void> fetch_into_destination(platform::HttpClient& client, PinnedTransfer& transfer) {
  const platform::HttpGetHandlers handlers{
      .on_head = [&](const platform::HttpResponseHead& head) { return transfer.on_head(head); },
      .on_body_piece = [&](std::string_view piece) { return transfer.on_body_piece(piece); },
  };
  // Comes from the caller's PinnedFile; may_follow_redirect is asked only about the addresses that
  // redirects name.
  transfer.current_url = transfer.file.url;
  for (;;) {
    // Raised before the request, so the count that on_head passes to the policy includes the
    // answer being judged.
    ++transfer.visited_count;
    transfer.next_url.reset();
    auto answer = platform::http_get(client, transfer.current_url, {"Accept: application/octet-stream"}, handlers);
    // Looked at before the client's own result, because a handler that stopped the request has the
    // more exact reason.
    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (!answer) {
      const platform::HttpFailure& failure = answer.error();
      if (failure.head_received && transfer.writer) {
        return fail(fmt::format("The {} download was interrupted: {}", transfer.file.label, failure.text));
      }
      return fail(fmt::format("The {} download could not start: {}", transfer.file.label, failure.text));
    }
    // Without a redirect to follow, the answer was the file itself. The loop ends because the
    // policy refuses further redirects beyond its limit.
    if (!transfer.next_url) return ok();
    transfer.current_url = std::move(*transfer.next_url);
  }
}

// Everything up to the digest: the file is in its destination with exactly the pinned number
// of bytes, closed, and the install was not cancelled meanwhile.
Result<void> fetch_pinned_file(const PinnedFile& file, const FetchRules& rules, const std::atomic<bool>& cancel,
                               const DownloadEnvironment& environment) {
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // Kept in a local for the whole function: the transfer refers to `hosts` inside this object,
  // which must not be freed while the request runs.
  std::shared_ptr<const ModelPins> pins = current_model_pins();
  platform::HttpClient client = MURMLET_TRY(build_download_client(environment));
  PinnedTransfer transfer{file, rules, pins->hosts, cancel, environment.clock};
  MURMLET_TRY_VOID(fetch_into_destination(client, transfer));
  // A request can end without failure and without an accepted head; using `writer` below would
  // then be undefined.
  if (!transfer.writer)
    return fail(fmt::format("The {} download could not start: the answer had no head.", file.label));

  // Small pieces may still sit in the buffer, and a write error may first show at close, so both
  // results are checked before the file is hashed.
  if (auto flushed = transfer.writer->flush(); !flushed) {
    return fail(cannot_save_download(platform::error_text(flushed.error())));
  }
  if (auto closed = platform::close_file(transfer.writer->file); !closed) {
    return fail(cannot_save_download(platform::error_text(closed.error())));
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // on_body_piece has already refused too many bytes, so a difference here means too few, for
  // example 900 of 1000 after the connection ended early.
  if (transfer.received_bytes != file.size_bytes)
    return fail(incomplete_text(transfer.received_bytes, file.size_bytes));
  return ok();
}

// A digest pass that ended early, as the download engine reports it: a read or OpenSSL failure
// as the one sentence of an unreadable download, a stop (cancellation, growth) with its own text.
std::string pass_failure_text(const Sha256PassFailure& failure) {
  if (const Error* stopped = std::get_if<Error>(&failure)) return stopped->message;
  return std::string(kCouldNotReadCompletely);
}

}  // namespace

// An empty configured name matches nothing, so a host left unset is not trusted by accident. The
// code host and the Moonshine host must match exactly; the hub matches exactly or through a
// subdomain of either hub domain.
bool is_trusted_host(TrustedHosts trusted, std::string_view host, const DownloadHosts& names) {
  switch (trusted) {
    case TrustedHosts::hub:
      return (!names.hub.empty() && host == names.hub) || ends_with_subdomain_of(host, names.hub_domain) ||
             ends_with_subdomain_of(host, names.hub_short_domain);
    case TrustedHosts::code_host_release:
      return (!names.code_host.empty() && host == names.code_host) ||
             ends_with_subdomain_of(host, names.code_user_content_domain);
    case TrustedHosts::moonshine_download: return !names.moonshine_download.empty() && host == names.moonshine_download;
  }
  return false;
}

// `visited_count` is the number of requests sent so far. With a limit of N, the answer to request
// N may still redirect, while that to request N + 1 may not. The target must also parse, use https
// and belong to the download's own set of hosts, so a redirect cannot step down to plain http.
bool may_follow_redirect(const std::string& next_url, std::size_t visited_count, TrustedHosts trusted,
                         const DownloadHosts& names) {
  if (visited_count > kMaxVisitedBeforeRedirect) return false;
  std::optional<platform::UrlParts> parts = platform::parse_url(next_url);
  return parts && parts->scheme == "https" && is_trusted_host(trusted, parts->host, names);
}

// Built on the first call, which C++ makes happen once even when threads race for it; later calls
// return the same slot.
ProcessSlot<DownloadEnvironment>& default_download_environment_slot() {
  static ProcessSlot<DownloadEnvironment> slot;
  return slot;
}

DownloadEnvironment default_download_environment() { return default_download_environment_slot().get(); }

// Reports raw received bytes against the size of this one file, so the sink can see the full size
// before the digest is known. Success is the return value, not the last progress report.
Result<void> download_pinned_file(const PinnedFile& file, DownloadOrigin origin, const std::atomic<bool>& cancel,
                                  const DownloadProgressSink& progress, const DownloadEnvironment& environment) {
  const FetchRules rules{
      .trusted = origin == DownloadOrigin::code_host ? TrustedHosts::code_host_release : TrustedHosts::hub,
      .first_checks = kPinnedFirstChecks,
      .report_progress =
          [&](std::uint64_t received) {
            if (progress) progress(received, file.size_bytes);
          },
      .time_limit_text = labelled_time_limit_text(file.label),
  };
  MURMLET_TRY_VOID(fetch_pinned_file(file, rules, cancel, environment));
  std::string digest = MURMLET_TRY(hash_staged_download(file.destination, file.size_bytes));
  // Case is ignored because the same digest may be written with upper- or lower-case hex letters.
  if (!equals_ignoring_ascii_case(digest, file.sha256)) return fail(checksum_mismatch_text(file.label));
  return ok();
}

Result<void> download_install_file(const PinnedFile& file, DownloadOrigin origin, const InstallFileProgress& progress,
                                   const std::atomic<bool>& cancel, const DownloadEnvironment& environment) {
  // Decides where redirects may lead. Only a file not from the code host can get the Moonshine
  // rule, and only when its address starts with that host; the closing slash keeps a longer host
  // name with the same beginning from matching.
  TrustedHosts trusted = TrustedHosts::hub;
  if (origin == DownloadOrigin::code_host) {
    trusted = TrustedHosts::code_host_release;
  } else if (const std::string& moonshine = current_model_pins()->hosts.moonshine_download;
             !moonshine.empty() && file.url.starts_with("https://" + moonshine + "/")) {
    trusted = TrustedHosts::moonshine_download;
  }
  const FetchRules rules{
      .trusted = trusted,
      .first_checks = kInstallFirstChecks,
      .report_progress =
          [&](std::uint64_t received) {
            const std::uint64_t total = progress.total_bytes;
            // Places this file within the whole install and stays one byte short of the total, so
            // the install does not look finished before verification. With a total of 1000 and an
            // offset of 900, 50 received bytes show 950 and all 100 show 999, not 1000. A total of
            // 0 shows 0, which also avoids 0 - 1 wrapping round.
            const std::uint64_t done =
                total == 0 ? 0 : std::min(total - 1, saturating_add(progress.offset_bytes, received));
            set_install_progress(progress.install_id, done, total);
          },
      .time_limit_text = "The download exceeded the time limit. Check the connection and try again.",
  };
  MURMLET_TRY_VOID(fetch_pinned_file(file, rules, cancel, environment));

  // Set after the file is closed and before hashing, since the pass over a large file takes time
  // in which no bytes arrive.
  set_install_state(progress.install_id, InstallPhase::Verifying);
  // The install's own second pass: larger reads, the cancel flag before each of them, and no
  // growth check (a file that grew is reported as incomplete with its larger count).
  auto opened = platform::open_regular_file(file.destination, platform::FollowLinks::No);
  if (!opened) return fail(std::string(kCouldNotReadCompletely));
  auto pass = sha256_file_pass(*opened, kInstallHashReadBytes,
                               {.before_read = [&] { return check_install_cancelled(cancel); }});
  if (!pass) return fail(pass_failure_text(pass.error()));
  if (pass->counted_bytes != file.size_bytes) return fail(incomplete_text(pass->counted_bytes, file.size_bytes));
  if (!equals_ignoring_ascii_case(pass->hex, file.sha256)) return fail(checksum_mismatch_text(file.label));
  return ok();
}

Result<void> download_speech_model_files(const fs::path& models_root, const GgufSpeechModel& model,
                                         const fs::path& staging_folder, const fs::path& final_folder,
                                         const std::atomic<bool>& cancel, const SpeechModelProgress& progress,
                                         const DownloadEnvironment& environment) {
  const std::string hub = current_model_pins()->hosts.hub;
  std::uint64_t completed_bytes = 0;  // pinned sizes of the files already proven
  // One after the other, decoder first; a failure in either returns before anything is activated.
  for (const PinnedHubFile* part : {&model.decoder, &model.projector}) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    const PinnedFile file{
        .url = fmt::format("https://{}/{}/resolve/{}/{}", hub, part->repository, part->revision, part->file_name),
        .destination = staging_folder / part->file_name,
        .size_bytes = part->size_bytes,
        .sha256 = part->sha256,
        .label = std::string(kSpeechModelLabel),
    };
    const FetchRules rules{
        .trusted = TrustedHosts::hub,
        .first_checks = kSpeechModelFirstChecks,
        .report_progress =
            [&](std::uint64_t received) {
              const std::uint64_t total = progress.total_bytes;
              // With a base of 100, a decoder of 600, a projector of 300 and a total of 1000, 150
              // bytes of the projector show 100 + 600 + 150 = 850. Its last byte would make 1000
              // but shows 999, until the activation below succeeds.
              const std::uint64_t sum = saturating_add(saturating_add(progress.base_bytes, completed_bytes),
                                                       std::min(file.size_bytes, received));
              set_install_progress(progress.install_id, total == 0 ? 0 : std::min(total - 1, sum), total);
            },
        .time_limit_text = labelled_time_limit_text(kSpeechModelLabel),
    };
    MURMLET_TRY_VOID(fetch_pinned_file(file, rules, cancel, environment));
    std::string digest = MURMLET_TRY(hash_staged_download(file.destination, file.size_bytes));
    if (!equals_ignoring_ascii_case(digest, file.sha256)) return fail(checksum_mismatch_text(kSpeechModelLabel));
    // A second check that must agree before the file counts as proven. Its refusal names the file,
    // where the digest refusal above says only "speech model".
    bool proven = MURMLET_TRY(verify_pinned_model_file(file.destination, file.size_bytes, file.sha256));
    if (!proven) {
      return fail(
          fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", part->file_name));
    }
    completed_bytes = saturating_add(completed_bytes, file.size_bytes);
  }
  // The last point at which a cancel is noticed; once activation starts, this function no longer
  // looks at the flag.
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  MURMLET_TRY_VOID(activate_staged_folder(models_root, staging_folder, final_folder, "llama.cpp speech model"));
  // The full total is reported only here, after both files are proven and the folder is activated.
  set_install_progress(progress.install_id, progress.total_bytes, progress.total_bytes);
  return ok();
}

// Reads the file back from disk, so the digest proves what was stored and not just what was
// received. The caller compares the returned hex digest with its pin.
Result<std::string> hash_staged_download(const fs::path& path, std::uint64_t expected_size_bytes) {
  auto opened = platform::open_regular_file(path, platform::FollowLinks::No);
  if (!opened) {
    // A folder has nothing to read, as a file cut short has too little.
    if (opened.error().code == EISDIR) return fail(std::string(kCouldNotReadCompletely));
    return fail("The download could not be read: " + platform::error_text(opened.error()));
  }
  auto pass = sha256_file_pass(*opened, kSha256ReadBytes, {.after_read = [&](std::uint64_t counted) -> Result<void> {
    // Ends the pass as soon as the count goes over, so a file that keeps growing cannot hold it
    // forever. With 1000 expected, 1001 stops here, while 900 reaches the end and is reported as
    // incomplete.
    if (counted > expected_size_bytes) return fail("The download grew while it was being checked.");
    return ok();
  }});
  if (!pass) return fail(pass_failure_text(pass.error()));
  if (pass->counted_bytes != expected_size_bytes)
    return fail(incomplete_text(pass->counted_bytes, expected_size_bytes));
  return std::move(pass->hex);
}

// Gives the same text as a cancel noticed between pieces, so the user reads one message whichever
// step saw the flag.
Result<void> check_install_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kDownloadCancelled));
  return ok();
}

// Answers nothing for text that is not a plain decimal number, including spaces, a minus sign or a
// list such as "5, 5"; on_head then treats the length as not given.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the number cannot wrap. After 1844674407370955161 a further
    // digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives "HTTP status client error (404 Not Found)" for 404, and "HTTP status client error (418)"
// where no phrase is listed. Everything below 500 is called a client error, so callers should pass
// only 4xx and 5xx codes.
std::string http_status_error_text(int status) {
  std::string_view kind = status < 500 ? "client error" : "server error";
  std::string_view reason = canonical_reason(status);
  if (reason.empty()) return fmt::format("HTTP status {} ({})", kind, status);
  return fmt::format("HTTP status {} ({} {})", kind, status, reason);
}

// Used once the file is open, for a failed write, flush or close; a failure to open it gets the
// staging text below.
std::string cannot_save_download(std::string_view error) { return fmt::format("Cannot save the download: {}", error); }

std::string cannot_stage_download(std::string_view error) {
  return fmt::format("Cannot stage the download: {}", error);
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
