/*
 * Runs a shell inside the test process and drives its windows, page events and navigation.
 * page_call() plays the part of a page: it sends a call into the bridge and waits for the answer,
 * while delivered() and window_state() read back what a window received or became. Callbacks given
 * to the shell when it is built write into locals of the test, so those locals are declared before
 * the shell and outlive it.
 */
#include "shell/windows.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "shell/async_runtime.h"
#include "shell/bridge.h"
#include "shell/headless.h"
#include "shell/navigation.h"
#include "support/eventually.h"
#include "support/running_shell.h"

namespace murmlet::shell {
namespace {

using testing::RunningShell;

constexpr std::array<std::string_view, 4> kWindows = {"main", "cursor", "overlay", "permission-helper"};

// Turns the callback's answer into a return value by blocking on a future. The callback can hold
// the promise by reference because this function waits for the answer before it returns. The
// answer must come exactly once: a second set_value() throws, and without an answer get() waits
// for ever.
Result<std::string> page_call(const App& app, std::string label, std::string name, json::Value args) {
  std::promise<Result<std::string>> answer;
  auto future = answer.get_future();
  handle_page_call(app, PageCall{std::move(label), "murmlet://localhost/index.html", std::move(name), std::move(args)},
                   [&answer](Result<std::string> result) { answer.set_value(std::move(result)); });
  return future.get();
}

// The bridge answers with the listener's id as text, which event|unlisten needs later. If the call
// is refused, value() throws and the test fails there.
std::uint64_t listen_from_page(const App& app, std::string label, std::string event) {
  return std::stoull(
      page_call(app, std::move(label), "event|listen", json::Value{{"event", std::move(event)}}).value());
}

// A failed lookup reads as an empty list, so an empty result alone does not show that the window
// exists.
std::vector<DeliveredEvent> delivered(const App& app, std::string_view label) {
  return delivered_page_events(app, label).value_or(std::vector<DeliveredEvent>{});
}

// Window events as the handler saw them, by label.
struct SeenWindowEvents {
  // Guards events, since the handler may be called on a thread other than the one that calls
  // take().
  std::mutex mutex;
  std::vector<std::pair<std::string, WindowEventKind>> events;

  // The returned handler keeps a pointer to this object, so the object must stay in place and
  // outlive the shell. It answers Proceed, so a close request is not held back.
  WindowEventHandler handler() {
    return [this](const Window& window, WindowEventKind kind) {
      std::scoped_lock hold(mutex);
      events.emplace_back(window.label, kind);
      return WindowEventResponse::Proceed;
    };
  }
  std::vector<std::pair<std::string, WindowEventKind>> take() {
    std::scoped_lock hold(mutex);
    return std::exchange(events, {});
  }
};

TEST(ShellEvents, ReachEveryWindowWhosePageListensAndTheCoreListeners) {
  RunningShell shell;
  const App& app = shell.app();
  for (std::string_view label : kWindows) {
    ASSERT_TRUE(create_window(app, WindowOptions{.label = std::string(label), .url = "index.html"}));
    listen_from_page(app, std::string(label), "app-state");
  }
  const std::uint64_t navigation = listen_from_page(app, "main", "navigate-page");
  std::vector<std::string> heard;
  EventSink sink = event_sink(app);
  listen_event(sink, "app-state", [&heard](std::string_view payload) { heard.emplace_back(payload); });

  // The payload is JSON text and arrives byte for byte. The checks below do not wait, so they need
  // each emit to have reached its listeners by the time the call returns.
  ASSERT_TRUE(emit_event(sink, "app-state", R"({"revision":2,"audioLevel":0.1})"));
  ASSERT_TRUE(emit_event_to(sink, "main", "navigate-page", R"("setup")"));
  // A page emits through the bridge as well, to every window and the core.
  ASSERT_TRUE(
      page_call(app, "overlay", "event|emit", json::Value{{"event", "app-state"}, {"payload", {{"revision", 3}}}}));

  const DeliveredEvent first{"app-state", R"({"revision":2,"audioLevel":0.1})"};
  const DeliveredEvent from_page{"app-state", R"({"revision":3})"};
  for (std::string_view label : kWindows) {
    // Each window should hold the two app-state events in the order sent, the overlay that emitted
    // the second one included. main got navigate-page between them, hence the insert at index 1.
    std::vector<DeliveredEvent> expected{first, from_page};
    if (label == "main") expected.insert(expected.begin() + 1, DeliveredEvent{"navigate-page", R"("setup")"});
    EXPECT_EQ(delivered(app, label), expected) << label;
  }
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"revision":2,"audioLevel":0.1})", R"({"revision":3})"}));

  // An event to a window that is not open fails; a page that stopped listening hears nothing more.
  EXPECT_EQ(emit_event_to(sink, "report", "navigate-page", "null").error().message, "The window report is not open.");
  ASSERT_TRUE(
      page_call(app, "main", "event|unlisten", json::Value{{"event", "navigate-page"}, {"eventId", navigation}}));
  // Sending to an open window succeeds even if its page does not listen. The count stays at the
  // three events main already had.
  ASSERT_TRUE(emit_event_to(sink, "main", "navigate-page", R"("meetings")"));
  EXPECT_EQ(delivered(app, "main").size(), 3u);
  EXPECT_FALSE(emit_event(sink, "bad name", "null"));
}

// Nothing is emitted before the navigation, so the empty list at the end means that the old page's
// listener went with its page, although the window itself stayed open.
TEST(ShellEvents, ANewPageStartsWithoutTheOldPagesListeners) {
  RunningShell shell;
  const App& app = shell.app();
  Window main = create_window(app, WindowOptions{.label = "main", .url = "index.html"}).value();
  listen_from_page(app, "main", "app-state");
  EXPECT_EQ(handle_navigation_request(main, "murmlet://localhost/index.html?page=setup"), NavigationDecision::Allow);
  EXPECT_EQ(window_state(main).value().url, "murmlet://localhost/index.html?page=setup");
  ASSERT_TRUE(emit_event(event_sink(app), "app-state", "{}"));
  EXPECT_TRUE(delivered(app, "main").empty());
}

TEST(ShellWindows, CreateFindAndChangeWindowsByLabel) {
  SeenWindowEvents seen;
  Builder builder;
  builder.window_event_handler = seen.handler();
  RunningShell shell(std::move(builder));
  const App& app = shell.app();

  // Visibility and focus are left at their defaults, so this window comes up shown and focused.
  // That gives the first Focused event in the list at the end.
  Window main = create_window(app, WindowOptions{.label = "main",
                                                 .url = "index.html?page=meetings",
                                                 .title = "Murmlet",
                                                 .inner_size = {1220, 860},
                                                 .min_inner_size = LogicalSize{740, 540}})
                    .value();
  // This window is neither focused nor focusable, so main keeps the focus through the show and
  // focus calls below, and no focus event is expected for cursor.
  Window cursor = create_window(app, WindowOptions{.label = "cursor",
                                                   .url = "index.html?view=cursor",
                                                   .inner_size = {48, 48},
                                                   .visible = false,
                                                   .focused = false,
                                                   .focusable = false,
                                                   .decorated = false,
                                                   .shadow = false,
                                                   .transparent = true,
                                                   .resizable = false,
                                                   .always_on_top = true})
                      .value();
  EXPECT_EQ(window_labels(app), (std::vector<std::string>{"main", "cursor"}));
  EXPECT_EQ(find_window(app, "cursor")->id, cursor.id);
  EXPECT_FALSE(find_window(app, "overlay").has_value());

  WindowState state = window_state(main).value();
  EXPECT_EQ(state.url, "murmlet://localhost/index.html?page=meetings");
  EXPECT_EQ(state.title, "Murmlet");
  EXPECT_TRUE(state.visible && state.focused);
  state = window_state(cursor).value();
  EXPECT_FALSE(state.visible || state.focused || state.decorated);
  EXPECT_TRUE(state.transparent && state.always_on_top);

  // Refused creations: a taken label, a page of another origin, no label.
  EXPECT_EQ(create_window(app, WindowOptions{.label = "main", .url = "index.html"}).error().message,
            "A window labelled main already exists.");
  EXPECT_EQ(create_window(app, WindowOptions{.label = "overlay", .url = "https://example.com/"}).error().message,
            "A window shows only the application's own pages.");
  EXPECT_FALSE(create_window(app, WindowOptions{.url = "index.html"}).has_value());

  // Size is held at the minimum; position, layering and pass-through are kept.
  ASSERT_TRUE(set_window_size(main, {600, 900}));
  EXPECT_EQ(window_state(main).value().inner_size, (LogicalSize{740, 900}));
  ASSERT_TRUE(set_window_position(cursor, PhysicalPosition{118, -20}));
  ASSERT_TRUE(set_window_ignores_cursor_events(cursor, true));
  ASSERT_TRUE(set_window_on_all_workspaces(cursor, true));
  ASSERT_TRUE(set_window_always_on_top(cursor, false));
  ASSERT_TRUE(show_window(cursor));
  state = window_state(cursor).value();
  EXPECT_EQ(state.position, WindowPosition(PhysicalPosition{118, -20}));
  EXPECT_TRUE(state.ignores_cursor_events && state.on_all_workspaces && state.visible);
  EXPECT_FALSE(state.always_on_top || state.focused);

  // A window that may not take the focus keeps it where it is.
  ASSERT_TRUE(focus_window(cursor));
  // The focus call on cursor succeeded without moving the focus; asking a window that cannot take
  // it is not an error.
  EXPECT_TRUE(window_state(main).value().focused);

  // Minimising gives up the focus; focusing restores and shows.
  ASSERT_TRUE(minimize_window(main));
  // Hiding after minimising adds no second Unfocused event, as the focus has already gone. The
  // single focus call that follows has to undo both.
  ASSERT_TRUE(hide_window(main));
  ASSERT_TRUE(focus_window(main));
  state = window_state(main).value();
  EXPECT_TRUE(state.visible && state.focused && !state.minimized);
  ASSERT_TRUE(minimize_window(main));
  ASSERT_TRUE(unminimize_window(main));
  EXPECT_FALSE(window_state(main).value().minimized);

  // Closing goes through a close request; destroying does not; a gone window is reported.
  ASSERT_TRUE(close_window(cursor));
  ASSERT_TRUE(destroy_window(main));
  EXPECT_EQ(show_window(main).error().message, "The window main is not open.");
  EXPECT_EQ(window_state(cursor).error().message, "The window cursor is not open.");
  EXPECT_TRUE(window_labels(app).empty());

  using Kind = WindowEventKind;
  // The first Focused comes from creating main, the second from focus_window(). Unminimising
  // brings no focus back, so main is unfocused when it is destroyed and reports only Destroyed.
  // cursor is closed, so it passes through CloseRequested first, and Destroyed follows because the
  // handler proceeds. Showing, hiding, moving and resizing leave no entry here.
  EXPECT_EQ(seen.take(), (std::vector<std::pair<std::string, Kind>>{
                             {"main", Kind::Focused},
                             {"main", Kind::Unfocused},  // minimised
                             {"main", Kind::Focused},
                             {"main", Kind::Unfocused},  // minimised again
                             {"cursor", Kind::CloseRequested},
                             {"cursor", Kind::Destroyed},
                             {"main", Kind::Destroyed},
                         }));
}

// A handle is matched by id and not by label alone, so one kept from a destroyed window cannot act
// on the window that took over its label.
TEST(ShellWindows, ALaterWindowWithTheSameLabelIsAnotherWindow) {
  RunningShell shell;
  Window first = create_window(shell.app(), WindowOptions{.label = "cursor", .url = "index.html?view=cursor"}).value();
  ASSERT_TRUE(destroy_window(first));
  Window second = create_window(shell.app(), WindowOptions{.label = "cursor", .url = "index.html?view=cursor"}).value();
  EXPECT_NE(first.id, second.id);
  EXPECT_FALSE(hide_window(first).has_value());
  EXPECT_TRUE(hide_window(second).has_value());
}

TEST(ShellWindows, LastWindowGoneAsksForAnExitWithoutACode) {
  std::promise<std::optional<int>> asked;
  auto answer = asked.get_future();
  // Only the first exit request is recorded and prevented. Later ones go through, and a second
  // set_value() on the same promise would throw.
  bool once = false;
  RunningShell shell({}, [&](const App&, const RunEvent& event) {
    if (event.kind == RunEventKind::ExitRequested && !once) {
      once = true;
      asked.set_value(event.exit_code);
      return RunEventResponse::PreventExit;
    }
    return RunEventResponse::Proceed;
  });
  Window main = create_window(shell.app(), WindowOptions{.label = "main", .url = "index.html"}).value();
  Window overlay = create_window(shell.app(), WindowOptions{.label = "overlay", .url = "index.html"}).value();
  // One window is destroyed and the last one closed, so an ordinary close has to lead to the exit
  // request as well.
  ASSERT_TRUE(destroy_window(main));
  ASSERT_TRUE(close_window(overlay));
  ASSERT_EQ(answer.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  // Prevented: the application still runs.
  EXPECT_TRUE(run_on_main_and_wait(shell.app(), [] { return 1; }).has_value());
}

TEST(ShellNavigation, PagesStayOnTheApplicationsOriginAndHttpsGoesToTheBrowser) {
  struct Case {
    std::string url;
    NavigationDecision decision;
  };
  // The whole origin must match: a host that merely begins with localhost is refused, and so is an
  // added port. The scheme of a web address is compared without regard to case, and plain http is
  // not handed to the browser.
  const Case cases[] = {
      {"murmlet://localhost/index.html?page=setup", NavigationDecision::Allow},
      {"murmlet://localhost", NavigationDecision::Allow},
      {"https://hollowmere.studio/privacy", NavigationDecision::OpenExternally},
      {"HTTPS://openrouter.ai/settings/privacy", NavigationDecision::OpenExternally},
      {"http://example.com/", NavigationDecision::Refuse},
      {"murmlet://localhost.example.com/", NavigationDecision::Refuse},
      {"murmlet://localhost:1420/", NavigationDecision::Refuse},
      {"file:///etc/passwd", NavigationDecision::Refuse},
      {"javascript:alert(1)", NavigationDecision::Refuse},
      {"data:text/html,<p>", NavigationDecision::Refuse},
      {"about:blank", NavigationDecision::Refuse},
  };
  std::mutex mutex;
  std::vector<std::string> opened;
  std::promise<void> second_open;
  Builder builder;
  // The opener may run on another thread, so the lock guards opened, and the promise tells the
  // test when the second address, the last one expected, has come in.
  builder.external_link_opener = [&](const std::string& address) {
    std::scoped_lock hold(mutex);
    opened.push_back(address);
    if (opened.size() == 2) second_open.set_value();
  };
  RunningShell shell(std::move(builder));
  Window main = create_window(shell.app(), WindowOptions{.label = "main", .url = "index.html"}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // decide_navigation() only judges. If it opened links as well, the first https address would
    // appear twice in opened and the final comparison would fail.
    EXPECT_EQ(decide_navigation(c.url), c.decision);
    EXPECT_EQ(handle_navigation_request(main, c.url), c.decision);
    // The window shows an application page whatever was asked.
    EXPECT_TRUE(is_app_page_url(window_state(main).value().url));
  }
  ASSERT_EQ(second_open.get_future().wait_for(testing::kThreadWaitBound), std::future_status::ready);
  // Taken only after the wait: if the test held this lock while waiting, the opener could not add
  // the second address.
  std::scoped_lock hold(mutex);
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://hollowmere.studio/privacy", "HTTPS://openrouter.ai/settings/privacy"}));
}

TEST(ShellNavigation, RelativeAddressesAreResolvedAgainstTheOrigin) {
  EXPECT_EQ(resolve_app_url("index.html?view=overlay&presentation=menubar"),
            "murmlet://localhost/index.html?view=overlay&presentation=menubar");
  EXPECT_EQ(resolve_app_url("/index.html"), "murmlet://localhost/index.html");
  // Leading slashes are dropped, so a double slash cannot turn the next part into a host.
  EXPECT_EQ(resolve_app_url("//example.com/x"), "murmlet://localhost/example.com/x");
  // A colon after the question mark is not taken for the end of a scheme.
  EXPECT_EQ(resolve_app_url("index.html?next=a:b"), "murmlet://localhost/index.html?next=a:b");
  // An address with its own scheme comes back unchanged, even a foreign one. Refusing it is a
  // separate step, as the create_window() test above shows.
  EXPECT_EQ(resolve_app_url("https://example.com/"), "https://example.com/");
}

}  // namespace
}  // namespace murmlet::shell
