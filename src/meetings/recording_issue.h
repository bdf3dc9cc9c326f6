#pragma once
// One outage or gap of one source of a meeting recording, as the recorder files it and the
// meeting library stores it with the finished recording.

#include <cstdint>
#include <string>

namespace murmlet {

enum class IssueKind : std::uint8_t { Disconnect = 0, QueueOverflow = 1, InvalidBuffer = 2, Gap = 3 };

// Which source an issue belongs to: 0 the microphone, 1 the system audio.
inline constexpr std::uint8_t kMicrophoneSource = 0;
inline constexpr std::uint8_t kSystemSource = 1;

struct RecordingIssue {
  bool open = false;  // no end yet; still open when the recording ended: it lasted to the end
  double end = 0.0;   // seconds since the recording started; meaningful when not open
  std::string message;
  double start = 0.0;       // seconds since the recording started
  std::uint64_t count = 1;  // occurrences folded into this issue
  double lost = 0.0;        // seconds of audio lost
  std::uint8_t source = kMicrophoneSource;
  IssueKind kind = IssueKind::Disconnect;

  bool operator==(const RecordingIssue&) const = default;
};

}  // namespace murmlet
