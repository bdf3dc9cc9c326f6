// The application's side of the Granite worker: the real Murmlet with the fake transcribe
// library, and the stand-in worker (under the name "murmlet") for the faults of the host side.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "models/test_pins_override.h"
#include "recognition/granite_worker.h"
#include "support/granite_package.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GraniteWorkerOwnerEnv, NamesThisProcess) {
  platform::ChildLaunch command;
  add_granite_owner_env(command);
  ASSERT_EQ(command.extra_environment.size(), 1u);
  EXPECT_EQ(command.extra_environment[0],
            (std::pair<std::string, std::string>{"MURMLET_GRANITE_OWNER", std::to_string(::getpid())}));
}

}  // namespace
}  // namespace murmlet
