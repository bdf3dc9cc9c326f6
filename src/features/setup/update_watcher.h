#pragma once
// The update watcher: a long-lived task from set-up to the end of the run that tells the front
// end when the update restart guard changes and starts the periodic update check.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::chrono::milliseconds kUpdateWatcherPeriod{500};

// Every 500 ms while the runtime lives: when the reason an update restart must wait has changed
// since the last pass, publishes the application state; when the periodic check is due by
// `clock`, starts it.
asio::awaitable<void> watch_for_updates(shell::App app, std::weak_ptr<Runtime> runtime, Clock clock);

}  // namespace murmlet
