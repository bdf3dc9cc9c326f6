#pragma once
// The program that opens a web address in the user's default browser: on this system
// xdg-open, started by its absolute path with the address as its one argument, never through
// a shell.

#include <filesystem>
#include <string_view>

#include "base/process_slot.h"
#include "platform/files.h"

namespace murmlet::platform {

inline constexpr std::string_view kSystemUrlOpener = "/usr/bin/xdg-open";

// The opener in use: kSystemUrlOpener unless replaced. Tests put a fake of their own in its
// place; the setting holds for the whole process.
ProcessSlot<std::filesystem::path>& url_opener_program_slot();

// Starts the opener on `address` and returns once it runs, without waiting for it to end or
// reading its output. The opener runs detached, in a session of its own, so nothing is left
// for this process to reap. Fails with the reason when it cannot be started (no such program,
// not executable, an address holding a NUL byte).
SystemResult<void> start_url_opener(std::string_view address);

// Runs the opener on `address` and waits for it to end: its exit status (a signal that ended it
// counts as the status 128 plus the signal's number). Fails with the reason when it cannot be
// started, as start_url_opener does. Only the standard streams reach it.
SystemResult<int> run_url_opener(std::string_view address);

}  // namespace murmlet::platform
