#pragma once
// An event sink that keeps what the core sends to windows and the tray, for tests. Windows and
// the status-bar item exist only when the test says so, as in the real shell.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/events.h"

namespace murmlet::testing {

struct RecordedEvent {
  std::optional<std::string> window;  // none: sent to every window
  std::string event;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

struct TooltipChange {
  std::string item_id;
  std::string text;
  bool operator==(const TooltipChange&) const = default;
};

class RecordingEventSink {
 public:
  // With a status-bar item `tray_item_id` (none: no tray, as in a headless run) and the windows
  // of these labels.
  explicit RecordingEventSink(std::optional<std::string> tray_item_id = "murmlet",
                              std::set<std::string> windows = {"main"})
      : tray_item_id_(std::move(tray_item_id)), windows_(std::move(windows)) {
    sink_.emit_to_windows = [this](std::string_view event, std::string_view payload) -> Result<void> {
      std::scoped_lock hold(mutex_);
      events_.push_back(RecordedEvent{std::nullopt, std::string(event), std::string(payload)});
      return ok();
    };
    sink_.emit_to_window = [this](std::string_view label, std::string_view event,
                                  std::string_view payload) -> Result<void> {
      std::scoped_lock hold(mutex_);
      if (!windows_.contains(std::string(label))) return fail("The window is not open.");
      events_.push_back(RecordedEvent{std::string(label), std::string(event), std::string(payload)});
      return ok();
    };
    sink_.set_tray_tooltip = [this](std::string_view item_id, std::string_view text) -> Result<void> {
      std::scoped_lock hold(mutex_);
      if (!tray_item_id_ || *tray_item_id_ != item_id) return fail("The status-bar item does not exist.");
      tooltips_.push_back(TooltipChange{std::string(item_id), std::string(text)});
      return ok();
    };
  }
  RecordingEventSink(const RecordingEventSink&) = delete;
  RecordingEventSink& operator=(const RecordingEventSink&) = delete;

  const shell::EventSink& sink() const { return sink_; }

  std::vector<RecordedEvent> events() const {
    std::scoped_lock hold(mutex_);
    return events_;
  }
  std::vector<TooltipChange> tooltips() const {
    std::scoped_lock hold(mutex_);
    return tooltips_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> tray_item_id_;
  std::set<std::string> windows_;
  std::vector<RecordedEvent> events_;
  std::vector<TooltipChange> tooltips_;
  shell::EventSink sink_;
};

}  // namespace murmlet::testing
