/*
 * Keeps the per-user login registration, which is a property list under the home folder paired
 * with an autostart entry. An executable path is first checked and made canonical, then rendered
 * into the full file text, and state is read back by comparing that text byte for byte. Switching
 * the setting writes or removes the pair and then verifies it; reconciling at start moves
 * registrations in older forms to the current one and leaves unrecognised files alone. The entry
 * is installed before the file and removed after it.
 */
#include "shell/login_item.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/path_components.h"
#include "base/text_utf8.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "shell/app_config.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using platform::error_text;
using platform::SystemError;

// 1 << 20 is 1,048,576 bytes, far above the few hundred a rendered registration takes.
constexpr std::size_t kLoginItemMaxBytes = 1 << 20;
// Shared by the renderer and by the matcher that strips it again, so both agree on the exact
// bytes.
constexpr std::string_view kStartupArgumentEntry = "<string>--startup</string>";

// A missing parent folder also gives ENOENT, so a home without the LaunchAgents folder counts as
// not registered rather than as an error.
bool is_missing(const SystemError& error) { return error.code == ENOENT; }

// The whole file as UTF-8 text; other bytes count as a read failure.
platform::SystemResult<std::string> read_text_file(const fs::path& path) {
  // Without waiting on a FIFO and never more than a login item can hold.
  auto bytes = platform::read_file_up_to(path, kLoginItemMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected(SystemError{EILSEQ});
  return std::move(*bytes);
}

// The search resumes at the cut, so text joined across it is not matched again: removing "ab" from
// "aabb" leaves "ab". The piece must not be empty, or the loop would never end.
std::string remove_all(std::string text, std::string_view piece) {
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
    text.erase(at, piece.size());
  return text;
}

// The registration under `label`: the stand-in's autostart entry first, then the property list,
// so that a registration that reads back always has its entry.
Result<void> install_registration(const fs::path& file, std::string_view label, std::string_view canonical_path) {
  MURMLET_TRY_VOID(platform::install_autostart_entry(label, canonical_path));
  return install_login_item_plist(file, render_login_item_plist(canonical_path, BundleAssociation::Included, label));
}

// Moves a recognised legacy registration first, then upgrades an earlier form under the current
// label, and finally reports what is registered. It never creates a registration where no
// recognised one existed.
Result<bool> reconcile_steps(const fs::path& executable) {
  const std::string path = MURMLET_TRY(resolve_installed_executable(executable));
  const fs::path current_file = MURMLET_TRY(login_item_path(kLoginItemLabel));
  const fs::path legacy_file = MURMLET_TRY(login_item_path(kLegacyLoginItemLabel));
  const std::string expected = render_login_item_plist(path, BundleAssociation::Included, kLoginItemLabel);

  auto legacy = read_text_file(legacy_file);
  if (legacy && matches_legacy_bundle_id(*legacy, path)) {
    // The new registration goes in before the old one is removed, so a failure in between still
    // leaves one that starts the program.
    MURMLET_TRY_VOID(install_registration(current_file, kLoginItemLabel, path));
    if (auto removed = platform::remove_file(legacy_file); !removed && !is_missing(removed.error())) {
      return fail("Cannot remove the previous login registration: " + error_text(removed.error()));
    }
    (void)platform::remove_autostart_entry(kLegacyLoginItemLabel);
  } else if (!legacy && !is_missing(legacy.error())) {
    return fail("Cannot read the previous login registration: " + error_text(legacy.error()));
  }

  auto current = read_text_file(current_file);
  // A file that is neither the expected text nor a known earlier form stays untouched, and the
  // final read reports it as not registered.
  if (current && *current != expected && matches_earlier_login_item(*current, path, kLoginItemLabel)) {
    MURMLET_TRY_VOID(set_login_item(LaunchAtLogin::Enabled, path));
  } else if (!current && !is_missing(current.error())) {
    return fail("Cannot read login registration: " + error_text(current.error()));
  }
  return read_login_item(path);
}

}  // namespace

// Success means the state was read back and agrees with the request, not just that the write
// returned without error.
Result<bool> apply_launch_at_login(LaunchAtLogin wanted, const fs::path& executable) {
  const std::string path = MURMLET_TRY(resolve_installed_executable(executable));
  MURMLET_TRY_VOID(set_login_item(wanted, path));
  const bool registered = MURMLET_TRY(read_login_item(path));
  if (registered != (wanted == LaunchAtLogin::Enabled)) {
    return fail("Login registration did not match the requested state after writing it.");
  }
  return registered;
}

// The other functions compare and embed this result, so one executable must always give one text;
// resolving links ensures that.
Result<std::string> resolve_installed_executable(const fs::path& path) {
  const std::string& text = path.native();
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  if (!text.starts_with('/') || !status || status->kind != platform::FileKind::Regular) {
    return fail("Launch at login requires an existing, absolute installed executable path.");
  }
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail("Cannot resolve installed executable: " + error_text(canonical.error()));
  std::string resolved = canonical->native();
  if (!is_valid_utf8(resolved)) return fail("The installed executable path is not valid Unicode.");
  for (char32_t c : code_points(resolved)) {
    if (c == U'"' || is_control_character(c)) {
      return fail("The installed executable path contains unsupported characters.");
    }
  }
  auto components = path_components(resolved);
  // Only two neighbouring components count: /work/target/debug/app is refused, /srv/target/app is
  // accepted. Writing i + 1 on the left keeps the unsigned bound from wrapping when the list is
  // empty.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (components[i] == "target" && (components[i + 1] == "release" || components[i + 1] == "debug")) {
      return fail("Launch at login must use an installed executable, not a build output.");
    }
  }
  return resolved;
}

// Expects a path from resolve_installed_executable. Disabling what is already absent is not a
// failure as far as the property list goes.
Result<void> set_login_item(LaunchAtLogin wanted, std::string_view canonical_path) {
  const fs::path file = MURMLET_TRY(login_item_path(kLoginItemLabel));
  if (wanted == LaunchAtLogin::Enabled) return install_registration(file, kLoginItemLabel, canonical_path);

  const fs::path legacy_file = MURMLET_TRY(login_item_path(kLegacyLoginItemLabel));
  // A legacy file left behind would be turned into a current registration by the next
  // reconcile_steps, switching the setting on again.
  if (auto legacy = read_text_file(legacy_file); legacy && matches_legacy_bundle_id(*legacy, canonical_path)) {
    (void)platform::remove_file(legacy_file);
    (void)platform::remove_autostart_entry(kLegacyLoginItemLabel);
  }
  if (auto removed = platform::remove_file(file); !removed && !is_missing(removed.error())) {
    return fail("Cannot remove login registration: " + error_text(removed.error()));
  }
  return platform::remove_autostart_entry(kLoginItemLabel);
}

// Any difference, even one byte or another program path, reads as false; only a file that cannot
// be read is an error.
Result<bool> read_login_item(std::string_view canonical_path) {
  const fs::path file = MURMLET_TRY(login_item_path(kLoginItemLabel));
  auto content = read_text_file(file);
  if (!content) {
    if (is_missing(content.error())) return false;
    return fail("Cannot read login registration: " + error_text(content.error()));
  }
  return *content == render_login_item_plist(canonical_path, BundleAssociation::Included, kLoginItemLabel);
}

Result<fs::path> login_item_path(std::string_view label) {
  // An empty or relative HOME would put the file under whatever folder the process runs in.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return fail("The user home directory is unavailable.");
  return fs::path(home) / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
}

// The output must stay deterministic, since registrations are recognised by whole-text equality.
// After a change here, files already installed stop matching until matches_earlier_login_item
// knows their old form. Only the program path is escaped; the label goes in as given.
std::string render_login_item_plist(std::string_view program_path, BundleAssociation association,
                                    std::string_view label) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>Label</key><string>";
  text += label;
  text += "</string>";
  if (association == BundleAssociation::Included) {
    text += "<key>AssociatedBundleIdentifiers</key><string>";
    text += kBundleIdentifier;
    text += "</string>";
  }
  text += "<key>ProgramArguments</key><array><string>";
  text += escape_xml_text(program_path);
  text += "</string>";
  text += kStartupArgumentEntry;
  text += "</array><key>RunAtLoad</key><true/></dict></plist>\n";
  return text;
}

// Added entities are not scanned again, so R&D becomes R&amp;D and nothing is escaped twice.
std::string escape_xml_text(std::string_view text) {
  // One pass gives what the five replacements in turn give, "&" first.
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old text or
// the new one, never a part.
Result<void> install_login_item_plist(const fs::path& file, std::string_view content) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return fail("Invalid login registration directory.");
  // What starts at login must be the user's alone, whatever the file-creation mask says.
  if (auto created = platform::create_folders_with_exact_mode(folder, 0700); !created) {
    return fail("Cannot create login registration directory: " + error_text(created.error()));
  }

  // Only the last extension changes: a.b.plist gives a.b.next-tmp in the same folder, which keeps
  // the rename within one file system.
  fs::path temporary = file;
  temporary.replace_extension("next-tmp");
  auto discard = [&](std::string_view sentence, const SystemError& error) {
    (void)platform::remove_file(temporary);
    return fail(std::string(sentence) + error_text(error));
  };
  constexpr std::string_view kCannotWrite = "Cannot write login registration: ";
  auto out = platform::open_path(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return discard(kCannotWrite, out.error());
  // The mode given at opening is cut by the mask (0644 under 077 becomes 0600) and ignored for a
  // leftover temporary file, so it is set explicitly.
  if (auto set = platform::set_permissions(temporary, 0644); !set) return discard(kCannotWrite, set.error());
  if (auto written = platform::write_all(*out, content); !written) return discard(kCannotWrite, written.error());
  // Flushed before the rename, so that a crash cannot leave an empty file under the final name.
  if (auto synced = platform::sync_file(*out); !synced) return discard(kCannotWrite, synced.error());
  // Closed before the rename because a close can still report a write error.
  if (auto closed = platform::close_file(*out); !closed) return discard(kCannotWrite, closed.error());
  if (auto renamed = platform::rename_path(temporary, file); !renamed) {
    return discard("Cannot install login registration: ", renamed.error());
  }
  // The file is in place either way; the folder's flush only makes the rename itself durable.
  if (auto listing = platform::open_path(folder, O_RDONLY | O_DIRECTORY)) (void)platform::sync_file(*listing);
  return ok();
}

// Accepts today's text under the legacy label as well as the earlier forms under it.
bool matches_legacy_bundle_id(std::string_view content, std::string_view canonical_path) {
  return content == render_login_item_plist(canonical_path, BundleAssociation::Included, kLegacyLoginItemLabel) ||
         matches_earlier_login_item(content, canonical_path, kLegacyLoginItemLabel);
}

// Rebuilds each earlier text from the path and compares it whole, so a file pointing to another
// folder is never claimed.
bool matches_earlier_login_item(std::string_view content, std::string_view canonical_path, std::string_view label) {
  const fs::path path(canonical_path);
  const std::string name = path.filename().string();
  if (name != "Murmlet" && name != "murmlet") return false;
  for (std::string_view earlier_name : {"lanternwick-next", "murmlet"}) {
    fs::path candidate = path;
    candidate.replace_filename(earlier_name);
    // Under its own name the associated form is the current text, not an earlier one. For
    // /opt/murmlet only /opt/lanternwick-next remains as candidate; for /opt/Murmlet both names
    // do.
    if (candidate == path) continue;
    const std::string without_association =
        render_login_item_plist(candidate.native(), BundleAssociation::Omitted, label);
    // From oldest to newest: no startup argument and no association, then no association, then
    // both under the earlier name, and last the present path without association.
    if (content == remove_all(without_association, kStartupArgumentEntry) || content == without_association ||
        content == render_login_item_plist(candidate.native(), BundleAssociation::Included, label) ||
        content == render_login_item_plist(canonical_path, BundleAssociation::Omitted, label)) {
      return true;
    }
  }
  return false;
}

// No value means a step failed and the state is unknown, which callers must keep apart from false,
// meaning not registered.
std::optional<bool> reconcile_login_item(const fs::path& executable) {
  // The texts of a failed step are dropped: the start goes on with the stored setting.
  auto registered = reconcile_steps(executable);
  if (!registered) return std::nullopt;
  return *registered;
}

}  // namespace murmlet
