#include "punctuation/punctuation_call.h"

#include <limits>
#include <string>

#include "workers/worker_channel.h"

namespace murmlet {
namespace {

// The checks before each partial transfer.
FrameCheck punctuation_wait_check(const PunctuationWait& wait) {
  return [&wait]() -> Result<void> {
    if (wait.cancel() || now(wait.clock) >= wait.deadline) return fail(std::string(kPunctuationWaitStopped));
    return ok();
  };
}

// The sentence of a failed transfer, with `end_of_stream` for a peer that moved nothing.
Error punctuation_transfer_error(FrameError error, std::string_view end_of_stream) {
  switch (error.fault) {
    case FrameFault::Stopped: return std::move(error.stop);
    case FrameFault::Failed: return Error{platform::error_text(error.system)};
    case FrameFault::Closed:
    case FrameFault::Refused: break;
  }
  return Error{std::string(end_of_stream)};
}

// Steps 3 to 7 of a call: encode, send, receive and check the response to `id`.
std::expected<PunctuationReply, PunctuationErrorKind> punctuation_exchange(
    const PunctuationWait& wait, std::uint64_t id, const PunctuationOperation& operation,
    const PunctuationWhileWaiting& while_waiting) {
  using enum PunctuationErrorKind;
  std::optional<std::string> payload = write_punctuation_request_json({.request = id, .operation = operation});
  if (!payload || payload->size() > kPunctuationFrameMaxBytes) return std::unexpected(Output);

  const FrameCheck check = punctuation_wait_check(wait);
  if (!write_frame(wait.connection, *payload, kPunctuationFrameLimits, check)) return std::unexpected(Runtime);
  if (while_waiting) while_waiting();

  // The buffer is allocated only for a length in range, so a broken peer costs at most 8 MiB.
  auto body = read_frame(wait.connection, kPunctuationFrameLimits, check);
  if (!body) return std::unexpected(body.error().fault == FrameFault::Refused ? Output : Runtime);

  auto response = parse_punctuation_response(*body);
  if (!response) return std::unexpected(Output);
  // A stale or foreign response ends the call: nothing is skipped to look for the right one.
  if (response->version != kPunctuationProtocolVersion || response->request != id) return std::unexpected(Output);
  return std::move(response->result);
}

}  // namespace

Result<void> write_punctuation_frame(const PunctuationWait& wait, std::string_view bytes, platform::MoreFollows more) {
  auto sent = send_exactly(wait.connection, bytes, punctuation_wait_check(wait), more);
  if (!sent)
    return std::unexpected(punctuation_transfer_error(std::move(sent.error()), "failed to write whole buffer"));
  return ok();
}

Result<void> read_punctuation_frame(const PunctuationWait& wait, std::span<char> buffer) {
  auto got = receive_exactly(wait.connection, buffer, punctuation_wait_check(wait));
  if (!got) return std::unexpected(punctuation_transfer_error(std::move(got.error()), "failed to fill whole buffer"));
  return ok();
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
