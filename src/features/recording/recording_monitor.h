#pragma once
// The watch over a running meeting recording, a task beside the shell's event loop for the whole
// run: it carries the recording's live values into the application state, and stops a recording
// whose capture failed.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::chrono::milliseconds kRecordingMonitorPeriod{200};

// While the runtime lives: every 200 ms (after a fresh sleep) copies the running recording's
// live values into the application state and publishes it, and stops a recording whose capture
// failed.
asio::awaitable<void> run_recording_monitor(shell::App app, std::weak_ptr<Runtime> runtime, Clock clock);

}  // namespace murmlet
