#pragma once
// A dictation engine whose session thread and publisher are the test: it holds the receiving
// ends of the command and event channels. The microphone and the cues are a FakeMicrophone's;
// the session's timers (level reports, stop stamps) run on a manual clock.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "dictation/dictation.h"
#include "support/eventually.h"
#include "support/fake_microphone.h"

namespace murmlet::testing {

struct TestDictationEngine {
  FakeMicrophone microphone;
  ManualClock clock = make_manual_clock();
  std::shared_ptr<DictationEngine> engine = std::make_shared<DictationEngine>();
  std::optional<Receiver<DictationCommand>> commands;
  std::optional<Receiver<DictationEvent>> events;

  TestDictationEngine() {
    auto [command_sender, command_receiver] = make_channel<DictationCommand>();
    auto [event_sender, event_receiver] = make_channel<DictationEvent>();
    engine->commands = std::move(command_sender);
    engine->events.sender = std::move(event_sender);
    engine->audio = microphone.environment();
    engine->clock = clock;
    commands = std::move(command_receiver);
    events = std::move(event_receiver);
  }

  // Queued starts are released, which stops their captures; the level threads then see their
  // stop flags at their next report and end.
  ~TestDictationEngine() {
    commands.reset();
    advance(clock, std::chrono::milliseconds(200));
  }
  TestDictationEngine(const TestDictationEngine&) = delete;
  TestDictationEngine& operator=(const TestDictationEngine&) = delete;

  // The next command the session thread would get, waiting up to kThreadWaitBound.
  std::optional<DictationCommand> next_command() {
    auto got = commands->recv_until(system_clock(), now(system_clock()) + kThreadWaitBound);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // The next event the publisher would get, waiting up to kThreadWaitBound.
  std::optional<DictationEvent> next_event() {
    auto got = events->recv_until(system_clock(), now(system_clock()) + kThreadWaitBound);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // Every event queued now.
  std::vector<DictationEvent> queued_events() {
    std::vector<DictationEvent> queued;
    while (auto event = events->try_recv()) queued.push_back(std::move(*event));
    return queued;
  }
};

}  // namespace murmlet::testing
