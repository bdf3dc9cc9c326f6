#include "bin/murmlet_cli/launch.h"

#include <array>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/path_components.h"
#include "base/text_utf8.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace murmlet::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kApplicationNames = {"Murmlet", "murmlet"};
constexpr std::string_view kStartupArgument = "--startup";

CliError as_cli_error(ClientError error) {
  // The application's own error texts reach the user unchanged.
  return CliError{CliErrorKind::Failed, std::move(error.message)};
}

// Starts `program --startup` detached from the terminal: null standard streams, and a process
// group of its own so that an interrupt typed at the terminal does not reach it. The tool
// neither waits for it nor stops it: the application outlives the tool.
platform::SystemResult<platform::ChildProcess> start_application(const fs::path& program) {
  return platform::spawn_child(platform::ChildLaunch{
      .program = program.native(),
      .arguments = {std::string(kStartupArgument)},
      .lifetime = platform::ChildLifetime::OutlivesOwner,
  });
}

// Whether the started process has ended, reaping it if so. A failure to ask counts as running.
bool has_ended(platform::ChildProcess& child) {
  auto polled = platform::poll_child(child);
  return polled && polled->has_value();
}

bool ping_answered() { return send_cli_request("ping", json::Value::object(), Detach::No).has_value(); }

}  // namespace

std::optional<fs::path> find_application_in(const fs::path& folder) {
  for (std::string_view name : kApplicationNames) {
    fs::path candidate = folder / name;
    auto status = platform::file_status(candidate, platform::FollowLinks::Yes);
    if (status && status->kind == platform::FileKind::Regular) return candidate;
  }
  return std::nullopt;
}

CliResult<void> wait_for_application(const StartWait& wait) {
  Instant started = now(wait.clock);
  for (;;) {
    if (now(wait.clock) - started >= kStartLimit) return not_running_error("Murmlet did not start within 90 seconds.");
    wait.pause(kProbeInterval);
    if (wait.probe_answered()) return {};
    // A process that has ended will not answer itself, but it may have been a second copy that
    // handed over to an instance already running; one more probe decides.
    if (wait.process_ended()) {
      if (wait.probe_answered()) return {};
      return not_running_error(
          "Murmlet is running but does not accept CLI commands. Update Murmlet, or quit and reopen it, then try "
          "again.");
    }
  }
}

CliResult<json::Value> call_application(const CliOptions& options, std::string_view command, const json::Value& args,
                                        Detach detach) {
  auto first = send_cli_request(command, args, detach);
  if (first) return std::move(*first);
  if (first.error().kind == ClientErrorKind::Exchange) return std::unexpected(as_cli_error(std::move(first.error())));
  if (options.no_launch) return not_running_error(fmt::format("Murmlet is not running ({}).", first.error().message));
  // An application started now could not bind its socket at this path either: it would run on
  // unreachable while the tool waited out its start. The answer is the same as without a launch.
  if (auto reason = unusable_socket_path_reason(cli_socket_path())) {
    return not_running_error(fmt::format("Murmlet is not running ({}).", *reason));
  }

  // The application is looked for beside the file the tool runs from, links resolved, so that a
  // link to the tool in a folder on the PATH still finds it.
  auto executable = platform::current_executable_path();
  if (!executable) return failed_error(platform::error_text(executable.error()));
  fs::path folder = executable->parent_path();
  if (folder.empty()) return failed_error("Cannot find the Murmlet folder.");
  auto program = find_application_in(folder);
  if (!program) {
    return not_running_error(
        fmt::format("Murmlet is not running, and the app was not found beside {}.", path_text(*executable)));
  }
  auto child = start_application(*program);
  if (!child) {
    return failed_error(fmt::format("Cannot start {}: {}", path_text(*program), platform::error_text(child.error())));
  }

  Clock clock = system_clock();
  CliResult<void> answered = wait_for_application(StartWait{
      .clock = clock,
      .pause = [clock](Duration duration) { sleep_for(clock, duration); },
      .probe_answered = ping_answered,
      .process_ended = [&child] { return has_ended(*child); },
  });
  if (!answered) return std::unexpected(std::move(answered.error()));

  auto again = send_cli_request(command, args, detach);
  if (again) return std::move(*again);
  if (again.error().kind == ClientErrorKind::Exchange) return std::unexpected(as_cli_error(std::move(again.error())));
  return not_running_error(fmt::format("Murmlet started but is not answering: {}", again.error().message));
}

}  // namespace murmlet::cli
