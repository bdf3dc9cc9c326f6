#pragma once
// Quitting the application: one task that brings the background work to a stop in a fixed
// order, releases the loaded models and worker processes, and then asks the shell to exit with
// code 0. Started without waiting by the tray's quit item and by `quit_app` over the control
// socket; two at once are harmless, as every step may be repeated.

#include <asio/awaitable.hpp>
#include <memory>

#include "base/clock.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

struct QuitOptions {
  Clock clock = system_clock();
};

// Ends with the exit request, also when the microphone check's lock is broken.
asio::awaitable<void> run_quit_sequence(shell::App app, std::shared_ptr<Runtime> runtime, QuitOptions options = {});

// Starts run_quit_sequence on the async runtime and returns at once.
void start_quit_sequence(const shell::App& app, std::shared_ptr<Runtime> runtime, QuitOptions options = {});

}  // namespace murmlet
