/*
 * Runs the integration pass in a temporary home and compares the rows it returns with what is then
 * on disk: the link, the profile block, Cursor's mcp.json and the marker. AgentSandbox sets the
 * environment of the whole process and passes the tool and the data folder to
 * run_agent_integration. A test that needs another value puts its own ScopedEnv on top, after the
 * sandbox is built. Later tests enter through ensure_agent_integration, which decides from the
 * tool's path and the marker whether to install, and through start_agent_integration_thread, whose
 * owner stops the background pass when it is destroyed.
 */
#include "agent_integration/agent_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/agent_row_printer.h"
#include "support/eventually.h"
#include "support/home_guard.h"
#include "support/placed_program.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::marker_text;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Mode = AgentIntegrationMode;
using State = AgentTargetState;

// Held as a std::string so that expected profile texts can be put together with +.
const std::string kBlock(kPathProfileBlock);

// A temporary home, the tool in a folder of its own, a data folder, and a PATH of one empty
// folder so that nothing of the machine is found.
struct AgentSandbox {
  // The folders come before the paths and environment guards below, whose initialisers use them.
  // Members are built in this order, so moving a folder down would read it before it exists.
  TempDir home;
  TempDir programs;
  TempDir data;
  fs::path tool = programs / "murmlet-cli";
  fs::path link = home / ".local" / "bin" / "murmlet-cli";
  ScopedEnv home_env{"HOME", home.path().c_str()};
  // PATH names the `bin` folder and not `programs` itself. With the tool's own folder on PATH the
  // pass would report that it is already there and make no link.
  ScopedEnv path_env{"PATH", (programs / "bin").c_str()};
  ScopedEnv codex_env{"CODEX_HOME", nullptr};
  // A zsh user, whose login PATH line goes into ~/.zprofile; the test of the login files says
  // where it goes for the others.
  ScopedEnv shell_env{"SHELL", "/usr/bin/zsh"};

  AgentSandbox() {
    // The members are built before this body runs, so HOME already names the temporary folder when
    // it is checked.
    testing::require_temporary_home();
    fs::create_directories(programs / "bin");
    write_file(tool, "#!/bin/sh\n");
  }

  std::vector<AgentTargetRow> run(Mode mode) const { return run_agent_integration(mode, tool, data.path()); }
  // The PATH row comes first in a pass. front() needs at least one row, so this does not suit a
  // pass that is stopped early and returns none.
  AgentTargetRow path_row(Mode mode) const { return run(mode).front(); }
  std::string marker() const { return read_file(data / kAgentMarkerName); }
};

// Without a detail the row holds nullopt, which is not equal to an empty text.
AgentTargetRow target_row(std::string target, State state, std::optional<std::string> detail = std::nullopt) {
  return AgentTargetRow{std::move(target), state, std::move(detail)};
}

// lstat reports on a link itself and not on the file it leads to. The mask drops the file type and
// keeps the permission bits: 0100644 becomes 0644.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Under a file-creation mask of 000 nothing the pass creates may be writable by others: the
// folder on PATH is 0755, new files 0644, and a profile that exists keeps its own mode.
// The symbolic links in `folder` itself and where they point.
std::map<std::string, fs::path> links_in(const fs::path& folder) {
  std::map<std::string, fs::path> links;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_symlink()) links[entry.path().filename().string()] = fs::read_symlink(entry.path());
  }
  return links;
}

TEST(AgentPath, WhatTheInstallCreatesHasItsOwnModeWhateverTheMask) {
  for (bool profile_exists : {false, true}) {
    SCOPED_TRACE(profile_exists ? "existing profile" : "no profile");
    AgentSandbox sandbox;
    fs::create_directories(sandbox.home / ".cursor");
    if (profile_exists) {
      write_file(sandbox.home / ".zprofile", "export EDITOR=vi\n");
      ::chmod((sandbox.home / ".zprofile").c_str(), 0600);
    }
    // The mask is opened only after the setup, so it acts on what the pass creates. A mask of 0
    // takes no bits away: a file asked for with 0666 would end up 0666 and fail the checks below.
    testing::ScopedUmask open_mask(0);
    std::vector<AgentTargetRow> rows = sandbox.run(Mode::Install);
    // front() on an empty vector is undefined, so the test has to stop here if there are no rows.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), target_row("PATH", State::Added, sandbox.link.string()));
    EXPECT_EQ(mode_of(sandbox.home / ".local"), 0755u);
    EXPECT_EQ(mode_of(sandbox.home / ".local" / "bin"), 0755u);
    EXPECT_EQ(mode_of(sandbox.home / ".zprofile"), profile_exists ? 0600u : 0644u);
    EXPECT_EQ(mode_of(sandbox.home / ".cursor" / "mcp.json"), 0644u);
  }
}

TEST(AgentPath, InstallLinksTheToolAndAddsTheProfileBlockOnce) {
  AgentSandbox sandbox;
  write_file(sandbox.home / ".zprofile", "export EDITOR=vi\n");
  // The home has no trace of an agent, so PATH is the only row and the whole vector can be
  // compared. An absent link is still named in the detail.
  EXPECT_EQ(sandbox.run(Mode::Status), std::vector{target_row("PATH", State::Absent, sandbox.link.string())});

  EXPECT_EQ(sandbox.run(Mode::Install), std::vector{target_row("PATH", State::Added, sandbox.link.string())});
  EXPECT_EQ(fs::read_symlink(sandbox.link), sandbox.tool);
  EXPECT_EQ(read_file(sandbox.home / ".zprofile"), "export EDITOR=vi\n" + kBlock);
  EXPECT_EQ(sandbox.marker(), marker_text(sandbox.tool, false));

  // Status and a second install both find the link in place. The profile text compared after the
  // loop shows that the second install added no second block.
  for (Mode mode : {Mode::Status, Mode::Install}) {
    EXPECT_EQ(sandbox.path_row(mode), target_row("PATH", State::Present, sandbox.link.string()));
  }
  EXPECT_EQ(read_file(sandbox.home / ".zprofile"), "export EDITOR=vi\n" + kBlock);

  // Remove cuts out the block and leaves the rest of the profile as it was.
  write_file(sandbox.home / ".zprofile", "export EDITOR=vi\n" + kBlock + "alias ll='ls -l'\n");
  // The block now stands between two lines of the user, so cutting the profile off where the block
  // begins would lose the alias and fail below.
  EXPECT_EQ(sandbox.path_row(Mode::Remove), target_row("PATH", State::Removed, sandbox.link.string()));
  EXPECT_FALSE(fs::is_symlink(sandbox.link));
  EXPECT_EQ(read_file(sandbox.home / ".zprofile"), "export EDITOR=vi\nalias ll='ls -l'\n");
  // The marker now says `removed`, which keeps ensure_agent_integration from installing the tool
  // again by itself.
  EXPECT_EQ(sandbox.marker(), marker_text(sandbox.tool, true));
  EXPECT_EQ(sandbox.path_row(Mode::Remove), target_row("PATH", State::Absent, sandbox.link.string()));
}

TEST(AgentPath, AProfileThatMentionsTheFolderGetsNoBlock) {
  for (std::string_view profile : {".zshrc", ".zshenv", ".zprofile"}) {
    SCOPED_TRACE(profile);
    AgentSandbox sandbox;
    // The folder appears only as the start of a longer path, ~/.local/bin/extra, and even that is
    // enough to hold the block back.
    const std::string text = "path+=(~/.local/bin/extra)\n";
    write_file(sandbox.home / profile, text);
    // Only the profile block is held back: the link is still made, so the row says Added.
    EXPECT_EQ(sandbox.path_row(Mode::Install).state, State::Added);
    EXPECT_EQ(read_file(sandbox.home / profile), text);
    // The list of names shows that no second profile was created, for instance a .zprofile when
    // the folder is mentioned in .zshrc.
    EXPECT_EQ(names_in(sandbox.home.path()), (std::vector<std::string>{".local", std::string(profile)}));
  }
}

// The PATH line goes into the login file of the user's shell, unless the login PATH has the folder
// already; a profile that is not the user's own regular file is left alone.
TEST(AgentPath, TheBlockGoesToTheLoginFileOfTheUsersShellUnlessThePathHasTheFolder) {
  const std::string debian_profile = "if [ -d \"$HOME/.local/bin\" ] ; then\n    PATH=\"$HOME/.local/bin:$PATH\"\nfi\n";
  struct Case {
    std::string name;
    // A null pointer stands for a SHELL that is not set.
    const char* shell;
    std::function<void(const AgentSandbox&)> prepare;
    // The files of the home folder after the install, and the text of the one named first.
    std::vector<std::string> files;
    std::string text;
    mode_t mode = 0644;  // of the file named first
  };
  const std::vector<Case> cases = {
      {"zsh", "/usr/bin/zsh", [](const AgentSandbox&) {}, {".zprofile"}, kBlock},
      {"bash", "/bin/bash", [](const AgentSandbox&) {}, {".profile"}, kBlock},
      {"no SHELL", nullptr, [](const AgentSandbox&) {}, {".profile"}, kBlock},
      {"bash with Debian's profile",
       "/bin/bash",
       [&](const AgentSandbox& sandbox) { write_file(sandbox.home / ".profile", debian_profile); },
       {".profile"},
       debian_profile},
      {"bash with a login file of its own that names the folder",
       "/bin/bash",
       [](const AgentSandbox& sandbox) { write_file(sandbox.home / ".bash_profile", "PATH=~/.local/bin:$PATH\n"); },
       {".bash_profile"},
       "PATH=~/.local/bin:$PATH\n"},
      {"the folder already on PATH",
       "/bin/bash",
       [](const AgentSandbox& sandbox) {
         // PATH becomes "<programs>/bin:<home>/.local/bin/". The slash at the end must not hide
         // the folder from the pass, and as the folder is found, no profile is created at all.
         setenv("PATH", (sandbox.programs.path().string() + "/bin:" + (sandbox.home / ".local/bin/").string()).c_str(),
                1);
       },
       {},
       ""},
      // A dotfile manager's link: the file it leads to gets the block, and the link stays.
      {"a linked profile",
       "/bin/bash",
       [](const AgentSandbox& sandbox) {
         write_file(sandbox.home / "dotfiles" / "profile", "export EDITOR=vi\n");
         ::chmod((sandbox.home / "dotfiles" / "profile").c_str(), 0600);
         // The target is relative and resolves from the home folder, where the link lies. links_in
         // later expects this very text unchanged.
         fs::create_symlink("dotfiles/profile", sandbox.home / ".profile");
       },
       {"dotfiles/profile", ".profile", "dotfiles"},
       "export EDITOR=vi\n" + kBlock,
       0600},
      {"a profile of another user",
       "/bin/bash",
       [](const AgentSandbox& sandbox) {
         write_file(sandbox.home / ".profile", "export EDITOR=vi\n");
         // Giving a file to another owner needs root rights, so this case can only be set up when
         // the tests run as root.
         ASSERT_EQ(::chown((sandbox.home / ".profile").c_str(), 65534, 65534), 0) << "the tests run as root";
       },
       {".profile"},
       "export EDITOR=vi\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSandbox sandbox;
    ScopedEnv shell("SHELL", c.shell);
    // PATH is set to the value it already has, so that a guard is in place for the case that calls
    // setenv in its preparation. It must come after the sandbox, whose PATH it reads.
    ScopedEnv path("PATH", std::getenv("PATH"));
    c.prepare(sandbox);
    // Taken after the preparation and before the install, so that the link a case made itself is
    // part of what must stay.
    const std::map<std::string, fs::path> links = links_in(sandbox.home.path());
    EXPECT_EQ(sandbox.path_row(Mode::Install).state, State::Added);
    std::vector<std::string> expected;
    for (const std::string& file : c.files) {
      // Only names directly in the home folder are listed by names_in. The linked profile case
      // names dotfiles/profile, .profile and dotfiles; the first is dropped, .local is added, and
      // sorting gives .local, .profile, dotfiles.
      if (file.find('/') == std::string::npos) expected.push_back(file);
    }
    expected.push_back(".local");
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(sandbox.home.path()), expected);
    EXPECT_EQ(links_in(sandbox.home.path()), links);
    if (!c.files.empty()) {
      EXPECT_EQ(read_file(sandbox.home / c.files.front()), c.text);
      // mode_of does not follow links, so a case with a linked profile must name the real file
      // first, or the mode of the link would be compared.
      EXPECT_EQ(mode_of(sandbox.home / c.files.front()), c.mode);
    }

    // Remove takes out only the block the install added, from the same file.
    EXPECT_EQ(sandbox.path_row(Mode::Remove).state, State::Removed);
    if (!c.files.empty()) {
      std::string before = c.text;
      // A case that got no block expects its text back unchanged. Where the block was the whole
      // text, as for plain zsh, the expected rest is empty.
      if (before.ends_with(kBlock)) before.resize(before.size() - kBlock.size());
      EXPECT_EQ(read_file(sandbox.home / c.files.front()), before);
    }
    EXPECT_EQ(links_in(sandbox.home.path()), links);
  }
}

TEST(AgentPath, LeavesWhatElseHoldsTheLinksPlace) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& link)> prepare;
    // This is added to the path of the link to give the detail of the skipped row.
    std::string detail_end;
  };
  for (const Case& c : std::vector<Case>{
           {"a file", [](const fs::path& link) { write_file(link, "mine"); }, " already exists"},
           {"a link to another program",
            [](const fs::path& link) {
              // A symbolic link cannot be created in a folder that does not exist, so .local/bin
              // has to be made first.
              fs::create_directories(link.parent_path());
              fs::create_symlink("/usr/bin/env", link);
            },
            " points somewhere else"},
       }) {
    SCOPED_TRACE(c.name);
    AgentSandbox sandbox;
    c.prepare(sandbox.link);
    EXPECT_EQ(sandbox.path_row(Mode::Install),
              target_row("PATH", State::Skipped, sandbox.link.string() + c.detail_end));
    // Remove reports Absent because what lies there is not the pass's own link, and the next check
    // shows that it was not deleted.
    EXPECT_EQ(sandbox.path_row(Mode::Remove), target_row("PATH", State::Absent, sandbox.link.string()));
    EXPECT_TRUE(fs::exists(fs::symlink_status(sandbox.link)));
    // When the link is refused the profile is left alone too, as the folder would then be put on
    // PATH for nothing.
    EXPECT_FALSE(fs::exists(sandbox.home / ".zprofile"));
  }
}

TEST(AgentPath, AnOlderCopyOfTheToolIsRelinked) {
  AgentSandbox sandbox;
  fs::create_directories(sandbox.link.parent_path());
  // The target does not exist and its name differs from murmlet-cli in letter case, yet the link
  // is taken for an earlier copy of the tool. A link to /usr/bin/env, in contrast, counts as
  // somebody else's and is skipped.
  fs::create_symlink("/old/place/Murmlet-CLI", sandbox.link);
  // Status says Absent because the link does not lead to this tool; only the install tells an old
  // link from none, by answering Updated instead of Added.
  EXPECT_EQ(sandbox.path_row(Mode::Status), target_row("PATH", State::Absent, sandbox.link.string()));
  EXPECT_EQ(sandbox.path_row(Mode::Install), target_row("PATH", State::Updated, sandbox.link.string()));
  EXPECT_EQ(fs::read_symlink(sandbox.link), sandbox.tool);
  EXPECT_EQ(read_file(sandbox.home / ".zprofile"), kBlock);
}

TEST(AgentPath, AToolFolderAlreadyOnPathIsLeftAsItIs) {
  AgentSandbox sandbox;
  // PATH holds an empty entry between the two colons and the tool's folder with a slash at its
  // end. Neither may keep the folder from being recognised.
  const std::string on_path = "/usr/bin::" + sandbox.programs.path().string() + "/";
  ScopedEnv path("PATH", on_path.c_str());
  fs::create_directories(sandbox.link.parent_path());
  fs::create_symlink(sandbox.tool, sandbox.link);
  write_file(sandbox.home / ".zprofile", kBlock);
  const std::string detail = sandbox.programs.path().string() + " is already on PATH";
  EXPECT_EQ(sandbox.path_row(Mode::Install), target_row("PATH", State::Present, detail));
  // Remove is skipped as well, so a link and a block that are already there both survive, as the
  // last two checks show.
  EXPECT_EQ(sandbox.path_row(Mode::Remove), target_row("PATH", State::Skipped, detail));
  EXPECT_EQ(fs::read_symlink(sandbox.link), sandbox.tool);
  EXPECT_EQ(read_file(sandbox.home / ".zprofile"), kBlock);
}

TEST(AgentIntegration, WithoutHomeOnlyThePathRowFailsAndTheMarkerIsStillWritten) {
  AgentSandbox sandbox;
  fs::create_directories(sandbox.home / ".cursor");
  // The cast gives both entries the type const char*; a bare nullptr beside a string literal would
  // leave the loop no common type to deduce. A home folder that does not exist is treated like a
  // HOME that is not set, with the same message.
  for (const char* home : {static_cast<const char*>(nullptr), "/nonexistent/home"}) {
    ScopedEnv no_home("HOME", home);
    for (Mode mode : {Mode::Install, Mode::Remove}) {
      // The single row also shows that no agent was handled, although the sandbox has a .cursor
      // folder.
      EXPECT_EQ(sandbox.run(mode), std::vector{target_row("PATH", State::Failed, "HOME is not set.")});
      EXPECT_EQ(sandbox.marker(), marker_text(sandbox.tool, mode == Mode::Remove));
    }
  }
  EXPECT_EQ(names_in(sandbox.home / ".cursor"), std::vector<std::string>{});
}

TEST(AgentIntegration, StatusWritesNothingAnywhere) {
  AgentSandbox sandbox;
  for (std::string_view folder : {".cursor", ".codex", ".gemini"}) fs::create_directories(sandbox.home / folder);
  // Claude Code is recognised by this file, the other three agents by their folders, so every
  // target has a row in the fixed order checked below.
  write_file(sandbox.home / ".claude.json", "{}");
  auto rows = sandbox.run(Mode::Status);
  const std::vector<std::string> targets = [&] {
    std::vector<std::string> names;
    for (const AgentTargetRow& r : rows) names.push_back(r.target);
    return names;
  }();
  EXPECT_EQ(targets, (std::vector<std::string>{"PATH", "Claude Code", "Codex", "Gemini CLI", "Cursor"}));
  EXPECT_EQ(names_in(sandbox.data.path()), std::vector<std::string>{});
  // There is no .local here: Status does not even create the folders for the link.
  EXPECT_EQ(names_in(sandbox.home.path()), (std::vector<std::string>{".claude.json", ".codex", ".cursor", ".gemini"}));
  for (std::string_view folder : {".cursor", ".codex", ".gemini"}) {
    EXPECT_EQ(names_in(sandbox.home / folder), std::vector<std::string>{});
  }
}

// Whole passes take turns on the lock file in the data folder. A pass that waits for another
// goes on once that one ends, and ends at once without changing anything when the stop flag
// rises, as it does when the application quits.
TEST(AgentIntegration, APassWaitsForTheLockOfAnotherUntilItEndsOrTheStopFlagRises) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while waiting" : "the other pass ends");
    AgentSandbox sandbox;
    fs::create_directories(sandbox.home / ".cursor");
    // The other pass: an open file of its own holding the lock.
    auto other = platform::open_path(sandbox.data / "agent-integration.lock", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(platform::try_lock_exclusive(*other), true);

    AgentIntegrationOptions options;
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    options.command.stop = stop_flag;
    // A short interval lets the waiting pass notice a freed lock or a raised flag soon.
    options.command.poll_interval = 5ms;
    std::vector<AgentTargetRow> rows;
    std::thread pass([&] { rows = run_agent_integration(Mode::Install, sandbox.tool, sandbox.data.path(), options); });
    // Whether the pass has reached the lock yet or not, it finds the lock held.
    if (stop) {
      // The lock stays held in this case, so the flag alone can end the pass.
      stop_flag->store(true);
    } else {
      // Closing the file gives up its lock, which lets the waiting pass go on.
      ASSERT_TRUE(platform::close_file(*other).has_value());
    }
    // `rows` is written by the other thread and may be read only after this join.
    pass.join();

    if (stop) {
      EXPECT_EQ(rows, std::vector<AgentTargetRow>{});
      EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.link)));
      EXPECT_EQ(names_in(sandbox.home / ".cursor"), std::vector<std::string>{});
      // Only the lock file is there. A stopped pass writes no marker, so the next start is not
      // kept from installing.
      EXPECT_EQ(names_in(sandbox.data.path()), std::vector<std::string>{"agent-integration.lock"});
    } else {
      EXPECT_EQ(rows,
                (std::vector{target_row("PATH", State::Added, sandbox.link.string()),
                             target_row("Cursor", State::Added, (sandbox.home / ".cursor" / "mcp.json").string())}));
      EXPECT_EQ(sandbox.marker(), marker_text(sandbox.tool, false));
    }
  }
}

TEST(AgentIntegration, RowsSummariseAsTargetEqualsState) {
  EXPECT_EQ(agent_rows_summary({}), "");
  // The details "x" and "y" do not appear in the summary, and the space in "Claude Code" is kept
  // without quotes.
  EXPECT_EQ(agent_rows_summary({target_row("PATH", State::Added, "x"), target_row("Claude Code", State::Failed, "y"),
                                target_row("Codex", State::Present)}),
            "PATH=added Claude Code=failed Codex=present");
}

TEST(AgentMarker, IsWrittenInItsExactLayout) {
  // The quotes in the path are escaped, and the text has no newline after the closing brace.
  EXPECT_EQ(render_agent_marker("/opt/Murmlet \"new\"/murmlet-cli", true),
            "{\n  \"cli\": \"/opt/Murmlet \\\"new\\\"/murmlet-cli\",\n  \"removed\": true\n}");
  // A byte of 0xFF cannot occur in UTF-8, so the path has no JSON form and there is no marker
  // text, instead of one that names a different path.
  EXPECT_EQ(render_agent_marker("/opt/\xFF/murmlet-cli", false), std::nullopt);
}

TEST(EnsureAgentIntegration, ABuildTreeNeverInstallsItself) {
  struct Case {
    std::string_view path;
    bool development;
  };
  // The path counts as a build when a folder `target` is followed directly by `release` or
  // `debug`, in any letter case. "target/x86_64/release" has a folder in between, and "targets" is
  // another name, so both give false.
  for (const Case& c : std::vector<Case>{{"/src/murmlet/target/release/murmlet-cli", true},
                                         {"/src/murmlet/Target/Release/murmlet-cli", true},
                                         {"/src/murmlet/TARGET/debug/murmlet-cli", true},
                                         {"/src/murmlet/target/x86_64/release/murmlet-cli", false},
                                         {"/src/murmlet/targets/release/murmlet-cli", false},
                                         {"/Applications/Murmlet/murmlet-cli", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_development_build_path(c.path), c.development);
  }

  AgentSandbox sandbox;
  const fs::path built = sandbox.programs / "Target" / "Release" / "murmlet-cli";
  write_file(built, "#!/bin/sh\n");
  EXPECT_TRUE(ensure_agent_integration(built, sandbox.data.path()).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.link)));
  EXPECT_EQ(names_in(sandbox.data.path()), std::vector<std::string>{});

  // The same rule on real files: the folder `x` breaks the pair of names, so this tool is
  // installed.
  const fs::path between = sandbox.programs / "target" / "x" / "release" / "murmlet-cli";
  write_file(between, "#!/bin/sh\n");
  EXPECT_EQ(ensure_agent_integration(between, sandbox.data.path()).front(),
            target_row("PATH", State::Added, sandbox.link.string()));
}

// The tree this test program was built in holds copies of the tool that a developer starts;
// the same file anywhere else is an installed tool.
TEST(EnsureAgentIntegration, AToolInsideTheBuildFolderNeverInstallsItself) {
  AgentSandbox sandbox;
  // mkdtemp writes the name it chose over the six X's, so the pattern must be a string that can be
  // changed. After the call it holds the path of the new folder.
  std::string pattern = (fs::path(MURMLET_CLI_BINARY).parent_path() / "agent-pass-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path inside_build(pattern);
  // The folder lies in the build tree, where no TempDir clears it away. The destructor does so
  // even when an assertion leaves the test early.
  struct RemoveAfterwards {
    fs::path folder;
    ~RemoveAfterwards() { fs::remove_all(folder); }
  } remove_afterwards{inside_build};

  const fs::path built = testing::place_program(MURMLET_CLI_BINARY, inside_build);
  EXPECT_TRUE(ensure_agent_integration(built, sandbox.data.path()).empty());
  // Reached through a link from outside the tree, it is still the tree's.
  const fs::path linked = sandbox.programs / "linked-murmlet-cli";
  // The link's own path lies outside the build tree, so the pass has to resolve it to find out
  // where the tool really is.
  fs::create_symlink(built, linked);
  EXPECT_TRUE(ensure_agent_integration(linked, sandbox.data.path()).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.link)));
  EXPECT_EQ(names_in(sandbox.data.path()), std::vector<std::string>{});

  fs::create_directories(sandbox.programs / "installed");
  const fs::path installed = testing::place_program(built, sandbox.programs / "installed");
  EXPECT_EQ(ensure_agent_integration(installed, sandbox.data.path()),
            std::vector{target_row("PATH", State::Added, sandbox.link.string())});
  EXPECT_EQ(fs::read_symlink(sandbox.link), installed);
}

TEST(EnsureAgentIntegration, FollowsTheMarker) {
  AgentSandbox sandbox;
  const fs::path marker = sandbox.data / kAgentMarkerName;
  struct Case {
    std::string name;
    // nullopt means that there is no marker file, which is not the same as an empty one.
    std::optional<std::string> marker;
    bool installs;
  };
  const std::string tool = sandbox.tool.string();
  // The tool is installed unless a valid marker says `removed` or names this tool. Paths are
  // compared by components, so "//murmlet-cli" equals "/murmlet-cli". A marker that lacks
  // `removed`, repeats it or is not JSON counts as none.
  for (const Case& c : std::vector<Case>{
           {"no marker", std::nullopt, true},
           {"this tool", marker_text(sandbox.tool, false), false},
           {"this tool by components",
            "{\"cli\":\"" + sandbox.programs.path().string() + "//murmlet-cli\",\"removed\":false}", false},
           {"removed by the user", marker_text("/elsewhere/murmlet-cli", true), false},
           {"another path", marker_text("/elsewhere/murmlet-cli", false), true},
           {"not a marker", "{\"cli\":\"" + tool + "\"}", true},
           {"repeated member", "{\"cli\":\"" + tool + "\",\"removed\":false,\"removed\":false}", true},
           {"not JSON", "cli=" + tool, true},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one sandbox, so the link of an earlier case has to go, or the row would not
    // say Added.
    fs::remove(fs::path(sandbox.link));
    if (c.marker) {
      write_file(marker, *c.marker);
    } else {
      fs::remove(marker);
    }
    auto rows = ensure_agent_integration(sandbox.tool, sandbox.data.path());
    if (c.installs) {
      EXPECT_EQ(rows, std::vector{target_row("PATH", State::Added, sandbox.link.string())});
      // A marker that named another path or could not be used is replaced by one for this tool.
      EXPECT_EQ(read_file(marker), marker_text(sandbox.tool, false));
    } else {
      EXPECT_TRUE(rows.empty());
      // Reading the optional needs no check here, because each case that does not install has a
      // marker.
      EXPECT_EQ(read_file(marker), *c.marker);
      EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.link)));
    }
  }

  // Only a regular file (a link to one included) is a tool to install.
  fs::remove(marker);
  // The marker was deleted first, so it cannot be the reason for the empty result: one path does
  // not exist, and the other is a folder.
  EXPECT_TRUE(ensure_agent_integration(sandbox.programs / "absent", sandbox.data.path()).empty());
  EXPECT_TRUE(ensure_agent_integration(sandbox.programs / "bin", sandbox.data.path()).empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AgentIntegrationThread, StoppingItKillsAHangingAgentProgramAtOnce) {
  AgentSandbox sandbox;
  // The script lies in the one folder that PATH names, so the pass finds it as `claude`.
  const fs::path claude = sandbox.programs / "bin" / "claude";
  // The program would run for an hour: far longer than any wait of a test, however busy the
  // machine.
  write_file(claude, "#!/bin/sh\nexec /bin/sleep 3600\n");
  fs::permissions(claude, fs::perms::owner_all);
  // No file is created at this path. It only tells the thread where to look, and the tool beside
  // it is the one named in the marker at the end.
  const fs::path application = sandbox.programs / "Murmlet";
  std::chrono::steady_clock::time_point stopping;
  {
    // The end of this block destroys the owner, which stops the pass and waits for it. The time is
    // taken just before, so the difference measured below is the length of the stop.
    auto owner = start_agent_integration_thread(application, sandbox.data.path());
    // Wait until the pass is inside the Claude Code step, after the PATH step made its link.
    ASSERT_TRUE(testing::eventually([&] { return fs::is_symlink(sandbox.link); }, testing::kThreadWaitBound));
    stopping = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing::kProcessWaitBound)
      << "the stop waited for the program's hour";
  // The pass went on after the kill and wrote its marker.
  EXPECT_EQ(read_file(sandbox.data / kAgentMarkerName), marker_text(sandbox.tool, false));
}

}  // namespace
}  // namespace murmlet
