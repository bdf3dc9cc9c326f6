#pragma once
// How the core reaches the shell's events and tray, and how core code listens to the same events
// the windows receive.
//
// An event is a name (letters, digits, '-', '/', ':', '_') and a JSON text. `emit_event` sends it
// to the web view of every window and to every core listener of that name; `emit_event_to` sends
// it to one window only. The desktop shell fills an EventSink with its window and tray functions;
// a headless run leaves them empty, and tests record what arrives (tests/support).
//
// Core listeners run on the emitting thread, after the registry lock is released, so a listener
// may itself emit or listen. They must not block.
//
// Application-state events carry whole dictation texts. A core listener that needs only a few
// members of the state may also take the snapshot the text was written from
// (`listen_snapshot_event`): `emit_snapshot_event` hands it the record instead of the text, so
// it reads its members in place rather than parsing megabytes. Events sent as text alone still
// reach its text handler.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace murmlet {
struct AppState;
}

namespace murmlet::shell {

using ListenerId = std::uint64_t;
using EventHandler = std::function<void(std::string_view payload)>;
using SnapshotHandler = std::function<void(const AppState& snapshot)>;

struct CoreListener {
  ListenerId id = 0;
  std::string event;
  std::shared_ptr<const EventHandler> handler;
  std::shared_ptr<const SnapshotHandler> snapshot_handler;  // none: the listener takes text only
};

struct CoreListeners {
  std::mutex mutex;
  ListenerId next_id = 1;
  std::vector<CoreListener> entries;
};

// What runs with every application-state snapshot that is about to be published.
using SnapshotHook = std::function<void(const AppState& snapshot)>;
struct SnapshotHookSlot {
  std::mutex mutex;
  std::shared_ptr<const SnapshotHook> hook;
};

struct EventSink {
  // Delivers to the web view of every window (the shell hands it to its main loop). Empty: no
  // windows, as in a headless run.
  std::function<Result<void>(std::string_view event, std::string_view payload)> emit_to_windows;
  // Delivers to the window with this label; an error when there is no such window.
  std::function<Result<void>(std::string_view label, std::string_view event, std::string_view payload)> emit_to_window;
  // Sets the tooltip of the status-bar item with this id; an error when there is no such item.
  std::function<Result<void>(std::string_view item_id, std::string_view text)> set_tray_tooltip;
  // Shared, so copies of the sink reach the same listeners.
  std::shared_ptr<CoreListeners> listeners = std::make_shared<CoreListeners>();
  // Shared likewise, so a hook installed during set-up reaches copies taken before.
  std::shared_ptr<SnapshotHookSlot> snapshot_hook = std::make_shared<SnapshotHookSlot>();
};

inline bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

inline Result<void> check_event_name(std::string_view event) {
  if (!is_valid_event_name(event)) return fail("The event name is not valid.");
  return ok();
}

// Registers `handler` for every later event of this name sent with emit_event or
// emit_snapshot_event.
inline ListenerId listen_event(const EventSink& sink, std::string event, EventHandler handler) {
  std::scoped_lock hold(sink.listeners->mutex);
  ListenerId id = sink.listeners->next_id++;
  sink.listeners->entries.push_back(
      CoreListener{id, std::move(event), std::make_shared<const EventHandler>(std::move(handler)), nullptr});
  return id;
}

// Registers a listener that takes the snapshot of events sent with emit_snapshot_event and the
// text of events sent with emit_event.
inline ListenerId listen_snapshot_event(const EventSink& sink, std::string event, EventHandler handler,
                                        SnapshotHandler snapshot_handler) {
  std::scoped_lock hold(sink.listeners->mutex);
  ListenerId id = sink.listeners->next_id++;
  sink.listeners->entries.push_back(CoreListener{id, std::move(event),
                                                 std::make_shared<const EventHandler>(std::move(handler)),
                                                 std::make_shared<const SnapshotHandler>(std::move(snapshot_handler))});
  return id;
}

inline void unlisten_event(const EventSink& sink, ListenerId id) {
  std::scoped_lock hold(sink.listeners->mutex);
  std::erase_if(sink.listeners->entries, [id](const CoreListener& entry) { return entry.id == id; });
}

namespace detail {

// The text to the windows, then to each listener of the name its text, or the snapshot where
// there is one and the listener takes it.
inline Result<void> deliver_event(const EventSink& sink, std::string_view event, std::string_view payload,
                                  const AppState* snapshot) {
  MURMLET_TRY_VOID(check_event_name(event));
  Result<void> delivered = ok();
  if (sink.emit_to_windows) delivered = sink.emit_to_windows(event, payload);

  std::vector<CoreListener> listeners;
  {
    std::scoped_lock hold(sink.listeners->mutex);
    for (const CoreListener& entry : sink.listeners->entries) {
      if (entry.event == event) listeners.push_back(entry);
    }
  }
  for (const CoreListener& listener : listeners) {
    if (snapshot != nullptr && listener.snapshot_handler) {
      (*listener.snapshot_handler)(*snapshot);
    } else {
      (*listener.handler)(payload);
    }
  }
  return delivered;
}

}  // namespace detail

// To every window and every core listener of the name. The windows' delivery error, if any, is
// returned after the listeners have run.
inline Result<void> emit_event(const EventSink& sink, std::string_view event, std::string_view payload) {
  return detail::deliver_event(sink, event, payload, nullptr);
}

// emit_event of `payload`, the text written from `snapshot`; listeners that take the snapshot
// get `snapshot` instead of the text.
inline Result<void> emit_snapshot_event(const EventSink& sink, std::string_view event, std::string_view payload,
                                        const AppState& snapshot) {
  return detail::deliver_event(sink, event, payload, &snapshot);
}

// To the window with this label only; core listeners do not hear it.
inline Result<void> emit_event_to(const EventSink& sink, std::string_view label, std::string_view event,
                                  std::string_view payload) {
  MURMLET_TRY_VOID(check_event_name(event));
  if (!sink.emit_to_window) return fail("The window is not open.");
  return sink.emit_to_window(label, event, payload);
}

// Replaces the snapshot hook of the sink and of every copy of it.
inline void set_snapshot_hook(const EventSink& sink, SnapshotHook hook) {
  std::scoped_lock hold(sink.snapshot_hook->mutex);
  sink.snapshot_hook->hook = std::make_shared<const SnapshotHook>(std::move(hook));
}

// Runs the hook, if any, on the calling thread and outside the slot's lock.
inline void run_snapshot_hook(const EventSink& sink, const AppState& snapshot) {
  std::shared_ptr<const SnapshotHook> hook;
  {
    std::scoped_lock hold(sink.snapshot_hook->mutex);
    hook = sink.snapshot_hook->hook;
  }
  if (hook && *hook) (*hook)(snapshot);
}

inline Result<void> set_tray_tooltip(const EventSink& sink, std::string_view item_id, std::string_view text) {
  if (!sink.set_tray_tooltip) return fail("The status-bar item does not exist.");
  return sink.set_tray_tooltip(item_id, text);
}

}  // namespace murmlet::shell
