#pragma once
// A private PulseAudio server for the audio-labelled tests: started as a child process with the
// modules a test asks for, reached over a socket in a temporary folder, and killed and reaped
// when the fixture ends. The first sink loaded is the server's default output, and its monitor
// the default input. Where no server can run, the test is skipped and says why.
#include <sys/types.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

// An installed program of that name in the usual folders.
std::optional<std::filesystem::path> find_program(const std::string& name);

class PulseAudioServerTest : public ::testing::Test {
 protected:
  TempDir folder;
  pid_t server = -1;
  std::optional<ScopedEnv> pulse_server, home, runtime_dir, data_dir, config_home;

  // The server's modules, each as "name arguments".
  virtual std::vector<std::string> server_modules() const = 0;

  void SetUp() override;
  void TearDown() override;

  // PULSE_SERVER and the folders, for a child program such as paplay or pactl.
  std::map<std::string, std::string> client_environment() const;
};

}  // namespace murmlet::testing
