/*
 * Keeps the registry of open windows and makes the native windows and the window-event handler
 * follow it. A change runs on the main thread, finds its record by id and edits it under
 * core.mutex; after the lock is released, the native window is updated and the collected events
 * are sent. That order matters because the handler and the toolkit can call back into functions
 * here that take the same lock. The native_ functions at the end work the other way round, writing
 * what the toolkit reports into the records.
 */
#include "shell/windows.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "shell/core.h"
#include "shell/navigation.h"

namespace murmlet::shell {
namespace detail {

// Null when no window has the label; create_window refuses duplicates, so there is at most one
// match. The pointer leads into core.windows, so use it only under the registry lock and look it
// up again after releasing the lock.
WindowRecord* find_record(ShellCore& core, std::string_view label) {
  auto found = std::ranges::find(core.windows, label, &WindowRecord::label);
  return found == core.windows.end() ? nullptr : &*found;
}

// Ids come from a counter that only goes up, so a handle to a closed window does not match a later
// window that reuses its label.
WindowRecord* find_record(ShellCore& core, std::uint64_t id) {
  auto found = std::ranges::find(core.windows, id, &WindowRecord::id);
  return found == core.windows.end() ? nullptr : &*found;
}

// An event the page has no listener for is dropped, not queued. Otherwise the headless backend
// notes it in the record, and the GTK backend passes it on to the web view.
void deliver_to_page(ShellCore& core, WindowRecord& record, std::string_view event, std::string_view payload) {
  auto listening = record.page_listeners.find(event);
  if (listening == record.page_listeners.end() || listening->second.empty()) return;
  std::visit(Overloaded{
                 [&](HeadlessLoop&) {
                   record.delivered.push_back(DeliveredEvent{std::string(event), std::string(payload)});
                 },
                 [&](GtkLoop& loop) { gtk_deliver_event(loop, record.id, event, payload); },
             },
             core.backend);
}

}  // namespace detail

namespace {

using detail::ShellCore;
using detail::WindowRecord;

// Takes the label from the handle, since there is no record left to read it from.
Error window_gone(const Window& window) { return detail::window_not_open(window.label); }

// Makes the native window follow its record; nothing for the headless backend.
void apply_native(ShellCore& core, std::uint64_t id, const WindowState& before, const WindowState& after) {
  std::visit(detail::Overloaded{
                 [](detail::HeadlessLoop&) {},
                 [&](detail::GtkLoop& loop) { detail::gtk_apply_window_state(loop, id, before, after); },
             },
             core.backend);
}

// Window events to hand to the window-event handler once the registry lock is released.
struct PendingWindowEvent {
  // A handle and not a record pointer, because the record may be gone by the time the event is
  // sent.
  Window window;
  WindowEventKind kind;
};

// Sends the events in the order they were collected, and must be called without the registry lock.
// The handler's answer is ignored: only CloseRequested can be prevented, and close_window sends
// that one itself.
void notify(ShellCore& core, const std::vector<PendingWindowEvent>& events) {
  if (!core.window_event_handler) return;
  for (const PendingWindowEvent& pending : events) (void)core.window_event_handler(pending.window, pending.kind);
}

// Takes the focus from whichever other window holds it. Called with the registry lock held.
void take_focus(ShellCore& core, const App& app, WindowRecord& record, std::vector<PendingWindowEvent>& events) {
  // The others lose the focus first, so moving it from A to B gives Unfocused for A and then
  // Focused for B. A window that already holds it alone causes no event.
  for (WindowRecord& other : core.windows) {
    if (other.id != record.id && other.state.focused) {
      other.state.focused = false;
      events.push_back({Window{app, other.label, other.id}, WindowEventKind::Unfocused});
    }
  }
  if (!record.state.focused) {
    record.state.focused = true;
    events.push_back({Window{app, record.label, record.id}, WindowEventKind::Focused});
  }
}

// Silent when the window has no focus. After hide_window has cleared the flag, the toolkit's own
// report of the lost focus therefore sends no second Unfocused.
void drop_focus(const App& app, WindowRecord& record, std::vector<PendingWindowEvent>& events) {
  if (!record.state.focused) return;
  record.state.focused = false;
  events.push_back({Window{app, record.label, record.id}, WindowEventKind::Unfocused});
}

// Each side is raised on its own: 300 by 900 with a minimum of 400 by 600 becomes 400 by 900.
LogicalSize clamp_to_minimum(LogicalSize size, const std::optional<LogicalSize>& minimum) {
  if (!minimum) return size;
  return LogicalSize{std::max(size.width, minimum->width), std::max(size.height, minimum->height)};
}

// A change of the window's record that sends no window event.
template <class F>
Result<void> change_window(const Window& window, F change) {
  return run_result_on_main(window.app, [window, change]() mutable -> Result<void> {
    ShellCore& core = detail::core_of(window.app);
    WindowState before;
    WindowState after;
    {
      std::scoped_lock hold(core.mutex);
      WindowRecord* record = detail::find_record(core, window.id);
      if (record == nullptr) return std::unexpected(window_gone(window));
      // Both copies are taken under the lock, so apply_native can compare them after the release
      // without touching the record.
      before = record->state;
      change(record->state);
      after = record->state;
    }
    apply_native(core, window.id, before, after);
    return ok();
  });
}

// A change that may move the focus, with the window events it causes.
template <class F>
Result<void> change_window_focus(const Window& window, F change) {
  return run_result_on_main(window.app, [window, change]() mutable -> Result<void> {
    ShellCore& core = detail::core_of(window.app);
    std::vector<PendingWindowEvent> events;
    WindowState before;
    WindowState after;
    {
      std::scoped_lock hold(core.mutex);
      WindowRecord* record = detail::find_record(core, window.id);
      if (record == nullptr) return std::unexpected(window_gone(window));
      before = record->state;
      // The change gets the whole record and the event list, since moving the focus can also alter
      // other windows' records.
      change(core, *record, events);
      after = record->state;
    }
    // The native window is updated before the handler hears of the change, and both happen outside
    // the lock.
    apply_native(core, window.id, before, after);
    notify(core, events);
    return ok();
  });
}

// Removes the window; the last window gone is an exit request without a code, as on every
// desktop, which the run-event handler decides on.
Result<void> destroy_on_main(const Window& window) {
  // Must run on the main thread; close_window and destroy_window bring it there.
  ShellCore& core = detail::core_of(window.app);
  bool last = false;
  {
    std::scoped_lock hold(core.mutex);
    auto found = std::ranges::find(core.windows, window.id, &WindowRecord::id);
    // A second call for the same window fails here, so Destroyed is sent once per window.
    if (found == core.windows.end()) return std::unexpected(window_gone(window));
    core.windows.erase(found);
    last = core.windows.empty();
  }
  // The record is already gone, so anything the toolkit still reports during the teardown finds no
  // window and is ignored.
  if (auto* loop = std::get_if<detail::GtkLoop>(&core.backend)) detail::gtk_destroy_window(*loop, window.id);
  notify(core, {{window, WindowEventKind::Destroyed}});
  // Comes after Destroyed, so the handler learns of the last window before the exit is requested.
  // Whether it was the last was settled under the lock, so a window opened by that handler does
  // not hold the request back.
  if (last) request_exit(window.app, std::nullopt);
  return ok();
}

}  // namespace

// Checks the options on the calling thread, then registers the record, builds the native window
// and settles the focus on the main thread.
Result<Window> create_window(const App& app, WindowOptions options) {
  if (options.label.empty()) return fail("A window needs a label.");
  // Resolved first, so that the check below judges the address the window will really load.
  std::string url = resolve_app_url(options.url);
  if (!is_app_page_url(url)) return fail("A window shows only the application's own pages.");
  // Four bytes per pixel: an icon of 32 by 32 needs exactly 4,096 bytes. The product is formed in
  // std::size_t.
  if (options.icon && (options.icon->width == 0 || options.icon->height == 0 ||
                       options.icon->rgba.size() != std::size_t{options.icon->width} * options.icon->height * 4)) {
    return fail("The window icon's pixels do not match its size.");
  }
  return run_result_on_main(app, [app, options = std::move(options), url = std::move(url)]() -> Result<Window> {
    ShellCore& core = detail::core_of(app);
    std::vector<PendingWindowEvent> events;
    // The id stays 0 until the record gets its number below.
    Window window{app, options.label, 0};
    {
      // The label check and the insertion share one hold of the lock, so two windows cannot both
      // claim a label.
      std::scoped_lock hold(core.mutex);
      if (detail::find_record(core, options.label) != nullptr) {
        return fail(fmt::format("A window labelled {} already exists.", options.label));
      }
      WindowRecord record;
      record.id = core.next_window_id++;
      record.label = options.label;
      record.state = WindowState{
          .url = url,
          .title = options.title,
          .icon = options.icon ? std::optional<IconSize>(IconSize{options.icon->width, options.icon->height})
                               : std::nullopt,
          .visible = options.visible,
          .inner_size = clamp_to_minimum(options.inner_size, options.min_inner_size),
          .min_inner_size = options.min_inner_size,
          .position = options.position.value_or(LogicalPosition{}),
          .focusable = options.focusable,
          .decorated = options.decorated,
          .transparent = options.transparent,
          .always_on_top = options.always_on_top,
      };
      window.id = record.id;
      // Registered before the native window is built, so toolkit reports that arrive during the
      // building already find the record.
      core.windows.push_back(std::move(record));
    }
    if (auto* loop = std::get_if<detail::GtkLoop>(&core.backend)) {
      if (auto built = detail::gtk_create_window(*loop, window.id, options, url); !built) {
        // Takes the record back out, which frees the label for another try. No event has been sent
        // yet, so the handler never hears of this window.
        std::scoped_lock hold(core.mutex);
        std::erase_if(core.windows, [&](const WindowRecord& record) { return record.id == window.id; });
        return std::unexpected(built.error());
      }
    }
    {
      std::scoped_lock hold(core.mutex);
      // Looked up again because the lock was released in between and the earlier place in the list
      // may no longer hold.
      WindowRecord* placed = detail::find_record(core, window.id);
      // A window created hidden does not take the focus, even when the options ask for it.
      if (placed != nullptr && options.visible && options.focused && options.focusable) {
        take_focus(core, app, *placed, events);
      }
    }
    notify(core, events);
    return window;
  });
}

// Reads the registry on the calling thread, under the lock, without a trip to the main thread.
std::optional<Window> find_window(const App& app, std::string_view label) {
  ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  const WindowRecord* record = detail::find_record(core, label);
  if (record == nullptr) return std::nullopt;
  return Window{app, record->label, record->id};
}

std::vector<std::string> window_labels(const App& app) {
  ShellCore& core = detail::core_of(app);
  std::scoped_lock hold(core.mutex);
  std::vector<std::string> labels;
  // New records go to the end of the list, so the labels come in order of creation.
  for (const WindowRecord& record : core.windows) labels.push_back(record.label);
  return labels;
}

Result<WindowState> window_state(const Window& window) {
  return run_result_on_main(window.app, [window]() -> Result<WindowState> {
    ShellCore& core = detail::core_of(window.app);
    std::scoped_lock hold(core.mutex);
    const WindowRecord* record = detail::find_record(core, window.id);
    if (record == nullptr) return std::unexpected(window_gone(window));
    return record->state;
  });
}

// Changes visibility only: the window does not gain the focus and stays minimized if it was.
Result<void> show_window(const Window& window) {
  return change_window(window, [](WindowState& state) { state.visible = true; });
}

// Gives up the focus as well, with an Unfocused event if the window held it; no other window
// receives it here.
Result<void> hide_window(const Window& window) {
  return change_window_focus(window, [app = window.app](ShellCore&, WindowRecord& record, auto& events) {
    record.state.visible = false;
    drop_focus(app, record, events);
  });
}

Result<void> focus_window(const Window& window) {
  return change_window_focus(window, [app = window.app](ShellCore& core, WindowRecord& record, auto& events) {
    // A window that must never take the focus (the cursor status) stays as it is.
    if (!record.state.focusable) return;
    // Brings a hidden or minimized window back first, so the focus does not go to one the user
    // cannot see.
    record.state.visible = true;
    record.state.minimized = false;
    take_focus(core, app, record, events);
  });
}

// The window still counts as visible; only the minimized flag and the focus change.
Result<void> minimize_window(const Window& window) {
  return change_window_focus(window, [app = window.app](ShellCore&, WindowRecord& record, auto& events) {
    record.state.minimized = true;
    drop_focus(app, record, events);
  });
}

Result<void> unminimize_window(const Window& window) {
  return change_window(window, [](WindowState& state) { state.minimized = false; });
}

Result<void> toggle_maximize_window(const Window& window) {
  return change_window(window, [](WindowState& state) { state.maximized = !state.maximized; });
}

// Asks the window-event handler first and destroys the window unless it objects.
Result<void> close_window(const Window& window) {
  return run_result_on_main(window.app, [window]() -> Result<void> {
    ShellCore& core = detail::core_of(window.app);
    {
      std::scoped_lock hold(core.mutex);
      if (detail::find_record(core, window.id) == nullptr) return std::unexpected(window_gone(window));
    }
    if (core.window_event_handler &&
        core.window_event_handler(window, WindowEventKind::CloseRequested) == WindowEventResponse::PreventClose) {
      // A prevented close is still a success, so callers cannot take ok() to mean that the window
      // is gone.
      return ok();
    }
    // Looks the window up afresh, since the handler may have destroyed it already; the call then
    // fails as for any closed window.
    return destroy_on_main(window);
  });
}

// Skips CloseRequested, so the handler cannot prevent it and only hears Destroyed.
Result<void> destroy_window(const Window& window) {
  return run_result_on_main(window.app, [window]() -> Result<void> { return destroy_on_main(window); });
}

Result<void> set_window_size(const Window& window, LogicalSize size) {
  return change_window(window,
                       [size](WindowState& state) { state.inner_size = clamp_to_minimum(size, state.min_inner_size); });
}

Result<void> set_window_position(const Window& window, WindowPosition position) {
  // Kept in the form given until native_geometry_changed replaces it with the logical position the
  // toolkit reports.
  return change_window(window, [position](WindowState& state) { state.position = position; });
}

Result<void> set_window_always_on_top(const Window& window, bool on_top) {
  return change_window(window, [on_top](WindowState& state) { state.always_on_top = on_top; });
}

Result<void> set_window_ignores_cursor_events(const Window& window, bool ignore) {
  return change_window(window, [ignore](WindowState& state) { state.ignores_cursor_events = ignore; });
}

Result<void> set_window_on_all_workspaces(const Window& window, bool on_all) {
  return change_window(window, [on_all](WindowState& state) { state.on_all_workspaces = on_all; });
}

Result<void> start_window_drag(const Window& window) {
  // Without a display there is no pointer to follow; the window only has to exist.
  MURMLET_TRY_VOID(change_window(window, [](WindowState&) {}));
  return run_result_on_main(window.app, [window]() -> Result<void> {
    if (auto* loop = std::get_if<detail::GtkLoop>(&detail::core_of(window.app).backend)) {
      detail::gtk_start_window_drag(*loop, window.id);
    }
    return ok();
  });
}

namespace detail {

void native_close_requested(const App& app, std::uint64_t window_id) {
  // Filled under the lock and used after its release, because close_window takes the lock itself.
  std::optional<Window> window;
  {
    ShellCore& core = core_of(app);
    std::scoped_lock hold(core.mutex);
    if (WindowRecord* record = find_record(core, window_id)) window = Window{app, record->label, record->id};
  }
  // The same path as a close request from the page's own button.
  if (window) (void)close_window(*window);
}

// Updates the records and sends events but does not call apply_native, as the toolkit already
// knows. The echo of a focus_window call finds the flag set and sends nothing.
void native_focus_changed(const App& app, std::uint64_t window_id, bool focused) {
  ShellCore& core = core_of(app);
  std::vector<PendingWindowEvent> events;
  {
    std::scoped_lock hold(core.mutex);
    WindowRecord* record = find_record(core, window_id);
    if (record == nullptr) return;
    if (focused) {
      take_focus(core, app, *record, events);
    } else {
      drop_focus(app, *record, events);
    }
  }
  notify(core, events);
}

// Sends no event and tells the toolkit nothing; the record only catches up with what the user or
// the window manager did.
void native_state_changed(const App& app, std::uint64_t window_id, bool minimized, bool maximized) {
  ShellCore& core = core_of(app);
  std::scoped_lock hold(core.mutex);
  if (WindowRecord* record = find_record(core, window_id)) {
    record->state.minimized = minimized;
    record->state.maximized = maximized;
  }
}

void native_geometry_changed(const App& app, std::uint64_t window_id, LogicalSize size, LogicalPosition position) {
  ShellCore& core = core_of(app);
  std::scoped_lock hold(core.mutex);
  if (WindowRecord* record = find_record(core, window_id)) {
    // Stored as reported, without clamp_to_minimum: the record shows the real size.
    record->state.inner_size = size;
    record->state.position = position;
  }
}

void native_page_replaced(const App& app, std::uint64_t window_id) {
  ShellCore& core = core_of(app);
  std::scoped_lock hold(core.mutex);
  // The listeners belonged to the old page. Until the new one registers its own, deliver_to_page
  // drops its events.
  if (WindowRecord* record = find_record(core, window_id)) record->page_listeners.clear();
}

}  // namespace detail

}  // namespace murmlet::shell
