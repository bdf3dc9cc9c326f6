#pragma once
// The notice shown when automatic paste is not possible: the same check serves the onboarding
// step and the paste delivery of a dictation.

#include <optional>
#include <string>
#include <string_view>

namespace murmlet {

inline constexpr std::string_view kPastePermissionNotice =
    "Automatic paste needs Accessibility access. Until then, text is copied; press Ctrl+V to paste.";

// None when this process may paste, else the notice.
std::optional<std::string> paste_permission_notice();

}  // namespace murmlet
