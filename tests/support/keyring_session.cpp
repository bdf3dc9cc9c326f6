#include "support/keyring_session.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/keychain.h"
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

void KeyringSessionTest::SetUp() {
  std::optional<fs::path> daemon = find_program("dbus-daemon");
  std::optional<fs::path> keyring_daemon = find_program("gnome-keyring-daemon");
  if (!daemon || !keyring_daemon) {
    GTEST_SKIP() << "No Secret Service can run here: dbus-daemon or gnome-keyring-daemon is not installed.";
  }
  for (const char* sub : {"home", "data", "run", "bus"}) fs::create_directories(folder / sub);
  fs::permissions(folder / "run", fs::perms::owner_all);
  std::string config = kBusConfig;
  config.replace(config.find("@FOLDER@"), 8, (folder / "bus").string());
  write_file(folder / "bus.conf", config);
  bus.emplace(start_program(*daemon, {"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                                      "--nopidfile", "--print-address=1"}));
  for (int waited = 0; waited < 500 && address.empty(); ++waited) {
    const std::string printed = bus->standard_output_so_far();
    if (auto end = printed.find('\n'); end != std::string::npos) address = printed.substr(0, end);
    else std::this_thread::sleep_for(10ms);
  }
  if (address.empty()) GTEST_SKIP() << "No session bus could be started: " << bus->standard_error_so_far();

  bus_address.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  home.emplace("HOME", (folder / "home").c_str());
  data_home.emplace("XDG_DATA_HOME", (folder / "data").c_str());
  runtime_dir.emplace("XDG_RUNTIME_DIR", (folder / "run").c_str());
  write_file(folder / "password", "murmlet-test-password");
  keyring.emplace(start_program(*keyring_daemon, {"gnome-keyring-daemon", "--foreground", "--unlock",
                                                  "--components=secrets"},
                                client_environment(), folder / "password"));
  // Ready once the Secret Service answers for its unlocked default collection.
  const platform::KeychainQuery probe{.service = "Murmlet keyring probe", .account = "probe"};
  for (int waited = 0; waited < 500; ++waited) {
    if (platform::secret_service_keychain_backend().copy_attributes(probe) == platform::kKeychainItemNotFound) return;
    if (keyring->wait_for_exit(20ms)) break;
  }
  GTEST_SKIP() << "No unlocked keyring could be started: " << keyring->standard_error_so_far();
}

void KeyringSessionTest::TearDown() {
  for (std::optional<RunningProgram>* program : {&keyring, &bus}) {
    if (!*program) continue;
    (*program)->send(SIGTERM);
    if (!(*program)->wait_for_exit(2s)) (*program)->send(SIGKILL);
    (void)(*program)->wait_for_exit(2s);
    program->reset();
  }
}

std::map<std::string, std::string> KeyringSessionTest::client_environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address},
          {"HOME", (folder / "home").string()},
          {"XDG_DATA_HOME", (folder / "data").string()},
          {"XDG_RUNTIME_DIR", (folder / "run").string()}};
}

}  // namespace murmlet::testing
