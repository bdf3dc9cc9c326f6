#pragma once
// A private Secret Service for the keyring-labelled tests: a session bus of its own (no service
// activation, so nothing starts behind the test's back) and gnome-keyring-daemon on it, whose
// login keyring is made and unlocked with a test password fed on standard input. Both are child
// processes, killed and reaped when the fixture ends; this process reaches them through
// DBUS_SESSION_BUS_ADDRESS. Where they cannot run, the test is skipped and says why.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

class KeyringSessionTest : public ::testing::Test {
 protected:
  TempDir folder;
  std::optional<RunningProgram> bus, keyring;
  std::optional<ScopedEnv> bus_address, home, data_home, runtime_dir;
  std::string address;

  void SetUp() override;
  void TearDown() override;

  // The bus and the folders, for a child program such as secret-tool.
  std::map<std::string, std::string> client_environment() const;
};

}  // namespace murmlet::testing
