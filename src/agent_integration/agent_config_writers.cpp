/*
 * Registers murmlet as an MCP server with coding agents, reports whether it is there, or takes it
 * out again, depending on the mode in the step input. The Claude Code step works through the
 * agent's own program by way of run_command, which starts a child and collects what it prints. The
 * Codex and JSON steps read the whole configuration file, change it in memory and hand the new
 * text to write_file_atomically. The steps share no state: each gets an AgentStepInput and returns
 * rows, and an agent that does not appear to be installed gets no row. An entry that does not
 * point to murmlet-cli is left alone and reported as Skipped.
 */
#include "agent_integration/agent_config_writers.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>

#include "base/path_components.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "base/uuid.h"
#include "json/json.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

using State = AgentTargetState;

// The key in the JSON files and the name given to `claude mcp`. The Codex step spells the same
// name out in its table header, so the two must change together.
constexpr std::string_view kServerName = "murmlet";
// More than any agent's answer to `mcp get`; what goes beyond is dropped, the pipe still drained.
constexpr std::size_t kMaxCommandOutputBytes = 1 << 20;
// Configuration files are small; a larger one is not read at all.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

// The detail is what the user reads beside the state: a file path, an error, or a reason for
// leaving things alone.
AgentTargetRow row(std::string_view target, State state, std::optional<std::string> detail = std::nullopt) {
  return AgentTargetRow{std::string(target), state, std::move(detail)};
}

// Links are followed, so a link to a regular file counts. A path whose status cannot be read
// counts as no file.
bool names_regular_file(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular;
}

// Follows links as well, so an agent's folder may be a link into some other place.
bool names_folder(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Directory;
}

// The file's bytes; nothing (and no error) when it does not exist.
std::expected<std::optional<std::string>, platform::SystemError> read_existing_file(const fs::path& path) {
  auto bytes = platform::read_file_up_to(path, kMaxConfigBytes);
  if (!bytes) {
    // Just a missing file may pass for an empty configuration. If other errors did too, an Install
    // would replace a file whose contents it had not seen.
    if (bytes.error().code == ENOENT) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::string read_error_text(const fs::path& path, const platform::SystemError& error) {
  return fmt::format("Cannot read {}: {}", path_text(path), platform::error_text(error));
}

// Splits at line feeds, dropping a carriage return before one; a final line feed ends the last
// line rather than starting an empty one.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // With no line feed left, `end` is npos and substr takes the whole rest. "a\r\nb" gives "a"
    // and "b"; "a\n" gives just "a". A carriage return at the very end of the text, with no line
    // feed behind it, stays in its line.
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Each line gets a plain line feed, so {"a", "b"} becomes "a\nb\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  // The final line feed is always there, even when no line is left.
  if (lines.empty()) text = "\n";
  return text;
}

// ---- Running an agent's program ------------------------------------------------------------

struct OutputReader {
  // Written by one reader thread and read by run_command after that thread is joined, which is why
  // it needs no lock.
  std::string text;
};

// Drains one pipe to its end, or until the owner gives up on it (a killed child's descendants
// may keep the pipe open).
void drain_pipe(const platform::UniqueFd& pipe, OutputReader& reader, const std::atomic<bool>& give_up,
                std::chrono::milliseconds poll_interval) {
  std::string chunk;
  for (;;) {
    chunk.clear();
    auto ended = platform::read_available(pipe, chunk, 64 * 1024);
    if (!ended) return;
    // The third argument of append is the most it may take, so the chunk that crosses the limit is
    // cut there. Once the text is full the loop still reads on: a child whose pipe is full would
    // block in its write and not exit.
    if (reader.text.size() < kMaxCommandOutputBytes) {
      reader.text.append(chunk, 0, kMaxCommandOutputBytes - reader.text.size());
    }
    // The flag is looked at after a read, so output already waiting in the pipe gets one more pass
    // before the reader leaves.
    if (*ended || give_up.load()) return;
    (void)platform::wait_until_readable(pipe, poll_interval);
  }
}

// The two reader threads of one child, joined when this goes.
struct PipeReaders {
  // Tells both drain_pipe loops to leave even though their pipe is still open. Each notices it
  // within about one poll interval.
  std::atomic<bool> give_up = false;
  // Counts the readers that are done, so that run_command can wait for them with a time limit,
  // which a join does not offer.
  std::atomic<int> finished = 0;
  OutputReader output;
  OutputReader errors;
  std::thread output_thread;
  std::thread errors_thread;

  // Destroying a std::thread that is still joinable ends the whole program, so every early return
  // of run_command relies on this. The flag must be raised before the joins, or a pipe held open
  // by a descendant would keep them waiting.
  ~PipeReaders() {
    give_up = true;
    if (output_thread.joinable()) output_thread.join();
    if (errors_thread.joinable()) errors_thread.join();
  }
};

// The stop flag is optional: without one, a command ends by itself or by its time limit.
bool stop_raised(const AgentCommandLimits& limits) { return limits.stop && limits.stop->load(); }

}  // namespace

// Runs the program to its end while two threads empty its output and error pipes. An error is
// returned when the program could not be started or watched, was stopped, or ran out of time. A
// program that ran and exited with another code than 0 is not an error here: it comes back with
// `succeeded` false and its output, and the caller decides what that means.
std::expected<CommandOutcome, std::string> run_command(const fs::path& program,
                                                       const std::vector<std::string>& arguments,
                                                       const AgentCommandLimits& limits) {
  const std::string program_text = path_text(program);
  const std::string stopped_error = program_text + " was stopped before it finished.";
  if (stop_raised(limits)) return std::unexpected(stopped_error);

  platform::ChildLaunch launch{.program = program.native(),
                               .arguments = arguments,
                               .standard_output = platform::ChildStream::Pipe,
                               .standard_error = platform::ChildStream::Pipe};
  // A bare name would be looked up in PATH again; the caller found this very file.
  if (launch.program.find('/') == std::string::npos) launch.program = "./" + launch.program;
  auto spawned = platform::spawn_child(launch);
  if (!spawned)
    return std::unexpected(fmt::format("Cannot run {}: {}", program_text, platform::error_text(spawned.error())));
  platform::ChildProcess child = std::move(*spawned);
  // The one time limit runs from here and covers both the wait for the exit and the wait for the
  // pipes after it.
  const auto started = std::chrono::steady_clock::now();

  // Declared after `child` on purpose: locals are destroyed in reverse order, so on an early
  // return the threads are joined before the pipes they read are destroyed.
  PipeReaders readers;
  // The thread holds references to the pipe, the reader and `readers`, which must all outlive it.
  // The count goes up after drain_pipe has returned, whether the pipe ended, failed or was given
  // up.
  auto start_reader = [&](std::string name, const platform::UniqueFd& pipe, OutputReader& reader) {
    return spawn_named_thread(std::move(name), [&] {
      drain_pipe(pipe, reader, readers.give_up, limits.poll_interval);
      ++readers.finished;
    });
  };
  auto output_thread = start_reader("command-output", child.standard_output, readers.output);
  if (output_thread) readers.output_thread = std::move(*output_thread);
  auto errors_thread = start_reader("command-errors", child.standard_error, readers.errors);
  if (errors_thread) readers.errors_thread = std::move(*errors_thread);
  // Both readers are needed: with one pipe unread the child could block on it and run into the
  // time limit.
  if (!output_thread || !errors_thread) {
    // A reader that did start is joined with the readers.
    kill_and_reap_child(child);
    const Error& error = output_thread ? errors_thread.error() : output_thread.error();
    return std::unexpected(fmt::format("Cannot run {}: {}", program_text, error.message));
  }

  auto within_limit = [&] { return std::chrono::steady_clock::now() - started < limits.time_limit; };
  std::optional<platform::ChildExit> exit;
  // The exit is asked for before the stop flag and the clock, so a child that has already ended is
  // reported with its result even if the limit passed during the last sleep.
  while (!exit) {
    auto polled = platform::poll_child(child);
    if (!polled) {
      kill_and_reap_child(child);
      return std::unexpected(fmt::format("Cannot run {}: {}", program_text, platform::error_text(polled.error())));
    }
    if (*polled) {
      exit = **polled;
      break;
    }
    if (stop_raised(limits)) {
      kill_and_reap_child(child);
      return std::unexpected(stopped_error);
    }
    if (!within_limit()) {
      kill_and_reap_child(child);
      return std::unexpected(program_text + " did not finish in time.");
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  // The readers see the end of both pipes as soon as nobody else holds them; a descendant that
  // does is not waited for beyond the same limit.
  while (readers.finished.load() < 2 && within_limit() && !stop_raised(limits)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both threads are known to have started at this point, so they can be joined without asking.
  // The joins must come before the texts are read below; the destructor then finds nothing left to
  // join.
  readers.give_up = true;
  readers.output_thread.join();
  readers.errors_thread.join();
  // Both streams go into one text, because the caller searches the answer and quotes error
  // messages without caring which stream carried them.
  return CommandOutcome{.succeeded = exit->exit_code == 0, .output = readers.output.text + "\n" + readers.errors.text};
}

// ---- Files ---------------------------------------------------------------------------------

namespace {

// How often a new temporary name is drawn when one is taken; 64 random bits make a second try
// already unlikely.
constexpr int kTemporaryNameTries = 8;

// A file of our own beside `target`: "<name>.murmlet-tmp-<16 hex digits>", created exclusively
// so that two passes at once, or a stale file of an older build, never share one.
platform::SystemResult<std::pair<fs::path, platform::UniqueFd>> create_unique_temporary(const fs::path& target,
                                                                                        mode_t mode) {
  // This is what the caller sees when every try met a name already taken.
  platform::SystemError last{EEXIST};
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (auto filled = platform::fill_random(random.data(), random.size()); !filled) {
      return std::unexpected(filled.error());
    }
    // The suffix is added to the file name itself, so the temporary lies in the target's own
    // folder. The later rename then stays within one folder, as it must to replace the target in a
    // single step.
    fs::path temporary = target;
    temporary += ".murmlet-tmp-" + lower_hex(random);
    auto file = platform::create_exclusive_file(temporary, mode);
    if (file) return std::pair{std::move(temporary), std::move(*file)};
    last = file.error();
    // Another name helps only against a name that is taken. A missing folder or a refused
    // permission would fail the same way on each try.
    if (last.code != EEXIST) break;
  }
  return std::unexpected(last);
}

}  // namespace

// Writes the text to a temporary file beside the target and renames it over the target, so a
// reader finds either the whole old file or the whole new one. After a failure up to and including
// the rename the old file is still in place and the temporary is removed. The folder itself must
// already exist, since it is not created here.
std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view text) {
  auto failure = [&](const platform::SystemError& error) {
    return std::unexpected(fmt::format("Cannot write {}: {}", path_text(path), platform::error_text(error)));
  };
  // A dotfile manager keeps the user's files as links into a folder of its own: the file the
  // link leads to is replaced, in its folder, and the link stays. A link that leads nowhere is
  // an error rather than a reason to put a plain file in its place.
  fs::path target = path;
  if (auto entry = platform::file_status(path, platform::FollowLinks::No);
      entry && entry->kind == platform::FileKind::SymbolicLink) {
    auto resolved = platform::canonical_path(path);
    if (!resolved) return failure(resolved.error());
    target = std::move(*resolved);
  }
  // The new file keeps the permissions of the one it replaces: agents' settings may hold keys
  // that their owner made private. A first file is 0644 whatever the file-creation mask, so
  // that no one else can change what an agent starts.
  mode_t mode = 0644;
  if (auto existing = platform::file_status(target, platform::FollowLinks::Yes);
      existing && existing->kind == platform::FileKind::Regular) {
    // Keeps the twelve permission bits and drops any bits for the kind of file: 0100600 becomes
    // 0600.
    mode = existing->mode & 07777;
  }

  auto created = create_unique_temporary(target, mode);
  if (!created) return failure(created.error());
  auto& [temporary, file] = *created;
  // For every failure from here to the rename: without the removal each failed pass would leave
  // another file with a random name in the user's folder.
  auto failure_after_create = [&](const platform::SystemError& error) {
    (void)platform::remove_file(temporary);
    return failure(error);
  };
  if (auto written = platform::write_all(file, text); !written) return failure_after_create(written.error());
  // A mode given at creation is narrowed by the process's file-creation mask: under 077, 0644
  // would come out as 0600. Setting it again before the rename means the target does not appear
  // with the wrong permissions.
  if (auto set = platform::set_permissions(temporary, mode); !set) return failure_after_create(set.error());
  // The contents must be on the disk before the name points to them. Otherwise a crash soon after
  // the rename could leave an empty or partial file where the old one was.
  if (auto synced = platform::sync_file(file); !synced) return failure_after_create(synced.error());
  // Some file systems report a failed write only at the close, so this result is checked while the
  // old file is still there.
  if (auto closed = platform::close_file(file); !closed) return failure_after_create(closed.error());
  if (auto renamed = platform::rename_path(temporary, target); !renamed) return failure_after_create(renamed.error());
  // The rename itself reaches the disk with the folder; a folder that cannot be synced still
  // holds the whole new file.
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  if (folder.empty()) folder = ".";
  (void)platform::sync_folder(folder);
  return {};
}

// Compares the last component of the path, whatever the case of its ASCII letters and after
// dropping slashes at the end. "/opt/a/Murmlet-CLI" matches, "/opt/murmlet-cli/other" and
// "murmlet-cli-old" do not. The folder plays no part, so an entry for a tool that has since moved
// is still recognised.
bool is_tool_file_name(std::string_view path_text) {
  while (path_text.size() > 1 && path_text.ends_with('/')) path_text.remove_suffix(1);
  std::size_t slash = path_text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path_text : path_text.substr(slash + 1);
  const std::string lowered = ascii_lowercase(name);
  return lowered == "murmlet-cli" || lowered == "murmlet-cli.exe";
}

std::string toml_basic_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += "\\\"";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      // A control character would end the string or the line: TOML wants it escaped.
      quoted += fmt::format("\\u{:04X}", byte);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// ---- Ordered JSON objects ------------------------------------------------------------------

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_json_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
}

// From the opening quote at `at` to just past the closing one.
std::size_t string_end(std::string_view text, std::size_t at) {
  // The first step skips the opening quote without looking at it. After a backslash the next
  // character is skipped too, so the inner quote of "a\"b" does not end the string. An unclosed
  // string gives the size of the text, which callers then meet as the end of input.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

}  // namespace

// Splits an object into its keys and the raw text of each value, in file order. Values are not
// rebuilt, so settings that are none of our business keep their number format, inner layout and
// order when the file is written again. For example {"b": [1, 2] , "a": {}} gives ("b", "[1, 2]")
// and ("a", "{}"). Anything that is not an object gives nothing.
std::optional<OrderedObject> parse_ordered_object(std::string_view text) {
  // The JSON layer decides what is strict JSON; the scan below only finds where each value of a
  // text it accepted begins and ends.
  auto parsed = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;

  std::size_t at = 0;
  skip_json_space(text, at);
  // The JSON layer skips a byte order mark, which is not plain JSON.
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  OrderedObject pairs;
  skip_json_space(text, at);
  if (at < text.size() && text[at] == '}') return pairs;
  while (at < text.size()) {
    skip_json_space(text, at);
    std::size_t key_end = string_end(text, at);
    auto key = json::parse_document(text.substr(at, key_end - at), json::DuplicateKeys::KeepLast);
    if (!key || !key->is_string()) return std::nullopt;
    at = key_end;
    skip_json_space(text, at);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skip_json_space(text, at);
    std::size_t value_start = at;
    // Counts the brackets opened inside the value. A comma or closing bracket ends the value only
    // at depth 0, so the comma in [1, 2] does not. Strings are jumped over whole, which keeps
    // brackets and commas inside them out of the count.
    int depth = 0;
    while (at < text.size()) {
      char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++at;
    }
    // A value that runs to the end of the text has no comma or closing brace after it, so the
    // object is not complete.
    if (at >= text.size()) return std::nullopt;
    pairs.emplace_back(key->get<std::string>(),
                       std::string(trim_ascii_white_space_end(text.substr(value_start, at - value_start))));
    if (text[at] == '}') return pairs;
    ++at;  // the comma
  }
  return std::nullopt;
}

// Writes one pair per line, indented by level + 2, and the closing brace indented by level. The
// pair ("a", "1") at level 0 gives "{", then "a": 1 after two spaces, then "}". Values go in
// exactly as they are, so a nested object must have been rendered for its own level beforehand. No
// line end follows the last brace; the caller adds it.
std::string render_ordered_object(const OrderedObject& pairs, std::size_t level, std::string_view line_end) {
  if (pairs.empty()) return "{}";
  std::string text = "{";
  text += line_end;
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    if (index > 0) {
      text += ',';
      text += line_end;
    }
    text.append(level + 2, ' ');
    text += json::write_compact(json::Value(pairs[index].first)).value_or("\"\"");
    text += ": ";
    text += pairs[index].second;
  }
  text += line_end;
  text.append(level, ' ');
  text += '}';
  return text;
}

// ---- Claude Code ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kClaudeLabel = "Claude Code";
constexpr std::string_view kCodexLabel = "Codex";

// The folders of PATH in their order: "/a::/b" gives "/a", "." and "/b". When PATH is not set
// there are none, while a PATH set to nothing gives the current folder.
std::vector<fs::path> path_variable_folders() {
  std::vector<fs::path> folders;
  const char* value = std::getenv("PATH");
  if (!value) return folders;
  std::string_view rest = value;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry is the current folder, as the shell reads it.
    folders.emplace_back(entry.empty() ? std::string_view(".") : entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

// The folders of PATH come first, so the program a shell would find there wins over the fixed
// places. Those are tried after it for installations that PATH does not reach. A regular file is
// enough here; whether it can be run shows when run_command starts it.
std::optional<fs::path> find_claude_program(const fs::path& home) {
  std::vector<fs::path> folders = path_variable_folders();
  for (std::string_view below : {".local/bin", ".claude/local", "AppData/Roaming/npm"}) folders.push_back(home / below);
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  for (const fs::path& folder : folders) {
    fs::path candidate = folder / "claude";
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Cuts by code points instead of bytes, so that no character is split, and encodes what is left as
// UTF-8 again. U+00E9, for instance, takes the two-byte branch and becomes C3 A9.
std::string first_code_points(std::string_view text, std::size_t count) {
  std::u32string points = code_points(text);
  if (points.size() > count) points.resize(count);
  std::string cut;
  for (char32_t c : points) {
    if (c < 0x80) {
      cut += static_cast<char>(c);
    } else if (c < 0x800) {
      cut += static_cast<char>(0xC0 | (c >> 6));
      cut += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      cut += static_cast<char>(0xE0 | (c >> 12));
      cut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      cut += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      cut += static_cast<char>(0xF0 | (c >> 18));
      cut += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      cut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      cut += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return cut;
}

// The row of an add or remove command of `claude`.
AgentTargetRow claude_change_row(const std::expected<CommandOutcome, std::string>& ran, State state) {
  // The command did not run to its end, so there is no output to quote, just the reason from
  // run_command.
  if (!ran) return row(kClaudeLabel, State::Failed, ran.error());
  if (ran->succeeded) return row(kClaudeLabel, state);
  // A program may print bytes that are not UTF-8, so they are made valid before the text is
  // trimmed and cut. What it said becomes the detail, at most 300 code points of it.
  std::string said = lossy_utf8(ran->output);
  return row(kClaudeLabel, State::Failed, first_code_points(trim_unicode_white_space(said), 300));
}

}  // namespace

// Leaves the agent's own settings file to the agent: `mcp get` tells what is registered, and `mcp
// add` and `mcp remove` change it. Each command has its own time limit, so an update, which runs
// three of them, can take up to three times as long as one.
std::vector<AgentTargetRow> run_claude_code_step(const AgentStepInput& input) {
  std::optional<fs::path> claude = find_claude_program(input.home);
  if (!claude) {
    // Installed but not reachable: worth saying; not installed at all: nothing to say.
    if (names_regular_file(input.home / ".claude.json")) {
      return {row(kClaudeLabel, State::Skipped, "The claude command was not found.")};
    }
    return {};
  }
  // The arguments after "--" are the command line of the server itself, that is, the tool with its
  // argument "mcp".
  const std::vector<std::string> add = {
      "mcp", "add", "--scope", "user", std::string(kServerName), "--", input.tool_path.native(), "mcp"};
  const std::vector<std::string> remove = {"mcp", "remove", "--scope", "user", std::string(kServerName)};

  auto registered = run_command(*claude, {"mcp", "get", std::string(kServerName)}, input.limits);
  if (!registered) return {row(kClaudeLabel, State::Failed, registered.error())};
  // Any exit code other than 0 is read as "no such server". Install then adds it, and the other
  // two modes report Absent.
  if (!registered->succeeded) {
    if (input.mode == AgentIntegrationMode::Install) {
      return {claude_change_row(run_command(*claude, add, input.limits), State::Added)};
    }
    return {row(kClaudeLabel, State::Absent)};
  }
  std::string said = lossy_utf8(registered->output);
  // `ours` asks for the exact path of the current tool, `older` for the tool's name at any path.
  // If /old/murmlet-cli is registered and the tool is now /new/murmlet-cli, `ours` is false and
  // `older` is true: Install updates the entry, Status shows Skipped, and Remove takes it out.
  const bool ours = said.find(path_text(input.tool_path)) != std::string::npos;
  const bool older = said.find("murmlet-cli") != std::string::npos;
  switch (input.mode) {
    case AgentIntegrationMode::Status: return {row(kClaudeLabel, ours ? State::Present : State::Skipped)};
    case AgentIntegrationMode::Install:
      if (ours) return {row(kClaudeLabel, State::Present)};
      if (!older) return {row(kClaudeLabel, State::Skipped, "Another server is already named murmlet.")};
      // The outcome of the removal shows in the add that follows it.
      (void)run_command(*claude, remove, input.limits);
      return {claude_change_row(run_command(*claude, add, input.limits), State::Updated)};
    case AgentIntegrationMode::Remove:
      if (!older) return {row(kClaudeLabel, State::Absent)};
      return {claude_change_row(run_command(*claude, remove, input.limits), State::Removed)};
  }
  return {};
}

// ---- Codex ---------------------------------------------------------------------------------

namespace {

std::string codex_command_line(const AgentStepInput& input) {
  return "command = " + toml_basic_string(input.tool_path.native());
}

}  // namespace

// Works on the lines of config.toml instead of parsing it, so that comments and layout in the rest
// of the file survive. It looks for the murmlet table and its command line, decides by mode, and
// writes once at the end. The cases that change nothing return before that write.
std::vector<AgentTargetRow> run_codex_step(const AgentStepInput& input) {
  fs::path folder;
  // A CODEX_HOME that is set wins even when it is empty. It then leads to no folder and no row,
  // not to the default below the home folder.
  if (const char* configured = std::getenv("CODEX_HOME")) {
    folder = configured;
  } else {
    folder = input.home / ".codex";
  }
  if (folder.empty() || !names_folder(folder)) return {};
  const fs::path file = folder / "config.toml";
  const std::string detail = path_text(file);

  auto read = read_existing_file(file);
  // A file that exists but cannot be read is never replaced: that would lose what it holds.
  if (!read) return {row(kCodexLabel, State::Failed, read_error_text(file, read.error()))};
  // A missing file counts as an empty one, so Install creates it and the other modes find no
  // table.
  const std::string text = read->value_or("");

  std::vector<std::string> lines = split_lines(text);
  std::optional<std::size_t> header;
  for (std::size_t at = 0; at < lines.size() && !header; ++at) {
    if (trim_ascii_white_space(lines[at]) == "[mcp_servers.murmlet]") header = at;
  }
  // If no other table follows, ours reaches to the end of the file.
  std::size_t table_end = lines.size();
  std::optional<std::size_t> command_line;
  if (header) {
    for (std::size_t at = *header + 1; at < lines.size(); ++at) {
      std::string_view content = trim_ascii_white_space_start(lines[at]);
      if (content.starts_with('[')) {
        table_end = at;
        break;
      }
      // The search stays inside our table, as other servers have command lines of their own. The
      // first match counts.
      if (!command_line && content.starts_with("command")) command_line = at;
    }
  }
  const bool ours = command_line && lines[*command_line].find(path_text(input.tool_path)) != std::string::npos;
  const bool older = command_line && lines[*command_line].find("murmlet-cli") != std::string::npos;

  std::string written;
  State state = State::Absent;
  switch (input.mode) {
    case AgentIntegrationMode::Status:
      return {row(kCodexLabel, ours ? State::Present : header ? State::Skipped : State::Absent, detail)};
    case AgentIntegrationMode::Install:
      if (ours) return {row(kCodexLabel, State::Present, detail)};
      // A table whose command does not mention murmlet-cli, or that has no command line at all,
      // belongs to somebody else and is kept.
      if (header && !older) return {row(kCodexLabel, State::Skipped, detail)};
      if (!is_valid_utf8(input.tool_path.native())) {
        return {row(kCodexLabel, State::Failed, "The path of murmlet-cli is not valid UTF-8.")};
      }
      if (!header) {
        // White space at the end is dropped so that exactly one blank line separates the new table
        // from what was there. An empty file starts directly with the table.
        written = std::string(trim_ascii_white_space_end(text));
        if (!written.empty()) written += "\n\n";
        written += "[mcp_servers.murmlet]\n# Added by Murmlet: points agents to murmlet-cli\n";
        written += codex_command_line(input) + "\n";
        written += "args = [\"mcp\"]\n";
        state = State::Added;
      } else {
        // The command line is sure to exist here: a header without one makes `older` false, and
        // that case has returned above. Just this line is replaced; the other settings in the
        // table stay.
        lines[*command_line] = codex_command_line(input);
        written = join_lines(lines);
        state = State::Updated;
      }
      break;
    case AgentIntegrationMode::Remove: {
      if (!header) return {row(kCodexLabel, State::Absent, detail)};
      if (!older) return {row(kCodexLabel, State::Skipped, detail)};
      // The blank lines above the table go with it, so that an Install followed by a Remove leaves
      // no gap behind.
      std::size_t first = *header;
      while (first > 0 && trim_ascii_white_space(lines[first - 1]).empty()) --first;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
                  lines.begin() + static_cast<std::ptrdiff_t>(table_end));
      written = join_lines(lines);
      state = State::Removed;
      break;
    }
  }
  // The state chosen above holds only once the file is saved; otherwise the row says Failed with
  // the reason.
  if (auto saved = write_file_atomically(file, written); !saved)
    return {row(kCodexLabel, State::Failed, saved.error())};
  return {row(kCodexLabel, state, detail)};
}

// ---- JSON configuration files --------------------------------------------------------------

namespace {

// The two forms an agent may expect: they differ in the member that holds the servers and in the
// layout of each entry.
enum class ServerShape { McpServers, OpencodeMcp };

// One agent that keeps its servers in a JSON file. The folder is relative to the home folder, and
// its existence is the sign that the agent is installed.
struct JsonAgent {
  std::string_view label;
  std::string_view folder;
  ServerShape shape;
  std::string_view file;  // empty for opencode, whose file is chosen among two
};

constexpr JsonAgent kJsonAgents[] = {
    {"Gemini CLI", ".gemini", ServerShape::McpServers, "settings.json"},
    {"Cursor", ".cursor", ServerShape::McpServers, "mcp.json"},
    {"Windsurf", ".codeium/windsurf", ServerShape::McpServers, "mcp_config.json"},
    {"Claude Desktop", "Library/Application Support/Claude", ServerShape::McpServers, "claude_desktop_config.json"},
    {"opencode", ".config/opencode", ServerShape::OpencodeMcp, ""},
};

std::string_view member_name(ServerShape shape) { return shape == ServerShape::McpServers ? "mcpServers" : "mcp"; }

// An existing opencode.json comes before opencode.jsonc. When there is neither, the result names
// the file that Install will create.
fs::path config_file(const JsonAgent& agent, const fs::path& folder) {
  if (!agent.file.empty()) return folder / agent.file;
  if (names_regular_file(folder / "opencode.json")) return folder / "opencode.json";
  if (names_regular_file(folder / "opencode.jsonc")) return folder / "opencode.jsonc";
  return folder / "opencode.json";
}

// The full entry we write, which is also what an existing entry is compared with. One form keeps
// the program and its arguments apart, the other puts both into a single array: [tool, "mcp"].
json::Value wanted_entry(ServerShape shape, const std::string& tool) {
  if (shape == ServerShape::McpServers) return {{"args", json::Value::array({"mcp"})}, {"command", tool}};
  return {{"command", json::Value::array({tool, "mcp"})}, {"enabled", true}, {"type", "local"}};
}

// Tells our entry from a stranger's by the file name of its program, wherever that lies. Both
// forms of command are accepted, whichever the agent uses; anything else, such as an empty array,
// is not ours.
bool names_the_tool(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  if (command == entry.end()) return false;
  if (command->is_string()) return is_tool_file_name(command->get_ref<const std::string&>());
  if (command->is_array() && !command->empty() && command->front().is_string()) {
    return is_tool_file_name(command->front().get_ref<const std::string&>());
  }
  return false;
}

// Gives the first pair with this key. The iterator points into the vector, so adding or erasing
// pairs makes it invalid.
OrderedObject::iterator find_key(OrderedObject& pairs, std::string_view key) {
  for (auto at = pairs.begin(); at != pairs.end(); ++at) {
    if (at->first == key) return at;
  }
  return pairs.end();
}

// Splits the file in two stages, first the top object and then the member that holds the servers,
// changes one entry and puts both back together. Every other value passes through as raw text.
// Nothing is written when the mode calls for no change or when either stage cannot be parsed.
AgentTargetRow json_agent_row(const JsonAgent& agent, const AgentStepInput& input, const fs::path& folder) {
  const fs::path file = config_file(agent, folder);
  const std::string detail = path_text(file);
  const std::string member = std::string(member_name(agent.shape));

  auto read = read_existing_file(file);
  if (!read) return row(agent.label, State::Failed, read_error_text(file, read.error()));
  // A missing file counts as an empty object, which lets Install create it. A file that exists but
  // is empty is not JSON and is skipped below.
  const std::string text = read->value_or("{}");

  auto top = parse_ordered_object(text);
  if (!top) return row(agent.label, State::Skipped, detail + ": not plain JSON, left alone");
  // This iterator is used again after the switch, so `top` must not gain or lose pairs before
  // then.
  auto member_pair = find_key(*top, member);
  OrderedObject servers;
  if (member_pair != top->end()) {
    auto parsed = parse_ordered_object(member_pair->second);
    if (!parsed) return row(agent.label, State::Skipped, fmt::format("{}: `{}` is not an object", detail, member));
    servers = std::move(*parsed);
  }

  const json::Value wanted = wanted_entry(agent.shape, path_text(input.tool_path));
  auto entry = find_key(servers, kServerName);
  bool same = false;
  bool ours = false;
  if (entry != servers.end()) {
    if (auto value = json::parse_document(entry->second, json::DuplicateKeys::KeepLast)) {
      // `same` needs the whole entry to match, including the path and with no extra members;
      // `ours` needs just the tool's name. An entry that is ours but not the same is the one
      // Install updates.
      same = *value == wanted;
      ours = names_the_tool(*value);
    }
  }
  const bool exists = entry != servers.end();

  State state = State::Absent;
  switch (input.mode) {
    case AgentIntegrationMode::Status:
      return row(agent.label, same ? State::Present : exists ? State::Skipped : State::Absent, detail);
    case AgentIntegrationMode::Install: {
      if (same) return row(agent.label, State::Present, detail);
      if (exists && !ours) return row(agent.label, State::Skipped, detail);
      // The path is tested first because JSON text has to be UTF-8.
      auto compact = is_valid_utf8(input.tool_path.native()) ? json::write_compact(wanted) : std::nullopt;
      if (!compact) return row(agent.label, State::Failed, "The path of murmlet-cli is not valid UTF-8.");
      if (exists) {
        // Replaced where it stands, so the entry keeps its place among the servers. A new one goes
        // to the end.
        entry->second = *compact;
        state = State::Updated;
      } else {
        servers.emplace_back(std::string(kServerName), *compact);
        state = State::Added;
      }
      break;
    }
    case AgentIntegrationMode::Remove:
      if (!exists) return row(agent.label, State::Absent, detail);
      if (!ours) return row(agent.label, State::Skipped, detail);
      servers.erase(entry);
      state = State::Removed;
      break;
  }

  // One CRLF anywhere in the file decides for CRLF in all the line ends written here. Raw values
  // keep the ones they have.
  const std::string_view line_end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (member_pair != top->end()) {
    // Happens after a Remove that took the last server, since Install leaves at least one. The
    // member goes too, so no empty object is left behind.
    if (servers.empty()) {
      top->erase(member_pair);
    } else {
      // The member sits two spaces deep in the top object, so level 2 puts the server names at
      // four spaces and the closing brace in line with the member's key.
      member_pair->second = render_ordered_object(servers, 2, line_end);
    }
  } else {
    top->emplace_back(member, render_ordered_object(servers, 2, line_end));
  }
  std::string rebuilt = render_ordered_object(*top, 0, line_end);
  rebuilt += line_end;
  if (auto saved = write_file_atomically(file, rebuilt); !saved) return row(agent.label, State::Failed, saved.error());
  return row(agent.label, state, detail);
}

}  // namespace

// Goes through the table in order and gives one row for each agent whose folder exists. A failure
// with one agent becomes its row and does not keep the others from their turn.
std::vector<AgentTargetRow> run_json_config_step(const AgentStepInput& input) {
  std::vector<AgentTargetRow> rows;
  for (const JsonAgent& agent : kJsonAgents) {
    fs::path folder = input.home / agent.folder;
    if (!names_folder(folder)) continue;
    rows.push_back(json_agent_row(agent, input, folder));
  }
  return rows;
}

}  // namespace murmlet
