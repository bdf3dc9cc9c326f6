#include "agent_integration/agent_integration.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "agent_integration/agent_config_writers.h"
#include "base/fatal.h"
#include "base/path_components.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "json/json.h"
#include "platform/file_reading.h"
#include "platform/files.h"
#include "platform/login_shell.h"
#include "platform/process.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

using State = AgentTargetState;

constexpr std::string_view kPathLabel = "PATH";
constexpr std::size_t kMaxProfileBytes = 16 << 20;

// One plain write in place (the file keeps its own identity); errors are the caller's to ignore.
void write_in_place(const fs::path& path, std::string_view text, mode_t mode) {
  auto file = platform::open_path(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return;
  (void)platform::write_all(*file, text);
  (void)platform::close_file(*file);
}

// Equal byte for byte, or component by component: repeated separators, a trailing one and "."
// components other than the first change nothing.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto components = [](const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
      if (part.empty() || (part == "." && !parts.empty())) continue;
      parts.push_back(part.native());
    }
    return parts;
  };
  return components(a) == components(b);
}

std::vector<fs::path> search_path_folders() {
  std::vector<fs::path> folders;
  const char* value = std::getenv("PATH");
  if (!value) return folders;
  std::string_view rest = value;
  for (;;) {
    std::size_t colon = rest.find(':');
    folders.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

bool file_contains(const fs::path& path, std::string_view text) {
  // An unreadable profile counts as empty.
  auto bytes = platform::read_file_up_to(path, kMaxProfileBytes);
  return bytes && bytes->find(text) != std::string::npos;
}

std::string without_every(std::string text, std::string_view cut) {
  for (std::size_t at = text.find(cut); at != std::string::npos; at = text.find(cut, at)) text.erase(at, cut.size());
  return text;
}

// Only the user's own regular file is rewritten, or a new one made: a folder, a device or another
// user's file in the home folder is not ours to change. A link that a dotfile manager keeps is
// judged by the file it leads to, which the write goes through to.
bool may_rewrite_profile(const fs::path& profile) {
  auto status = platform::file_status(profile, platform::FollowLinks::Yes);
  if (!status) return status.error().code == ENOENT;
  return status->kind == platform::FileKind::Regular && status->owner_user_id == platform::effective_user_id();
}

// The profile is replaced whole, so that a crash or a full disk never leaves it cut short; a
// failed write changes nothing and is not the PATH row's to report.
void write_profile(const fs::path& profile, std::string_view text) { (void)write_file_atomically(profile, text); }

void update_shell_profile(AgentIntegrationMode mode, const fs::path& home) {
  const platform::LoginProfiles login = platform::login_profiles(home);
  const fs::path& profile = login.profile;
  if (mode == AgentIntegrationMode::Install) {
    // Already on the login PATH: the shell's own files name the folder (Debian's ~/.profile adds
    // it whenever it exists), or the session was started with it.
    for (const fs::path& file : login.read_at_login) {
      if (file_contains(file, ".local/bin")) return;
    }
    for (const fs::path& folder : search_path_folders()) {
      if (same_path(folder, home / ".local" / "bin")) return;
    }
    if (!may_rewrite_profile(profile)) return;
    auto existing = platform::read_file_up_to(profile, kMaxProfileBytes);
    // A profile that is there but cannot be read is left alone rather than replaced by the
    // block alone.
    if (!existing && existing.error().code != ENOENT) return;
    write_profile(profile, existing.value_or("") + std::string(kPathProfileBlock));
  } else if (mode == AgentIntegrationMode::Remove) {
    if (!may_rewrite_profile(profile)) return;
    auto existing = platform::read_file_up_to(profile, kMaxProfileBytes);
    if (!existing || existing->find(kPathProfileBlock) == std::string::npos) return;
    write_profile(profile, without_every(std::move(*existing), kPathProfileBlock));
  }
}

AgentTargetRow path_row(State state, std::string detail) {
  return AgentTargetRow{std::string(kPathLabel), state, std::move(detail)};
}

AgentTargetRow link_row(AgentIntegrationMode mode, const fs::path& tool_path, const fs::path& home) {
  const fs::path bin = home / ".local" / "bin";
  const fs::path link = bin / "murmlet-cli";
  const std::string link_detail = path_text(link);
  auto failed = [&](const platform::SystemError& error) {
    return path_row(State::Failed, fmt::format("{}: {}", link_detail, platform::error_text(error)));
  };

  std::error_code link_error;
  fs::path target = fs::read_symlink(link, link_error);
  const bool is_link = !link_error;
  const bool links_to_tool = is_link && same_path(target, tool_path);
  const bool links_to_a_tool = is_link && is_tool_file_name(target.native());

  switch (mode) {
    case AgentIntegrationMode::Status: return path_row(links_to_tool ? State::Present : State::Absent, link_detail);
    case AgentIntegrationMode::Install:
      if (links_to_tool) return path_row(State::Present, link_detail);
      if (links_to_a_tool) {
        // An older copy of the tool: point the link at this one.
        if (auto removed = platform::remove_file(link); !removed) return failed(removed.error());
        if (auto made = platform::create_symbolic_link(tool_path, link); !made) return failed(made.error());
        return path_row(State::Updated, link_detail);
      }
      if (is_link) return path_row(State::Skipped, link_detail + " points somewhere else");
      if (platform::file_status(link, platform::FollowLinks::No)) {
        return path_row(State::Skipped, link_detail + " already exists");
      }
      // A folder on PATH that others could write to would let them put programs in the user's
      // way: 0755 whatever the file-creation mask.
      if (auto made = platform::create_folders_with_exact_mode(bin, 0755); !made) return failed(made.error());
      if (auto made = platform::create_symbolic_link(tool_path, link); !made) return failed(made.error());
      return path_row(State::Added, link_detail);
    case AgentIntegrationMode::Remove:
      if (!links_to_a_tool) return path_row(State::Absent, link_detail);
      if (auto removed = platform::remove_file(link); !removed) return failed(removed.error());
      return path_row(State::Removed, link_detail);
  }
  return path_row(State::Failed, link_detail);
}

AgentTargetRow run_path_step(AgentIntegrationMode mode, const fs::path& tool_path,
                             const std::optional<fs::path>& home) {
  const fs::path tool_folder = tool_path.parent_path();
  for (const fs::path& folder : search_path_folders()) {
    if (same_path(folder, tool_folder)) {
      return path_row(mode == AgentIntegrationMode::Remove ? State::Skipped : State::Present,
                      path_text(tool_folder) + " is already on PATH");
    }
  }
  if (!home) return path_row(State::Failed, "HOME is not set.");
  AgentTargetRow row = link_row(mode, tool_path, *home);
  switch (row.state) {
    case State::Present:
    case State::Added:
    case State::Updated:
    case State::Removed: update_shell_profile(mode, *home); break;
    default: break;
  }
  return row;
}

void write_marker(const fs::path& tool_path, const fs::path& data_folder, bool removed) {
  auto text = render_agent_marker(tool_path, removed);
  if (!text) return;
  (void)platform::create_folders(data_folder, 0700);
  write_in_place(data_folder / kAgentMarkerName, *text, 0600);
}

struct Marker {
  std::string cli;
  bool removed = false;
};

std::optional<Marker> read_marker(const fs::path& data_folder) {
  // The data folder's own file: a link in its place is not followed out of the folder.
  auto text = platform::read_regular_file_up_to(data_folder / kAgentMarkerName, 1 << 20, platform::FollowLinks::No);
  if (!text) return std::nullopt;
  auto parsed = json::parse_document(*text, json::DuplicateKeys::Refuse);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cli = parsed->find("cli");
  auto removed = parsed->find("removed");
  if (cli == parsed->end() || !cli->is_string() || removed == parsed->end() || !removed->is_boolean()) {
    return std::nullopt;
  }
  return Marker{cli->get<std::string>(), removed->get<bool>()};
}

constexpr std::string_view kPassLockName = "agent-integration.lock";

// The tool and the application may start a pass at the same moment; whole passes take turns
// on an exclusive lock of a file in the data folder, so that neither rewrites a file from what
// it read before the other changed it. A pass that cannot have the lock file goes on without
// it, as the atomic writes still keep every file whole.
struct PassLock {
  platform::UniqueFd file;  // holds the lock while open; empty when there is none to hold
};

// Nothing when the stop flag rose while another pass held the lock.
std::optional<PassLock> take_pass_lock(AgentIntegrationMode mode, const fs::path& data_folder,
                                       const AgentCommandLimits& limits) {
  const fs::path lock_path = data_folder / kPassLockName;
  platform::SystemResult<platform::UniqueFd> opened;
  if (mode == AgentIntegrationMode::Status) {
    // A status pass writes nothing, not even the lock file: it waits only for a lock that a
    // changing pass made.
    opened = platform::open_path(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } else {
    (void)platform::create_folders(data_folder, 0700);
    opened = platform::open_path(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  }
  if (!opened) return PassLock{};
  // A lock file that is a pipe or a device must not stall the pass when it is opened (hence the
  // opening without waiting); only a regular file holds the lock.
  if (auto status = platform::open_file_status(*opened); !status || status->kind != platform::FileKind::Regular) {
    return PassLock{};
  }
  for (;;) {
    auto locked = platform::try_lock_exclusive(*opened);
    if (!locked) return PassLock{};
    if (*locked) return PassLock{std::move(*opened)};
    // Polled rather than blocked on, so that quitting the application ends a pass that waits.
    if (limits.stop && limits.stop->load()) return std::nullopt;
    std::this_thread::sleep_for(limits.poll_interval);
  }
}

// Whether `tool_path` lies inside the folder this program was built in: a tool started from
// the build tree is a developer's, never one to register in the developer's own agents.
bool lies_in_build_folder(const fs::path& tool_path) {
  std::string_view build_folder = MURMLET_BUILD_FOLDER;
  if (build_folder.empty()) return false;
  auto inside = [](const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path folder(build_folder);
  if (inside(tool_path, folder)) return true;
  // Links on the way to either are resolved too: the tool may be reached through a link to the
  // tree, and the tree may have been configured through a linked folder.
  auto real_tool = platform::canonical_path(tool_path);
  auto real_folder = platform::canonical_path(folder);
  return real_tool && inside(*real_tool, real_folder.value_or(folder));
}

std::vector<AgentTargetRow> run_pass_holding_lock(AgentIntegrationMode mode, const fs::path& tool_path,
                                                  const fs::path& data_folder, const AgentIntegrationOptions& options) {
  std::optional<fs::path> home = agent_home_folder();
  std::vector<AgentTargetRow> rows;
  rows.push_back(run_path_step(mode, tool_path, home));
  if (home) {
    const AgentStepInput input{.mode = mode, .tool_path = tool_path, .home = *home, .limits = options.command};
    for (auto* step : {run_claude_code_step, run_codex_step, run_json_config_step}) {
      std::vector<AgentTargetRow> step_rows = step(input);
      rows.insert(rows.end(), std::make_move_iterator(step_rows.begin()), std::make_move_iterator(step_rows.end()));
    }
  }
  if (mode != AgentIntegrationMode::Status) write_marker(tool_path, data_folder, mode == AgentIntegrationMode::Remove);
  return rows;
}

}  // namespace

std::string_view agent_target_state_word(AgentTargetState state) {
  switch (state) {
    case State::Present: return "present";
    case State::Absent: return "absent";
    case State::Added: return "added";
    case State::Updated: return "updated";
    case State::Removed: return "removed";
    case State::Skipped: return "skipped";
    case State::Failed: return "failed";
  }
  return "failed";
}

std::optional<fs::path> agent_home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return std::nullopt;
  auto status = platform::file_status(home, platform::FollowLinks::Yes);
  if (!status || status->kind != platform::FileKind::Directory) return std::nullopt;
  return fs::path(home);
}

std::optional<std::string> render_agent_marker(const fs::path& tool_path, bool removed) {
  if (!is_valid_utf8(tool_path.native())) return std::nullopt;
  json::Record marker;
  marker["cli"] = tool_path.native();
  marker["removed"] = removed;
  return json::write_pretty(marker);
}

bool is_development_build_path(const fs::path& tool_path) {
  std::string previous;
  for (const fs::path& component : tool_path) {
    std::string name = ascii_lowercase(path_text(component));
    if (previous == "target" && (name == "release" || name == "debug")) return true;
    previous = std::move(name);
  }
  return false;
}

std::vector<AgentTargetRow> run_agent_integration(AgentIntegrationMode mode, const fs::path& tool_path,
                                                  const fs::path& data_folder, const AgentIntegrationOptions& options) {
  std::optional<PassLock> lock = take_pass_lock(mode, data_folder, options.command);
  if (!lock) return {};
  return run_pass_holding_lock(mode, tool_path, data_folder, options);
}

std::vector<AgentTargetRow> ensure_agent_integration(const fs::path& tool_path, const fs::path& data_folder,
                                                     const AgentIntegrationOptions& options) {
  // A development build never installs itself.
  if (is_development_build_path(tool_path) || lies_in_build_folder(tool_path)) return {};
  auto status = platform::file_status(tool_path, platform::FollowLinks::Yes);
  if (!status || status->kind != platform::FileKind::Regular) return {};
  // The marker is read under the lock too: a pass that ran meanwhile may have written it.
  std::optional<PassLock> lock = take_pass_lock(AgentIntegrationMode::Install, data_folder, options.command);
  if (!lock) return {};
  if (auto marker = read_marker(data_folder)) {
    // The user's removal stands, and a pass for this very tool has been made.
    if (marker->removed || same_path(marker->cli, tool_path)) return {};
  }
  return run_pass_holding_lock(AgentIntegrationMode::Install, tool_path, data_folder, options);
}

std::string agent_rows_summary(const std::vector<AgentTargetRow>& rows) {
  std::string summary;
  for (const AgentTargetRow& row : rows) {
    if (!summary.empty()) summary += ' ';
    summary += row.target;
    summary += '=';
    summary += agent_target_state_word(row.state);
  }
  return summary;
}

AgentIntegrationThread::~AgentIntegrationThread() {
  stop->store(true);
  if (thread.joinable()) thread.join();
}

std::unique_ptr<AgentIntegrationThread> start_agent_integration_thread(fs::path application_executable,
                                                                       fs::path data_folder,
                                                                       AgentIntegrationOptions options) {
  auto owner = std::make_unique<AgentIntegrationThread>();
  options.command.stop = owner->stop;
  fs::path tool_path = application_executable.parent_path() / "murmlet-cli";
  auto thread = spawn_named_thread("agent-integration", [tool_path = std::move(tool_path),
                                                         data_folder = std::move(data_folder), options] {
    std::vector<AgentTargetRow> rows = ensure_agent_integration(tool_path, data_folder, options);
    record_recognition_event("agent-integration", agent_rows_summary(rows), platform::current_process_id(), 0, 0, 0);
  });
  // Set-up cannot go on without the threads it starts.
  if (!thread) end_process_after_fault("failed to spawn thread");
  owner->thread = std::move(*thread);
  return owner;
}

}  // namespace murmlet
