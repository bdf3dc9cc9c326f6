/*
 * Checks how a panic is turned into stored evidence without private text. The first three tests
 * feed strings straight to the classifier, the backtrace scrubber and the location and thread
 * helpers. The last runs a crash child once for each way of failing, reads the evidence it left in
 * a temporary data folder, and then starts the crash monitor over that folder to see the same
 * values come back as a pending crash. The evidence has to be read before that start, because the
 * file is gone afterwards.
 */
#include "setup/panic_evidence.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "setup/crash_monitor.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(PanicEvidence, ClassifiesOnlyMessagesThatBeginWithAKnownText) {
  // The first two texts are asked from the code under test; the others are spelled out, so a
  // change of their wording there fails here.
  const std::vector<std::string> known{std::string(empty_optional_access_text()),
                                       std::string(error_expected_access_text()),
                                       "index out of bounds",
                                       "attempt to divide by zero",
                                       "attempt to add with overflow",
                                       "attempt to subtract with overflow",
                                       "attempt to multiply with overflow",
                                       "assertion `left == right` failed",
                                       "assertion `left != right` failed",
                                       "internal error: entered unreachable code",
                                       "not yet implemented",
                                       "explicit panic"};
  for (const std::string& text : known) {
    SCOPED_TRACE(text);
    EXPECT_EQ(classify_panic_message(text), text);
    // Only the known beginning is returned. For "index out of bounds: the len is 3" and so on, the
    // result ends before the colon, which drops the numbers and the path.
    EXPECT_EQ(classify_panic_message(text + ": the len is 3 but the index is 5 in /home/alice"), text);
  }
  // Near misses: nothing at all, a known text in the middle, another letter case, a text cut short
  // and a leading space. Each must give the fixed summary, since an unrecognised message may quote
  // private data, as the last one does.
  for (std::string_view other : {"", "while saving: index out of bounds", "Index out of bounds", "index out of",
                                 " explicit panic", "Could not open /home/alice/notes.txt"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(classify_panic_message(other), kPanicMessageOmittedSummary);
  }
}

TEST(PanicEvidence, ScrubsEveryPathFromBacktraces) {
  // Two rows pin sizes. 191 letters plus ".cpp:12:5" make 200 bytes and are kept; one letter more
  // is omitted. The euro sign after 16,382 letters fills bytes 16,383 to 16,385, so a cut at
  // 16,384 would split it, and it is dropped whole.
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A line starting with "at" and a path is rebuilt as four spaces, "at" and the bare file name,
  // but only if the name has a line and column and no space; otherwise the path is omitted. On
  // other lines a path is replaced together with what follows it, so "open D:/data/x failed" loses
  // "failed". A lone carriage return ends a path but stays in the text, while CRLF becomes a line
  // feed and a final line end is dropped.
  const Case cases[] = {
      {"a source line", "      at /x/src/store.cpp:12:5", "    at store.cpp:12:5"},
      {"a header line", "at /home/alice/murmlet/src/base/panic.h:40:3", "    at panic.h:40:3"},
      {"a libc line", "             at /usr/lib/x86_64-linux-gnu/libc.so.6", "    at [path omitted]"},
      {"a drive-letter source line", "  at C:\\Users\\alice\\src\\store.cpp:12:5", "    at store.cpp:12:5"},
      {"a file name with a space", "at /x/my file.cpp:1:1", "    at [path omitted]"},
      {"a source name without a line", "at /x/store.cpp", "    at [path omitted]"},
      {"a frame line without paths", "  12: 0x7f3a12 murmlet::save_record(int)",
       "  12: 0x7f3a12 murmlet::save_record(int)"},
      {"a frame line holding /x/y", "   4: load_file /x/y and more", "   4: load_file [path omitted]"},
      {"a drive-letter path", "   3: handler C:\\Users\\alice\\notes.txt", "   3: handler [path omitted]"},
      {"a forward-slash drive path", "open D:/data/x failed", "open [path omitted]"},
      {"a share path", "copy \\\\server\\share\\notes.txt", "copy [path omitted]"},
      {"CRLF line ends", "   0: main\r\n      at /x/main.cpp:3:1\r\n", "   0: main\n    at main.cpp:3:1"},
      {"a final line feed", "a\n", "a"},
      {"an empty line kept", "a\n\nb", "a\n\nb"},
      {"a lone carriage return", "x /a\r/b", "x [path omitted]\r[path omitted]"},
      {"too short for the at rule", "at", "at"},
      {"a 200-byte piece", "at /x/" + std::string(191, 'f') + ".cpp:12:5",
       "    at " + std::string(191, 'f') + ".cpp:12:5"},
      {"a 201-byte piece", "at /x/" + std::string(192, 'f') + ".cpp:12:5", "    at [path omitted]"},
      {"a 3-byte character across the cut", std::string(16'382, 'a') + "\u20ac", std::string(16'382, 'a')},
      {"the empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scrubbed = scrub_backtrace(c.text);
    EXPECT_EQ(scrubbed, c.expected);
    // The crash monitor cleans stored evidence again: cleaning twice changes nothing more.
    EXPECT_EQ(scrub_backtrace(scrubbed), scrubbed);
  }
}

TEST(PanicEvidence, RecordsLocationsAndThreadsWithoutPrivateNames) {
  struct LocationCase {
    std::string file;
    std::uint32_t line;
    std::string expected;
  };
  // The file name must fit in 160 bytes: 156 letters plus ".cpp" fit, 157 do not. A name that is
  // too long, or holds a space or a non-ASCII letter, becomes "unknown", but its line number is
  // kept, as in "unknown:5".
  const LocationCase locations[] = {
      {"/home/alice/murmlet/src/store/store.cpp", 12, "store.cpp:12"},
      {"C:\\src\\store.cpp", 3, "store.cpp:3"},
      {"/x/my notes.cpp", 5, "unknown:5"},
      {"/x/" + std::string(156, 'n') + ".cpp", 6, std::string(156, 'n') + ".cpp:6"},
      {"/x/" + std::string(157, 'n') + ".cpp", 7, "unknown:7"},
      {"/x/caf\u00e9.cpp", 8, "unknown:8"},
      {"unknown", 0, "unknown:0"},
  };
  for (const LocationCase& c : locations) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(panic_location(c.file, c.line), c.expected);
  }
  // The first two names pass through unchanged; the other three are merged into one label, so
  // their own names do not reach the record.
  const std::pair<std::string, std::string> threads[] = {
      {"main", "main"},
      {"async-worker", "async-worker"},
      {"dictation-recognition", "app-thread"},
      {"blocking-worker", "app-thread"},
      {"unnamed", "app-thread"},
  };
  for (const auto& [name, category] : threads) EXPECT_EQ(panic_thread_category(name), category) << name;
}

// What the crash child left behind, and what the next start made of it.
struct ChildCase {
  // Passed to the child as its only argument after the program name.
  std::string mode;
  // Expected twice: as the category in the evidence and as the summary of the crash the next start
  // offers.
  std::string category;
  bool location_at_printed_line;  // "crash_child.cpp:<line it printed>", else "unknown:0"
  std::string thread;
  int exit_status;  // -1: ended by `signal`
  // Zero when the child exits by itself.
  int signal;
  bool backtrace_names_child;  // the backtrace holds "at crash_child.cpp:"
};

TEST(PanicEvidence, EachWayOfFailingLeavesCleanEvidenceThatTheNextStartReports) {
  // The modes "optional" and "twice" end with status 0 and must still leave evidence. The rows
  // that expect a printed line as location are the same ones whose backtrace names the child's
  // source; the others have neither.
  const ChildCase cases[] = {
      {"panic-index", "index out of bounds", true, "app-thread", -1, SIGABRT, true},
      {"optional", std::string(empty_optional_access_text()), false, "async-worker", 0, 0, false},
      {"uncaught", std::string(kPanicMessageOmittedSummary), false, "app-thread", -1, SIGABRT, false},
      {"divide", "attempt to divide by zero", false, "main", -1, SIGFPE, false},
      {"segv", std::string(kPanicMessageOmittedSummary), false, "main", -1, SIGSEGV, false},
      {"twice", "attempt to divide by zero", true, "main", 0, 0, true},
      {"formatted", std::string(kPanicMessageOmittedSummary), true, "main", -1, SIGABRT, true},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::TempDir data;
    // The child finds its data folder through this variable, so the evidence lands in the crash
    // folder of the temporary directory.
    std::map<std::string, std::string> environment{{"MURMLET_DATA_DIR", data.path()}};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer would take the fatal signals and report the child's deliberate faults
    // itself; the child's own handler is what is tested.
    const char* options = std::getenv("ASAN_OPTIONS");
    // getenv returns null for an unset variable, and a std::string cannot be built from null. The
    // settings come after the caller's own, because a later value of a flag replaces an earlier
    // one.
    environment["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") +
                                  ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"
                                  ":detect_leaks=0";
#endif
    const testing::ProgramRun run = testing::run_program(CRASH_CHILD_BINARY, {CRASH_CHILD_BINARY, c.mode}, environment);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.standard_error;
    EXPECT_EQ(run.signal, c.signal) << run.standard_error;

    const std::string bytes = testing::read_file(data / "crash" / "last-panic.json");
    // The text is parsed twice: this parse refuses repeated keys, and the record below is walked
    // to list the keys in the order they were written.
    auto evidence = json::parse_document(bytes, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(evidence.has_value()) << bytes;
    std::vector<std::string> keys;
    const json::Record in_order = json::Record::parse(bytes);
    for (const auto& [key, value] : in_order.items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"category", "location", "thread", "version", "platform", "at", "backtrace"}));
    std::string location = "unknown:0";
    if (c.location_at_printed_line) {
      const std::size_t at = run.standard_output.rfind("line ");
      ASSERT_NE(at, std::string::npos) << run.standard_output;
      location = "crash_child.cpp:" + run.standard_output.substr(at + 5, run.standard_output.find('\n', at) - at - 5);
    }
    EXPECT_EQ((*evidence)["category"], c.category);
    EXPECT_EQ((*evidence)["location"], location);
    EXPECT_EQ((*evidence)["thread"], c.thread);
    EXPECT_EQ((*evidence)["version"], MURMLET_VERSION);
    EXPECT_EQ((*evidence)["platform"], "macos");
    EXPECT_FALSE((*evidence)["at"].get<std::string>().empty());
    const std::string backtrace = (*evidence)["backtrace"];
    // No slash of either kind may be left, since either could belong to a path.
    EXPECT_EQ(backtrace.find('/'), std::string::npos) << backtrace;
    EXPECT_EQ(backtrace.find('\\'), std::string::npos) << backtrace;
    if (c.backtrace_names_child) {
      // Four spaces are the indent the scrubber gives to source lines, whatever indent they had
      // before.
      EXPECT_NE(backtrace.find("    at crash_child.cpp:"), std::string::npos) << backtrace;
    }
    // The raw message never reaches the evidence, whoever formatted it.
    EXPECT_EQ(bytes.find("alice"), std::string::npos) << bytes;

    auto next = start_crash_monitor(data.path());
    ASSERT_TRUE(next.has_value()) << next.error().message;
    auto pending = read_pending_crash(**next);
    ASSERT_TRUE(pending.has_value() && pending->has_value());
    const PendingCrash& crash = **pending;
    EXPECT_EQ(crash.reason, "panic");
    EXPECT_EQ(crash.app.version, MURMLET_VERSION);
    EXPECT_EQ(crash.crash.summary, c.category);
    EXPECT_EQ(crash.crash.location, location);
    // This equality needs the scrubber to leave its own output unchanged, as the backtrace test
    // above demands.
    EXPECT_EQ(crash.crash.backtrace, backtrace);
    EXPECT_FALSE(fs::exists(data / "crash" / "last-panic.json"));
  }
}

}  // namespace
}  // namespace murmlet
