#include "support/xvfb_display.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace murmlet::testing {

using namespace std::chrono_literals;

namespace {

// The process id an X server wrote into its lock file; none when the file cannot be read.
std::optional<pid_t> lock_owner(const std::string& lock) {
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// A lock whose server is gone (one killed without a chance to clean up) is removed with its
// socket, as the X server itself would do, so that dead servers do not use up the numbers.
void remove_if_stale(const std::string& lock, const std::string& socket) {
  std::optional<pid_t> owner = lock_owner(lock);
  if (!owner || process_exists(*owner)) return;
  if (lock_owner(lock) != owner) return;  // taken over meanwhile
  std::error_code ignored;
  std::filesystem::remove(socket, ignored);
  std::filesystem::remove(lock, ignored);
}

}  // namespace

XvfbDisplay::~XvfbDisplay() {
  if (!server_) return;
  server_->send(SIGTERM);
  (void)server_->wait_for_exit(2s);
}

XvfbDisplay::XvfbDisplay() {
  // Other tests (and other test runs) may hold display numbers: a server that cannot take its
  // number ends at once, and the next number is tried.
  for (int number = 90; number < 190; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    remove_if_stale(lock, socket);
    if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
    const std::string name = ":" + std::to_string(number);
    // -noreset: like a desktop's server, this one stays up when its last client leaves; a
    // resetting server refuses the connections made while it starts again.
    RunningProgram server =
        start_program("/usr/bin/Xvfb", {"Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"});
    // Two runs may start a server on the same free number at once: the socket is ours only
    // when the lock names our server, else the other one's would be taken for ours.
    const std::chrono::steady_clock clock;
    bool ended = false;  // the number was taken after all
    const bool listening = poll_until(clock, clock.now() + kProcessWaitBound, 10ms, [&] {
      if (std::filesystem::exists(socket) && lock_owner(lock) == server.pid()) return true;
      ended = server.wait_for_exit(0ms).has_value();
      return ended;
    });
    if (listening && !ended) {
      name_ = name;
      server_.emplace(std::move(server));
      return;
    }
  }
  throw std::runtime_error("No virtual X server could be started.");
}

SessionBus::SessionBus() {
  RunningProgram daemon = start_program("/usr/bin/dbus-daemon",
                                        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  // The bus prints its address once it listens.
  const std::chrono::steady_clock clock;
  (void)poll_until(clock, clock.now() + kProcessWaitBound, 10ms, [&] {
    const std::string printed = daemon.standard_output_so_far();
    if (auto end = printed.find('\n'); end != std::string::npos) address_ = printed.substr(0, end);
    return !address_.empty() || daemon.wait_for_exit(0ms).has_value();
  });
  if (!address_.empty()) {
    daemon_.emplace(std::move(daemon));
    return;
  }
  throw std::runtime_error("No D-Bus session bus could be started.");
}

void use_virtual_desktop(const XvfbDisplay& display, const SessionBus& bus) {
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace murmlet::testing
