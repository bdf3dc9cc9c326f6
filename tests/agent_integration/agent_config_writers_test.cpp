/*
 * Checks how the tool registers itself as a server with coding agents, using real files and child
 * processes inside throwaway folders. The lower layers come first: order-preserving JSON text,
 * file replacement through a temporary, and string escaping. The steps for JSON agents, Codex and
 * Claude Code build on these, and the command runner closes the list. A step test lays out a home
 * folder, runs a step in Status, Install or Remove mode, then compares the returned rows and the
 * bytes left on disk. Modes often run in sequence on the same home, so a later expectation depends
 * on what an earlier call wrote.
 */
#include "agent_integration/agent_config_writers.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_row_printer.h"
#include "support/eventually.h"
#include "support/home_guard.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Mode = AgentIntegrationMode;
using State = AgentTargetState;

// A temporary home with the tool in a folder of its own and a PATH that holds only an empty
// folder of programs, so that nothing of the machine is found.
struct AgentHome {
  // Member order matters here: the tool path and the environment guards are built from these two
  // folders, so the folders must be declared first. Destruction runs in reverse, which ends the
  // guards before the folders go.
  TempDir home;
  TempDir programs;
  // The tool sits beside `bin`, not in it, so a search of PATH does not come across it.
  fs::path tool = programs / "murmlet-cli";
  ScopedEnv home_env{"HOME", home.path().c_str()};
  // This folder starts empty. A test that wants an agent's program to be found on PATH puts one
  // here.
  ScopedEnv path_env{"PATH", (programs / "bin").c_str()};
  // A value inherited from the machine would send the Codex step to a folder outside the temporary
  // home.
  ScopedEnv codex_env{"CODEX_HOME", nullptr};

  // The body runs after the members are built, so HOME has already been redirected when the home
  // check is made and before anything is written.
  AgentHome() {
    testing::require_temporary_home();
    fs::create_directories(programs / "bin");
    write_file(tool, "#!/bin/sh\n");
  }

  // Builds the argument for one step from this home. Tests vary the mode, and just the test of a
  // program that hangs passes limits of its own.
  AgentStepInput input(Mode mode, AgentCommandLimits limits = {}) const {
    return AgentStepInput{.mode = mode, .tool_path = tool, .home = home.path(), .limits = std::move(limits)};
  }
};

// Builds an expected row. The steps that edit files put the path in the detail, while the Claude
// Code step leaves it out unless there is something to explain, hence the default.
AgentTargetRow row(std::string target, State state, std::optional<std::string> detail = std::nullopt) {
  return AgentTargetRow{std::move(target), state, std::move(detail)};
}

// Stands for the case's own temporary folder in an expected absolute link.
const std::string& folder_placeholder() {
  // The table of cases is built before any case has its folder, so an absolute link target cannot
  // be written out there. The placeholder is swapped for the real path just before the comparison.
  static const std::string placeholder = "{folder}";
  return placeholder;
}

// Sets the mode to exactly 0700 once the text is in place. A program written with `write_file`
// alone lacks the execute bit, which one Claude Code test uses to provoke "Permission denied".
void make_executable(const fs::path& path, std::string_view text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A value is kept as the exact text between its delimiters, inner line break included, while a key
// is decoded: `k\"ey` in the file becomes `k"ey`. The repeated key "a" gives two pairs instead of
// one replacing the other, and the comma and brace inside "y,}" do not end the value.
TEST(OrderedObject, KeepsPairsInFileOrderWithTheirRawText) {
  auto pairs = parse_ordered_object(" \n{\"a\": 1 ,\"b\":[1,\n  2],\"a\":{\"x\": \"y,}\"},\"k\\\"ey\":null}\n");
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(*pairs, (OrderedObject{{"a", "1"}, {"b", "[1,\n  2]"}, {"a", "{\"x\": \"y,}\"}"}, {"k\"ey", "null"}}));
  // An object without members is a valid empty result, distinct from the missing value that a
  // parse failure gives.
  EXPECT_EQ(parse_ordered_object("{ }"), OrderedObject{});

  // The parser is strict, because a file it accepts may be rewritten. Refused here are empty text,
  // an array at the top, a second value after the first, a trailing comma, a comment, single
  // quotes, a leading byte order mark and a byte that is not valid UTF-8.
  for (std::string_view text : {"", "[]", "{\"a\":1} {}", "{\"a\":1,}", "{// note\n\"a\":1}", "{'a':1}",
                                "\xEF\xBB\xBF{\"a\":1}", "{\"a\":\"\xFF\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ordered_object(text).has_value());
  }
}

// The second argument is the indent, in spaces, of the line that holds the object. With 2, the
// pairs are indented by 4 and the closing brace by 2; with 0, by 2 and 0.
TEST(OrderedObject, RendersEachPairOnALineIndentedByLevel) {
  EXPECT_EQ(render_ordered_object({}, 2, "\n"), "{}");
  // The line ending given applies to the breaks that rendering adds. The break inside the raw
  // value stays "\n" even though the lines around it end in "\r\n", and the quote in the key is
  // escaped again.
  EXPECT_EQ(render_ordered_object({{"a", "1"}, {"k\"ey", "[1,\n  2]"}}, 2, "\r\n"),
            "{\r\n    \"a\": 1,\r\n    \"k\\\"ey\": [1,\n  2]\r\n  }");
  EXPECT_EQ(render_ordered_object({{"a", "true"}}, 0, "\n"), "{\n  \"a\": true\n}");
}

// The last path component decides, with an optional ".exe" and a trailing slash ignored. A folder
// named like the tool does not count, so "/opt/murmlet-cli/node" is refused, and neither a longer
// nor a shorter name matches.
TEST(ToolFileName, MatchesTheToolsNameInAnyAsciiCase) {
  struct Case {
    std::string_view path;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"/usr/bin/murmlet-cli", true},
                                         {"/old/place/Murmlet-CLI", true},
                                         {"C:/tools/MURMLET-CLI.EXE", true},
                                         {"murmlet-cli", true},
                                         {"/opt/murmlet-cli/", true},
                                         {"/opt/murmlet-cli/node", false},
                                         {"/usr/bin/murmlet-cli2", false},
                                         {"/usr/bin/murmlet", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_tool_file_name(c.path), c.matches);
  }
}

TEST(AtomicWrite, ReplacesTheFileThroughATemporaryBesideItAndKeepsItsPermissions) {
  TempDir folder;
  const fs::path target = folder / "config.toml";
  write_file(target, "old");
  ::chmod(target.c_str(), 0600);
  // Replacing a file by renaming another over it would give it the mode of the new one, so 0600
  // has to be carried over to the temporary explicitly.
  ASSERT_TRUE(write_file_atomically(target, "new text").has_value());
  EXPECT_EQ(read_file(target), "new text");
  // The mask keeps the nine read, write and execute bits and drops the special ones.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::names_in(folder.path()), std::vector<std::string>{"config.toml"});

  // A missing folder, and a folder where the file belongs: the error names the target and no
  // temporary file is left behind.
  auto missing = write_file_atomically(folder / "absent" / "mcp.json", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Cannot write " + (folder / "absent" / "mcp.json").string() + ": No such file or directory");
  // The target is now a folder that is not empty, so the final rename cannot succeed. Just the
  // start of the message is compared here; the reason itself is covered by the table of cases
  // below.
  fs::create_directories(folder / "settings" / "inner");
  auto over_folder = write_file_atomically(folder / "settings", "{}");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_TRUE(over_folder.error().starts_with("Cannot write " + (folder / "settings").string() + ": "));
  EXPECT_EQ(testing::names_in(folder.path()), (std::vector<std::string>{"config.toml", "settings"}));
}

// Everything under `folder`, in path order: "name/" for a folder, "name -> target" for a link
// and "name 0644 bytes" for a file, so that one list shows bytes, modes, links and leftovers.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> entries;
  // The iterator lists a link to a folder without descending into it, which is its default, so
  // entries behind a link are not listed twice.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    struct stat info {};
    // `lstat` describes the link itself. With `stat`, a link would show up as the file it leads
    // to, and a dangling one would fail.
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
    if (S_ISLNK(info.st_mode)) {
      entries.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (S_ISDIR(info.st_mode)) {
      entries.push_back(name + "/");
    } else {
      // The mask 07777 leaves at most four octal digits, so with the terminating zero the text
      // fits in the eight bytes.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      entries.push_back(name + " " + mode + " " + read_file(entry.path()));
    }
  }
  // Directory iteration has no defined order. Sorting compares whole entries, mode and bytes
  // included, so expected trees must be listed the same way: "home/target 0644 new" precedes
  // "home/target.murmlet-tmp 0600 stale" because a space sorts before a dot.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Runs a write over a range of starting layouts and compares the entire folder afterwards. A
// changed mode, a link replaced by a plain file, or a leftover temporary therefore each shows up
// as a difference in one list.
TEST(AtomicWrite, LeavesTheTargetWholeWithItsModeAndLinkAndNoTemporary) {
  struct Case {
    std::string name;
    // In force during the write alone, not while the folder is laid out.
    mode_t umask;
    // Lays out the folder; the file to write is "home/target" in it.
    std::function<void(const fs::path&)> lay_out;
    // The error, after "Cannot write {path}: ", or nothing when the write succeeds.
    std::optional<std::string> error;
    // The complete contents of the case's folder afterwards, in the sorted order that `tree_of`
    // returns.
    std::vector<std::string> tree;
  };
  // The explicit `chmod` makes the starting mode independent of the mask the tests run under. A
  // failed assertion in here returns from the lambda alone, so the case would carry on. The
  // layouts count on `write_file` to create missing parent folders.
  auto file_with_mode = [](const fs::path& path, std::string_view text, mode_t mode) {
    write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // An existing file keeps its mode, and a new one gets 0644 whatever the mask: the cases with
  // masks 000 and 077 both expect it. The mode therefore has to be set outright and not left to
  // file creation. The layouts hold the helper lambda by reference, so the table must not outlive
  // it.
  const std::vector<Case> cases = {
      {"a private file stays private",
       022,
       [&](const fs::path& f) { file_with_mode(f / "home" / "target", "old", 0600); },
       std::nullopt,
       {"home/", "home/target 0600 new"}},
      {"a readable file stays readable under a closed mask",
       077,
       [&](const fs::path& f) { file_with_mode(f / "home" / "target", "old", 0644); },
       std::nullopt,
       {"home/", "home/target 0644 new"}},
      {"a new file under an open mask",
       000,
       [](const fs::path& f) { fs::create_directories(f / "home"); },
       std::nullopt,
       {"home/", "home/target 0644 new"}},
      {"a new file under a closed mask",
       077,
       [](const fs::path& f) { fs::create_directories(f / "home"); },
       std::nullopt,
       {"home/", "home/target 0644 new"}},
      {"a link into a dotfile folder is written through and kept",
       022,
       [&](const fs::path& f) {
         // The mode 0600 belongs to the file behind the link, so the expected tree shows that mode
         // and bytes are both handled there. The relative target is resolved from the link's own
         // folder, "home", not from the working directory.
         file_with_mode(f / "dotfiles" / "agent.json", "old", 0600);
         fs::create_directories(f / "home");
         fs::create_symlink("../dotfiles/agent.json", f / "home" / "target");
       },
       std::nullopt,
       {"dotfiles/", "dotfiles/agent.json 0600 new", "home/", "home/target -> ../dotfiles/agent.json"}},
      {"a link to a link is followed to the file",
       022,
       [&](const fs::path& f) {
         // Two absolute links in a row: resolving just the first would replace "dotfiles/current"
         // with a plain file. Both links must still read the same afterwards.
         file_with_mode(f / "dotfiles" / "agent.json", "old", 0640);
         fs::create_symlink(f / "dotfiles" / "agent.json", f / "dotfiles" / "current");
         fs::create_directories(f / "home");
         fs::create_symlink(f / "dotfiles" / "current", f / "home" / "target");
       },
       std::nullopt,
       {"dotfiles/", "dotfiles/agent.json 0640 new",
        "dotfiles/current -> " + (folder_placeholder() + "/dotfiles/agent.json"), "home/",
        "home/target -> " + (folder_placeholder() + "/dotfiles/current")}},
      {"a dangling link fails and stays",
       022,
       [](const fs::path& f) {
         // The folder "dotfiles" does not exist, so nothing can be written at the link's
         // destination. The write has to fail there and not put a plain file in the link's place.
         fs::create_directories(f / "home");
         fs::create_symlink("../dotfiles/gone.json", f / "home" / "target");
       },
       "No such file or directory",
       {"home/", "home/target -> ../dotfiles/gone.json"}},
      {"a rename over a folder fails and leaves no temporary",
       022,
       [](const fs::path& f) { fs::create_directories(f / "home" / "target" / "inner"); },
       "Is a directory",
       {"home/", "home/target/", "home/target/inner/"}},
      {"stale temporaries of an older build and of a crashed pass are not touched",
       022,
       [&](const fs::path& f) {
         // The two neighbours have names a temporary could take. The write must neither reuse nor
         // clean them up, as their unchanged bytes and modes show.
         file_with_mode(f / "home" / "target", "old", 0644);
         file_with_mode(f / "home" / "target.murmlet-tmp", "stale", 0600);
         file_with_mode(f / "home" / "target.murmlet-tmp-0000000000000000", "crashed", 0600);
       },
       std::nullopt,
       {"home/", "home/target 0644 new", "home/target.murmlet-tmp 0600 stale",
        "home/target.murmlet-tmp-0000000000000000 0600 crashed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    c.lay_out(folder.path());
    const fs::path target = folder / "home" / "target";
    std::expected<void, std::string> written;
    {
      // The guard's block holds the write alone, so the mask is gone again before the checks and
      // does not affect the layout made above.
      testing::ScopedUmask mask(c.umask);
      written = write_file_atomically(target, "new");
    }
    if (c.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), "Cannot write " + target.string() + ": " + *c.error);
    } else {
      EXPECT_TRUE(written.has_value()) << written.error();
    }
    // The cases are constant, so the placeholders are replaced in a copy.
    std::vector<std::string> expected = c.tree;
    for (std::string& entry : expected) {
      // Each round searches from the start again and replaces one occurrence. The loop ends
      // because the folder's real path does not itself contain the placeholder.
      for (std::size_t at = entry.find(folder_placeholder()); at != std::string::npos;
           at = entry.find(folder_placeholder())) {
        entry.replace(at, folder_placeholder().size(), folder.path().string());
      }
    }
    EXPECT_EQ(tree_of(folder.path()), expected);
  }
}

// Quotes and backslashes get a backslash in front, since a bare one would end the string or start
// an escape.
TEST(TomlString, EscapesWhatWouldEndTheStringOrTheLine) {
  EXPECT_EQ(toml_basic_string("/usr/bin/murmlet-cli"), "\"/usr/bin/murmlet-cli\"");
  EXPECT_EQ(toml_basic_string("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
  EXPECT_EQ(toml_basic_string("/a\nb\tc"), "\"/a\\u000Ab\tc\"");
}

// ---- JSON agents ---------------------------------------------------------------------------

std::string mcp_entry(const fs::path& tool) { return "{\"args\":[\"mcp\"],\"command\":\"" + tool.string() + "\"}"; }

// Follows one file through its whole life: reported absent, added, found present, removed, absent
// again. The entry itself stays on one line; just the two levels around it are spread out.
TEST(JsonAgents, ANewCursorFileHoldsOnlyOurServerOnThreeLevels) {
  AgentHome home;
  // The agent's folder is what makes it count as installed. Without it the step gives no row at
  // all.
  fs::create_directories(home.home / ".cursor");
  const fs::path file = home.home / ".cursor" / "mcp.json";

  // Status must not write, so the file still has to be missing after this call.
  EXPECT_EQ(run_json_config_step(home.input(Mode::Status)), std::vector{row("Cursor", State::Absent, file.string())});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run_json_config_step(home.input(Mode::Install)), std::vector{row("Cursor", State::Added, file.string())});
  EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {\n    \"murmlet\": " + mcp_entry(home.tool) + "\n  }\n}\n");
  for (Mode mode : {Mode::Status, Mode::Install}) {
    EXPECT_EQ(run_json_config_step(home.input(mode)), std::vector{row("Cursor", State::Present, file.string())});
  }
  // The only server goes, and with it the whole member.
  EXPECT_EQ(run_json_config_step(home.input(Mode::Remove)), std::vector{row("Cursor", State::Removed, file.string())});
  EXPECT_EQ(read_file(file), "{}\n");
  EXPECT_EQ(run_json_config_step(home.input(Mode::Remove)), std::vector{row("Cursor", State::Absent, file.string())});
}

// The folders are created in the reverse of the order in which the rows are expected, so a result
// that followed creation order would fail.
TEST(JsonAgents, EachAgentFoundHasItsRowInTheTablesOrder) {
  AgentHome home;
  for (std::string_view folder :
       {".config/opencode", "Library/Application Support/Claude", ".codeium/windsurf", ".gemini"}) {
    fs::create_directories(home.home / folder);
  }
  // opencode's commented file is the one it reads when there is no plain one.
  write_file(home.home / ".config/opencode/opencode.jsonc", "{ // mine\n}");
  // One agent whose file cannot be edited does not hold up the others: three are added in the same
  // run in which the fourth is skipped.
  auto rows = run_json_config_step(home.input(Mode::Install));
  const fs::path gemini = home.home / ".gemini/settings.json";
  const fs::path windsurf = home.home / ".codeium/windsurf/mcp_config.json";
  const fs::path desktop = home.home / "Library/Application Support/Claude/claude_desktop_config.json";
  const fs::path opencode = home.home / ".config/opencode/opencode.jsonc";
  EXPECT_EQ(rows, (std::vector{row("Gemini CLI", State::Added, gemini.string()),
                               row("Windsurf", State::Added, windsurf.string()),
                               row("Claude Desktop", State::Added, desktop.string()),
                               row("opencode", State::Skipped, opencode.string() + ": not plain JSON, left alone")}));
  EXPECT_EQ(read_file(desktop), "{\n  \"mcpServers\": {\n    \"murmlet\": " + mcp_entry(home.tool) + "\n  }\n}\n");

  // With the commented file gone, the plain file name is used for the new configuration. That
  // agent's row is the last, hence `back()`.
  fs::remove(opencode);
  EXPECT_EQ(run_json_config_step(home.input(Mode::Install)).back(),
            row("opencode", State::Added, (home.home / ".config/opencode/opencode.json").string()));
  // This agent wants a different shape: the member is "mcp", and program and argument share one
  // "command" array instead of being split into "command" and "args".
  EXPECT_EQ(read_file(home.home / ".config/opencode/opencode.json"),
            "{\n  \"mcp\": {\n    \"murmlet\": {\"command\":[\"" + home.tool.string() +
                "\",\"mcp\"],\"enabled\":true,\"type\":\"local\"}\n  }\n}\n");
}

// Rewriting such a file would lose comments or guess at broken syntax, so the step reports why it
// stood back and changes nothing.
TEST(JsonAgents, LeavesFilesThatAreNotPlainJsonByteForByte) {
  AgentHome home;
  fs::create_directories(home.home / ".gemini");
  const fs::path file = home.home / ".gemini" / "settings.json";
  struct Case {
    std::string_view text;
    std::string detail;
  };
  // The last case is valid JSON with an array where the servers should be, which is why its reason
  // differs from the others.
  for (const Case& c : std::vector<Case>{
           {"{\n  // my theme\n  \"theme\": \"dark\"\n}\n", ": not plain JSON, left alone"},
           {"{\"theme\": \"dark\",}\n", ": not plain JSON, left alone"},
           {"[1, 2]\n", ": not plain JSON, left alone"},
           {"{} {}", ": not plain JSON, left alone"},
           {"{\"mcpServers\": [\"murmlet\"]}", ": `mcpServers` is not an object"},
       }) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    // The modes run one after another on the same file, and the bytes are compared after each, so
    // a write by any of them is caught.
    for (Mode mode : {Mode::Status, Mode::Install, Mode::Remove}) {
      EXPECT_EQ(run_json_config_step(home.input(mode)),
                std::vector{row("Gemini CLI", State::Skipped, file.string() + c.detail)});
      EXPECT_EQ(read_file(file), c.text);
    }
  }
}

// The rebuilt lines take the line ending found in the file. Values of other members are copied
// raw, so the tabs inside "theme" survive, while the spacing around its colon is normalised.
TEST(JsonAgents, RebuildsWithCarriageReturnsAndKeepsOtherMembersRaw) {
  AgentHome home;
  fs::create_directories(home.home / ".gemini");
  const fs::path file = home.home / ".gemini" / "settings.json";
  write_file(file,
             "{\r\n\t\"theme\" :  {\"name\": \"dark\",\r\n\t\t\"size\": 2},\r\n\"mcpServers\": {\"other\": "
             "{\"command\": \"x\"}}}");
  ASSERT_EQ(run_json_config_step(home.input(Mode::Install)),
            std::vector{row("Gemini CLI", State::Added, file.string())});
  // The text had no line break at its end, and the rebuilt one gains it.
  EXPECT_EQ(read_file(file),
            "{\r\n  \"theme\": {\"name\": \"dark\",\r\n\t\t\"size\": 2},\r\n  \"mcpServers\": {\r\n    \"other\": "
            "{\"command\": "
            "\"x\"},\r\n    \"murmlet\": " +
                mcp_entry(home.tool) + "\r\n  }\r\n}\r\n");
  // Another server is left, so the "mcpServers" member stays. Removing does not bring back the
  // original layout: the file keeps the form that Install gave it.
  ASSERT_EQ(run_json_config_step(home.input(Mode::Remove)),
            std::vector{row("Gemini CLI", State::Removed, file.string())});
  EXPECT_EQ(read_file(file),
            "{\r\n  \"theme\": {\"name\": \"dark\",\r\n\t\t\"size\": 2},\r\n  \"mcpServers\": {\r\n    \"other\": "
            "{\"command\": "
            "\"x\"}\r\n  }\r\n}\r\n");
}

// Ownership is decided by the program that "command" names, not by the entry's name alone, since
// someone else's server may also be called "murmlet".
TEST(JsonAgents, ReplacesAnOlderCopyOfTheToolAndLeavesAnotherProgramsEntry) {
  AgentHome home;
  fs::create_directories(home.home / ".cursor");
  const fs::path file = home.home / ".cursor" / "mcp.json";
  // Both the folder and the letter case differ from the current tool, so recognising this entry
  // takes the file name alone, compared without regard to case.
  const std::string older =
      "{\"mcpServers\":{\"murmlet\":{\"command\":\"/old/place/Murmlet-CLI\",\"args\":[\"mcp\"]}}}";
  write_file(file, older);
  // Status reports an older copy as skipped, not present, although Install goes on to update it.
  EXPECT_EQ(run_json_config_step(home.input(Mode::Status)), std::vector{row("Cursor", State::Skipped, file.string())});
  EXPECT_EQ(run_json_config_step(home.input(Mode::Install)), std::vector{row("Cursor", State::Updated, file.string())});
  EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {\n    \"murmlet\": " + mcp_entry(home.tool) + "\n  }\n}\n");
  write_file(file, older);
  EXPECT_EQ(run_json_config_step(home.input(Mode::Remove)), std::vector{row("Cursor", State::Removed, file.string())});
  EXPECT_EQ(read_file(file), "{}\n");

  // The same entry written in another member order is ours already.
  const std::string reordered =
      "{\"mcpServers\":{\"murmlet\":{\"command\":\"" + home.tool.string() + "\",\"args\":[\"mcp\"]}}}";
  // Entries are compared by content, not by text: "command" before "args" is still equal, and the
  // file is left byte for byte as it was.
  write_file(file, reordered);
  EXPECT_EQ(run_json_config_step(home.input(Mode::Install)), std::vector{row("Cursor", State::Present, file.string())});
  EXPECT_EQ(read_file(file), reordered);

  // The program here is node. That the tool's name appears among its arguments does not make the
  // entry ours.
  const std::string foreign = "{\"mcpServers\":{\"murmlet\":{\"command\":[\"/usr/bin/node\",\"murmlet-cli\"]}}}";
  write_file(file, foreign);
  for (Mode mode : {Mode::Status, Mode::Install, Mode::Remove}) {
    EXPECT_EQ(run_json_config_step(home.input(mode)), std::vector{row("Cursor", State::Skipped, file.string())});
    EXPECT_EQ(read_file(file), foreign);
  }
}

TEST(JsonAgents, AFileThatCannotBeReadFailsAndAMissingFolderGivesNoRow) {
  AgentHome home;
  EXPECT_TRUE(run_json_config_step(home.input(Mode::Install)).empty());
  // Makes a folder where the file belongs, so reading fails for any user. Taking away read
  // permission would not stop a test run as root.
  fs::create_directories(home.home / ".cursor" / "mcp.json");
  auto rows = run_json_config_step(home.input(Mode::Install));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, State::Failed);
  EXPECT_EQ(rows[0].detail, "Cannot read " + (home.home / ".cursor" / "mcp.json").string() + ": Is a directory");
}

// ---- Codex ---------------------------------------------------------------------------------

const std::string kCodexBlockHead = "[mcp_servers.murmlet]\n# Added by Murmlet: points agents to murmlet-cli\n";

// Trailing blank space is cut before the block is joined on. In the first case the three line
// breaks after the model line shrink to two: the line's own end and one blank line. Text with
// nothing but blank space counts as empty, so the block then starts the file.
TEST(Codex, AppendsItsTableAfterOneBlankLine) {
  AgentHome home;
  fs::create_directories(home.home / ".codex");
  const fs::path file = home.home / ".codex" / "config.toml";
  const std::string block = kCodexBlockHead + "command = \"" + home.tool.string() + "\"\nargs = [\"mcp\"]\n";
  struct Case {
    std::string before;
    std::string after;
  };
  for (const Case& c :
       std::vector<Case>{{"model = \"o3\"\n\n\n", "model = \"o3\"\n\n" + block}, {" \n\t\n", block}, {"", block}}) {
    SCOPED_TRACE(c.before);
    write_file(file, c.before);
    EXPECT_EQ(run_codex_step(home.input(Mode::Status)), std::vector{row("Codex", State::Absent, file.string())});
    EXPECT_EQ(run_codex_step(home.input(Mode::Install)), std::vector{row("Codex", State::Added, file.string())});
    EXPECT_EQ(read_file(file), c.after);
    EXPECT_EQ(run_codex_step(home.input(Mode::Status)), std::vector{row("Codex", State::Present, file.string())});
  }
  // No file at all is empty text.
  fs::remove(file);
  EXPECT_EQ(run_codex_step(home.input(Mode::Install)), std::vector{row("Codex", State::Added, file.string())});
  EXPECT_EQ(read_file(file), block);
}

TEST(Codex, UpdatesAndRemovesOnlyATableOfTheTool) {
  AgentHome home;
  fs::create_directories(home.home / ".codex");
  const fs::path file = home.home / ".codex" / "config.toml";
  // Deliberately untidy: carriage returns, an indented header with trailing spaces, two blank
  // lines before it, and another table directly after it without a gap.
  const std::string older =
      "model = \"o3\"\r\n\r\n\r\n  [mcp_servers.murmlet]  \r\n  command = \"/old/murmlet-cli\"\r\n"
      "args = [\"mcp\"]\r\n[profiles.fast]\r\nmodel = \"mini\"\r\n";
  write_file(file, older);
  EXPECT_EQ(run_codex_step(home.input(Mode::Status)), std::vector{row("Codex", State::Skipped, file.string())});
  EXPECT_EQ(run_codex_step(home.input(Mode::Install)), std::vector{row("Codex", State::Updated, file.string())});
  // The header line keeps its spaces, while "command" and "args" are written afresh without
  // indentation. Line endings become "\n" throughout the file, unlike in the JSON files, which
  // keep theirs.
  EXPECT_EQ(read_file(file), "model = \"o3\"\n\n\n  [mcp_servers.murmlet]  \ncommand = \"" + home.tool.string() +
                                 "\"\nargs = [\"mcp\"]\n[profiles.fast]\nmodel = \"mini\"\n");

  write_file(file, older);
  EXPECT_EQ(run_codex_step(home.input(Mode::Remove)), std::vector{row("Codex", State::Removed, file.string())});
  // The table ends at the next header, so "[profiles.fast]" stays. The blank lines in front of the
  // removed table go with it.
  EXPECT_EQ(read_file(file), "model = \"o3\"\n[profiles.fast]\nmodel = \"mini\"\n");
  EXPECT_EQ(run_codex_step(home.input(Mode::Remove)), std::vector{row("Codex", State::Absent, file.string())});

  // The table has our name but starts a different program, so no mode may change it.
  const std::string foreign = "[mcp_servers.murmlet]\ncommand = \"npx\"\n";
  write_file(file, foreign);
  for (Mode mode : {Mode::Status, Mode::Install, Mode::Remove}) {
    EXPECT_EQ(run_codex_step(home.input(mode)), std::vector{row("Codex", State::Skipped, file.string())});
    EXPECT_EQ(read_file(file), foreign);
  }
}

TEST(Codex, FollowsCodexHomeAndGivesNoRowWithoutItsFolder) {
  AgentHome home;
  EXPECT_TRUE(run_codex_step(home.input(Mode::Install)).empty());
  TempDir elsewhere;
  // Placed over the guard in `home`, and declared after `elsewhere`, so it ends before the folder
  // it points to is deleted.
  ScopedEnv codex_home("CODEX_HOME", elsewhere.path().c_str());
  EXPECT_EQ(run_codex_step(home.input(Mode::Install)),
            std::vector{row("Codex", State::Added, (elsewhere / "config.toml").string())});
  // The variable replaces the default folder outright, and the default one is not created on the
  // side.
  EXPECT_FALSE(fs::exists(home.home / ".codex"));

  // A configuration that exists but cannot be read is not replaced by the block alone.
  fs::remove(elsewhere / "config.toml");
  fs::create_directories(elsewhere / "config.toml");
  auto rows = run_codex_step(home.input(Mode::Install));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, State::Failed);
  EXPECT_EQ(rows[0].detail, "Cannot read " + (elsewhere / "config.toml").string() + ": Is a directory");
}

// ---- Claude Code ---------------------------------------------------------------------------

// A stand-in for `claude` that logs each call's arguments and keeps the registered server in a
// file: `mcp get` prints it (or fails), `mcp add` and `mcp remove` change it.
struct FakeClaude {
  fs::path program;
  fs::path log;
  fs::path registered;

  // Programs and state go to separate folders, so the log and the registration do not end up among
  // the programs that PATH offers.
  FakeClaude(const fs::path& folder, const fs::path& state)
      : program(folder / "claude"), log(state / "calls"), registered(state / "server") {
    // The script sets its own PATH, because the one from `AgentHome` has neither `cat` nor `rm`.
    // For "mcp add --scope user murmlet -- TOOL mcp" the words count up to $7 for the tool and $8
    // for its argument, which is what `add` stores for later `get` calls. If a file ending in
    // ".refuse" exists, `add` prints a blank line and then that file's text, and fails.
    make_executable(program,
                    "#!/bin/sh\n"
                    "PATH=/usr/bin:/bin\n"
                    "echo \"$*\" >> '" +
                        log.string() +
                        "'\n"
                        "case \"$1 $2\" in\n"
                        "  'mcp get')\n"
                        "    if [ -f '" +
                        registered.string() + "' ]; then cat '" + registered.string() +
                        "'; exit 0; fi\n"
                        "    echo 'No MCP server found with name: murmlet' >&2; exit 1 ;;\n"
                        "  'mcp add')\n"
                        "    if [ -f '" +
                        registered.string() +
                        ".refuse' ]; then\n"
                        "      printf '  \\n%s\\n' \"$(cat '" +
                        registered.string() +
                        ".refuse')\"; exit 1; fi\n"
                        "    echo \"murmlet:\\n  Command: $7\\n  Args: $8\" > '" +
                        registered.string() +
                        "'; exit 0 ;;\n"
                        "  'mcp remove') rm -f '" +
                        registered.string() +
                        "'; exit 0 ;;\n"
                        "esac\n"
                        "exit 2\n");
  }

  // Returns the calls made since the last time and deletes the log, so each expectation covers
  // just the steps before it. No log means no calls.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(log)) return lines;
    std::string text = read_file(log);
    // Relies on a line break after every call, which the script's `echo` writes. For "mcp get
    // murmlet\n" the break is at 15, the line is the 15 characters before it, and the next start,
    // 16, is the size of the text and ends the loop.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    fs::remove(log);
    return lines;
  }
};

TEST(ClaudeCode, RegistersChecksAndRemovesThroughItsProgram) {
  AgentHome home;
  TempDir state;
  FakeClaude claude(home.programs / "bin", state.path());
  const std::string tool = home.tool.string();

  // With nothing registered, Status and Remove both just ask; the log below shows that no `mcp
  // remove` is issued for a server that is not there.
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Status)), std::vector{row("Claude Code", State::Absent)});
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Remove)), std::vector{row("Claude Code", State::Absent)});
  EXPECT_EQ(claude.calls(), (std::vector<std::string>{"mcp get murmlet", "mcp get murmlet"}));

  EXPECT_EQ(run_claude_code_step(home.input(Mode::Install)), std::vector{row("Claude Code", State::Added)});
  EXPECT_EQ(claude.calls(),
            (std::vector<std::string>{"mcp get murmlet", "mcp add --scope user murmlet -- " + tool + " mcp"}));
  // Once the registered command is the current tool, Install stops after asking and does not add a
  // second time.
  for (Mode mode : {Mode::Status, Mode::Install}) {
    EXPECT_EQ(run_claude_code_step(home.input(mode)), std::vector{row("Claude Code", State::Present)});
  }
  EXPECT_EQ(claude.calls(), (std::vector<std::string>{"mcp get murmlet", "mcp get murmlet"}));

  // An older copy of the tool is replaced: removed, then added again.
  write_file(claude.registered, "murmlet:\n  Command: /old/place/murmlet-cli\n  Args: mcp\n");
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Install)), std::vector{row("Claude Code", State::Updated)});
  EXPECT_EQ(claude.calls(), (std::vector<std::string>{"mcp get murmlet", "mcp remove --scope user murmlet",
                                                      "mcp add --scope user murmlet -- " + tool + " mcp"}));
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Remove)), std::vector{row("Claude Code", State::Removed)});
  EXPECT_EQ(claude.calls(), (std::vector<std::string>{"mcp get murmlet", "mcp remove --scope user murmlet"}));
  EXPECT_FALSE(fs::exists(claude.registered));
}

// The three modes answer differently but all stop at `mcp get`. Install alone explains itself, and
// Remove says absent because there is no server of ours to take away.
TEST(ClaudeCode, LeavesAnotherServerNamedMurmletAlone) {
  AgentHome home;
  TempDir state;
  FakeClaude claude(home.programs / "bin", state.path());
  write_file(claude.registered, "murmlet:\n  Command: npx\n  Args: some-other-server\n");
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Status)), std::vector{row("Claude Code", State::Skipped)});
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Install)),
            std::vector{row("Claude Code", State::Skipped, "Another server is already named murmlet.")});
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Remove)), std::vector{row("Claude Code", State::Absent)});
  EXPECT_EQ(claude.calls(), (std::vector<std::string>{"mcp get murmlet", "mcp get murmlet", "mcp get murmlet"}));
}

TEST(ClaudeCode, AFailedAddReportsWhatTheProgramSaidCutTo300Characters) {
  AgentHome home;
  TempDir state;
  FakeClaude claude(home.programs / "bin", state.path());
  // The first character takes two bytes in UTF-8, so 300 characters are 2 + 299 = 301 bytes. A cut
  // counted in bytes would come out one short. The blank line the script prints first must be
  // trimmed too, or the row would begin with it.
  const std::string said = "é" + std::string(400, 'x');
  write_file(claude.registered.string() + ".refuse", said);
  auto rows = run_claude_code_step(home.input(Mode::Install));
  EXPECT_EQ(rows, std::vector{row("Claude Code", State::Failed, said.substr(0, 301))});
}

TEST(ClaudeCode, IsLookedForOnPathThenInTheHomesFolders) {
  AgentHome home;
  // Not installed at all: nothing to say. Installed but not reachable: said so.
  EXPECT_TRUE(run_claude_code_step(home.input(Mode::Install)).empty());
  // This file in the home is taken as a sign that the agent is installed, which turns silence into
  // a skipped row with a reason.
  write_file(home.home / ".claude.json", "{}");
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Install)),
            std::vector{row("Claude Code", State::Skipped, "The claude command was not found.")});

  TempDir state;
  // PATH is still empty at this point, so the program can be found just through the home's own
  // folder.
  fs::create_directories(home.home / ".claude" / "local");
  FakeClaude claude(home.home / ".claude" / "local", state.path());
  EXPECT_EQ(run_claude_code_step(home.input(Mode::Status)), std::vector{row("Claude Code", State::Absent)});
  EXPECT_EQ(claude.calls(), std::vector<std::string>{"mcp get murmlet"});

  // A program that cannot be started is a failure of the row.
  write_file(home.programs / "bin" / "claude", "not a program");
  // The file on PATH has no execute bit, yet it is chosen over the working program in the home.
  // The search goes by PATH first and does not fall back when the start fails.
  auto rows = run_claude_code_step(home.input(Mode::Status));
  EXPECT_EQ(rows,
            std::vector{row("Claude Code", State::Failed,
                            "Cannot run " + (home.programs / "bin" / "claude").string() + ": Permission denied")});
}

TEST(ClaudeCode, AProgramThatNeverEndsIsKilledAtTheLimit) {
  AgentHome home;
  // The script uses `exec`, so the sleep takes over the shell's process, and killing that one
  // process leaves nothing behind.
  const fs::path claude = home.programs / "bin" / "claude";
  // The program would run for an hour: far longer than any wait of a test, however busy the
  // machine.
  make_executable(claude, "#!/bin/sh\nexec /bin/sleep 3600\n");
  const auto started = std::chrono::steady_clock::now();
  // With a limit of 300 ms checked every 20 ms, the wait lasts about fifteen polls.
  auto rows =
      run_claude_code_step(home.input(Mode::Install, AgentCommandLimits{.time_limit = 300ms, .poll_interval = 20ms}));
  // A generous upper bound, not a measure of the limit: a busy machine may take well over 300 ms
  // to notice and kill the program.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kProcessWaitBound) << "the program ran its hour";
  EXPECT_EQ(rows, std::vector{row("Claude Code", State::Failed, claude.string() + " did not finish in time.")});
}

TEST(RunCommand, JoinsBothOutputsAndReportsTheExitStatus) {
  TempDir folder;
  const fs::path program = folder / "speak";
  // The second argument becomes the exit status, so one script serves for success and for refusal.
  make_executable(program, "#!/bin/sh\necho \"out $1\"\necho err >&2\nexit \"$2\"\n");
  auto passed = run_command(program, {"one", "0"});
  ASSERT_TRUE(passed.has_value());
  EXPECT_TRUE(passed->succeeded);
  // Standard output comes first, then a line break, then standard error: "out one\n", "\n" and
  // "err\n" joined.
  EXPECT_EQ(passed->output, "out one\n\nerr\n");
  auto refused = run_command(program, {"two", "3"});
  ASSERT_TRUE(refused.has_value());
  // A program that ran and refused is still a result, with its output kept. The error side is for
  // one that could not be started or was ended early.
  EXPECT_FALSE(refused->succeeded);
  EXPECT_EQ(refused->output, "out two\n\nerr\n");

  auto missing = run_command(folder / "absent", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Cannot run " + (folder / "absent").string() + ": No such file or directory");
}

TEST(RunCommand, TheStopFlagKillsARunningProgramAtOnce) {
  TempDir folder;
  const fs::path program = folder / "hang";
  // The descendant keeps the output pipe open after its parent is killed. The flag is raised once
  // the program runs with its descendant started, whose process id the program leaves in
  // `running`; both would run for far longer than any wait of a test.
  const fs::path running = folder / "running";
  // The process id is written under another name and then moved into place, so `running` already
  // holds the whole number when it appears. The final `exec` makes the process that gets killed
  // the long sleep itself.
  make_executable(program, "#!/bin/sh\n/bin/sleep 3000 &\necho $! > '" + running.string() + ".tmp'\nmv '" +
                               running.string() + ".tmp' '" + running.string() + "'\nexec /bin/sleep 3600\n");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  // `run_command` blocks this thread, so the flag has to be raised from another. It is raised even
  // if the program does not show up in time, so the run below still ends.
  std::thread raiser([stop, running] {
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(running); }, testing::kProcessWaitBound))
        << "the program to run";
    stop->store(true);
  });
  auto ran = run_command(program, {}, AgentCommandLimits{.stop = stop});
  // Joined before any assertion that can leave the test, since destroying a thread that is still
  // joinable ends the whole process.
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kProcessWaitBound)
      << "waited for the descendant's 3000 s";
  // The kill ends the program only: its descendant, now nobody's child of ours, is ended here.
  ::kill(static_cast<pid_t>(std::stol(read_file(running))), SIGKILL);
  // This assertion can return early, so it comes after the descendant has been ended.
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), program.string() + " was stopped before it finished.");
  // Once stopped, no program is started any more.
  EXPECT_EQ(run_command("/bin/true", {}, AgentCommandLimits{.stop = stop}).error(),
            "/bin/true was stopped before it finished.");
}

}  // namespace
}  // namespace murmlet
