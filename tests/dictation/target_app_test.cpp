/*
 * Tests how a process id becomes a target app kind: the executable's name is looked up in a table,
 * and the identity and kind go into cells that keep their first value. The ids belong to real
 * processes, made by copying a small program under the wanted name and running it. Tests that run
 * such copies declare the folder first, so the processes end before it is destroyed.
 */
#include "dictation/target_app.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/workspace.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// A running copy of a small program under a chosen executable name, ended with the test.
class NamedProcess {
 public:
  // The copy sleeps for 30 seconds, and a test has to be done with it by then. A failed launch is
  // recorded but does not stop the test; child_ then keeps its default value.
  NamedProcess(const fs::path& folder, const std::string& name) {
    fs::path copy = folder / name;
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    auto started = platform::spawn_child(platform::ChildLaunch{.program = copy.native(), .arguments = {"30"}});
    EXPECT_TRUE(started.has_value()) << name;
    if (started) child_ = std::move(*started);
  }
  // Reaping as well as killing leaves no zombie behind, so the id no longer names a process; the
  // test with an ended process relies on this.
  ~NamedProcess() { (void)platform::kill_and_reap_child(child_); }
  pid_t pid() const { return child_.pid; }

 private:
  platform::ChildProcess child_;
};

// An unwritten kind also reads as Unknown here, so a test that must tell the two apart looks at
// the cell itself.
TargetAppKind kind_of(const TargetAppCells& cells) {
  const TargetAppKind* kind = cells.kind.get();
  return kind == nullptr ? TargetAppKind::Unknown : *kind;
}

TEST(TargetApp, TheExecutableNameOfARunningProcessNamesItsKind) {
  testing::TempDir folder;
  struct Case {
    std::string name;
    TargetAppKind kind;
  };
  for (const Case& c : {Case{"thunderbird", TargetAppKind::Email},
                        // Longer than the kernel's 15-byte command name, which would read "telegram-deskto".
                        Case{"telegram-desktop", TargetAppKind::Chat}, Case{"Obsidian.EXE", TargetAppKind::Notes},
                        Case{"TickTick", TargetAppKind::Tasks}, Case{"bash-like-editor", TargetAppKind::Unknown}}) {
    NamedProcess process(folder.path(), c.name);
    TargetAppCells cells;
    identify_target_app(cells, process.pid());
    ASSERT_NE(cells.identity.get(), nullptr) << c.name;
    // The identity keeps the executable's own letter case; only the lookup ignores it.
    EXPECT_EQ(*cells.identity.get(), c.name);
    EXPECT_EQ(kind_of(cells), c.kind) << c.name;
  }
}

TEST(TargetApp, NoUsableIdentifierGivesUnknownAndNoIdentity) {
  testing::TempDir folder;
  // The bytes FF and FE cannot occur in UTF-8, so this process runs but its name cannot be an
  // identity.
  NamedProcess not_utf8(folder.path(), "thunder\xff\xfe");
  pid_t ended = 0;
  {
    NamedProcess gone(folder.path(), "slack");
    ended = gone.pid();
  }
  // 2 is the kernel's thread creator: it has no executable and an empty command line.
  for (pid_t pid : {pid_t{0}, pid_t{-4}, not_utf8.pid(), ended, pid_t{2}}) {
    TargetAppCells cells;
    identify_target_app(cells, pid);
    EXPECT_EQ(cells.identity.get(), nullptr) << pid;
    // The kind is written even when nothing was identified, which tells a finished lookup from one
    // that has not run.
    ASSERT_NE(cells.kind.get(), nullptr) << pid;
    EXPECT_EQ(*cells.kind.get(), TargetAppKind::Unknown) << pid;
  }
}

TEST(TargetApp, CellsAreWrittenOnceOnTheIdentityThread) {
  testing::TempDir folder;
  NamedProcess mail(folder.path(), "thunderbird");
  NamedProcess chat(folder.path(), "slack");
  auto cells = std::make_shared<TargetAppCells>();
  auto thread = spawn_target_app_identity(cells, mail.pid());
  ASSERT_TRUE(thread.has_value());
  thread->join();
  // The join above makes the thread's write the first one, so this second lookup changes neither
  // cell.
  identify_target_app(*cells, chat.pid());
  EXPECT_EQ(*cells->identity.get(), "thunderbird");
  EXPECT_EQ(kind_of(*cells), TargetAppKind::Email);

  // A kind written as unknown first stays unknown.
  TargetAppCells unknown_first;
  // Process 0 writes the kind but leaves the identity empty, so the next lookup can still fill in
  // "slack" although the kind is settled.
  identify_target_app(unknown_first, 0);
  identify_target_app(unknown_first, chat.pid());
  EXPECT_EQ(kind_of(unknown_first), TargetAppKind::Unknown);
  EXPECT_EQ(*unknown_first.identity.get(), "slack");
}

TEST(TargetApp, TableLookupIgnoresOnlyAsciiCase) {
  // The identifier is compared whole and untrimmed: one trailing space is enough to miss.
  for (auto [identifier, kind] : {std::pair<std::string_view, TargetAppKind>{"com.apple.mail", TargetAppKind::Email},
                                  {"COM.APPLE.MAIL", TargetAppKind::Email},
                                  {"Org.Telegram.Desktop", TargetAppKind::Chat},
                                  {"com.omnigroup.OmniFocus4", TargetAppKind::Tasks},
                                  {"com.apple.notes ", TargetAppKind::Unknown},
                                  {"notion.app", TargetAppKind::Unknown},
                                  {"", TargetAppKind::Unknown}}) {
    EXPECT_EQ(target_app_kind(identifier), kind) << identifier;
  }
}

TEST(RunningProcessFacts, ReportOnlyProcessesThatRun) {
  testing::TempDir folder;
  NamedProcess process(folder.path(), "todoist");
  auto running = platform::running_application_for_pid(process.pid());
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->pid, process.pid());
  EXPECT_EQ(running->identifier, std::optional<std::string>("todoist"));
  EXPECT_FALSE(platform::running_application_for_pid(0).has_value());
}

}  // namespace
}  // namespace murmlet
