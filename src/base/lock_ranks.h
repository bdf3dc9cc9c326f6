#pragma once
// The order in which a thread may take the running application's locks, lowest first: while
// holding a lock, a thread takes only locks ranked above it (base/sync.h checks this in debug
// and sanitizer builds). Locks of one level are never held together. The gaps leave room for a
// lock added later between two others.
#include "base/sync.h"

namespace murmlet::lock_ranks {

// A command that changes the settings holds this for its whole run ...
inline constexpr LockRank kSettingsCommand{20, "settings command lock"};
// ... and this around each read-modify-write of the settings.
inline constexpr LockRank kSettingsChange{30, "settings change lock"};
// Everything that must not overlap a dictation takes the dictation slot before the state.
inline constexpr LockRank kDictationSlot{40, "dictation slot"};
// The setup record, between the dictation slot and the application state.
inline constexpr LockRank kSetupState{50, "setup state lock"};
// Taken first by the start and the stop of a meeting recording, and around every write of the
// converter configuration, so that no recording starts while the converter changes.
inline constexpr LockRank kCaptureSession{55, "capture session lock"};
// Checked one at a time by a dictation start, each inside the dictation slot.
inline constexpr LockRank kMicrophoneCheck{60, "microphone check slot"};
inline constexpr LockRank kMeetingRecording{60, "meeting recording slot"};
// The busy token of the running recording: taken inside the recorder slot, before the state.
inline constexpr LockRank kRecordingToken{65, "recording token slot"};
// Held for a whole visibility change of the dictation windows, which reads the state inside.
inline constexpr LockRank kDictationWindows{70, "dictation windows lock"};
inline constexpr LockRank kPreviousFrontmostApp{80, "previous frontmost application"};
// The engine's running session: the title worker's check of foreground work takes the dictation
// slot, this slot and then the application state.
inline constexpr LockRank kDictationSession{85, "dictation session slot"};
inline constexpr LockRank kAppState{90, "application state"};
// Taken inside the application state.
inline constexpr LockRank kDiscoveryMessage{100, "discovery message"};
inline constexpr LockRank kLatestDictationId{100, "latest dictation id"};
// Taken while the dictation slot and the application state are held.
inline constexpr LockRank kDataStore{110, "data store lock"};
// The table of running meeting operations: taken inside the data-store lock, never around it.
inline constexpr LockRank kMeetingOperations{115, "meeting operations table"};
// Never held together with the application state; the snapshot reads one after the other.
inline constexpr LockRank kUpdater{120, "updater record"};
// The latest dictation's leftovers: taken last, inside any lock above.
inline constexpr LockRank kDeliveryTrace{130, "last delivery trace"};
inline constexpr LockRank kLastDictationText{130, "last dictation text"};
inline constexpr LockRank kApplication{140, "attached application"};

}  // namespace murmlet::lock_ranks
