#include "punctuation/punctuation_call.h"

#include <array>
#include <cerrno>
#include <limits>
#include <string>

#include "platform/loopback_tcp.h"

namespace murmlet {
namespace {

using platform::SystemResult;

// The checks before each partial transfer.
bool wait_stopped(const PunctuationWait& wait) { return wait.cancel() || now(wait.clock) >= wait.deadline; }

// A time-out of the socket or a signal only means: look at the checks again.
bool is_retry(const platform::SystemError& error) {
  return error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == EINTR;
}

template <class Transfer>
Result<void> transfer_all(const PunctuationWait& wait, std::size_t size, std::string_view end_of_stream,
                          Transfer transfer_some) {
  std::size_t done = 0;
  while (done < size) {
    if (wait_stopped(wait)) return fail(std::string(kPunctuationWaitStopped));
    SystemResult<std::size_t> moved = transfer_some(done);
    if (!moved) {
      if (is_retry(moved.error())) continue;
      return fail(platform::error_text(moved.error()));
    }
    if (*moved == 0) return fail(std::string(end_of_stream));
    done += *moved;
  }
  return ok();
}

// Steps 3 to 7 of a call: encode, send, receive and check the response to `id`.
std::expected<PunctuationReply, PunctuationErrorKind> punctuation_exchange(
    const PunctuationWait& wait, std::uint64_t id, const PunctuationOperation& operation,
    const PunctuationWhileWaiting& while_waiting) {
  using enum PunctuationErrorKind;
  std::optional<std::string> payload =
      write_punctuation_request_json({.request = id, .operation = operation});
  if (!payload || payload->size() > kPunctuationFrameMaxBytes) return std::unexpected(Output);

  const auto length_bytes = punctuation_frame_length(static_cast<std::uint32_t>(payload->size()));
  if (!write_punctuation_frame(wait, std::string_view(length_bytes.data(), length_bytes.size()),
                               platform::MoreFollows::yes)) {
    return std::unexpected(Runtime);
  }
  if (!write_punctuation_frame(wait, *payload)) return std::unexpected(Runtime);
  if (while_waiting) while_waiting();

  std::array<char, kPunctuationFrameLengthBytes> reply_length{};
  if (!read_punctuation_frame(wait, reply_length)) return std::unexpected(Runtime);
  const std::uint32_t length = punctuation_frame_length_value(reply_length);
  // The buffer is allocated only for a length in range, so a broken peer costs at most 8 MiB.
  if (length == 0 || length > kPunctuationFrameMaxBytes) return std::unexpected(Output);
  std::string body(length, '\0');
  if (!read_punctuation_frame(wait, std::span(body.data(), body.size()))) return std::unexpected(Runtime);

  auto response = parse_punctuation_response(body);
  if (!response) return std::unexpected(Output);
  // A stale or foreign response ends the call: nothing is skipped to look for the right one.
  if (response->version != kPunctuationProtocolVersion || response->request != id) return std::unexpected(Output);
  return std::move(response->result);
}

}  // namespace

Result<void> write_punctuation_frame(const PunctuationWait& wait, std::string_view bytes,
                                     platform::MoreFollows more) {
  return transfer_all(wait, bytes.size(), "failed to write whole buffer", [&](std::size_t done) {
    return platform::send_some(wait.connection, bytes.substr(done), more);
  });
}

Result<void> read_punctuation_frame(const PunctuationWait& wait, std::span<char> buffer) {
  return transfer_all(wait, buffer.size(), "failed to fill whole buffer", [&](std::size_t done) {
    return platform::receive_once(wait.connection, buffer.data() + done, buffer.size() - done);
  });
}

std::expected<PunctuationReply, PunctuationErrorKind> call_punctuation_worker(
    PunctuationWorker& worker, const PunctuationOperation& operation, const PunctuationCancelCheck& cancel,
    const PunctuationWhileWaiting& while_waiting) {
  std::expected<PunctuationReply, PunctuationErrorKind> outcome = std::unexpected(PunctuationErrorKind::Output);
  const Instant deadline = now(worker.clock) + worker.call_timeout;
  if (worker.request_counter != std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t id = ++worker.request_counter;
    outcome = punctuation_exchange(PunctuationWait{worker.connection, cancel, worker.clock, deadline}, id, operation,
                                   while_waiting);
  }
  // The last word over any outcome: a cancel, then the deadline (which may have passed while the
  // response was being parsed).
  if (cancel()) return std::unexpected(PunctuationErrorKind::Cancelled);
  const Instant finished = now(worker.clock);
  if (finished >= deadline) return std::unexpected(PunctuationErrorKind::Runtime);
  worker.last_use = finished;
  return outcome;
}

}  // namespace murmlet
