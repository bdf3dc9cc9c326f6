#pragma once
// The worker's side of the conversation on its one connection: read a request, check its
// version and number, run the operation, answer, and end after any error reply or broken rule.
//
// The worker's reads and writes are bounded as the recognition worker's are, so that an owner
// that stops talking without closing the connection does not hold the worker for good: the
// first request, which the host sends as soon as it has accepted the worker, within 15 seconds;
// each later one within a day; every reply within 15 seconds.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "models/punctuation_package.h"
#include "platform/files.h"
#include "punctuation/punctuation_protocol.h"

namespace murmlet {

// What the worker does for each operation.
struct PunctuationWorkerOperations {
  // Loads the selection's package; the evidence of the Ready reply, or why it failed.
  std::function<std::expected<RuntimeEvidence, PunctuationErrorKind>(const PunctuationSelection&)> load;
  // Labels `text` with the model loaded for `selection`, the connection's one Load.
  std::function<std::expected<PunctuationLabels, PunctuationErrorKind>(const PunctuationSelection& selection,
                                                                       const std::string& text)>
      predict;
};

// Serves requests until the connection ends, a request breaks the protocol (a length out of
// range, a body that does not parse, another version, an id that is not the previous one plus
// one: no reply), or an error reply has been written. A second Load and a text over 1,048,576
// bytes are answered Output, a Predict before a successful Load is answered Load. The connection
// is closed when the function returns.
struct PunctuationServeBounds {
  std::chrono::milliseconds first_request = std::chrono::seconds(15);
  std::chrono::milliseconds idle = std::chrono::hours(24);
  std::chrono::milliseconds reply = std::chrono::seconds(15);
};

// A read that waits past its bound ends the connection like its end.
void serve_punctuation_connection(platform::UniqueFd socket, const PunctuationWorkerOperations& operations,
                                  PunctuationServeBounds bounds = {});

}  // namespace murmlet
