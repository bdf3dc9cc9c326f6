#pragma once
// Loading the speech model and the local cleanup server ahead of the first dictation, for users
// who keep their models loaded until they quit.

#include <memory>

namespace murmlet {

struct Runtime;
namespace shell {
struct App;
}

// When the settings keep models until exit: asks the dictation session thread to load the
// speech model (unless the engine is shutting down), then starts the cleanup model's server in
// the text-runtime slot when the cleanup model needs one. Reports nothing; a failure only means
// that the first dictation loads its models itself.
void prewarm_cleanup_worker(const std::shared_ptr<Runtime>& runtime);

// Runs prewarm_cleanup_worker on the blocking pool without waiting for it.
void spawn_cleanup_prewarm(const shell::App& app, std::shared_ptr<Runtime> runtime);

}  // namespace murmlet
