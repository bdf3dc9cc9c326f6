#pragma once
// The application's side of one exchange with the punctuation worker: the record of a running
// worker, the frame transfers that look at the caller's cancel check and the deadline before
// every partial read or write, and the call that numbers, sends and checks one request.
//
// The connection has 10 ms read and write time-outs, so a blocked transfer comes back to its
// checks at least every 10 ms. There is no reader thread: the calling thread does the I/O.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "models/punctuation_package.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/loopback_tcp.h"
#include "punctuation/punctuation_protocol.h"

namespace murmlet {

inline constexpr std::chrono::seconds kPunctuationCallTimeout{30};
inline constexpr std::chrono::milliseconds kPunctuationSocketTimeout{10};
inline constexpr std::string_view kPunctuationWaitStopped = "Punctuation wait stopped.";

// Asked before every partial transfer and once after the exchange; true asks the call to stop.
using PunctuationCancelCheck = std::function<bool()>;

// One running worker, owned by the worker slot. Dropping it closes the connection and then kills
// and reaps the child.
struct PunctuationWorker {
  PunctuationSelection selection;                   // what the worker was loaded with
  RuntimeEvidence evidence;                         // from its Ready reply; empty until then
  platform::ChildProcess child;                     // declared before the connection, so the connection closes first
  platform::UniqueFd connection;                    // blocking, 10 ms read and write time-outs, no send delay
  Instant last_use{};                               // set at the start and by every completed call
  std::uint64_t request_counter = 0;                // id of the last request sent
  Clock clock = system_clock();                     // of the deadlines and the last use
  Duration call_timeout = kPunctuationCallTimeout;  // each call's deadline
};

// What a transfer waits on: the connection, the caller's cancel check and a deadline.
struct PunctuationWait {
  const platform::UniqueFd& connection;
  const PunctuationCancelCheck& cancel;
  const Clock& clock;
  Instant deadline;
};

// Writes all of `bytes`. "Punctuation wait stopped." once the cancel check answers true or the
// deadline is reached; "failed to write whole buffer" when a write moves nothing; otherwise the
// system's text of a failed write. With more to follow, the bytes wait for the next write, so the
// worker wakes once for a frame's length and body.
Result<void> write_punctuation_frame(const PunctuationWait& wait, std::string_view bytes,
                                     platform::MoreFollows more = platform::MoreFollows::no);

// Fills `buffer` the same way; "failed to fill whole buffer" at the end of the stream.
Result<void> read_punctuation_frame(const PunctuationWait& wait, std::span<char> buffer);

// The caller's own work that the reply does not need, done while the worker computes it: run
// once the whole request is sent and before the reply is read, inside the call's time-out.
using PunctuationWhileWaiting = std::function<void()>;

// Sends `operation` as the worker's next request and reads its response within the worker's call
// time-out (30 s). The kind the worker sent under Err comes back as the error; so does the
// failure of any step, and Cancelled whenever the cancel check answers true at the end, even
// over a reply. The reply's kind is not checked against the operation: that is the caller's.
std::expected<PunctuationReply, PunctuationErrorKind> call_punctuation_worker(
    PunctuationWorker& worker, const PunctuationOperation& operation, const PunctuationCancelCheck& cancel,
    const PunctuationWhileWaiting& while_waiting = {});

}  // namespace murmlet
