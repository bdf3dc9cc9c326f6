#pragma once
// The two entry points of a dictation, which the shortcut, the tray and the dictation commands
// call on the blocking pool: begin_dictation checks whether a dictation may start, captures the
// application in front, builds the session's options and launches it; end_dictation asks the
// listening dictation to stop so that its text can be finished. Also the paste-target
// description that the delivery trace shows.
//
// Lock order: the dictation control record first; then, one at a time, the meeting recorder slot,
// the windows-sync lock (taken only when a refused start shows the screen tab; it takes the
// application state inside), the application state, the engine's session slot. Nothing else is
// locked while the application state is held. Otherwise the dictation windows follow the
// published state.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "base/result.h"
#include "dictation/dictation_messages.h"
#include "dictation/dictation_slot.h"
#include "dictation/dictation_state.h"
#include "dictation/vocabulary.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kDictationAlreadyRunningMessage = "Dictation is already running.";
inline constexpr std::string_view kStopMeetingBeforeDictationMessage =
    "Stop the meeting recording before starting dictation.";
inline constexpr std::string_view kNoDictationActiveMessage = "No dictation is active.";
inline constexpr std::string_view kFinalTextBeingCopiedMessage = "The final text is already being copied.";

// Which dictation a stop refers to: by engine session number when one is known, else by the
// session id the dictation was started with.
struct SessionClaim {
  std::optional<std::uint64_t> engine_session;
  std::uint64_t session_id = 0;
};

// Whether the claim names the dictation the control record holds: by engine session when the claim
// carries one, else by session id. Every stop, cleanup stop and discard decides by this one rule.
bool claim_matches(const SessionClaim& claim, const DictationSlot& control);

// What begin_dictation is asked to start: a dictation (0) or the onboarding microphone test (2),
// which needs the terms of use but no setup profile.
enum class DictationPurpose : std::uint8_t { Dictation = 0, MicrophoneTest = 2 };

// The vocabulary's enabled entries in file order, as the cleanup takes them: every one as a
// correction, and those with a scope that is not blank as scoped terms.
void add_vocabulary_to_options(const std::vector<VocabularyEntry>& vocabulary, SessionOptions& options);

// The options of a session from a copy of the settings and the vocabulary; the target cell is
// fresh and empty.
SessionOptions build_session_options(const Settings& settings, const std::vector<VocabularyEntry>& vocabulary,
                                     const DataStore& store);

// Starts a dictation for `session_id` (the runtime's session counter when the request was made;
// an older one answers the current snapshot and starts nothing). The target is the application
// that was in front. The snapshot after the start, or the text of the refusal.
Result<AppState> begin_dictation(const std::shared_ptr<Runtime>& runtime, const shell::App& app, bool target_captured,
                                 pid_t target_pid, std::uint64_t session_id, DictationPurpose purpose);

// Asks the dictation the claim names to stop listening. A claim for another dictation, a
// dictation being cleaned or delivered, and no dictation at all answer the snapshot unchanged.
Result<AppState> end_dictation(Runtime& runtime, const shell::App& app, const SessionClaim& claim);

// Throws away the dictation the claim names: the control record lets go of it, the shown result
// is emptied, the session is shut down without a result and the cursor window is hidden. With no
// dictation, or one the claim does not name, the snapshot unchanged; while a finished text is
// being copied, the refusal kFinalTextBeingCopiedMessage, changing nothing.
Result<AppState> discard_current_dictation(Runtime& runtime, const shell::App& app, const SessionClaim& claim);

// The window `main` exists and has the focus; a failed query counts as a window without it.
bool main_window_focused(const shell::App& app);

// The application a dictation started from the screen tab pastes into. With the window `main`
// focused, the frontmost other application alone (usually none, this one being in front);
// otherwise that, else `last_activated_pid` while it is another process that still runs.
std::optional<pid_t> choose_screen_tab_target(bool main_window_focused, pid_t last_activated_pid);

// The screen tab's record button, acting on the state the click saw: loading or listening stops
// the dictation `claim` names, idle or error starts one for `target` with `session_id`, finishing
// and cleaning answer a fresh snapshot.
Result<AppState> toggle_dictation_from_screen_tab(const std::shared_ptr<Runtime>& runtime, const shell::App& app,
                                                  DictationState seen, const std::optional<SessionClaim>& claim,
                                                  std::optional<pid_t> target, std::uint64_t session_id);

// "<class> observed_pid=<pid> capture_status=<target> accessibility=<bool> modifiers_held=<bool>":
// the class own_app, external_target or no_foreground by the frontmost application; the target
// as "target_pid=<pid> target_running=<bool>" or "target=none".
std::string describe_paste_target(std::optional<pid_t> target_pid);

}  // namespace murmlet
