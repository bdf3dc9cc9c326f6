/*
 * Checks which calls a web page may make into the application and what it gets back. `call_from`
 * sends a `PageCall` through `handle_page_call` and turns the answer into one string, so results
 * and errors compare the same way. Names with a bar, such as `app|name`, are shell operations,
 * which depend on the calling window's grants; the others go to the builder's command handler.
 * Windows have to be opened before a call in their name can be admitted, because the bridge looks
 * up the caller's label.
 */
#include "shell/bridge.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include "shell/navigation.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_shell.h"

namespace murmlet::shell {
namespace {

using testing::RunningShell;

constexpr std::string_view kPage = "murmlet://localhost/index.html";

// The answer a page gets: the result's JSON text, or "error: " and the error text.
std::string call_from(const App& app, std::string label, std::string name, json::Value args = json::Value::object(),
                      std::string page_url = std::string(kPage)) {
  // The callback shares ownership of the promise, so an answer that arrives after the wait below
  // has given up still finds a live promise.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  handle_page_call(app, PageCall{std::move(label), std::move(page_url), std::move(name), std::move(args)},
                   [answer](Result<std::string> result) { answer->set_value(std::move(result)); });
  // A call that never replies becomes the text `no answer`, which differs from the expected texts
  // and fails the comparison.
  if (future.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
  Result<std::string> result = future.get();
  return result ? *result : "error: " + result.error().message;
}

// A command handler with one command, `echo`, that answers with its arguments and the caller.
Builder builder_with_echo() {
  Builder builder;
  register_service(builder, NativeDialogsService{});
  // `NotHandled` leaves the reply unused, and the bridge itself then answers that the command was
  // not found.
  builder.command_handler = [](const App&, const CommandCall& call, CallReply& reply) {
    if (call.command != "echo") return CommandHandling::NotHandled;
    reply(json::write_compact(json::Value{{"args", call.args}, {"window", call.window_label}}).value());
    return CommandHandling::Handled;
  };
  return builder;
}

// Returns void because ASSERT macros need that. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void open_windows(const App& app, std::initializer_list<std::string_view> labels) {
  for (std::string_view label : labels) {
    ASSERT_TRUE(create_window(app, WindowOptions{.label = std::string(label), .url = "index.html"}).has_value());
  }
}

// One call and its expected answer in the form `call_from` gives. The members are filled by
// position, so their order matters.
struct CallCase {
  std::string window;
  std::string name;
  std::string page_url;
  std::string expected;
};

TEST(CallBridge, AdmitsCommandsOnlyFromTheApplicationsOwnPagesAndWindows) {
  RunningShell shell(builder_with_echo());
  open_windows(shell.app(), {"main", "cursor", "overlay", "permission-helper", "stray"});
  const std::string page(kPage);
  // Doubled braces stand for single ones in a fmt pattern. For `main` this gives
  // `{"args":{"n":1},"window":"main"}`, which shows that the arguments and the caller's label both
  // reached the handler.
  const auto echoed = [](std::string_view window) {
    return fmt::format(R"({{"args":{{"n":1}},"window":"{}"}})", window);
  };

  std::vector<CallCase> cases;
  for (std::string window : {"main", "cursor", "overlay", "permission-helper"}) {
    cases.push_back({window, "echo", page, echoed(window)});
    // A query after the page's path does not change its origin, so the call is still admitted.
    cases.push_back({window, "echo", "murmlet://localhost/index.html?view=cursor", echoed(window)});
    cases.push_back({window, "start_everything", page, "error: Command start_everything not found"});
    cases.push_back(
        {window, "echo", "https://example.com/", "error: echo is not allowed from a page outside the application."});
  }
  // A window of another label reaches neither commands nor shell operations.
  cases.push_back({"stray", "echo", page, "error: echo is not allowed in the window stray."});
  cases.push_back({"stray", "app|name", page, "error: app|name is not allowed in the window stray."});
  // Addresses that only resemble the application's origin are other origins.
  for (std::string lookalike : {"murmlet://localhost.example.com/index.html", "murmlet://localhost:8080/index.html",
                                "murmlet://user@localhost/index.html", "MURMLET://localhost/index.html",
                                "http://localhost:1420/", "file:///index.html", ""}) {
    // The list varies one part of the address at a time: a longer host, an added port, a user
    // name, capitals in the scheme. The development server's address, a file and an empty address
    // are refused as well, for commands and shell operations alike.
    cases.push_back({"main", "echo", lookalike, "error: echo is not allowed from a page outside the application."});
    cases.push_back(
        {"main", "app|name", lookalike, "error: app|name is not allowed from a page outside the application."});
  }
  // The page is the right one, but no window with this label was opened, so the error comes from
  // the window lookup.
  cases.push_back({"gone", "echo", page, "error: The window gone is not open."});

  for (const CallCase& c : cases) {
    // Adds the case to a failure's output, since all the cases share the same check.
    SCOPED_TRACE(c.window + " " + c.name + " " + c.page_url);
    EXPECT_EQ(call_from(shell.app(), c.window, c.name, json::Value{{"n", 1}}, c.page_url), c.expected);
  }
}

TEST(CallBridge, ShellOperationsFollowTheGrantsOfTheCallingWindow) {
  RunningShell shell(builder_with_echo());
  open_windows(shell.app(), {"main", "cursor", "overlay", "permission-helper"});
  const auto refused = [](std::string_view name, std::string_view window) {
    return fmt::format("error: {} is not allowed in the window {}.", name, window);
  };

  for (std::string window : {"main", "cursor", "overlay", "permission-helper"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(call_from(shell.app(), window, "app|version"), "\"0.28.8\"");
    EXPECT_EQ(call_from(shell.app(), window, "app|name"), "\"Murmlet\"");
    EXPECT_EQ(call_from(shell.app(), window, "window|is_visible"), "true");
    // The size is written with a decimal part, and the comparison is with the exact text, so a
    // change of number format or key order fails here.
    EXPECT_EQ(call_from(shell.app(), window, "window|inner_size"), R"({"height":600.0,"width":800.0})");
    // These stay refused for the main window too; having more grants than the others does not mean
    // having all of them.
    for (std::string refused_everywhere :
         {"window|show", "window|hide", "window|create", "window|set_position", "global_shortcut|register",
          "process|exit", "process|restart", "updater|check", "dialog|message", "dialog|confirm"}) {
      EXPECT_EQ(call_from(shell.app(), window, refused_everywhere), refused(refused_everywhere, window));
    }
    if (window != "main") {
      // The main window is left out here because its own calls below succeed or get past the check
      // of its grants.
      for (std::string main_only : {"window|close", "window|minimize", "window|toggle_maximize",
                                    "window|start_dragging", "dialog|open", "dialog|save"}) {
        EXPECT_EQ(call_from(shell.app(), window, main_only), refused(main_only, window));
      }
      // A refused close must also have had no effect, so the window still has to be found.
      EXPECT_TRUE(find_window(shell.app(), window).has_value());
    }
  }

  // The main window's page acts on its own window.
  const Window main = find_window(shell.app(), "main").value();
  // `null` is the JSON answer of an operation that has no result. The effect is therefore checked
  // separately, through another call or the window's state.
  EXPECT_EQ(call_from(shell.app(), "main", "window|toggle_maximize"), "null");
  EXPECT_EQ(call_from(shell.app(), "main", "window|is_maximized"), "true");
  EXPECT_EQ(call_from(shell.app(), "main", "window|minimize"), "null");
  EXPECT_TRUE(window_state(main).value().minimized);
  EXPECT_EQ(call_from(shell.app(), "main", "window|start_dragging"), "null");
  // The operation is granted and fails only later for lack of a display, so the error differs from
  // that of a refusal.
  EXPECT_EQ(call_from(shell.app(), "main", "dialog|open"), "error: File dialogs need a display.");
  // Closing comes last, because afterwards the label `main` no longer names a window and calls
  // from it would fail.
  EXPECT_EQ(call_from(shell.app(), "main", "window|close"), "null");
  EXPECT_FALSE(find_window(shell.app(), "main").has_value());
}

TEST(CallBridge, ReportsMissingArgumentsOfShellOperations) {
  RunningShell shell(builder_with_echo());
  open_windows(shell.app(), {"overlay"});
  // The argument is present but is a number, and it is reported in the same way as a missing text.
  EXPECT_EQ(call_from(shell.app(), "overlay", "event|listen", json::Value{{"event", 3}}),
            "error: The shell operation event|listen needs the text argument event.");
  // This name is a text, so it passes the check of the type and is refused for its content.
  EXPECT_EQ(call_from(shell.app(), "overlay", "event|listen", json::Value{{"event", "bad name"}}),
            "error: The event name is not valid.");
  EXPECT_EQ(call_from(shell.app(), "overlay", "event|unlisten", json::Value{{"event", "app-state"}}),
            "error: The shell operation event|unlisten needs the number argument eventId.");
  // The target is looked up among the open windows, and this test opens only `overlay`.
  EXPECT_EQ(call_from(shell.app(), "overlay", "event|emit_to", json::Value{{"target", "main"}, {"event", "x"}}),
            "error: The window main is not open.");
}

TEST(CallBridge, WithoutACommandHandlerEveryCommandIsNotFound) {
  // A shell built without a builder has no command handler, and the page still gets an ordinary
  // answer instead of waiting.
  RunningShell shell;
  open_windows(shell.app(), {"main"});
  EXPECT_EQ(call_from(shell.app(), "main", "get_snapshot"), "error: Command get_snapshot not found");
}

TEST(CallBridge, CloseRequestFromThePageGoesThroughTheWindowEventHandler) {
  Builder builder;
  // Shared with the handler, which moves into the shell along with the builder, so the test can
  // still read the events.
  auto seen = std::make_shared<std::vector<WindowEventKind>>();
  builder.window_event_handler = [seen](const Window& window, WindowEventKind kind) {
    // Recorded before the window is hidden, so the close request comes ahead of any event that
    // hiding causes.
    seen->push_back(kind);
    // The main window is hidden instead of closed, as the application does.
    if (window.label == "main" && kind == WindowEventKind::CloseRequested) {
      (void)hide_window(window);
      return WindowEventResponse::PreventClose;
    }
    return WindowEventResponse::Proceed;
  };
  RunningShell shell(std::move(builder));
  open_windows(shell.app(), {"main"});
  // The page gets `null` although the handler prevented the close: the answer does not say whether
  // the window is gone.
  EXPECT_EQ(call_from(shell.app(), "main", "window|close"), "null");
  const Window main = find_window(shell.app(), "main").value();
  // The lookup above succeeded and the window is not visible, so it was hidden and not closed.
  EXPECT_FALSE(window_state(main).value().visible);
  // Opening the window gives the first event, the page's call the second, and hiding the window
  // takes the focus away.
  EXPECT_EQ(*seen,
            (std::vector{WindowEventKind::Focused, WindowEventKind::CloseRequested, WindowEventKind::Unfocused}));
}

}  // namespace
}  // namespace murmlet::shell
