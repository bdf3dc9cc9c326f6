// The permission commands as the front end calls them: the argument keys they read, the status
// text they answer, and the calling window the drag checks.
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "features/setup/permission_helper.h"
#include "json/json.h"
#include "platform/accessibility_trust.h"
#include "setup/permission_status.h"
#include "support/running_shell.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// Sends one command through the dispatcher and turns each outcome into a plain string, so a table
// row can compare them all with one EXPECT_EQ. A promise cannot be copied, so the reply holds it
// through a shared pointer. That also keeps it alive for a reply that comes after the wait has
// ended.
std::string call(const shell::App& app, std::string window, std::string command, json::Value args) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
  shell::CommandCall request{std::move(window), std::move(command), std::move(args)};
  if (dispatch_ipc_command(app, request, reply) != shell::CommandHandling::Handled) return "unhandled";
  if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
  Result<std::string> result = answer.get();
  return result ? *result : "error: " + result.error().message;
}

TEST(PermissionCommandRows, TheFrontEndReachesEachPermissionCommand) {
  testing::RunningShell shell;
  set_accessibility_trusted(false);
  // Built after the trust is switched off, with the same builder and writer calls a maintainer
  // would change. The rows therefore check routing and arguments and do not pin the JSON layout a
  // second time.
  const std::string accessibility_closed =
      json::write_compact(write_permission_status_json(
                              build_permission_status(shell.app(), find_permission_kind("accessibility").value())))
          .value();
  struct Case {
    std::string window;
    std::string command;
    json::Value args;
    std::string answer;
  };
  // The capital M in the reset row matters: kinds match by exact case, so "Microphone" is unknown
  // while "microphone" is a kind. The close row runs with no helper open and still answers the
  // plain status.
  const std::vector<Case> cases = {
      {"main", "permission_status", {{"kind", "accessibility"}}, accessibility_closed},
      {"main", "permission_status", json::Value::object(),
       "error: invalid args `kind` for command `permission_status`: command permission_status missing required key "
       "kind"},
      {"main", "permission_reset", {{"kind", "Microphone"}}, "error: Unknown permission: Microphone."},
      {"main", "permission_assistant", {{"kind", "accessibility"}, {"action", "close"}}, accessibility_closed},
      {"main",
       "permission_assistant",
       {{"kind", "accessibility"}, {"action", "hide"}},
       "error: Unknown permission assistant action."},
      {"main", "permission_drag", json::Value::object(), "error: Drag the icon from the Murmlet helper."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(call(shell.app(), c.window, c.command, c.args), c.answer);
  }
  // The trust value outlives this test, so it goes back to true here. The rows use EXPECT, so a
  // failing row does not skip this line.
  set_accessibility_trusted(true);
}

}  // namespace
}  // namespace murmlet
