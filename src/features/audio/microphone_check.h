#pragma once
// The first-run setup's microphone level check: the front end starts a check, polls it for the
// current input level to draw its meter, and stops it. The check opens the microphone as
// dictation does, throws the captured audio away and reports only the level. At most one check
// exists; it lives in the Runtime's slot and ends by itself 60 seconds after its start.
//
// Lock order: the dictation slot, then the check's slot, held for a whole action; while both are
// held a start takes the application state (snapshots) and the resource state (its busy token)
// one at a time.
#include <chrono>
#include <optional>
#include <string_view>

#include "audio/audio.h"
#include "base/channel.h"
#include "base/result.h"
#include "resources/resource_state.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kUnknownMicrophoneCheckActionMessage = "Unknown microphone check action.";
inline constexpr std::string_view kMicrophoneCheckStoppedMessage =
    "The microphone check stopped. Check the device and microphone privacy settings, then try again.";
inline constexpr std::string_view kWaitForCopyingMessage = "Wait for copying to finish.";

// A check that nobody stops ends this long after its start.
inline constexpr std::chrono::seconds kMicrophoneCheckTimeLimit{60};
// How long a check that is let go waits, in real time, for its stream to close, so that the next
// capture opens only once the device is free. A stream that takes longer is left to close alone.
inline constexpr std::chrono::seconds kMicrophoneCheckCloseWait{3};

// The running check: the event receiver taken from its capture, the capture, and a busy token of
// the dictation kind, so that an update restart waits for the check and no check starts while a
// restart is pending. Letting it go stops the capture, waits for its stream to close (at most
// kMicrophoneCheckCloseWait), drops the receiver and returns the token.
struct MicrophoneCheck {
  std::optional<Receiver<CaptureEvent>> receiver;
  MicrophoneCapture capture;
  std::optional<BusyToken> busy;

  MicrophoneCheck(Receiver<CaptureEvent> events, MicrophoneCapture running, BusyToken token);
  MicrophoneCheck(MicrophoneCheck&&) noexcept = default;
  MicrophoneCheck& operator=(MicrophoneCheck&&) = delete;
  MicrophoneCheck(const MicrophoneCheck&) = delete;
  MicrophoneCheck& operator=(const MicrophoneCheck&) = delete;
  ~MicrophoneCheck();
};

// The answer of every action that succeeds: the level is 0 and active false when no check runs.
struct MicrophoneCheckReport {
  float level = 0.0F;  // the capture's current input level, 0 … 1
  bool active = false;

  bool operator==(const MicrophoneCheckReport&) const = default;
};

// Command `onboarding_microphone`: "start", "level" or "stop" (matched exactly). A start refuses
// without the Terms of Use, while a meeting records or a dictation is under way ("Finish
// recording before locating models or the converter."), while a dictation text is being copied
// and while an update restart is pending; a refused start leaves a running check as it was. A
// start replaces a running check; "level" empties waiting events and fails with
// kMicrophoneCheckStoppedMessage once the capture has ended, which also empties the slot. The
// time limit runs on the async runtime of `app`. Blocking: run it on the blocking pool.
Result<MicrophoneCheckReport> onboarding_microphone(const shell::App& app, Runtime& runtime, std::string_view action);

// Takes the running check out of the Runtime's slot and lets it go, which stops it. A broken
// dictation-slot or check-slot lock answers "An operation was interrupted. Restart Murmlet
// before continuing." and stops nothing.
Result<void> stop_microphone_check(Runtime& runtime);

}  // namespace murmlet
