#include "shell/gtk_backend.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <webkit2/webkit2.h>

#include "platform/activation_guard.h"
#include "platform/files.h"
#include "platform/png_image.h"
#include "platform/temp_file.h"
#include "shell/brand_icons.h"
#include "shell/bridge.h"
#include "shell/core.h"
#include "shell/navigation.h"
#include "shell/web_assets.h"
#include "shell/webkit_workarounds.h"

namespace murmlet::shell {
namespace script_data {
// The injected page script (bridge.js), generated into the build.
extern const std::string_view kBridgeScript;
// The page-view reporter of the display tests (page_view_report.js).
extern const std::string_view kPageViewReportScript;
}  // namespace script_data

namespace detail {

namespace {

constexpr const char* kMessageChannel = "murmlet";
constexpr const char* kPageViewChannel = "murmletPageView";
// Jobs run per turn of the loop, so that a flood of posted work still lets GTK draw.
constexpr int kJobsPerTurn = 64;

struct GtkBackendLink;

struct NativeWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ignores_cursor_events = false;
  std::unique_ptr<GtkBackendLink> link;
};

struct NativeTray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_png;  // what the current icon file holds
  std::string icon_path;
  unsigned icon_generation = 0;
};

}  // namespace

struct GtkBackend {
  std::weak_ptr<ShellCore> core;
  WebAssetTable assets;
  std::string content_security_policy;
  bool trace_page_calls = false;
  // MURMLET_WEBKIT_CONSOLE_TO_STDOUT=1: the pages' console messages, uncaught errors among them,
  // go to standard output, so that a test sees a page fail.
  bool console_to_stdout = false;
  // MURMLET_TRACE_PAGE_VIEWS=1, in builds with the test hooks only: each page reports what it
  // shows, written to standard error as "Page view of WINDOW: {...}", so that the display tests
  // read the page itself instead of counting the pixels of a screenshot.
  bool report_page_views = false;

  // The job queue, shared with every thread that posts.
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool idle_scheduled = false;
  bool quitting = false;

  // Main thread only.
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::uint64_t, NativeWindow> windows;
  std::map<std::string, NativeTray, std::less<>> trays;
  GtkWidget* popup = nullptr;
  std::set<GtkWidget*> message_dialogs;  // open, each answered once
  std::string icon_folder;               // private folder for the status-bar icon files

  std::optional<App> app() const {
    auto alive = core.lock();
    if (!alive) return std::nullopt;
    return App{std::move(alive)};
  }

  ~GtkBackend() {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
};

namespace {

struct GtkBackendLink {
  GtkBackend* backend = nullptr;
  std::uint64_t window_id = 0;
};

NativeWindow* native_window(GtkBackend& backend, std::uint64_t id) {
  auto found = backend.windows.find(id);
  return found == backend.windows.end() ? nullptr : &found->second;
}

std::optional<std::string> window_label(ShellCore& core, std::uint64_t id) {
  std::scoped_lock hold(core.mutex);
  WindowRecord* record = find_record(core, id);
  if (record == nullptr) return std::nullopt;
  return record->label;
}

std::string json_string_literal(std::string_view text) {
  return json::write_compact(json::Value(std::string(text))).value_or("\"\"");
}

// ---- Main loop ---------------------------------------------------------------------------

gboolean run_posted_jobs(gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  for (int run = 0; run < kJobsPerTurn; ++run) {
    std::move_only_function<void()> job;
    {
      std::scoped_lock hold(backend->mutex);
      if (backend->quitting || backend->jobs.empty()) {
        backend->idle_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(backend->jobs.front());
      backend->jobs.pop_front();
    }
    job();
  }
  return G_SOURCE_CONTINUE;
}

gboolean quit_from_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// ---- The application's scheme ------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the one origin is served: "murmlet://other/…" answers nothing.
  if (uri == nullptr || !is_app_page_url(uri)) {
    finish_with_error(request, "The address is not one of the application's pages.");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<WebAssetResponse> asset =
      resolve_web_asset(backend->assets, backend->content_security_policy, path != nullptr && *path ? path : "/");
  if (!asset) {
    finish_with_error(request, asset.error().message);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string content_type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (asset->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- Page calls --------------------------------------------------------------------------

// The reply of one page call; answered once, on the main thread. Dropped unanswered (the run
// ended first), it tells the page so instead of leaving its promise pending.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(static_cast<WebKitScriptMessageReply*>(webkit_script_message_reply_ref(r))),
        context(static_cast<JSCContext*>(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered) webkit_script_message_reply_return_error_message(reply, "The application has stopped.");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void answer(const Result<std::string>& result) {
    answered = true;
    if (result) {
      JSCValue* value = jsc_value_new_string(context, result->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
    }
  }
};

struct DecodedCall {
  std::string command;
  json::Value args = json::Value::object();
};

Result<DecodedCall> decode_page_message(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return fail("The page's call could not be read.");
  auto parsed = json::parse_document(text, json::DuplicateKeys::KeepLast);
  g_free(text);
  if (!parsed || !parsed->is_object()) return fail("The page's call could not be read.");
  auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) return fail("The page's call names no command.");
  DecodedCall call{command->get<std::string>()};
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return fail("The arguments of a call must be an object.");
    call.args = std::move(*args);
  }
  return call;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  GtkBackend* backend = link->backend;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::optional<App> app = backend->app();
  NativeWindow* native = native_window(*backend, link->window_id);
  if (!app || native == nullptr) return TRUE;  // answered by the reply's release
  std::optional<std::string> label = window_label(core_of(*app), link->window_id);
  if (!label) return TRUE;

  Result<DecodedCall> call = decode_page_message(value);
  if (!call) {
    pending->answer(std::unexpected(call.error()));
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(native->view);
  std::string command = call->command;
  bool trace = backend->trace_page_calls;
  if (trace) std::fprintf(stderr, "Page call from %s: %s.\n", label->c_str(), command.c_str());
  App shared = *app;
  // Frames other than the top one are held to the same origin by the navigation policy, so the
  // view's address is the address of the page that called.
  handle_page_call(*app, PageCall{*label, page != nullptr ? page : "", std::move(call->command), std::move(call->args)},
                   [shared, pending, trace, label = *label, command](Result<std::string> answer) mutable {
                     auto deliver = [pending, trace, label, command, answer = std::move(answer)]() {
                       if (trace) {
                         std::fprintf(stderr, "Page call from %s: %s %s.\n", label.c_str(), command.c_str(),
                                      answer ? "answered" : "failed");
                       }
                       pending->answer(answer);
                     };
                     if (is_main_thread(shared)) {
                       deliver();
                     } else {
                       (void)run_on_main(shared, std::move(deliver));
                     }
                   });
  return TRUE;
}

// A page's report of what it shows (page_view_report.js), one line for the tests that read it.
gboolean on_page_view(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  std::optional<App> app = link->backend->app();
  if (!app || !jsc_value_is_string(value)) return TRUE;  // answered by the reply's release
  std::optional<std::string> label = window_label(core_of(*app), link->window_id);
  if (!label) return TRUE;
  gchar* view = jsc_value_to_string(value);
  std::string line = fmt::format("Page view of {}: {}", *label, view);
  g_free(view);
  // The report is JSON, so a line break can only be a page's fault; it would end the line early.
  std::ranges::replace(line, '\n', ' ');
  line += '\n';
  // One write of the whole line: a reader takes a line cut short for no view at all.
  std::fwrite(line.data(), 1, line.size(), stderr);
  return TRUE;
}

// ---- Navigation and the web process ------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* link = static_cast<GtkBackendLink*>(data);
  std::optional<App> app = link->backend->app();
  if (!app) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  std::optional<std::string> label = window_label(core_of(*app), link->window_id);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!label || uri == nullptr) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  NavigationDecision decided = handle_navigation_request(Window{*app, *label, link->window_id}, uri);
  // A page never opens windows of its own; an https link has gone to the browser by now.
  if (decided == NavigationDecision::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  // The page is gone with its process; a fresh one takes its place, with fresh listeners.
  if (std::optional<App> app = link->backend->app()) native_page_replaced(*app, link->window_id);
  webkit_web_view_reload(view);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The pages are the application's interface, not documents: no Reload or Inspect menu.
  return TRUE;
}

// ---- Window events -----------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  GtkBackend* backend = link->backend;
  std::uint64_t id = link->window_id;
  // Decided after the toolkit's handler has returned: the close path may destroy this window.
  if (std::optional<App> app = backend->app()) {
    (void)run_on_main(*app, [app = *app, id] { native_close_requested(app, id); });
  }
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  if (std::optional<App> app = link->backend->app()) native_focus_changed(*app, link->window_id, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  if (std::optional<App> app = link->backend->app()) native_focus_changed(*app, link->window_id, false);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  if (std::optional<App> app = link->backend->app()) {
    native_state_changed(*app, link->window_id, (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0,
                         (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  }
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  if (std::optional<App> app = link->backend->app()) {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    native_geometry_changed(*app, link->window_id, LogicalSize{double(width), double(height)},
                            LogicalPosition{double(x), double(y)});
  }
  return FALSE;
}

void apply_input_shape(NativeWindow& native) {
  GdkWindow* surface = gtk_widget_get_window(native.window);
  if (surface == nullptr) return;  // applied when the window is realized
  if (native.ignores_cursor_events) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(surface, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(surface, nullptr, 0, 0);
  }
}

void on_realize(GtkWidget*, gpointer data) {
  auto* link = static_cast<GtkBackendLink*>(data);
  if (NativeWindow* native = native_window(*link->backend, link->window_id)) apply_input_shape(*native);
}

void move_window(GtkWindow* window, const WindowPosition& position) {
  std::visit(Overloaded{
                 [&](const LogicalPosition& at) { gtk_window_move(window, int(at.x), int(at.y)); },
                 [&](const PhysicalPosition& at) {
                   int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
                   gtk_window_move(window, at.x / scale, at.y / scale);
                 },
             },
             position);
}

// ---- Menus -------------------------------------------------------------------------------

struct MenuEntryLink {
  GtkBackend* backend = nullptr;
  std::string item_id;  // the status-bar item; empty for a popup menu
  std::string entry_id;
};

void on_menu_entry_activate(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<MenuEntryLink*>(data);
  std::optional<App> app = link->backend->app();
  if (!app) return;
  ShellCore& core = core_of(*app);
  TrayMenuHandler handler;
  {
    std::scoped_lock hold(core.mutex);
    if (link->item_id.empty()) {
      if (core.popup) handler = std::exchange(core.popup, std::nullopt)->on_choice;
    } else {
      auto found = std::ranges::find(core.trays, link->item_id,
                                     [](const TrayRecord& record) -> const std::string& { return record.item.id; });
      if (found != core.trays.end()) handler = found->on_menu_event;
    }
  }
  if (handler) handler(*app, TrayMenuEvent{link->entry_id});
}

GtkWidget* build_menu(GtkBackend& backend, const TrayMenu& menu, std::string_view item_id) {
  GtkWidget* native = gtk_menu_new();
  for (const TrayMenuEntry& entry : menu.entries) {
    GtkWidget* widget = std::visit(Overloaded{
                                       [&](const TrayMenuItem& item) {
                                         GtkWidget* row = gtk_menu_item_new_with_label(item.label.c_str());
                                         gtk_widget_set_sensitive(row, item.enabled);
                                         auto* link = new MenuEntryLink{&backend, std::string(item_id), item.id};
                                         g_signal_connect_data(
                                             row, "activate", G_CALLBACK(on_menu_entry_activate), link,
                                             [](gpointer data, GClosure*) { delete static_cast<MenuEntryLink*>(data); },
                                             GConnectFlags(0));
                                         return row;
                                       },
                                       [](const TrayMenuSeparator&) { return gtk_separator_menu_item_new(); },
                                   },
                                   entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(native), widget);
  }
  gtk_widget_show_all(native);
  return native;
}

// ---- Status-bar icons --------------------------------------------------------------------

Result<std::string> ensure_icon_folder(GtkBackend& backend) {
  if (!backend.icon_folder.empty()) return backend.icon_folder;
  auto folder = platform::create_unique_folder(g_get_user_runtime_dir(), "murmlet-icons-");
  if (!folder) folder = platform::create_unique_folder(g_get_tmp_dir(), "murmlet-icons-");
  if (!folder) return fail("Cannot create a folder for the status-bar icon.");
  backend.icon_folder = folder->string();
  return backend.icon_folder;
}

// The status-notifier host loads icons by file name: each new icon gets a new name, so that the
// host does not keep showing a cached older one.
Result<std::string> write_icon_file(GtkBackend& backend, NativeTray& tray, std::string_view item_id,
                                    const std::string& png) {
  std::string folder = MURMLET_TRY(ensure_icon_folder(backend));
  std::string safe_id;
  for (char c : item_id) safe_id += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') ? c : '_';
  std::string path = fmt::format("{}/{}-{}.png", folder, safe_id, ++tray.icon_generation);
  auto file = platform::open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!file) return fail("Cannot write the status-bar icon.");
  bool written = platform::write_all(*file, png).has_value();
  // A late error of the close loses bytes as surely as a failed write.
  written = platform::close_file(*file).has_value() && written;
  if (!written) return fail("Cannot write the status-bar icon.");
  if (!tray.icon_path.empty()) (void)platform::remove_file(tray.icon_path);
  tray.icon_path = path;
  tray.icon_png = png;
  return path;
}

// The item's menu is held by a reference of our own (taken when it is built), so that it is
// destroyed here whether or not the indicator has let it go.
void release_menu(GtkWidget* menu) {
  if (menu == nullptr) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

void destroy_tray(NativeTray& tray) {
  if (tray.indicator != nullptr) {
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray.indicator);
  }
  release_menu(tray.menu);
  if (!tray.icon_path.empty()) (void)platform::remove_file(tray.icon_path);
  tray = NativeTray{};
}

// WebKit takes the thread that first uses it for its main thread, so the web context is made
// by the first window, on the loop's thread, rather than where the application was built.
WebKitWebContext* web_context(GtkBackend& backend) {
  if (backend.web_context != nullptr) return backend.web_context;
  // Nothing of the pages is kept on disk: the front end keeps no storage of its own.
  backend.web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(backend.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(backend.web_context, scheme.c_str(), serve_app_scheme, &backend, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(backend.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return backend.web_context;
}

}  // namespace

// ---- The backend's operations ------------------------------------------------------------

Result<GtkLoop> open_gtk_loop(const std::shared_ptr<ShellCore>& core) {
  apply_webkit_workarounds();
  // Keeping windows above others, moving them and shaping their input need X11; under a
  // Wayland session the X server of the session (Xwayland) serves them.
  if (std::getenv("DISPLAY") != nullptr) gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display.");

  auto backend = std::make_shared<GtkBackend>();
  backend->core = core;
  backend->assets = core->context.assets;
  backend->content_security_policy = core->context.front_end.content_security_policy;
  const char* trace = std::getenv("MURMLET_TRACE_PAGE_CALLS");
  backend->trace_page_calls = trace != nullptr && std::string_view(trace) == "1";
  const char* console = std::getenv("MURMLET_WEBKIT_CONSOLE_TO_STDOUT");
  backend->console_to_stdout = console != nullptr && std::string_view(console) == "1";
#ifdef MURMLET_PAGE_VIEW_REPORTS
  const char* views = std::getenv("MURMLET_TRACE_PAGE_VIEWS");
  backend->report_page_views = views != nullptr && std::string_view(views) == "1";
#endif
  backend->loop = g_main_loop_new(nullptr, FALSE);
  return GtkLoop{std::move(backend)};
}

bool gtk_post(GtkLoop& loop, std::move_only_function<void()> job) {
  GtkBackend& backend = *loop.backend;
  std::unique_lock hold(backend.mutex);
  if (backend.quitting) {
    hold.unlock();
    job = nullptr;
    return false;
  }
  backend.jobs.push_back(std::move(job));
  if (!backend.idle_scheduled) {
    backend.idle_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_jobs, &backend, nullptr);
  }
  return true;
}

void gtk_run(GtkLoop& loop) {
  {
    std::scoped_lock hold(loop.backend->mutex);
    if (loop.backend->quitting) return;
  }
  g_main_loop_run(loop.backend->loop);
}

void gtk_quit(GtkLoop& loop) {
  GtkBackend& backend = *loop.backend;
  std::scoped_lock hold(backend.mutex);
  if (backend.quitting) return;
  backend.quitting = true;
  // Quit from inside the loop: a quit asked for before the loop runs would otherwise be lost.
  g_idle_add_full(G_PRIORITY_HIGH, quit_from_loop, backend.loop, nullptr);
}

void gtk_drain(GtkLoop& loop) {
  GtkBackend& backend = *loop.backend;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::scoped_lock hold(backend.mutex);
    backend.quitting = true;
    dropped.swap(backend.jobs);
  }
  dropped.clear();
  if (backend.popup != nullptr) gtk_widget_destroy(std::exchange(backend.popup, nullptr));
  // Destroying a dialog answers its waiter with no button.
  for (GtkWidget* dialog : std::exchange(backend.message_dialogs, {})) gtk_widget_destroy(dialog);
  for (auto& [id, native] : backend.windows) gtk_widget_destroy(native.window);
  backend.windows.clear();
  for (auto& [id, tray] : backend.trays) destroy_tray(tray);
  backend.trays.clear();
  if (!backend.icon_folder.empty()) (void)platform::remove_empty_folder(backend.icon_folder);
  // Let the toolkit finish what the destruction queued (web processes are told to go).
  while (g_main_context_iteration(nullptr, FALSE)) {}
}

namespace {

// Maps the window. While the activation guard is raised it is mapped without the focus, whatever
// it asks for, so the application the user is typing into keeps it.
void show_native(GtkWindow* window, bool focus_on_map) {
  bool guarded = platform::activation_guard_raised();
  if (guarded) gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(GTK_WIDGET(window));
  if (guarded) gtk_window_set_focus_on_map(window, focus_on_map);
}

// Asks the window manager to activate the window; dropped while the activation guard is raised.
void present_native(GtkWindow* window) {
  if (platform::activation_guard_raised()) return;
  gtk_window_present(window);
}

}  // namespace

Result<void> gtk_create_window(GtkLoop& loop, std::uint64_t id, const WindowOptions& options, const std::string& url) {
  GtkBackend& backend = *loop.backend;
  NativeWindow native;
  native.link = std::make_unique<GtkBackendLink>(GtkBackendLink{&backend, id});
  GtkBackendLink* link = native.link.get();

  native.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(native.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, int(options.inner_size.width), int(options.inner_size.height));
  if (options.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = int(options.min_inner_size->width);
    geometry.min_height = int(options.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, options.resizable);
  // A window that cannot be resized takes the size its web view asks for (200 pixels tall), not
  // its default size: the 48-point tab menu would grow into a tall band that catches the clicks
  // meant for the windows below it. Asking for the inner size keeps it to that size.
  if (!options.resizable) {
    gtk_widget_set_size_request(native.window, int(options.inner_size.width), int(options.inner_size.height));
  }
  gtk_window_set_decorated(window, options.decorated);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_accept_focus(window, options.focusable);
  gtk_window_set_focus_on_map(window, options.focusable && options.focused);
  if (options.icon) {
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(options.icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        int(options.icon->width), int(options.icon->height), int(options.icon->width * 4), nullptr, nullptr);
    GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
    gtk_window_set_icon(window, owned);
    g_object_unref(owned);
    g_object_unref(borrowed);
  }
  if (options.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(native.window))) {
      gtk_widget_set_visual(native.window, visual);
    }
    gtk_widget_set_app_paintable(native.window, TRUE);
  }
  if (options.position) {
    move_window(window, *options.position);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(script_data::kBridgeScript);
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::murmlet", G_CALLBACK(on_page_message), link);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, nullptr)) {
    g_object_unref(content);
    gtk_widget_destroy(native.window);
    return fail("The window's page channel could not be opened.");
  }
  if (backend.report_page_views) {
    const std::string report(script_data::kPageViewReportScript);
    WebKitUserScript* reporter = webkit_user_script_new(report.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, reporter);
    webkit_user_script_unref(reporter);
    g_signal_connect(content, "script-message-with-reply-received::murmletPageView", G_CALLBACK(on_page_view), link);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kPageViewChannel, nullptr)) {
      g_object_unref(content);
      gtk_widget_destroy(native.window);
      return fail("The window's page-view channel could not be opened.");
    }
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (backend.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  native.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(backend),
                                             "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(native.view, &clear);
  }
  g_signal_connect(native.view, "decide-policy", G_CALLBACK(on_decide_policy), link);
  g_signal_connect(native.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), link);
  g_signal_connect(native.view, "context-menu", G_CALLBACK(on_context_menu), link);
  g_signal_connect(native.window, "delete-event", G_CALLBACK(on_delete), link);
  g_signal_connect(native.window, "focus-in-event", G_CALLBACK(on_focus_in), link);
  g_signal_connect(native.window, "focus-out-event", G_CALLBACK(on_focus_out), link);
  g_signal_connect(native.window, "window-state-event", G_CALLBACK(on_window_state), link);
  g_signal_connect(native.window, "configure-event", G_CALLBACK(on_configure), link);
  g_signal_connect(native.window, "realize", G_CALLBACK(on_realize), link);

  gtk_container_add(GTK_CONTAINER(native.window), GTK_WIDGET(native.view));
  gtk_widget_show(GTK_WIDGET(native.view));
  GtkWidget* shown = native.window;
  backend.windows.emplace(id, std::move(native));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shown))), url.c_str());
  if (options.visible) show_native(GTK_WINDOW(shown), options.focusable && options.focused);
  if (options.visible && options.focused && options.focusable) present_native(GTK_WINDOW(shown));
  return ok();
}

void gtk_destroy_window(GtkLoop& loop, std::uint64_t id) {
  GtkBackend& backend = *loop.backend;
  auto found = backend.windows.find(id);
  if (found == backend.windows.end()) return;
  NativeWindow native = std::move(found->second);
  backend.windows.erase(found);
  gtk_widget_destroy(native.window);
}

void gtk_apply_window_state(GtkLoop& loop, std::uint64_t id, const WindowState& before, const WindowState& after) {
  NativeWindow* native = native_window(*loop.backend, id);
  if (native == nullptr) return;
  GtkWindow* window = GTK_WINDOW(native->window);
  if (before.inner_size != after.inner_size) {
    // See gtk_create_window: the size of a window that cannot be resized is the size it asks for.
    if (!gtk_window_get_resizable(window)) {
      gtk_widget_set_size_request(native->window, int(after.inner_size.width), int(after.inner_size.height));
    }
    gtk_window_resize(window, int(after.inner_size.width), int(after.inner_size.height));
  }
  if (before.position != after.position) move_window(window, after.position);
  if (before.always_on_top != after.always_on_top) gtk_window_set_keep_above(window, after.always_on_top);
  if (before.on_all_workspaces != after.on_all_workspaces) {
    after.on_all_workspaces ? gtk_window_stick(window) : gtk_window_unstick(window);
  }
  if (before.ignores_cursor_events != after.ignores_cursor_events) {
    native->ignores_cursor_events = after.ignores_cursor_events;
    apply_input_shape(*native);
  }
  if (before.maximized != after.maximized)
    after.maximized ? gtk_window_maximize(window) : gtk_window_unmaximize(window);
  if (before.visible != after.visible) {
    after.visible ? show_native(window, after.focusable) : gtk_widget_hide(native->window);
  }
  if (before.minimized != after.minimized) after.minimized ? gtk_window_iconify(window) : gtk_window_deiconify(window);
  if (!before.focused && after.focused) present_native(window);
}

void gtk_start_window_drag(GtkLoop& loop, std::uint64_t id) {
  NativeWindow* native = native_window(*loop.backend, id);
  if (native == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(native->window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(native->window), 1, x, y, GDK_CURRENT_TIME);
}

namespace {

// The widget the file drags start from, one per thread (the main thread's), made on first use
// and kept: it answers the drop target's requests for the dragged file. An invisible widget
// rather than the window's web view, whose own drag handlers would answer too.
struct FileDragSource {
  GtkWidget* widget = nullptr;
  std::string uri;
  std::string path;
};

enum FileDragTarget : guint { kFileDragUriList, kFileDragText };

void on_file_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer user) {
  auto* source = static_cast<FileDragSource*>(user);
  if (info == kFileDragUriList) {
    gchar* uris[] = {source->uri.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, source->path.c_str(), -1);
  }
}

void on_file_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  fmt::print(stderr, "Permission helper drag ended with operation {}.\n",
             static_cast<int>(gdk_drag_context_get_selected_action(context)));
}

FileDragSource& file_drag_source() {
  thread_local FileDragSource source;
  if (source.widget == nullptr) {
    source.widget = gtk_invisible_new();
    g_object_ref_sink(source.widget);
    g_signal_connect(source.widget, "drag-data-get", G_CALLBACK(on_file_drag_data_get), &source);
    g_signal_connect(source.widget, "drag-end", G_CALLBACK(on_file_drag_end), nullptr);
  }
  return source;
}

// The application's icon at `side` × `side` pixels; null when it cannot be decoded.
GdkPixbuf* file_drag_icon(int side) {
  Result<platform::RgbaImage> image = platform::decode_png(main_window_icon_png());
  if (!image || image->width == 0 || image->height == 0) return nullptr;
  GBytes* bytes = g_bytes_new(image->pixels.data(), image->pixels.size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
                                              static_cast<int>(image->height), static_cast<int>(image->width * 4));
  g_bytes_unref(bytes);
  if (full == nullptr) return nullptr;
  GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return icon;
}

}  // namespace

Result<void> gtk_begin_file_drag(GtkLoop& loop, std::uint64_t id, const FileDrag& drag) {
  NativeWindow* native = native_window(*loop.backend, id);
  if (native == nullptr) return fail("The window is not ready.");
  gchar* uri = g_filename_to_uri(drag.path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return fail("Cannot find the Murmlet app.");
  const int scale = std::max(1, gtk_widget_get_scale_factor(native->window));
  GdkPixbuf* icon = file_drag_icon(64 * scale);
  if (icon == nullptr) {
    g_free(uri);
    return fail("Cannot read the Murmlet icon.");
  }
  FileDragSource& source = file_drag_source();
  source.uri = uri;
  source.path = drag.path.string();
  g_free(uri);

  // Offered to other applications only: a drop onto Murmlet's own windows is refused.
  GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/uri-list"), GTK_TARGET_OTHER_APP, kFileDragUriList},
      {const_cast<gchar*>("text/plain"), GTK_TARGET_OTHER_APP, kFileDragText},
  };
  GtkTargetList* list = gtk_target_list_new(targets, G_N_ELEMENTS(targets));
  // Without an event the toolkit takes the pointer and its position as they are now.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      source.widget, list, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK), 1, nullptr, -1, -1);
  gtk_target_list_unref(list);
  if (context == nullptr) {
    g_object_unref(icon);
    return fail("The system could not start the drag. Try again.");
  }
  // The icon is centred on the pointer.
  gtk_drag_set_icon_pixbuf(context, icon, 32 * scale, 32 * scale);
  g_object_unref(icon);
  return ok();
}

Result<void> gtk_apply_tray_item(GtkLoop& loop, const TrayItemRecord& item) {
  GtkBackend& backend = *loop.backend;
  NativeTray& tray = backend.trays[item.id];
  if (tray.indicator == nullptr) {
    tray.indicator = app_indicator_new(item.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray.indicator == nullptr) {
      backend.trays.erase(item.id);
      return fail("The status-bar item could not be created.");
    }
  }
  if (tray.icon_png != item.icon_png) {
    auto path = write_icon_file(backend, tray, item.id, item.icon_png);
    if (!path) return std::unexpected(path.error());
    app_indicator_set_icon_full(tray.indicator, path->c_str(), item.tooltip.c_str());
  }
  // The host shows the title where it shows a tooltip.
  app_indicator_set_title(tray.indicator, item.tooltip.c_str());
  // The host opens the menu on any click and reports no clicks of its own, so a detached menu
  // stays on the item: without one the user could reach nothing of the application from it.
  if (item.menu || tray.menu == nullptr) {
    GtkWidget* menu = build_menu(backend, item.menu.value_or(TrayMenu{}), item.id);
    g_object_ref_sink(menu);
    app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
    release_menu(tray.menu);
    tray.menu = menu;
  }
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

void gtk_remove_tray_item(GtkLoop& loop, std::string_view item_id) {
  GtkBackend& backend = *loop.backend;
  auto found = backend.trays.find(item_id);
  if (found == backend.trays.end()) return;
  destroy_tray(found->second);
  backend.trays.erase(found);
}

Result<void> gtk_popup_menu(GtkLoop& loop, std::uint64_t window_id, const TrayMenu& menu) {
  GtkBackend& backend = *loop.backend;
  NativeWindow* host = native_window(backend, window_id);
  if (host == nullptr) return fail("The menu has no window to open in.");
  if (backend.popup != nullptr) gtk_widget_destroy(std::exchange(backend.popup, nullptr));
  backend.popup = build_menu(backend, menu, "");
  gtk_menu_attach_to_widget(GTK_MENU(backend.popup), host->window, nullptr);
  GdkEvent* current = gtk_get_current_event();
  if (current != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(backend.popup), current);
    gdk_event_free(current);
  } else {
    // Without an event to place it by, the menu opens at the window's top-left corner.
    gtk_menu_popup_at_widget(GTK_MENU(backend.popup), host->window, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                             nullptr);
  }
  return ok();
}

Result<json::Value> gtk_file_dialog(GtkLoop& loop, std::uint64_t window_id, FileDialogKind kind,
                                    const json::Value& args) {
  GtkBackend& backend = *loop.backend;
  NativeWindow* parent = native_window(backend, window_id);
  auto text_option = [&](std::string_view key) -> std::optional<std::string> {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto flag_option = [&](std::string_view key) {
    auto found = args.find(key);
    return found != args.end() && found->is_boolean() && found->get<bool>();
  };
  const bool directory = flag_option("directory");
  const bool multiple = kind == FileDialogKind::Open && flag_option("multiple");
  const GtkFileChooserAction action = kind == FileDialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory                  ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_option("title").value_or(kind == FileDialogKind::Save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (kind == FileDialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto start = text_option("defaultPath")) {
    std::filesystem::path path(*start);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      if (kind == FileDialogKind::Save) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
  }
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const json::Value& entry : *filters) {
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      auto name = entry.find("name");
      if (name != entry.end() && name->is_string()) gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
      if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
        for (const json::Value& extension : *extensions) {
          if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }

  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  json::Value chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (multiple) {
      chosen = json::Value::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* at = files; at != nullptr; at = at->next) {
        chosen.push_back(static_cast<const char*>(at->data));
        g_free(at->data);
      }
      g_slist_free(files);
    } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

namespace {

// What a shown message dialog keeps until it is destroyed: its buttons, by response number, and
// the one answer still owed.
struct MessageDialogHost {
  GtkBackend* backend = nullptr;
  std::vector<std::string> buttons;
  std::move_only_function<void(std::optional<std::string>)> on_answer;

  void answer(std::optional<std::string> text) {
    if (on_answer) std::exchange(on_answer, nullptr)(std::move(text));
  }
};

void message_dialog_responded(GtkDialog* dialog, gint response, gpointer data) {
  auto* host = static_cast<MessageDialogHost*>(data);
  if (response >= 0 && static_cast<std::size_t>(response) < host->buttons.size()) {
    host->answer(host->buttons[static_cast<std::size_t>(response)]);
  } else {
    host->answer(std::nullopt);
  }
  host->backend->message_dialogs.erase(GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog_destroyed(GtkWidget* dialog, gpointer data) {
  auto* host = static_cast<MessageDialogHost*>(data);
  host->backend->message_dialogs.erase(dialog);
  host->answer(std::nullopt);
}

void free_message_dialog_host(gpointer data, GClosure*) { delete static_cast<MessageDialogHost*>(data); }

}  // namespace

void gtk_show_message_dialog(GtkLoop& loop, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons,
                             std::move_only_function<void(std::optional<std::string>)> on_answer) {
  GtkBackend& backend = *loop.backend;
  // Not run modally: the person's answer arrives as a response, so the main loop (and every
  // window's page) carries on while the dialog is up.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[index].c_str(), static_cast<gint>(index));
    // The texts are shown as written: an underscore is not a mnemonic mark.
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  }
  auto* host = new MessageDialogHost{&backend, buttons, std::move(on_answer)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(message_dialog_responded), host, nullptr, GConnectFlags{});
  // The destroy handler owns the host: it runs last, whichever way the dialog goes.
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(message_dialog_destroyed), host, free_message_dialog_host,
                        GConnectFlags{});
  backend.message_dialogs.insert(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void gtk_deliver_event(GtkLoop& loop, std::uint64_t window_id, std::string_view event, std::string_view payload) {
  std::string script = fmt::format("window.__MURMLET__ && window.__MURMLET__.dispatch({}, {});",
                                   json_string_literal(event), json_string_literal(payload));
  GtkBackend* backend = loop.backend.get();
  (void)gtk_post(loop, [backend, window_id, script = std::move(script)] {
    NativeWindow* native = native_window(*backend, window_id);
    if (native == nullptr) return;
    webkit_web_view_evaluate_javascript(native->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace detail
}  // namespace murmlet::shell
