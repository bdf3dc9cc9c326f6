#include "audio/microphone_discovery.h"

#include <utility>

#include "base/threads.h"

namespace murmlet {

namespace {

// The words the audio system has for a failure it did not describe.
constexpr std::string_view kUnknownAudioErrorText = "Unknown error";

void join_if_running(std::optional<PendingDiscovery>& pending) {
  if (pending && pending->thread.joinable()) pending->thread.join();
  pending.reset();
}

}  // namespace

MicrophoneDiscovery::~MicrophoneDiscovery() {
  auto guard = lock(pending);
  if (guard) {
    join_if_running(**guard);
  }
}

MicrophoneDiscovery& process_microphone_discovery() {
  static MicrophoneDiscovery* discovery = new MicrophoneDiscovery();
  return *discovery;
}

MicrophoneListResult list_input_devices(const platform::AudioBackend& backend) {
  if (!backend.list_devices) return fail(std::string(kUnknownAudioErrorText));
  // A failing default-device query is not an error: then no device is marked default.
  std::optional<platform::AudioDevice> default_device;
  if (backend.default_input_device) default_device = backend.default_input_device();

  auto devices = backend.list_devices();
  if (!devices) return fail(devices.error().text);

  std::vector<MicrophoneInfo> microphones;
  for (const platform::AudioDevice& device : *devices) {
    if (device.input_channels == 0) continue;
    // A device whose name cannot be read ends the whole discovery, as the list would otherwise
    // offer a device that the `microphone` setting could not name.
    if (!device.name) return fail(std::string(kUnknownAudioErrorText));
    microphones.push_back(MicrophoneInfo{
        .id = *device.name,
        .name = *device.name,
        .is_default = default_device.has_value() && default_device->id == device.id,
    });
  }
  return microphones;
}

void enumerate_input_devices(const platform::AudioBackend& backend, Sender<MicrophoneListResult> sender) {
  MicrophoneListResult result;
  try {
    result = list_input_devices(backend);
  } catch (...) {
    // The listing failed in a way the audio layer did not describe. The thread ends without a
    // result, and the caller sees the sender gone: the discovery stopped unexpectedly.
    return;
  }
  (void)sender.send(std::move(result));
}

MicrophoneListResult discover_microphones(MicrophoneDiscovery& discovery, const platform::AudioBackend& backend,
                                          const Clock& clock) {
  auto guard = lock(discovery.pending);
  if (!guard) return fail("Microphone discovery was interrupted.");
  std::optional<PendingDiscovery>& pending = **guard;

  if (!pending) {
    auto [sender, receiver] = make_bounded_channel<MicrophoneListResult>(1);
    auto thread = spawn_named_thread(
        std::string(kMicrophoneDiscoveryThreadName),
        [backend, sender = std::move(sender)]() mutable { enumerate_input_devices(backend, std::move(sender)); });
    if (!thread) return fail("Cannot inspect microphones: " + thread.error().message);
    pending.emplace(PendingDiscovery{std::move(receiver), std::move(*thread)});
  }

  auto result = pending->receiver.recv_until(clock, now(clock) + kMicrophoneDiscoveryWait);
  if (result) {
    join_if_running(pending);
    return std::move(*result);
  }
  if (result.error() == RecvUntilFailure::Disconnected) {
    join_if_running(pending);
    return fail("Microphone discovery stopped unexpectedly.");
  }
  return fail(std::string(kMicrophoneDiscoveryTimeoutText));
}

MicrophoneListResult discover_microphones() {
  return discover_microphones(process_microphone_discovery(), platform::pulse_audio_backend());
}

}  // namespace murmlet
