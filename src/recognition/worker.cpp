#include "recognition/worker.h"

namespace murmlet {

// The worker's body arrives with the recognition service; until then every start fails.
Result<void> run_recognition_worker(Result<std::string> endpoint) {
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  return fail("The recognition worker is not part of this build yet.");
}

}  // namespace murmlet
