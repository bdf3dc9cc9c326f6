#pragma once
// The worker's side of the conversation on its one connection: read a request, check its
// version and number, run the operation, answer, and end after any error reply or broken rule.
//
// The worker's reads and writes have no deadline: it waits for the application for as long as
// the connection stays open.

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
void serve_punctuation_connection(platform::UniqueFd socket, const PunctuationWorkerOperations& operations);

}  // namespace murmlet
