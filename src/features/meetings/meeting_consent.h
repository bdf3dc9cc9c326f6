#pragma once
// The recording reminder as the screen tab's meeting start shows it: whether the start may still
// go ahead, and the native dialog itself with the screen tab out of its way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// True while nothing has overtaken a pending meeting start: no dictation control has claimed a
// session since `start_number` was read, no meeting records, and dictation is idle or showing an
// error. A snapshot that cannot be built is its failure.
Result<bool> meeting_start_still_allowed(Runtime& runtime, std::uint64_t start_number);

// Runs on the blocking pool. Hides the screen tab, shows the reminder and waits for the person's
// choice; brings the tab back expanded only when the start is still allowed afterwards. The
// answer is the pressed button's text (none for a dialog closed without one), or
// "MEETING_START_CANCELLED" when the start was overtaken before the dialog, or a failure's text.
Result<std::optional<std::string>> show_meeting_consent_dialog(const shell::App& app,
                                                               const std::shared_ptr<Runtime>& runtime,
                                                               std::string title, std::string message,
                                                               std::vector<std::string> buttons,
                                                               std::uint64_t start_number);

}  // namespace murmlet
