#pragma once
// What the headless backend records. Without a display a window is a record of its state and of
// the events that reached its page; tests read those records, and the application runs the same
// way with no window ever shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace murmlet::shell {

struct DeliveredEvent {
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const DeliveredEvent&) const = default;
};

// The events delivered so far to the page of the window labelled `label` (those its page
// listens to), oldest first; nothing when there is no such window.
std::optional<std::vector<DeliveredEvent>> delivered_page_events(const App& app, std::string_view label);

}  // namespace murmlet::shell
