#pragma once
// Reaching the application: the one call every command of the tool makes. When nothing
// answers on the control socket, the application beside the tool is started hidden, probed
// until it answers, and asked again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "bin/murmlet_cli/cli_error.h"
#include "bin/murmlet_cli/options.h"
#include "bin/murmlet_cli/socket_client.h"
#include "json/json.h"

namespace murmlet::cli {

inline constexpr std::chrono::milliseconds kProbeInterval{500};
inline constexpr std::chrono::seconds kStartLimit{90};

// Sends one command; starts the application first when it is not running, unless the options
// say --no-launch. Uses only `options.no_launch`.
CliResult<json::Value> call_application(const CliOptions& options, std::string_view command, const json::Value& args,
                                        Detach detach);

// "Murmlet", else "murmlet", in `folder`: the first that is a regular file (links followed).
std::optional<std::filesystem::path> find_application_in(const std::filesystem::path& folder);

// The wait for a started application: every kProbeInterval one probe, until a probe is
// answered, kStartLimit has passed on `clock`, or the started process has ended (then one last
// probe decides).
struct StartWait {
  Clock clock;
  std::function<void(Duration)> pause;   // sleeps on `clock`; a test's moves a manual clock on
  std::function<bool()> probe_answered;  // sends one ping
  std::function<bool()> process_ended;   // asks without waiting
};

CliResult<void> wait_for_application(const StartWait& wait);

}  // namespace murmlet::cli
