#pragma once
// The login item: a per-user launch agent, a property list in Library/LaunchAgents of the home
// folder that starts the installed executable with --startup at login. The file is the whole
// state, read again on every call: the item counts as registered exactly when the file for the
// current label holds, byte for byte, what render_login_item_plist makes for the executable
// with the association entry. On this system the platform's stand-in for launchd keeps an
// autostart entry beside the file (platform/autostart.h), written before the file and removed
// after it. No lock: the callers (Runtime start, settings command, --register-startup) run at
// different times, and every function does blocking file work on the caller's thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kLoginItemLabel = "studio.hollowmere.murmlet";
// The label of the login item of earlier builds, moved to kLoginItemLabel at start-up.
inline constexpr std::string_view kLegacyLoginItemLabel = "studio.hollowmere.lanternwick-next";

enum class LaunchAtLogin { Disabled, Enabled };
// Whether the file names the application package's bundle identifier.
enum class BundleAssociation { Omitted, Included };

// Makes the registration match `wanted` for `executable` and returns whether the login item
// reads back as registered; a read-back that differs from `wanted` is an error.
Result<bool> apply_launch_at_login(LaunchAtLogin wanted, const std::filesystem::path& executable);

// The canonical form of an installed executable's path, refused when it is not an absolute
// path of an existing regular file, not valid UTF-8, holds a double quote or a control
// character, or lies in a development build tree (".../target/release/...", ".../target/debug/...").
Result<std::string> resolve_installed_executable(const std::filesystem::path& path);

// Writes the file for `canonical_path`, or removes it together with a legacy file recognised
// as this application's; removing a missing file succeeds.
Result<void> set_login_item(LaunchAtLogin wanted, std::string_view canonical_path);

// Whether the login item is registered for `canonical_path`; a missing file is false.
Result<bool> read_login_item(std::string_view canonical_path);

// $HOME/Library/LaunchAgents/<label>.plist; "The user home directory is unavailable." when HOME
// is unset or not an absolute path.
Result<std::filesystem::path> login_item_path(std::string_view label);

// The file's text: three lines, the property list on the last one, no other whitespace.
std::string render_login_item_plist(std::string_view program_path, BundleAssociation association,
                                    std::string_view label);

// & < > " ' as the five predefined XML entities.
std::string escape_xml_text(std::string_view text);

// Replaces `file` with `content` by rename of a flushed temporary file beside it (the name with
// its extension replaced by "next-tmp"), creating the folder as needed. A failed step removes
// the temporary file.
Result<void> install_login_item_plist(const std::filesystem::path& file, std::string_view content);

// Whether `content` is a legacy-label file written for `canonical_path` by this application or
// by an earlier build.
bool matches_legacy_bundle_id(std::string_view content, std::string_view canonical_path);

// Whether `content` is a file that an earlier build wrote under `label` for this executable,
// perhaps naming it by an earlier file name ("lanternwick-next", "murmlet"), without the
// association entry or without --startup.
bool matches_earlier_login_item(std::string_view content, std::string_view canonical_path, std::string_view label);

// The start-up step: moves a recognised legacy registration to the current label, refreshes a
// current file written by an earlier build, and returns the registration state; nothing when a
// step failed. A file that this application did not write is left alone. Never fails the start.
std::optional<bool> reconcile_login_item(const std::filesystem::path& executable);

}  // namespace murmlet
