/*
 * Checks that a process which ended badly is reported by the next start, and that whatever it left
 * in the crash folder becomes at most one pending crash. One test runs a child process that
 * installs the evidence hook and ends itself, then starts the monitor over the same folder in the
 * parent. The other writes last-panic.json, session.json and pending.json by hand, starts the
 * monitor, and compares the crash it offers and the files it leaves with a table. The files must
 * be in place before start_crash_monitor runs, since that call plays the next start.
 */
#include "setup/crash_monitor.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

#include "base/fatal.h"
#include "json/json.h"
#include "platform/process.h"
#include "setup/panic_evidence.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Starts the crash monitor in the data folder argv[0] and ends the process after a fault, by
// abort or with the status in argv[1].
MURMLET_CHILD_ROUTINE(end_after_fault) {
  // The monitor has to start first, because the evidence hook needs the crash folder from its
  // result. Status 2 sets a failed start apart from the two endings the test expects, -1 and 101.
  auto reports = start_crash_monitor(argv[0]);
  if (!reports) return 2;
  install_panic_evidence_hook((*reports)->crash_folder / "last-panic.json");
  const std::string how = argv[1];
  // The abort branch must not come back: the line after it would hand the text "abort" to
  // std::stoi, which throws on it. For "101" the second call gets the number 101 as the exit
  // status.
  if (how == "abort") end_process_after_fault("failed to spawn thread");
  end_process_after_fault("unable to create thread with 8MiB stack: x", std::stoi(how));
}

TEST(CrashMonitor, AFaultThatEndsTheProcessLeavesEvidenceThatTheNextStartReports) {
  struct Case {
    std::string how;
    int exit_status;  // -1: ended by a signal
    std::string message;
  };
  // Neither message begins with a known panic text, so the evidence must hold the fixed summary in
  // its place, while standard error still shows the message itself with a line feed added.
  const Case cases[] = {
      {"abort", -1, "failed to spawn thread\n"},
      {"101", 101, "unable to create thread with 8MiB stack: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    testing::TempDir data;
    testing::ProgramRun run =
        testing::run_program(testing::test_binary_path(),
                             {testing::test_binary_path(), "--child=end_after_fault", data.path().string(), c.how});
    EXPECT_EQ(run.exit_status, c.exit_status);
    // The fault's own line only: the abort that follows leaves no second record or line.
    EXPECT_EQ(run.standard_error, c.message);

    auto evidence =
        json::parse_document(testing::read_file(data / "crash" / "last-panic.json"), json::DuplicateKeys::Refuse);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ((*evidence)["category"], kPanicMessageOmittedSummary);
    EXPECT_EQ((*evidence)["location"], "unknown:0");
    EXPECT_EQ((*evidence)["thread"], "main");

    // The parent process now acts as the next start, over the folder the child left.
    auto next = start_crash_monitor(data.path());
    ASSERT_TRUE(next.has_value()) << next.error().message;
    auto pending = read_pending_crash(**next);
    // Two separate questions: the first asks whether reading worked, the second whether there was
    // a crash to read.
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->reason, "panic");
    EXPECT_EQ((*pending)->crash.summary, kPanicMessageOmittedSummary);
    // The evidence has been turned into the pending crash, so it must be gone; a leftover could be
    // reported again at a later start.
    EXPECT_FALSE(fs::exists(data / "crash" / "last-panic.json"));
  }
}

// Builds evidence with the full set of keys. The name of the first key is a parameter so that a
// case can store its text under "message" instead of "category"; thread, platform and time are
// fixed because the cases do not vary them.
std::string evidence_json(std::string_view category_key, std::string_view category, std::string_view location,
                          std::string_view version, std::string_view backtrace) {
  json::Record record;
  record[std::string(category_key)] = category;
  record["location"] = location;
  record["thread"] = "main";
  record["version"] = version;
  record["platform"] = "macos";
  record["at"] = "2026-01-02T03:04:05Z";
  record["backtrace"] = backtrace;
  return json::write_compact(record).value();
}

// The version is spliced in unescaped, so it must hold no quote or backslash.
std::string session_json(std::string_view version) {
  return R"({"pid":4242,"version":")" + std::string(version) + R"(","startedAt":"2026-01-02T03:00:00Z"})";
}

// It has 36 characters, like a newly made id, so the two are told apart by value and not by
// length.
constexpr std::string_view kEarlierId = "0d7c1b2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

// extra_top lands after the crash object and extra_app at the end of the app object. Each must be
// empty or begin with a comma, or the result is not JSON.
std::string earlier_pending_json(std::string_view extra_top, std::string_view extra_app) {
  return R"({"id":")" + std::string(kEarlierId) +
         R"(","reason":"unexpectedExit","app":{"version":"0.27.0","platform":"macos","arch":"x86_64","os":"Linux 6.1")" +
         std::string(extra_app) + R"(},"crash":{"summary":"Earlier.","location":"","backtrace":""})" +
         std::string(extra_top) + "}";
}

// `text` padded with trailing spaces to exactly `bytes` bytes.
std::string padded(std::string text, std::size_t bytes) {
  // resize would cut a longer text instead of padding it, so the text must not exceed the wanted
  // size. JSON allows white space after the value, so padding changes the size of the evidence and
  // not its meaning.
  text.resize(bytes, ' ');
  return text;
}

TEST(CrashMonitor, TurnsWhatThePreviousRunLeftIntoOnePendingCrash) {
  // What must have become of pending.json: Absent means no file, Rewritten means the bytes made
  // from the crash that was read back, Untouched means the very bytes the case put there.
  enum class PendingFile { Absent, Rewritten, Untouched };
  struct Expected {
    std::string reason;
    std::string summary;
    std::string location;
    std::string backtrace;
    std::string version;
  };
  struct Case {
    std::string name;
    // File names within the crash folder, mapped to the bytes each holds before the monitor
    // starts.
    std::map<std::string, std::string> files;
    // Empty when the start must offer no crash; keeps_earlier_id is then not looked at.
    std::optional<Expected> pending;
    bool keeps_earlier_id;
    PendingFile pending_file;
  };
  const std::string unclean(kUncleanExitSummary);
  const std::string unavailable(kPanicDetailsUnavailableSummary);
  const std::string omitted(kPanicMessageOmittedSummary);
  const std::string panic_evidence = evidence_json("category", "index out of bounds", "store.cpp:12", "0.28.1", "");
  // The accented letter fills bytes 80 and 81, so a cut after byte 80 would split it. The version
  // expected below is therefore the 79 bytes before it.
  const std::string long_version = std::string(79, 'v') + "\u00e9" + std::string(19, 'v');  // 100 bytes
  // The rows fix a precedence: evidence wins over a pending crash, which wins over the session
  // marker. Evidence that cannot be used (one byte over 65,536, broken JSON, no backtrace key)
  // still yields a panic, but with the unavailable summary and the version of the session marker,
  // or of the running program without a marker. A location of 400 bytes is cut to 300. An unknown
  // key at the top of a pending crash is tolerated, while one inside its app leaves the file alone
  // and offers no crash.
  const Case cases[] = {
      {"an empty folder", {}, std::nullopt, false, PendingFile::Absent},
      {"the session marker alone",
       {{"session.json", session_json("0.27.1")}},
       Expected{"unexpectedExit", unclean, "", "", "0.27.1"},
       false,
       PendingFile::Rewritten},
      {"evidence of 65,536 bytes",
       {{"last-panic.json", padded(panic_evidence, 65'536)}},
       Expected{"panic", "index out of bounds", "store.cpp:12", "", "0.28.1"},
       false,
       PendingFile::Rewritten},
      {"evidence of 65,537 bytes",
       {{"last-panic.json", padded(panic_evidence, 65'537)}, {"session.json", session_json("0.27.1")}},
       Expected{"panic", unavailable, "", "", "0.27.1"},
       false,
       PendingFile::Rewritten},
      {"evidence that is not JSON",
       {{"last-panic.json", "{\"category\":"}},
       Expected{"panic", unavailable, "", "", MURMLET_VERSION},
       false,
       PendingFile::Rewritten},
      {"evidence without a backtrace",
       {{"last-panic.json", R"({"category":"explicit panic","location":"a.cpp:1","thread":"main","version":"1",)"
                            R"("platform":"macos","at":""})"}},
       Expected{"panic", unavailable, "", "", MURMLET_VERSION},
       false,
       PendingFile::Rewritten},
      {"evidence of an unknown category",
       {{"last-panic.json", evidence_json("category", "Could not open /home/alice/x", "a.cpp:1", "0.28.1", "")}},
       Expected{"panic", omitted, "a.cpp:1", "", "0.28.1"},
       false,
       PendingFile::Rewritten},
      {"evidence naming its category message",
       {{"last-panic.json",
         evidence_json("message", "index out of bounds: the len is 3 but the index is 5", "a.cpp:1", "0.28.1", "")}},
       Expected{"panic", "index out of bounds", "a.cpp:1", "", "0.28.1"},
       false,
       PendingFile::Rewritten},
      {"evidence whose texts hold paths",
       {{"last-panic.json",
         evidence_json("category", "explicit panic", "/home/alice/" + std::string(400, 'l'), "0.28.1",
                       "   0: save\n      at /home/alice/src/store.cpp:1:2\n   1: C:\\Users\\alice")}},
       Expected{"panic", "explicit panic", "[path omitted]", "   0: save\n    at store.cpp:1:2\n   1: [path omitted]",
                "0.28.1"},
       false,
       PendingFile::Rewritten},
      {"a location of 400 bytes",
       {{"last-panic.json", evidence_json("category", "explicit panic", std::string(400, 'l'), "0.28.1", "")}},
       Expected{"panic", "explicit panic", std::string(300, 'l'), "", "0.28.1"},
       false,
       PendingFile::Rewritten},
      {"a version of 100 bytes",
       {{"last-panic.json", evidence_json("category", "explicit panic", "a.cpp:1", long_version, "")},
        {"session.json", session_json("0.27.1")}},
       Expected{"panic", "explicit panic", "a.cpp:1", "", std::string(79, 'v')},
       false,
       PendingFile::Rewritten},
      {"a pending crash with unknown keys",
       {{"pending.json", earlier_pending_json(R"(,"seen":true)", "")}},
       Expected{"unexpectedExit", "Earlier.", "", "", "0.27.0"},
       true,
       PendingFile::Rewritten},
      {"a pending crash whose app has an unknown key",
       {{"pending.json", earlier_pending_json("", R"(,"build":"7")")}},
       std::nullopt,
       false,
       PendingFile::Untouched},
      {"a pending crash and the session marker",
       {{"pending.json", earlier_pending_json("", "")}, {"session.json", session_json("0.27.1")}},
       Expected{"unexpectedExit", "Earlier.", "", "", "0.27.0"},
       true,
       PendingFile::Rewritten},
      {"a pending crash and evidence",
       {{"pending.json", earlier_pending_json("", "")}, {"last-panic.json", panic_evidence}},
       Expected{"panic", "index out of bounds", "store.cpp:12", "", "0.28.1"},
       false,
       PendingFile::Rewritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    for (const auto& [name, bytes] : c.files) testing::write_file(data / "crash" / name, bytes);

    auto reports = start_crash_monitor(data.path());
    ASSERT_TRUE(reports.has_value()) << reports.error().message;
    auto pending = read_pending_crash(**reports);
    ASSERT_TRUE(pending.has_value());
    // This has to stop the test on a mismatch, because the block below dereferences the crash
    // whenever the case expects one.
    ASSERT_EQ(pending->has_value(), c.pending.has_value());
    if (c.pending) {
      const PendingCrash& crash = **pending;
      EXPECT_EQ(crash.reason, c.pending->reason);
      EXPECT_EQ(crash.crash.summary, c.pending->summary);
      EXPECT_EQ(crash.crash.location, c.pending->location);
      EXPECT_EQ(crash.crash.backtrace, c.pending->backtrace);
      EXPECT_EQ(crash.app.version, c.pending->version);
      if (c.keeps_earlier_id) {
        EXPECT_EQ(crash.id, kEarlierId);
      } else {
        EXPECT_NE(crash.id, kEarlierId);
        EXPECT_EQ(crash.id.size(), 36u);
        // A newly made crash takes platform, architecture and system from the running program. The
        // version is copied from the crash itself, because it was compared above and may belong to
        // an older program.
        EXPECT_EQ(crash.app, (ReportApp{crash.app.version, current_report_app().platform, current_report_app().arch,
                                        current_report_app().os}));
      }
    }
    const fs::path pending_path = data / "crash" / "pending.json";
    switch (c.pending_file) {
      case PendingFile::Absent: EXPECT_FALSE(fs::exists(pending_path)); break;
      case PendingFile::Rewritten:
        ASSERT_TRUE(pending->has_value());
        EXPECT_EQ(testing::read_file(pending_path), json::write_compact(pending_crash_record(**pending)).value());
        break;
      // Only a case that supplies pending.json may ask for Untouched, since at() throws for a
      // missing name.
      case PendingFile::Untouched: EXPECT_EQ(testing::read_file(pending_path), c.files.at("pending.json")); break;
    }
    // Holds for each case, including those whose evidence was too large or unreadable.
    EXPECT_FALSE(fs::exists(data / "crash" / "last-panic.json"));
    auto session =
        json::parse_document(testing::read_file(data / "crash" / "session.json"), json::DuplicateKeys::Refuse);
    ASSERT_TRUE(session.has_value());
    // The start writes a marker for this process, so the pid and version of a supplied
    // session.json must have been replaced.
    EXPECT_EQ((*session)["pid"], platform::current_process_id());
    EXPECT_EQ((*session)["version"], MURMLET_VERSION);
  }
}

}  // namespace
}  // namespace murmlet
