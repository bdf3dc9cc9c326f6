#pragma once
// The model library as the running application answers it: the settings of a fresh snapshot and
// the rows waiting in the setup's download queue.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "install/model_library.h"

namespace murmlet {

struct Runtime;

// Shows every row that is not installed and waits in the setup's download queue as "queued",
// under the setup state lock. The queue's worker reads the catalog without this. A queue that
// cannot be read leaves the rows as they are: the library itself never fails.
void mark_queued_setup_downloads(ModelLibrary& library, const std::filesystem::path& data_root);

// The body of the `get_model_library` command: the settings of a fresh snapshot (its failure is
// the answer), then the library.
Result<ModelLibrary> get_model_library(Runtime& runtime);

}  // namespace murmlet
