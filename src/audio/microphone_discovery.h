#pragma once
// Lists the audio input devices, with the system's default input marked, for the microphone
// choice of the settings, the setup checklist and the command layer.
//
// Audio systems can hang when a device misbehaves, so the listing runs on a thread of its own
// ("microphone-discovery") and the caller waits at most 2 seconds. A listing still running when
// its caller gives up is not abandoned: the next call waits for that same listing instead of
// starting another, so at most one discovery thread exists at a time.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/audio_backend.h"

namespace murmlet {

// One input device. A device is known everywhere by its name: the `microphone` setting holds
// this id, which is the name.
struct MicrophoneInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const MicrophoneInfo&) const = default;
};

using MicrophoneListResult = Result<std::vector<MicrophoneInfo>>;

inline constexpr std::string_view kMicrophoneDiscoveryThreadName = "microphone-discovery";
inline constexpr Duration kMicrophoneDiscoveryWait = std::chrono::seconds(2);
inline constexpr std::string_view kMicrophoneDiscoveryTimeoutText =
    "Microphone discovery timed out. Check connected audio devices, then choose Refresh devices in "
    "Microphone.";

// A discovery thread whose result has not been collected yet.
struct PendingDiscovery {
  Receiver<MicrophoneListResult> receiver;
  std::thread thread;  // joined once its result or its end is collected
};

// The pending-discovery record. The program has one (process_microphone_discovery); tests make
// their own. Destroying it joins a discovery still running.
struct MicrophoneDiscovery {
  PoisonableMutex<std::optional<PendingDiscovery>> pending;

  MicrophoneDiscovery() = default;
  MicrophoneDiscovery(const MicrophoneDiscovery&) = delete;
  MicrophoneDiscovery& operator=(const MicrophoneDiscovery&) = delete;
  ~MicrophoneDiscovery();
};

// The program's record. Never destroyed, so that leaving the process does not wait for a hung
// audio system.
MicrophoneDiscovery& process_microphone_discovery();

// The input devices in the audio system's order, or an error text. Blocks for at most about
// 2 seconds on `clock`, plus the time to take the record's mutex, which a concurrent call may
// hold for as long.
MicrophoneListResult discover_microphones(MicrophoneDiscovery& discovery, const platform::AudioBackend& backend,
                                          const Clock& clock = system_clock());

// The program's discovery: its one record, the PulseAudio backend, the steady clock.
MicrophoneListResult discover_microphones();

// The body of the discovery thread: lists the devices and sends exactly one result; a send to
// a receiver that has gone is ignored.
void enumerate_input_devices(const platform::AudioBackend& backend, Sender<MicrophoneListResult> sender);

// The listing itself, on the calling thread.
MicrophoneListResult list_input_devices(const platform::AudioBackend& backend);

}  // namespace murmlet
