#pragma once
// The `get_snapshot` command: refreshes what the application state holds of the machine (input
// devices, speech model options, the system-audio permission) and answers the snapshot.
#include <functional>

#include "app/app_state.h"
#include "audio/microphone_discovery.h"
#include "audio/permission_state.h"
#include "base/result.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

// Where the refresh reads the machine: the program's discovery and permission check, unless a
// test gives others.
struct MachineProbes {
  std::function<MicrophoneListResult()> discover_microphones;
  std::function<PermissionState()> read_system_audio;
};

MachineProbes system_machine_probes();

// Runs on the blocking pool. Lists the devices and the model options, then checks the
// system-audio permission (its failure fails the call and stores nothing), then stores both
// lists under the state lock without publishing. A failed listing empties the devices and puts
// its text into the message line; a later successful one clears that text while it is still the
// message.
Result<AppState> refresh_snapshot(Runtime& runtime, const shell::EventSink& sink, const MachineProbes& probes);

}  // namespace murmlet
