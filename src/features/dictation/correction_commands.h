#pragma once
// The command that saves the user's edit of a saved dictation and learns from it when the edit
// is a short spelling correction of what the recognizer heard, in the scope the user named.
//
// It holds the dictation slot's lock for its whole run, so an edit never overlaps a copy or paste
// delivery and two edits never interleave; the data store's revision, read before the store lock
// is taken, makes an edit that raced a change of learned memory, the settings or the history
// learn nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dictation/corrections.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kEditWhileDeliveringMessage =
    "Wait for the current copy or delivery to finish before editing.";
inline constexpr std::string_view kLearningScopeMessage =
    "Learning scopes must be at most 160 bytes without control characters.";
inline constexpr std::size_t kLearningScopeMaxBytes = 160;

Result<SavedCorrection> save_dictation_correction(const shell::EventSink& events, Runtime& runtime, std::string_view id,
                                                  std::string_view text, const std::optional<std::string>& scope);

// Not part of the interface: the command with a step run between the revision read and the store
// lock, so that tests can move the revision in that window.
namespace correction_commands_detail {
Result<SavedCorrection> save_dictation_correction(const shell::EventSink& events, Runtime& runtime, std::string_view id,
                                                  std::string_view text, const std::optional<std::string>& scope,
                                                  const std::function<void()>& before_store_lock);
}  // namespace correction_commands_detail

}  // namespace murmlet
