#pragma once
// A private Secret Service for the keyring-labelled tests: a session bus of its own (no service
// activation, so nothing starts behind the test's back) and gnome-keyring-daemon on it, whose
// login keyring is made and unlocked with a test password fed on standard input. Both are child
// processes, started by the first test of the process and killed and reaped when the process
// ends: GLib keeps one session-bus connection per process, which cannot move to a second bus.
// This process reaches them through DBUS_SESSION_BUS_ADDRESS. Where they cannot run, the test
// is skipped and says why.
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

struct KeyringSession;

class KeyringSessionTest : public ::testing::Test {
 protected:
  const KeyringSession* session = nullptr;

  void SetUp() override;

  // The bus and the folders, for a child program such as secret-tool.
  std::map<std::string, std::string> client_environment() const;
};

}  // namespace murmlet::testing
