#pragma once
// A virtual X server (Xvfb) of the test's own, and a D-Bus session bus of its own, for tests of
// windows. Both are stopped and reaped when the objects go.

#include <optional>
#include <string>

#include "support/running_program.h"

namespace murmlet::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb on the first free display number from :90 on, with one 1600 × 1000 screen.
  XvfbDisplay();
  // Asks the server to end, so that it removes its lock file and socket itself.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":93"

 private:
  std::string name_;
  std::optional<RunningProgram> server_;
};

class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::optional<RunningProgram> daemon_;
};

// Points this process's toolkit at `display` and `bus`, as a desktop session would, with no
// accessibility bridge and no Wayland display to prefer; before the toolkit first opens a display.
void use_virtual_desktop(const XvfbDisplay& display, const SessionBus& bus);

}  // namespace murmlet::testing
