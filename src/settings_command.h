#pragma once
// The command that saves the whole settings record from the front end.
#include <memory>

#include "app_state.h"
#include "result.h"
#include "settings.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

// Validates `settings`, refuses a change the current state does not allow, applies the login
// item when it changed, stores the record, puts it into the application state, applies the
// resource settings and publishes. The answer is the fresh snapshot, or one sentence. A store
// that fails puts the previous login item back.
Result<AppState> save_settings(const std::shared_ptr<Runtime>& runtime, Settings settings,
                               const shell::EventSink& sink);

}  // namespace murmlet
