#pragma once
// The download, install and restart half of the self-update: fetches the package a check
// offered and checks its minisign signature, puts the package's program folder in place of the
// installed one, and after the final exit starts the installed program in this process.
//
//   std::string package = MURMLET_TRY(download_update_package(feed, release, on_chunk));
//   MURMLET_TRY_VOID(install_update_package(package, MURMLET_TRY(installed_application_folder())));
//   request_update_restart(app, folder / "Murmlet");  // the shell's exit, then the exec
//
// A package is a gzip-compressed tar of the install folder: `Murmlet` and `murmlet-cli` at its
// top, and whatever else the folder holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_slot.h"
#include "base/result.h"
#include "setup/release_feed.h"
#include "shell/app.h"

namespace murmlet {

// Called for every piece of the package as it arrives: its length, and the total size when the
// server announced one as a Content-Length of decimal digits.
using UpdateChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

inline constexpr int kMaxUpdateDownloadRedirects = 5;

// GETs the release's download address (https only, at most five redirects, each to https) with
// "Accept: application/octet-stream" within the release's download timeout, keeps the body in
// memory and verifies it with the feed's public key. A status outside 2xx fails with "Download
// request failed with status: " and the status; every other failure with its own sentence.
Result<std::string> download_update_package(const ReleaseFeedConfig& feed, const ReleaseHandle& release,
                                            const UpdateChunkCallback& on_chunk);

// The running program as the updater sees it: its executable, links resolved. Tests put an
// executable of their own install tree here; empty: /proc/self/exe.
ProcessSlot<std::optional<std::filesystem::path>>& installed_executable_slot();

// The folder the installed executable lies in, links resolved.
Result<std::filesystem::path> installed_application_folder();

inline constexpr std::string_view kApplicationExecutableName = "Murmlet";
inline constexpr std::string_view kCommandLineToolName = "murmlet-cli";

// Unpacks `package` beside `install_folder` (into "<folder>.murmlet-update-<32 hex>"), under the
// runtime archives' rules and refusing absolute paths as well, requires executable `Murmlet` and
// `murmlet-cli` files at its top, then swaps the two folders by renames and removes the old one.
// Refused for a folder inside the tree this program was built in. Any failure leaves the
// installed folder as it was and removes what was unpacked.
Result<void> install_update_package(std::string_view package, const std::filesystem::path& install_folder);

// The exit code of the exit that restarts into an update: the exit handler lets only exits with
// a code through, and this one marks the restart.
inline constexpr int kUpdateRestartExitCode = 2'147'483'647;

// Notes `executable` as the program to start once the application has made its final exit, and
// asks the shell for that exit with kUpdateRestartExitCode.
void request_update_restart(const shell::App& app, const std::filesystem::path& executable);

// The program a restart was asked for, if any; a test empties it for itself.
ProcessSlot<std::optional<std::filesystem::path>>& requested_update_restart_slot();

// Starts `executable` in place of this process with `arguments`; returns only when that failed.
// Tests put a recorder here.
using ProgramReplacement =
    std::function<Result<void>(const std::filesystem::path& executable, const std::vector<std::string>& arguments)>;
ProcessSlot<ProgramReplacement>& program_replacement_slot();

// After the final exit (the session marker removed, the shell's sockets closed and its children
// reaped): when a restart was asked for, replaces the process with the installed program and
// the same `arguments` (argument 0 first). Returns when none was asked for or the start failed;
// the failure is written to standard error.
void restart_into_update_if_requested(const std::vector<std::string>& arguments);

}  // namespace murmlet
