/*
 * Checks discover_microphones against a scripted AudioBackend: the list it returns, its error
 * texts, and what a MicrophoneDiscovery keeps between calls. A test fills a shared FakeEnumerator,
 * wraps it with enumerator_backend and passes the backend in with a MicrophoneDiscovery. The
 * fake's counter and thread name then show whether a listing ran and on which thread. The timeout
 * test runs on a ManualClock and must wait for both sleepers before it advances the time.
 */
#include "audio/microphone_discovery.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::AudioDevice;
using platform::AudioSystemError;

// A scripted device enumerator: the devices, the default input, a listing error, and an
// optional delay on a manual clock before the listing answers.
struct FakeEnumerator {
  std::vector<AudioDevice> devices;
  // When empty, or when it matches no device, the default query answers nullopt and no entry is
  // marked.
  std::optional<std::string> default_id;
  std::optional<AudioSystemError> list_error;
  std::optional<ManualClock> delay_clock;
  Duration delay{};
  // Atomic because the listing's thread increments it while the test thread reads it.
  std::atomic<int> listings = 0;
  // Written without a lock, so it is read only after a call has returned that listing's result.
  std::string thread_name;
};

// Both callbacks hold their own shared_ptr, so a listing that outlives its timed-out call still
// has a live fake.
platform::AudioBackend enumerator_backend(std::shared_ptr<FakeEnumerator> fake) {
  platform::AudioBackend backend;
  backend.default_input_device = [fake]() -> std::optional<AudioDevice> {
    if (!fake->default_id) return std::nullopt;
    for (const AudioDevice& device : fake->devices) {
      if (device.id == *fake->default_id) return device;
    }
    return std::nullopt;
  };
  backend.list_devices = [fake]() -> std::expected<std::vector<AudioDevice>, AudioSystemError> {
    // Counted before the delay and the error, so slow and failed listings count too.
    fake->listings += 1;
    fake->thread_name = std::string(current_thread_name());
    if (fake->delay_clock) sleep_for(*fake->delay_clock, fake->delay);
    if (fake->list_error) return std::unexpected(*fake->list_error);
    return fake->devices;
  };
  return backend;
}

// Zero input channels make an output, and an empty name stands for a device whose name cannot be
// read.
AudioDevice device(std::string id, std::optional<std::string> name, std::uint32_t input_channels) {
  return AudioDevice{std::move(id), std::move(name), input_channels};
}

TEST(MicrophoneDiscovery, ListsInputDevicesInOrderWithTheDefaultMarked) {
  struct Case {
    std::string label;
    std::vector<AudioDevice> devices;
    std::optional<std::string> default_id;
    std::vector<MicrophoneInfo> expected;
  };
  // The default is matched by id, not by name: of the two "Headset" entries only the one with id
  // "b" is marked. A default that is an output, such as "sink", is dropped with the other outputs.
  const std::vector<Case> cases = {
      {"no input device", {device("sink", "Speakers", 0)}, "sink", {}},
      {"outputs left out, default marked",
       {device("a", "Built-in", 2), device("b", "Speakers", 0), device("c", "USB Mic", 1)},
       "c",
       {{"Built-in", "Built-in", false}, {"USB Mic", "USB Mic", true}}},
      {"same name twice",
       {device("a", "Headset", 1), device("b", "Headset", 2)},
       "b",
       {{"Headset", "Headset", false}, {"Headset", "Headset", true}}},
      {"default query failed", {device("a", "Built-in", 2)}, std::nullopt, {{"Built-in", "Built-in", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto fake = std::make_shared<FakeEnumerator>();
    fake->devices = c.devices;
    fake->default_id = c.default_id;
    MicrophoneDiscovery discovery;
    MicrophoneListResult result = discover_microphones(discovery, enumerator_backend(fake));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(fake->thread_name, "microphone-discovery");
  }
}

TEST(MicrophoneDiscovery, ReportsTheAudioSystemsErrors) {
  auto failing = std::make_shared<FakeEnumerator>();
  failing->list_error = AudioSystemError{7, "Connection refused"};
  auto nameless = std::make_shared<FakeEnumerator>();
  // The first device is sound, yet one unreadable name fails the whole listing instead of
  // shortening it.
  nameless->devices = {device("a", "Built-in", 2), device("b", std::nullopt, 1)};

  MicrophoneDiscovery discovery;
  MicrophoneListResult listing = discover_microphones(discovery, enumerator_backend(failing));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "Connection refused");
  MicrophoneListResult name = discover_microphones(discovery, enumerator_backend(nameless));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "Unknown error");
  // Each failed result was collected, so each call started a discovery of its own.
  EXPECT_EQ(failing->listings, 1);
  EXPECT_EQ(nameless->listings, 1);
}

TEST(MicrophoneDiscovery, ASlowListingTimesOutAndTheNextCallCollectsIt) {
  ManualClock manual = make_manual_clock();
  auto fake = std::make_shared<FakeEnumerator>();
  fake->devices = {device("a", "Built-in", 2)};
  fake->default_id = "a";
  fake->delay_clock = manual;
  fake->delay = 3s;
  platform::AudioBackend backend = enumerator_backend(fake);
  MicrophoneDiscovery discovery;

  std::optional<MicrophoneListResult> first;
  // The call blocks until the manual clock moves, so it needs its own thread while this one
  // advances the time.
  std::thread caller([&] { first = discover_microphones(discovery, backend, manual); });
  wait_for_waiters(manual, 2);  // the listing's 3 s and the caller's 2 s
  // The caller's 2 s are over, while the listing still has 1 s to sleep.
  advance(manual, 2s);
  caller.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, kMicrophoneDiscoveryTimeoutText);

  std::optional<MicrophoneListResult> second;
  std::thread again([&] { second = discover_microphones(discovery, backend, manual); });
  // The two sleepers are now the first call's listing and the second caller. Advancing earlier
  // could miss the caller's wait.
  wait_for_waiters(manual, 2);
  // The clock reaches 3 s, which ends the listing with 1 s of the second caller's wait left.
  advance(manual, 1s);
  again.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(*second) << (*second).error().message;
  EXPECT_EQ(**second, (std::vector<MicrophoneInfo>{{"Built-in", "Built-in", true}}));
  EXPECT_EQ(fake->listings, 1);  // no second discovery thread was started

  // Collected: the next call lists afresh.
  fake->delay_clock.reset();
  // No thread is needed here: the listing answers without a delay, and nobody moves the clock
  // towards the timeout.
  ASSERT_TRUE(discover_microphones(discovery, backend, manual));
  EXPECT_EQ(fake->listings, 2);
}

TEST(MicrophoneDiscovery, AListingThatEndsWithoutAResultIsReportedAndCleared) {
  auto fake = std::make_shared<FakeEnumerator>();
  platform::AudioBackend backend = enumerator_backend(fake);
  // The copy shares the fake but replaces list_devices, so the broken call does not add to the
  // listings count.
  platform::AudioBackend broken = backend;
  broken.list_devices = []() -> std::expected<std::vector<AudioDevice>, AudioSystemError> {
    throw std::runtime_error("the audio layer failed");
  };
  MicrophoneDiscovery discovery;
  MicrophoneListResult result = discover_microphones(discovery, broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Microphone discovery stopped unexpectedly.");
  // Nothing stays pending: the next call lists afresh.
  ASSERT_TRUE(discover_microphones(discovery, backend));
  EXPECT_EQ(fake->listings, 1);
}

TEST(MicrophoneDiscovery, APoisonedRecordIsReportedAsInterrupted) {
  auto fake = std::make_shared<FakeEnumerator>();
  MicrophoneDiscovery discovery;
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
    auto guard = lock(discovery.pending);
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {}
  MicrophoneListResult result = discover_microphones(discovery, enumerator_backend(fake));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Microphone discovery was interrupted.");
  // The poisoned record is noticed before any listing starts.
  EXPECT_EQ(fake->listings, 0);
}

}  // namespace
}  // namespace murmlet
