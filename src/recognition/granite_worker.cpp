#include "recognition/granite_worker.h"

namespace murmlet {

// The worker's body arrives with the Granite engine; until then every start fails, so an owner
// that starts it sees an ordinary worker failure.
Result<void> run_granite_worker() { return fail("The Granite worker is not part of this build yet."); }

}  // namespace murmlet
