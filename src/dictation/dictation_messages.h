#pragma once
// What crosses between the dictation engine, its session thread ("dictation-recognition") and
// its publisher ("dictation-events"). Every event carries the engine's session number.
#include <cstdint>
#include <string>
#include <variant>

namespace murmlet {

struct DictationShutdown {};

// One message to the session thread. Sessions and model pre-warming arrive with the engine.
using DictationCommand = std::variant<DictationShutdown>;

struct DictationStarted {
  std::uint64_t session = 0;
};
struct DictationStopRequested {
  std::uint64_t session = 0;
};
struct DictationCancelled {
  std::uint64_t session = 0;
};
struct DictationLevel {
  std::uint64_t session = 0;
  float level = 0.0f;
};
struct DictationFailure {
  std::uint64_t session = 0;
  std::string text;
};

using DictationEvent =
    std::variant<DictationStarted, DictationStopRequested, DictationCancelled, DictationLevel, DictationFailure>;

}  // namespace murmlet
