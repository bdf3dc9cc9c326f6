#pragma once
// Loading the local cleanup server ahead of the first dictation, for users who keep their models
// loaded until they quit.

#include <memory>

namespace murmlet {

struct Runtime;
namespace shell {
struct App;
}

// Starts the cleanup model's server in the text-runtime slot when the settings keep models
// until exit and the cleanup model needs a server; reports nothing, a failure only means the
// first dictation starts the server itself.
void prewarm_cleanup_worker(const std::shared_ptr<Runtime>& runtime);

// Runs prewarm_cleanup_worker on the blocking pool without waiting for it.
void spawn_cleanup_prewarm(const shell::App& app, std::shared_ptr<Runtime> runtime);

}  // namespace murmlet
