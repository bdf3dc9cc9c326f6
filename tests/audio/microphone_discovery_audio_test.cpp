// Microphone discovery against a real PulseAudio server (support/pulse_audio_server.h) with two
// null sinks: their monitors are the inputs, the first one the default; the sinks themselves
// are outputs and not listed.
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "audio/microphone_discovery.h"
#include "platform/audio_backend.h"
#include "support/eventually.h"
#include "support/pulse_audio_server.h"

namespace murmlet {
namespace {

class MicrophoneDiscoveryOnPulseAudio : public testing::PulseAudioServerTest {
 protected:
  std::vector<std::string> server_modules() const override {
    return {"module-null-sink sink_name=murmlet_desk sink_properties=device.description=Desk",
            "module-null-sink sink_name=murmlet_room sink_properties=device.description=Room"};
  }
};

TEST_F(MicrophoneDiscoveryOnPulseAudio, ListsTheServersInputsWithTheDefaultMarked) {
  // A call waits 2 seconds for the listing and leaves a slower one to the next call, which
  // collects it: a server that a loaded machine runs slowly is not a failure.
  std::optional<MicrophoneListResult> listed;
  EXPECT_TRUE(testing::eventually(
      [&] {
        listed = discover_microphones();
        return *listed || listed->error().message != kMicrophoneDiscoveryTimeoutText;
      },
      testing::kProcessWaitBound, std::chrono::milliseconds(0)))
      << "the server's listing";
  ASSERT_TRUE(*listed) << listed->error().message;
  std::vector<MicrophoneInfo> expected = {{"Monitor of Desk", "Monitor of Desk", true},
                                          {"Monitor of Room", "Monitor of Room", false}};
  EXPECT_EQ(**listed, expected);
}

TEST_F(MicrophoneDiscoveryOnPulseAudio, AnUnreachableServerSaysThatNoSoundServerRuns) {
  testing::ScopedEnv gone("PULSE_SERVER", ("unix:" + (folder / "no-such-socket").string()).c_str());
  MicrophoneDiscovery discovery;
  std::optional<MicrophoneListResult> listed;
  EXPECT_TRUE(testing::eventually(
      [&] {
        listed = discover_microphones(discovery, platform::pulse_audio_backend());
        return *listed || listed->error().message != kMicrophoneDiscoveryTimeoutText;
      },
      testing::kProcessWaitBound, std::chrono::milliseconds(0)))
      << "the listing's failure";
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().message, "No sound server is running (PulseAudio or PipeWire).");
}

}  // namespace
}  // namespace murmlet
