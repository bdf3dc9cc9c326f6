#pragma once
// The commands of the model library screen and the command-line tool: start an install, cancel
// one, and read the library (get_model_library, beside the library). Each answers with the whole model library, so that the caller can
// redraw every row from one answer and follow progress by asking again. Bodies block (snapshots,
// file checks, the pause of a cancel): callers run them on the blocking pool.

#include <string_view>

#include "base/result.h"
#include "features/models/library_commands.h"

namespace murmlet {

struct Runtime;

// Command `start_model_install`: refused while a recording, a dictation or local inference runs,
// then by the download licence gate, then by the install start; otherwise the library with the
// id's row downloading.
Result<ModelLibrary> start_model_install(Runtime& runtime, std::string_view id);

// Command `cancel_model_install`: sets the id's cancel flag, drops the id from the setup
// download queue, waits 30 ms for the install thread to notice, then answers the library. A
// queue that cannot be updated is the answer, but only after the download was told to stop.
Result<ModelLibrary> cancel_model_install(Runtime& runtime, std::string_view id);

// The install step the setup download queue runs for one model: nothing is started when the id
// was just recorded in the queue (the queue starts it later), otherwise the install starts as
// with start_model_install after the busy check.
Result<ModelLibrary> install_model_for_setup(Runtime& runtime, std::string_view id, bool queued);

}  // namespace murmlet
