/*
 * Works out where a label's XDG autostart entry lives, renders its text, and writes or removes it.
 * Installing and removing both ask autostart_entry_path for the location, so they meet at the same
 * file as long as the label and the environment are unchanged. Installing creates the folders
 * first, then fills a temporary file and renames it over the entry, so a reader finds the old
 * entry or the complete new one. Nothing is kept between calls.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/files.h"

namespace murmlet::platform {
namespace {

namespace fs = std::filesystem;

// An empty value starts with its NUL terminator, so the test for a leading slash rejects it along
// with relative paths.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

// One argument of an Exec line: quoted when it holds a reserved character, with the four
// characters that stay special inside quotes escaped, and "%" doubled so that it is no field
// code.
std::string exec_argument(std::string_view argument) {
  // "%" is not in this list: it is doubled whether or not the argument ends up quoted.
  const bool quoted = argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string text = quoted ? "\"" : "";
  for (char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) text += '\\';
    if (c == '%') text += '%';
    text += c;
  }
  if (quoted) text += '"';
  return text;
}

// The escapes of a string value, applied to the Exec line as a whole after its quoting.
std::string escape_string_value(std::string_view value) {
  // A second layer over exec_argument's quoting. The path /a$b is first quoted as "/a\$b" and then
  // becomes "/a\\$b"; one backslash in the path ends up as four.
  std::string text;
  for (char c : value) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      default: text += c;
    }
  }
  return text;
}

// Walks up from `folder` to the nearest existing ancestor, noting what is missing, then creates
// the missing folders from the outermost inwards. Folders that exist already keep their mode.
Result<void> create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
    auto status = file_status(current, FollowLinks::Yes);
    if (status) {
      if (status->kind != FileKind::Directory) {
        return fail("Cannot create the autostart folder: " + error_text(SystemError{ENOTDIR}));
      }
      break;
    }
    if (status.error().code != ENOENT) return fail("Cannot create the autostart folder: " + error_text(status.error()));
    missing.push_back(current);
    // The root is its own parent, so without this check the walk would never end there.
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another program may create the folder between the walk and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("Cannot create the autostart folder: " + error_text(SystemError{errno}));
    }
  }
  return ok();
}

}  // namespace

Result<fs::path> autostart_entry_path(std::string_view label) {
  std::optional<fs::path> config_home = absolute_env_path("XDG_CONFIG_HOME");
  if (!config_home) {
    std::optional<fs::path> home = absolute_env_path("HOME");
    if (!home) return fail("The user home directory is unavailable.");
    config_home = *home / ".config";
  }
  return *config_home / "autostart" / (std::string(label) + ".desktop");
}

// The option is added after the path is quoted, so it stays a separate argument even when the path
// has spaces.
std::string render_autostart_entry(std::string_view program_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Murmlet\n"
         "Exec=" +
         escape_string_value(exec_argument(program_path) + " --startup") + "\n";
}

Result<void> install_autostart_entry(std::string_view label, std::string_view program_path) {
  fs::path entry = MURMLET_TRY(autostart_entry_path(label));
  MURMLET_TRY_VOID(create_private_folders(entry.parent_path()));

  // The temporary file shares the entry's folder, which keeps the rename within one file system,
  // and lacks the .desktop ending, so a session does not take it for an entry.
  fs::path temporary = entry;
  temporary.replace_extension("next-tmp");
  auto discard = [&](const SystemError& error) {
    (void)remove_file(temporary);
    return fail("Cannot write the autostart entry: " + error_text(error));
  };
  auto file = open_path(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return discard(file.error());
  if (auto written = write_all(*file, render_autostart_entry(program_path)); !written) return discard(written.error());
  // Flushed before the rename: otherwise a crash could leave the entry's name on a file whose text
  // never reached the disk.
  if (auto synced = sync_file(*file); !synced) return discard(synced.error());
  if (auto closed = close_file(*file); !closed) return discard(closed.error());
  if (auto renamed = rename_path(temporary, entry); !renamed) return discard(renamed.error());
  return ok();
}

Result<void> remove_autostart_entry(std::string_view label) {
  fs::path entry = MURMLET_TRY(autostart_entry_path(label));
  if (auto removed = remove_file(entry); !removed && removed.error().code != ENOENT) {
    return fail("Cannot remove the autostart entry: " + error_text(removed.error()));
  }
  return ok();
}

}  // namespace murmlet::platform
