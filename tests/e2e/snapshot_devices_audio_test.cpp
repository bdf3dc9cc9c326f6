// The running Murmlet lists the microphones of its audio system: started headless against a
// private PulseAudio server with two null sinks, whose monitors are the inputs, the snapshot
// that murmlet-cli prints carries both, the server's default marked.
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/pulse_audio_server.h"
#include "support/running_program.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;

// Runs the application and its command-line tool as separate processes with the same environment,
// so that both use one private PulseAudio server and one data folder. The fixture supplies the
// server's sinks and that environment. The test starts the application, polls it with pings until
// one succeeds, and only then takes the snapshot, compares its device list and asks for a clean
// exit.
class SnapshotDevicesOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    return {"module-null-sink sink_name=murmlet_desk sink_properties=device.description=Desk",
            "module-null-sink sink_name=murmlet_room sink_properties=device.description=Room"};
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> values = client_environment();
    values["MURMLET_DATA_DIR"] = (folder / "data").string();
    // Assigned after the copy from client_environment(), so an empty value replaces any display
    // set there.
    values["DISPLAY"] = "";
    values["WAYLAND_DISPLAY"] = "";
    return values;
  }

  // Takes the arguments by value, so the program name can go in front as argument 0: {"snapshot"}
  // becomes {"murmlet-cli", "snapshot"}.
  testing::ProgramRun cli(std::vector<std::string> args) const {
    args.insert(args.begin(), "murmlet-cli");
    return testing::run_program(MURMLET_CLI_BINARY, args, environment());
  }

  bool wait_until_serving() const {
    return testing::eventually(
        [&] {
          return cli({"--no-launch", "ping"}).exit_status == 0;
        },
        testing::kProcessWaitBound, 50ms);
  }
};

TEST_F(SnapshotDevicesOnPulseAudio, TheToolsSnapshotListsTheServersInputs) {
  auto application = testing::start_program(MURMLET_BINARY, {"Murmlet"}, environment());
  ASSERT_TRUE(wait_until_serving());

  testing::ProgramRun snapshot = cli({"snapshot"});
  ASSERT_EQ(snapshot.exit_status, 0) << snapshot.standard_error;
  auto state = json::parse_document(snapshot.standard_output, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(state.has_value()) << snapshot.standard_output;
  // Array equality covers length and order, so a third device, or Room before Desk, fails the
  // test.
  const json::Value expected = json::Value::parse(R"([
      {"id": "Monitor of Desk", "name": "Monitor of Desk", "isDefault": true},
      {"id": "Monitor of Room", "name": "Monitor of Room", "isDefault": false}])");
  EXPECT_EQ((*state)["devices"], expected) << snapshot.standard_output;

  EXPECT_EQ(cli({"quit"}).exit_status, 0);
  auto ended = application.wait_for_exit(testing::kProcessWaitBound);
  // Must stop the test here on a timeout, because the next line dereferences the result.
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_status, 0) << ended->standard_error;
}

}  // namespace
}  // namespace murmlet
