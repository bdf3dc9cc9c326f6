/*
 * Checks how the worker's executable is found, started and killed, and how the crash-dump folder
 * and variable are prepared for it. Much of this depends on state that belongs to a whole process,
 * such as the running program's name, the environment and the diagnostics folder, so many tests
 * start a separate program that writes its answer to a file. The crash-dump tests do so through
 * prepare_in_child, which runs this test binary again with the child routine prepare_crash_dumps.
 * A child has to have ended before its file is read.
 */
#include "workers/worker_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "resources/resource_state.h"
#include "store/recognition_diagnostics.h"
#include "store/settings.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "workers/worker_crash_dumps.h"

namespace murmlet {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A copy of the small test program, not a link: the running executable's own name counts.
void copy_program(const fs::path& to) {
  // Most layouts place the program in a folder that does not exist yet.
  fs::create_directories(to.parent_path());
  fs::copy_file(FAKE_RECOGNITION_WORKER_BINARY, to, fs::copy_options::overwrite_existing);
}

TEST(WorkerExecutable, FindsTheApplicationByItsRunningNameOrBesideIt) {
  TempDir temp;
  struct Case {
    // Names the layout in failure messages.
    std::string layout;
    fs::path program;               // where the copy runs
    std::vector<fs::path> regular;  // other regular files
    std::vector<fs::path> folders;
    std::string answer;  // "" for the program itself
  };
  const fs::path root = temp.path();
  const std::string missing = "Build the murmlet binary alongside fidelity_eval/tests to use isolated recognition.";
  // Each case has a folder of its own, so that no file answers for another case. The name counts
  // without its extension, which is why Murmlet.bin is its own answer although a murmlet lies
  // beside it. From a folder called deps the search goes up one level: g/deps/deps/probe looks in
  // g/deps and never reaches g/murmlet.
  const Case cases[] = {
      {"named murmlet", root / "a/murmlet", {}, {}, ""},
      {"named Murmlet with an extension", root / "b/Murmlet.bin", {root / "b/murmlet"}, {}, ""},
      {"in deps", root / "c/deps/probe", {root / "c/murmlet"}, {}, (root / "c/murmlet").native()},
      {"beside Murmlet", root / "d/probe", {root / "d/Murmlet"}, {}, (root / "d/Murmlet").native()},
      {"lowercase first",
       root / "e/probe",
       {root / "e/murmlet", root / "e/Murmlet"},
       {},
       (root / "e/murmlet").native()},
      {"a folder is no executable", root / "f/probe", {}, {root / "f/murmlet"}, missing},
      {"deps only one level", root / "g/deps/deps/probe", {root / "g/murmlet"}, {}, missing},
      {"nothing beside", root / "h/probe", {}, {}, missing},
      {"MURMLET is not the name", root / "i/MURMLET", {}, {}, missing},
  };
  for (const Case& c : cases) {
    copy_program(c.program);
    for (const fs::path& file : c.regular) write_file(file, "#!/bin/false\n");
    for (const fs::path& folder : c.folders) fs::create_directories(folder);
    // The distance from the start of the array is the case's index, which gives each answer its
    // own file, away from the folders being searched.
    const fs::path out = root / ("answer-" + std::to_string(&c - cases));
    auto run = testing::run_program(c.program, {c.program.native(), "--locate", out.native()});
    // The program exits with 0 even when nothing is found; the error message is then what it
    // writes to the file.
    ASSERT_EQ(run.exit_status, 0) << c.layout;
    EXPECT_EQ(read_file(out), c.answer.empty() ? c.program.native() : c.answer) << c.layout;
  }
  // A link beside the program counts as the file it names.
  copy_program(root / "j/probe");
  write_file(root / "target", "#!/bin/false\n");
  fs::create_symlink(root / "target", root / "j/Murmlet");
  auto run =
      testing::run_program(root / "j/probe", {(root / "j/probe").native(), "--locate", (root / "j.out").native()});
  ASSERT_EQ(run.exit_status, 0);
  // The answer is the path of the link itself and not that of its target.
  EXPECT_EQ(read_file(root / "j.out"), (root / "j/Murmlet").native());
}

TEST(WorkerExecutable, ReportsARunningProgramWithoutAFolder) {
  // A bare name has no folder part to search.
  EXPECT_EQ(locate_worker_executable_from("probe").error().message, "Cannot locate recognition worker directory.");
  // The test puts no file at this path: the name alone decides.
  EXPECT_EQ(locate_worker_executable_from("/usr/bin/Murmlet").value(), "/usr/bin/Murmlet");
}

TEST(WorkerSpawn, ChildGetsOnlyTheStandardStreamsAndItsEnvironment) {
  TempDir temp;
  // A descriptor some other thread opened without close-on-exec, placed high so that the child's
  // own listing cannot land on its number.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so the child would inherit 200 unless the
  // spawn closes it.
  ASSERT_EQ(::dup2(leaked, 200), 200);
  ::close(leaked);
  const fs::path out = temp / "descriptors";
  // Asks for a pipe on purpose: spawn_native_worker has to override this, and the check below
  // finds no pipe end in the result.
  auto child = spawn_native_worker(platform::ChildLaunch{.program = FAKE_RECOGNITION_WORKER_BINARY,
                                                         .arguments = {"--descriptors", out.native()},
                                                         .standard_output = platform::ChildStream::Pipe});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->standard_output.fd >= 0) << "the standard streams go to the null device";
  ASSERT_TRUE(testing::eventually([&] {
    // The poll can fail, or succeed with nothing while the child still runs; only a reported exit
    // ends the wait.
    auto ended = platform::poll_child(*child);
    return ended && *ended;
  }));
  ::close(200);
  EXPECT_EQ(child->ended->exit_code, 0);
  std::string listed = read_file(out);
  EXPECT_EQ(listed.find("200\n"), std::string::npos) << listed;
  // Shows that the child did list its descriptors, so that the missing 200 means something.
  EXPECT_NE(listed.find("0\n"), std::string::npos) << listed;

  // A program that does not exist is reported by the spawn itself, not by the exit of a child.
  EXPECT_EQ(spawn_native_worker(platform::ChildLaunch{.program = (temp / "absent").native()}).error().message,
            "Cannot start native worker.");
}

// Two runs show the order of the rules: removals come first and extra variables after them, so a
// name in both lists ends up set.
TEST(WorkerSpawn, EnvironmentDropsRemovedVariablesAndSetsExtraOnes) {
  TempDir temp;
  ::setenv("MURMLET_TEST_REMOVED", "inherited", 1);
  ::setenv("MURMLET_TEST_REPLACED", "inherited", 1);
  auto run = [&](platform::ChildLaunch spec) {
    auto child = platform::spawn_child(spec);
    EXPECT_TRUE(child);
    // The shell must have ended before the caller reads the file, or the listing could be
    // incomplete.
    EXPECT_TRUE(testing::eventually([&] {
      auto ended = platform::poll_child(*child);
      return ended && *ended;
    }));
  };
  const fs::path out = temp / "environment";
  // With `sh -c`, the first argument after the script becomes $0, so the path reaches the shell
  // without being quoted into the script. Removing a variable that was never set must do no harm.
  run({.program = "/bin/sh",
       .arguments = {"-c", "env > \"$0\"", out.native()},
       .extra_environment = {{"MURMLET_TEST_REPLACED", "set"}, {"MURMLET_TEST_REMOVED", "set anew"}},
       .removed_environment = {"MURMLET_TEST_REMOVED", "MURMLET_TEST_REPLACED", "MURMLET_TEST_NEVER_SET"}});
  std::string listed = read_file(out);
  EXPECT_NE(listed.find("MURMLET_TEST_REPLACED=set\n"), std::string::npos);
  EXPECT_NE(listed.find("MURMLET_TEST_REMOVED=set anew\n"), std::string::npos);
  // Neither inherited value may survive next to the new one.
  EXPECT_EQ(listed.find("=inherited"), std::string::npos);
  // Without extra variables the removed name is gone, while the one not listed keeps its inherited
  // value.
  run({.program = "/bin/sh",
       .arguments = {"-c", "env > \"$0\"", out.native()},
       .removed_environment = {"MURMLET_TEST_REMOVED"}});
  listed = read_file(out);
  EXPECT_EQ(listed.find("MURMLET_TEST_REMOVED="), std::string::npos);
  EXPECT_NE(listed.find("MURMLET_TEST_REPLACED=inherited\n"), std::string::npos);
  ::unsetenv("MURMLET_TEST_REMOVED");
  ::unsetenv("MURMLET_TEST_REPLACED");
}

TEST(WorkerReaping, KillsARunningChildAndLeavesAReapedOneAlone) {
  auto sleeper = spawn_native_worker({.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_TRUE(sleeper);
  const auto started = std::chrono::steady_clock::now();
  kill_and_reap_worker(*sleeper);
  // Half of the sleeper's 30 s: a call that only waited for the child to end by itself would miss
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the sleeper ran its 30 s";
  ASSERT_TRUE(sleeper->ended);
  EXPECT_EQ(sleeper->ended->signal, SIGKILL);
  // Once reaped, the system may give the number to another process, so it is cleared to keep a
  // later kill from reaching that one.
  EXPECT_EQ(sleeper->pid, -1);

  auto quick = spawn_native_worker({.program = "/bin/true"});
  ASSERT_TRUE(quick);
  ASSERT_TRUE(testing::eventually([&] {
    auto ended = platform::poll_child(*quick);
    return ended && *ended;
  }));
  kill_and_reap_worker(*quick);  // no signal: its exit stays as it was
  EXPECT_EQ(quick->ended->exit_code, 0);
  // 0 means that no signal ended it; a kill sent in spite of the earlier exit must not rewrite
  // this.
  EXPECT_EQ(quick->ended->signal, 0);
}

// ---- Crash dumps -----------------------------------------------------------------------------

// Prepares one worker command in a process of its own (the diagnostics folder is installed once
// per process): argv = diagnostics folder ("-" for none), "on" or "off", output file.
MURMLET_CHILD_ROUTINE(prepare_crash_dumps) {
  std::string diagnostics = argv[0];
  if (diagnostics != "-") install_recognition_diagnostics(diagnostics);
  Settings settings;
  // "off" is the state in which dictations are not saved, and then no dumps may be kept either.
  settings.do_not_save_dictations = std::string(argv[1]) == "off";
  apply_resource_settings(settings);
  // The command already carries a value, so the answer shows whether the caller's own path is
  // replaced or survives.
  platform::ChildLaunch command{.program = "/bin/true",
                                .extra_environment = {{"MURMLET_CRASH_DUMP", "/set/by/caller.dmp"}}};
  prepare_worker_crash_dumps(command);
  std::string answer;
  // Collects each entry of that name, not just the first, so a leftover value of the caller would
  // show up beside the new one.
  for (const auto& [name, value] : command.extra_environment) {
    if (name == "MURMLET_CRASH_DUMP") answer += value + "\n";
  }
  bool removed =
      std::ranges::find(command.removed_environment, "MURMLET_CRASH_DUMP") != command.removed_environment.end();
  // The answer is one line for the removal and then one per value, for example "removed", then the
  // path. With no value set, the text ends after the first line.
  write_file(argv[2], (removed ? "removed\n" : "kept\n") + answer);
  return 0;
}

// Writes `bytes` bytes (sparse beyond the first) and sets the modification time.
void make_dump(const fs::path& path, std::uintmax_t bytes, std::chrono::system_clock::duration age) {
  write_file(path, "d");
  // Growing the file this way lets a 70 MiB dump take next to no space on file systems with sparse
  // files.
  fs::resize_file(path, bytes);
  // Counted from the file clock's own present, because its epoch may differ from that of the
  // system clock. A negative age gives a time in the future.
  const auto when = std::chrono::file_clock::now() - std::chrono::duration_cast<std::chrono::file_clock::duration>(age);
  // Has to come last: writing and resizing both set the modification time to now.
  fs::last_write_time(path, when);
}

struct Prepared {
  bool removed = false;
  std::string dump_path;  // empty when none was set
};

Prepared prepare_in_child(const std::string& diagnostics, const std::string& switch_state, const fs::path& out) {
  // The variable is also set in the child's environment, as if the application had inherited it;
  // stripping it is part of what is tested.
  auto run = testing::run_program(
      testing::test_binary_path(),
      {testing::test_binary_path(), "--child=prepare_crash_dumps", diagnostics, switch_state, out.native()},
      {{"MURMLET_CRASH_DUMP", "/inherited/by/the/application.dmp"}});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  std::string text = read_file(out);
  Prepared prepared;
  prepared.removed = text.starts_with("removed\n");
  auto newline = text.find('\n');
  prepared.dump_path = text.substr(newline + 1);
  // Takes off the final line break. Had two values been reported, the break between them would
  // stay in the path and fail the caller's comparisons.
  if (!prepared.dump_path.empty()) prepared.dump_path.pop_back();
  return prepared;
}

// Dumps are taken from the newest on and kept while they are among the first two, the total stays
// within 64 MiB and their age within a week. The size of a removed dump still counts: 70 MiB is
// over the limit, so the 1 KiB dump after it goes as well. A date in the future does not count as
// too old, and "recognition-.dmp" is a dump although nothing stands between its prefix and its
// extension.
TEST(WorkerCrashDumps, PrunesToTheTwoNewestWithin64MiBAndAWeek) {
  using namespace std::chrono_literals;
  constexpr std::uintmax_t KiB = 1024;
  constexpr std::uintmax_t MiB = 1024 * KiB;
  struct Dump {
    std::string name;
    std::uintmax_t bytes;
    std::chrono::system_clock::duration age;
    bool kept;
  };
  struct Case {
    std::string what;
    std::vector<Dump> dumps;
  };
  const Case cases[] = {
      {"three of today: the oldest goes",
       {{"recognition-a.dmp", KiB, 1h, true},
        {"recognition-b.dmp", KiB, 2h, true},
        {"recognition-c.dmp", KiB, 3h, false}}},
      {"a 70 MiB newest passes the total at once",
       {{"recognition-big.dmp", 70 * MiB, 1h, false}, {"recognition-small.dmp", KiB, 2h, false}}},
      {"eight days old", {{"recognition-old.dmp", KiB, 8 * 24h, false}}},
      {"dated tomorrow", {{"recognition-future.dmp", KiB, -24h, true}}},
      {"just within a week", {{"recognition-week.dmp", KiB, 7 * 24h - 1min, true}}},
      {"other names are never touched",
       {{"recognition-a.txt", KiB, 30 * 24h, true},
        {"crash-a.dmp", KiB, 30 * 24h, true},
        {"recognition-.dmp", KiB, 30 * 24h, false}}},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that the dumps of one do not count towards the limits of the
    // next.
    TempDir temp;
    const fs::path diagnostics = temp / "diagnostics";
    const fs::path dumps = diagnostics / "crash-dumps";
    fs::create_directories(dumps);
    for (const Dump& dump : c.dumps) make_dump(dumps / dump.name, dump.bytes, dump.age);
    Prepared prepared = prepare_in_child(diagnostics.native(), "on", temp / "out");
    for (const Dump& dump : c.dumps) EXPECT_EQ(fs::exists(dumps / dump.name), dump.kept) << c.what << ": " << dump.name;
    EXPECT_TRUE(prepared.removed) << c.what;
    const fs::path given = prepared.dump_path;
    EXPECT_EQ(given.parent_path(), dumps) << c.what;
    const std::string name = given.filename().native();
    // 12 + 36 + 4 = 52 characters. Fatal, because the checks below index into the name.
    ASSERT_EQ(name.size(), std::string("recognition-").size() + 36 + 4) << name;
    EXPECT_TRUE(name.starts_with("recognition-") && name.ends_with(".dmp")) << name;
    // 12 is the length of "recognition-". In the 8-4-4-4-12 grouping, index 14 starts the third
    // group and 19 the fourth.
    const std::string uuid = name.substr(12, 36);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '4') << "version 4";
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << "variant bits 10";
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    // Only the path is chosen here; a file made in advance would count as a dump at the next
    // pruning.
    EXPECT_FALSE(fs::exists(given)) << "the dump file is not created";
  }
}

// The folder and the link match the name pattern but are not regular files, so they are neither
// removed nor counted among the two that may stay.
TEST(WorkerCrashDumps, LeavesFoldersAndLinksOfTheDumpFormAlone) {
  TempDir temp;
  const fs::path dumps = temp / "diagnostics/crash-dumps";
  fs::create_directories(dumps / "recognition-folder.dmp");
  write_file(temp / "elsewhere", "kept");
  fs::create_symlink(temp / "elsewhere", dumps / "recognition-link.dmp");
  for (const char* name : {"recognition-1.dmp", "recognition-2.dmp", "recognition-3.dmp"}) {
    make_dump(dumps / name, 1024, std::chrono::hours(1));
  }
  prepare_in_child((temp / "diagnostics").native(), "on", temp / "out");
  EXPECT_TRUE(fs::is_directory(dumps / "recognition-folder.dmp"));
  EXPECT_TRUE(fs::is_symlink(dumps / "recognition-link.dmp"));
  EXPECT_EQ(read_file(temp / "elsewhere"), "kept");
  // Two of the three dumps, plus the folder and the link. The dumps are of nearly the same age, so
  // the test does not say which one goes.
  EXPECT_EQ(testing::names_in(dumps).size(), 2u + 2u);
}

TEST(WorkerCrashDumps, SwitchOffOrNoDiagnosticsOnlyStripsTheVariable) {
  TempDir temp;
  const fs::path diagnostics = temp / "diagnostics";
  fs::create_directories(diagnostics);
  // Thirty days old, so any pruning would remove it; that it is still there proves that the folder
  // was left alone.
  make_dump(diagnostics / "crash-dumps/recognition-old.dmp", 1024, std::chrono::hours(24 * 30));

  Prepared off = prepare_in_child(diagnostics.native(), "off", temp / "off");
  EXPECT_TRUE(off.removed);
  EXPECT_EQ(off.dump_path, "");
  EXPECT_TRUE(fs::exists(diagnostics / "crash-dumps/recognition-old.dmp")) << "the folder is not touched";

  // The switch is on here, so the missing diagnostics folder alone is what prevents a dump path.
  Prepared none = prepare_in_child("-", "on", temp / "none");
  EXPECT_TRUE(none.removed);
  EXPECT_EQ(none.dump_path, "");

  // A folder made here is the user's alone.
  TempDir fresh;
  ::mode_t previous = ::umask(0);
  // The child inherits the umask of 0, which takes nothing away from the mode asked for, so 0700
  // has to come from the code that makes the folder. The old mask is restored right afterwards,
  // because it holds for the whole process.
  Prepared made = prepare_in_child((fresh / "diagnostics").native(), "on", fresh / "out");
  ::umask(previous);
  EXPECT_FALSE(made.dump_path.empty());
  struct stat status {};
  ASSERT_EQ(::stat((fresh / "diagnostics/crash-dumps").c_str(), &status), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace murmlet
