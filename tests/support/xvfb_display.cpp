#include "support/xvfb_display.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace murmlet::testing {

using namespace std::chrono_literals;

XvfbDisplay::XvfbDisplay() {
  // Other tests (and other test runs) may hold display numbers: a server that cannot take its
  // number ends at once, and the next number is tried.
  for (int number = 90; number < 190; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    const std::string name = ":" + std::to_string(number);
    RunningProgram server = start_program("/usr/bin/Xvfb", {"Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    for (int waited = 0; waited < 500; ++waited) {
      if (std::filesystem::exists(socket)) {
        name_ = name;
        server_.emplace(std::move(server));
        return;
      }
      if (server.wait_for_exit(10ms)) break;  // the number was taken after all
    }
  }
  throw std::runtime_error("No virtual X server could be started.");
}

SessionBus::SessionBus() {
  RunningProgram daemon =
      start_program("/usr/bin/dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  for (int waited = 0; waited < 500; ++waited) {
    std::string printed = daemon.standard_output_so_far();
    if (auto end = printed.find('\n'); end != std::string::npos) {
      address_ = printed.substr(0, end);
      daemon_.emplace(std::move(daemon));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("No D-Bus session bus could be started.");
}

}  // namespace murmlet::testing
