#pragma once
// The stand-in for launchd's user agents on this system. Nothing here reads the property list
// of the login item, so beside it the platform keeps an XDG autostart entry that makes the
// desktop session start the same program with --startup at login:
// $XDG_CONFIG_HOME/autostart/<label>.desktop, $HOME/.config/autostart when XDG_CONFIG_HOME is
// unset, empty or relative.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet::platform {

// The entry's path for `label`; "The user home directory is unavailable." when it needs HOME
// and HOME is unset or not an absolute path.
Result<std::filesystem::path> autostart_entry_path(std::string_view label);

// The entry's text: a desktop entry of type Application named Murmlet whose Exec line starts
// `program_path` (quoted and escaped by the desktop-entry rules) with --startup.
std::string render_autostart_entry(std::string_view program_path);

// Writes the entry atomically (temporary file beside it, flushed, renamed), creating missing
// folders with mode 0700.
Result<void> install_autostart_entry(std::string_view label, std::string_view program_path);

// Removes the entry; a missing entry counts as removed.
Result<void> remove_autostart_entry(std::string_view label);

}  // namespace murmlet::platform
