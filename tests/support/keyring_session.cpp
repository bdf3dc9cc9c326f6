#include "support/keyring_session.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/keychain.h"
#include "support/eventually.h"
#include "support/pulse_audio_server.h"

namespace murmlet::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A session bus that offers only the names its clients own: gnome-keyring's activation file
// would otherwise start a daemon nobody stops.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

struct KeyringSession {
  TempDir folder;
  // The keyring, declared after the bus, ends before it.
  std::optional<RunningProgram> bus, keyring;
  std::string address;
  std::string unavailable;  // why no Secret Service runs; empty when it does

  KeyringSession() { start(); }

  void start() {
    std::optional<fs::path> daemon = find_program("dbus-daemon");
    std::optional<fs::path> keyring_daemon = find_program("gnome-keyring-daemon");
    if (!daemon || !keyring_daemon) {
      unavailable = "No Secret Service can run here: dbus-daemon or gnome-keyring-daemon is not installed.";
      return;
    }
    for (const char* sub : {"home", "data", "run", "bus"}) fs::create_directories(folder / sub);
    fs::permissions(folder / "run", fs::perms::owner_all);
    std::string config = kBusConfig;
    config.replace(config.find("@FOLDER@"), 8, (folder / "bus").string());
    write_file(folder / "bus.conf", config);
    bus.emplace(start_program(*daemon, {"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                                        "--nopidfile", "--print-address=1"}));
    // The bus prints its address once it listens.
    const std::chrono::steady_clock clock;
    (void)poll_until(clock, clock.now() + kProcessWaitBound, 10ms, [&] {
      const std::string printed = bus->standard_output_so_far();
      const auto end = printed.find('\n');
      if (end != std::string::npos) address = printed.substr(0, end);
      return !address.empty() || bus->wait_for_exit(0ms).has_value();
    });
    if (address.empty()) {
      unavailable = "No session bus could be started: " + bus->standard_error_so_far();
      return;
    }
    // For the whole process: GLib reads the address once.
    for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
    write_file(folder / "password", "murmlet-test-password");
    keyring.emplace(start_program(*keyring_daemon,
                                  {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                  environment(), folder / "password"));
    // Ready once the Secret Service answers for its unlocked default collection.
    const platform::KeychainQuery probe{.service = "Murmlet keyring probe", .account = "probe"};
    bool ready = false;
    (void)poll_until(clock, clock.now() + kProcessWaitBound, 20ms, [&] {
      ready = platform::secret_service_keychain_backend().copy_attributes(probe) == platform::kKeychainItemNotFound;
      return ready || keyring->wait_for_exit(0ms).has_value();
    });
    if (ready) return;
    unavailable = "No unlocked keyring could be started: " + keyring->standard_error_so_far();
  }

  std::map<std::string, std::string> environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address},
            {"HOME", (folder / "home").string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"XDG_RUNTIME_DIR", (folder / "run").string()}};
  }
};

namespace {

// Ended by the process's exit, which kills and reaps both children.
std::unique_ptr<KeyringSession>& process_session() {
  static std::unique_ptr<KeyringSession> session;
  return session;
}

}  // namespace

void KeyringSessionTest::SetUp() {
  std::unique_ptr<KeyringSession>& shared = process_session();
  if (!shared) shared = std::make_unique<KeyringSession>();
  if (!shared->unavailable.empty()) GTEST_SKIP() << shared->unavailable;
  session = shared.get();
}

std::map<std::string, std::string> KeyringSessionTest::client_environment() const { return session->environment(); }

}  // namespace murmlet::testing
