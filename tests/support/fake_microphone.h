#pragma once
// A fake microphone on the scripted audio system: one default input, "Desk Mic", at 16 kHz, whose
// every stream gets 10 ms of a quiet 220 Hz tone in real time while it plays, as a device would,
// and a fake output for the cues. The environment it gives runs on the steady clock.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/microphone_capture.h"
#include "support/fake_audio_backend.h"
#include "support/fake_output_sink.h"
#include "support/scoped_env.h"

namespace murmlet::testing {

struct FakeMicrophone {
  static constexpr std::uint32_t kRate = 16'000;
  static constexpr float kAmplitude = 0.3f;

  std::shared_ptr<FakeAudioSystem> system = std::make_shared<FakeAudioSystem>();
  std::shared_ptr<FakeOutputSink> speakers = std::make_shared<FakeOutputSink>();
  ScopedEnv no_test_audio{"MURMLET_TEST_AUDIO", nullptr};
  ScopedEnv no_legacy_test_audio{"LANTERNWICK_TEST_AUDIO", nullptr};
  std::atomic<bool> quit{false};
  std::thread feeder;

  FakeMicrophone() {
    add_fake_input(*system, "Desk Mic", {1, kRate, platform::SampleFormat::F32});
    system->default_input_id = "id:Desk Mic";
    feeder = std::thread([this] {
      std::uint64_t frame = 0;
      while (!quit) {
        std::vector<std::shared_ptr<FakeInputStream>> streams;
        {
          std::lock_guard hold(system->mutex);
          streams = system->streams;
        }
        std::vector<float> samples(160);
        for (std::size_t i = 0; i < samples.size(); ++i) {
          samples[i] =
              kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * double(frame + i) / kRate));
        }
        frame += samples.size();
        for (const auto& stream : streams) {
          (void)deliver_fake_input(*stream, std::as_bytes(std::span<const float>(samples)),
                                   std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~FakeMicrophone() {
    quit = true;
    feeder.join();
  }
  FakeMicrophone(const FakeMicrophone&) = delete;
  FakeMicrophone& operator=(const FakeMicrophone&) = delete;

  CaptureEnvironment environment() const {
    return CaptureEnvironment{with_output_sink(fake_audio_backend(system), speakers), system_clock()};
  }

  // The stream with this index, once built.
  std::shared_ptr<FakeInputStream> stream(std::size_t index) { return wait_for_fake_stream(*system, index); }
};

}  // namespace murmlet::testing
