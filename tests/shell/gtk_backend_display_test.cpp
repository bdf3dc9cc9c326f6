// The desktop backend in this process, on a virtual X server: a test page of its own calls
// through the bridge and hears events; windows and status-bar items follow their records.

#include <brotli/encode.h>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/app.h"
#include "shell/brand_icons.h"
#include "shell/events.h"
#include "shell/message_dialog.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/scoped_env.h"
#include "support/xvfb_display.h"

namespace murmlet::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTestPage =
    "<!doctype html><html><head><title>test</title><script type=\"module\" src=\"/assets/test.js\"></script></head>"
    "<body><p>Bridge test page</p></body></html>";

// Listens to "ping" and answers each with the command "echo"; then reports what a refused
// command and a shell operation gave, and where it runs, with the command "ready".
constexpr std::string_view kTestScript = R"js(
const shell = window.__MURMLET__;
await shell.listen("ping", ({ payload }) => shell.invoke("echo", { payload }));
let refused = null;
try { await shell.invoke("missing_command", {}); } catch (error) { refused = error; }
let version = null;
try { version = await shell.invoke("app|version"); } catch (error) { version = "refused: " + error; }
await shell.invoke("ready", { refused, version, href: location.href });
)js";

std::string compressed(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const WebAssetTable& test_assets() {
  static const std::string page = compressed(kTestPage);
  static const std::string script = compressed(kTestScript);
  static const WebAsset assets[] = {{"/index.html", page}, {"/assets/test.js", script}};
  static const WebAssetTable table{assets, {}, {}};
  return table;
}

struct SeenCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CommandCall> calls;

  CommandHandler handler() {
    return [this](const App&, const CommandCall& call, CallReply& reply) {
      if (call.command != "ready" && call.command != "echo") return CommandHandling::NotHandled;
      {
        std::scoped_lock hold(mutex);
        calls.push_back(call);
      }
      changed.notify_all();
      reply(std::string(R"({"ok":true})"));
      return CommandHandling::Handled;
    };
  }

  // The page runs in WebKit's own web process, which a loaded machine may start slowly.
  std::optional<CommandCall> wait_for(std::string_view command, std::size_t nth = 0,
                                      std::chrono::milliseconds timeout = testing::kProcessWaitBound) {
    std::unique_lock hold(mutex);
    std::optional<CommandCall> found;
    changed.wait_for(hold, timeout, [&] {
      std::size_t seen = 0;
      for (const CommandCall& call : calls) {
        if (call.command == command && seen++ == nth) {
          found = call;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// What the window-event handler saw.
struct SeenWindowEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, WindowEventKind>> events;
};

// One virtual display, session bus and application for the whole suite: GTK opens its display
// once per process, and WebKit serves only the thread that first used it.
class GtkBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testing::XvfbDisplay();
    bus_ = new testing::SessionBus();
    testing::use_virtual_desktop(*display_, *bus_);
    calls_ = new SeenCalls();
    window_events_ = new SeenWindowEvents();
    Builder builder;
    builder.command_handler = calls_->handler();
    builder.window_event_handler = [](const Window& window, WindowEventKind kind) {
      std::scoped_lock hold(window_events_->mutex);
      window_events_->events.emplace_back(window.label, kind);
      // The overlay of these tests hides instead of closing, as the application's main window does.
      return kind == WindowEventKind::CloseRequested && window.label == "overlay" ? WindowEventResponse::PreventClose
                                                                                  : WindowEventResponse::Proceed;
    };
    shell_ = new testing::RunningShell(std::move(builder), {}, ShellBackend::Gtk, test_assets());
  }
  static void TearDownTestSuite() {
    delete shell_;
    delete window_events_;
    delete calls_;
    delete bus_;
    delete display_;
  }
  static const App& app() { return shell_->app(); }

  static testing::XvfbDisplay* display_;
  static testing::SessionBus* bus_;
  static SeenCalls* calls_;
  static SeenWindowEvents* window_events_;
  static testing::RunningShell* shell_;
};
testing::XvfbDisplay* GtkBackendTest::display_ = nullptr;
testing::SessionBus* GtkBackendTest::bus_ = nullptr;
SeenCalls* GtkBackendTest::calls_ = nullptr;
SeenWindowEvents* GtkBackendTest::window_events_ = nullptr;
testing::RunningShell* GtkBackendTest::shell_ = nullptr;

TEST_F(GtkBackendTest, PagesCallThroughTheBridgeAndHearTheirEvents) {
  SeenCalls& seen = *calls_;
  ASSERT_TRUE(create_window(app(), WindowOptions{.label = "main", .url = "index.html", .title = "Bridge"}));

  std::optional<CommandCall> ready = seen.wait_for("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->window_label, "main");
  EXPECT_EQ(ready->args["refused"], "Command missing_command not found");
  EXPECT_EQ(ready->args["version"], app_context(app()).identity.version);
  EXPECT_EQ(ready->args["href"], "murmlet://localhost/index.html");

  // Text that must survive being carried into the page's script: quotes, a line separator, a
  // closing tag and non-ASCII letters.
  const json::Value payload = {{"n", 7}, {"text", "\"é\" \u2028 </script> \\"}};
  ASSERT_TRUE(emit_event(event_sink(app()), "ping", json::write_compact(payload).value()));
  std::optional<CommandCall> echo = seen.wait_for("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->args["payload"], payload);

  ASSERT_TRUE(emit_event_to(event_sink(app()), "main", "ping", "[1,2]"));
  echo = seen.wait_for("echo", 1);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->args["payload"], json::Value::parse("[1,2]"));
}

TEST_F(GtkBackendTest, WindowsFollowTheirRecordsAndCloseRequestsReachTheHandler) {
  Window window = create_window(app(), WindowOptions{.label = "overlay",
                                                     .url = "index.html",
                                                     .inner_size = {400, 300},
                                                     .min_inner_size = LogicalSize{200, 150},
                                                     .decorated = false,
                                                     .transparent = true,
                                                     .always_on_top = true})
                      .value();
  ASSERT_TRUE(set_window_size(window, {100, 100}));
  ASSERT_TRUE(set_window_position(window, LogicalPosition{40, 60}));
  ASSERT_TRUE(set_window_ignores_cursor_events(window, true));
  ASSERT_TRUE(set_window_on_all_workspaces(window, true));
  ASSERT_TRUE(minimize_window(window));
  ASSERT_TRUE(unminimize_window(window));
  ASSERT_TRUE(hide_window(window));
  ASSERT_TRUE(show_window(window));
  // The toolkit reports sizes as the X server applies them, which may come after the change.
  WindowState state;
  testing::eventually(
      [&] {
        state = window_state(window).value();
        return state.inner_size == LogicalSize{200, 150};
      },
      testing::kProcessWaitBound, 20ms);
  EXPECT_EQ(state.inner_size, (LogicalSize{200, 150}));
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.ignores_cursor_events);
  EXPECT_TRUE(state.on_all_workspaces);
  EXPECT_TRUE(state.always_on_top);

  // A prevented close leaves the window; a destroy takes it away.
  ASSERT_TRUE(close_window(window));
  EXPECT_TRUE(find_window(app(), "overlay"));
  ASSERT_TRUE(destroy_window(window));
  EXPECT_FALSE(find_window(app(), "overlay"));
  EXPECT_EQ(window_state(window).error().message, "The window overlay is not open.");
  std::scoped_lock hold(window_events_->mutex);
  const auto& events = window_events_->events;
  EXPECT_NE(
      std::ranges::find(events, std::pair<std::string, WindowEventKind>{"overlay", WindowEventKind::CloseRequested}),
      events.end());
  EXPECT_EQ(events.back(), (std::pair<std::string, WindowEventKind>{"overlay", WindowEventKind::Destroyed}));
}

TEST_F(GtkBackendTest, StatusBarItemsAreShownAndTheirHandlersRunOnTheLoop) {
  const App& app = GtkBackendTest::app();
  std::mutex mutex;
  std::vector<std::string> chosen;
  bool on_main = true;
  TrayMenuHandler record = [&](const App& handler_app, const TrayMenuEvent& event) {
    std::scoped_lock hold(mutex);
    on_main = on_main && is_main_thread(handler_app);
    chosen.push_back(event.entry_id);
  };
  ASSERT_TRUE(create_tray_item(
      app, TrayItemOptions{.id = "murmlet",
                           .icon_png = std::string(tray_icon_png()),
                           .icon_is_template = true,
                           .tooltip = "Murmlet · local dictation",
                           .menu = TrayMenu{{TrayMenuItem{"settings", "Open Murmlet"}, TrayMenuSeparator{},
                                             TrayMenuItem{"quit", "Quit Murmlet"}}},
                           .menu_on_left_click = false,
                           .on_menu_event = record}));
  ASSERT_TRUE(set_tray_tooltip(event_sink(app), "murmlet", "Murmlet · Alt+Space · Idle"));
  ASSERT_TRUE(set_tray_menu(app, "murmlet", TrayMenu{{TrayMenuItem{"quit", "Quit Murmlet"}}}));
  ASSERT_TRUE(inject_tray_menu_event(app, "murmlet", {"quit"}));
  EXPECT_EQ(tray_item(app, "murmlet")->tooltip, "Murmlet · Alt+Space · Idle");

  Window host = create_window(app, WindowOptions{.label = "permission-helper", .url = "index.html"}).value();
  ASSERT_TRUE(popup_menu(host, TrayMenu{{TrayMenuItem{"dictation", "Start / stop dictation"}}}, record));
  ASSERT_TRUE(inject_popup_menu_choice(app, {"dictation"}));
  ASSERT_TRUE(remove_tray_item(app, "murmlet"));

  std::scoped_lock hold(mutex);
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "dictation"}));
  EXPECT_TRUE(on_main);
}

// The open message dialog's window title, text and button labels (by response number), or none.
struct ShownDialog {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  bool transient = false;
};

GtkWidget* open_message_dialog() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      found = GTK_WIDGET(at->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

std::optional<ShownDialog> describe_open_dialog() {
  GtkWidget* dialog = open_message_dialog();
  if (dialog == nullptr) return std::nullopt;
  ShownDialog shown;
  shown.title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  shown.text = text != nullptr ? text : "";
  g_free(text);
  for (gint response = 0;; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr) break;
    shown.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  shown.transient = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
  return shown;
}

TEST_F(GtkBackendTest, AMessageDialogAnswersThePressedButtonOrNoneWhenClosed) {
  const MessageDialogRequest request{"Before you record",
                                     "Recording laws vary.\n\nOnly your microphone.",
                                     {"Got it, record both sides", "Got it, start anyway", "Cancel"}};
  struct Case {
    std::string name;
    std::function<void(GtkWidget*)> end;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"the second button", [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), 1); },
       "Got it, start anyway"},
      {"Cancel",
       [](GtkWidget* dialog) {
         gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2)));
       },
       "Cancel"},
      {"the window closed",
       [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [&] { return show_message_dialog(app(), request); });
    std::optional<ShownDialog> shown;
    ASSERT_TRUE(testing::eventually([&] {
      shown = run_on_main_and_wait(app(), describe_open_dialog).value_or(std::nullopt);
      return shown.has_value();
    })) << "the dialog never appeared";
    EXPECT_EQ(shown->title, "Before you record");
    EXPECT_EQ(shown->text, request.message);
    EXPECT_EQ(shown->buttons, request.buttons) << "shown as written, in order";
    EXPECT_FALSE(shown->transient);
    // The main loop goes on while the dialog is up: the caller alone waits.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(run_on_main_and_wait(app(), [&] { c.end(open_message_dialog()); }));
    Result<std::optional<std::string>> answered = answer.get();
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(*answered, c.answer);
    EXPECT_TRUE(run_on_main_and_wait(app(), [] { return open_message_dialog() == nullptr; }).value_or(false));
  }
}

}  // namespace
}  // namespace murmlet::shell
