/*
 * Checks the recognition event log from its text form to its files on disk. One group formats
 * events and parses the result back; another hands ready lines to append_recognition_log_line in a
 * temporary folder and looks at the log and its two rotations, recognition.1.jsonl being the
 * newer. The last test goes through record_recognition_event, which needs
 * install_recognition_diagnostics first; that setting is state of the process, so the test starts
 * its own binary again as a child and reads the log the child left.
 */
#include "store/recognition_diagnostics.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Cuts at each newline; a final newline adds no empty line, while text after the last newline
// still counts as one: "a\nb\n" and "a\nb" both give "a" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

TEST(RecognitionDiagnostics, FormatsOneCompactLineWithTheKeysInByteOrder) {
  std::string line = format_recognition_event_json("load-start", "qwen3-asr-1.7b-q4-cpu", 4242, 7, 15, 3);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The time differs from run to run, so the line is compared in two pieces: the nine bytes of the
  // at_ms key, then everything from the first comma on.
  std::size_t at_ms_end = line.find(',');
  ASSERT_EQ(line.substr(0, 9), "{\"at_ms\":");
  EXPECT_EQ(line.substr(at_ms_end),
            ",\"event\":\"load-start\",\"model\":\"qwen3-asr-1.7b-q4-cpu\",\"ms\":15,\"pid\":4242,\"session\":7,"
            "\"v\":1,\"value\":3}\n");
  auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(parsed);
  // 1.6 trillion milliseconds after 1970 falls in September 2020; a time written in seconds, a
  // thousand times smaller, would fail here.
  EXPECT_GT((*parsed)["at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
}

TEST(RecognitionDiagnostics, ReplacesModelIdsOutsideTheAllowedAlphabetOrLength) {
  struct Case {
    std::string model;
    std::string written;
  };
  // The id may be empty, and its length limit is 80: 80 letters come back as given, 81 are
  // replaced.
  const std::vector<Case> cases = {
      {"qwen3-asr-1.7b-q4-cpu", "qwen3-asr-1.7b-q4-cpu"},
      {"", ""},
      {"models/qwen", "invalid-model-id"},
      {"two words", "invalid-model-id"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "invalid-model-id"},
  };
  for (const Case& c : cases) {
    auto parsed =
        json::parse_document(format_recognition_event_json("e", c.model, 1, 0, 0, 0), json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << c.model;
    EXPECT_EQ((*parsed)["model"].get<std::string>(), c.written) << c.model;
  }
}

TEST(RecognitionDiagnostics, RotatesBeforeALineWouldPassTheCap) {
  TempDir folder;
  // The cap is 524,288 bytes. 524,200 and the 100-byte line make 524,300, so each file moves up
  // one number first and the text "oldest" drops out.
  write_file(folder / "recognition.jsonl", std::string(524'200, 'x'));
  write_file(folder / "recognition.1.jsonl", "previous");
  write_file(folder / "recognition.2.jsonl", "oldest");
  std::string line = std::string(99, 'y') + "\n";
  append_recognition_log_line(folder.path(), line);
  EXPECT_EQ(read_file(folder / "recognition.jsonl"), line);
  EXPECT_EQ(read_file(folder / "recognition.1.jsonl").size(), 524'200u);
  EXPECT_EQ(read_file(folder / "recognition.2.jsonl"), "previous");
}

TEST(RecognitionDiagnostics, KeepsAFileThatReachesTheCapExactly) {
  TempDir folder;
  // 524,188 and 100 bytes make exactly 524,288, which still fits; the two bytes of "z\n" then pass
  // the cap and start a new log.
  write_file(folder / "recognition.jsonl", std::string(524'188, 'x'));
  append_recognition_log_line(folder.path(), std::string(99, 'y') + "\n");
  EXPECT_EQ(std::filesystem::file_size(folder / "recognition.jsonl"), 524'288u);
  EXPECT_FALSE(std::filesystem::exists(folder / "recognition.1.jsonl"));
  append_recognition_log_line(folder.path(), "z\n");
  EXPECT_EQ(read_file(folder / "recognition.jsonl"), "z\n");
  EXPECT_EQ(std::filesystem::file_size(folder / "recognition.1.jsonl"), 524'288u);
}

// A log that is not a regular file of the folder gets no line, and the append does not wait: a
// FIFO nobody reads would otherwise hold every event of the process, and a link would carry the
// lines out of the folder.
TEST(RecognitionDiagnostics, AppendsOnlyToARegularFileOfTheFolder) {
  TempDir elsewhere;
  write_file(elsewhere / "outside.jsonl", "");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link out of the folder",
       [&](const std::filesystem::path& path) { std::filesystem::create_symlink(elsewhere / "outside.jsonl", path); }},
      {"folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    c.make(folder / "recognition.jsonl");
    append_recognition_log_line(folder.path(), "{\"event\":\"x\"}\n");
    EXPECT_EQ(read_file(elsewhere / "outside.jsonl"), "");
    // symlink_status looks at the entry itself, so a link counts as a link even though its target
    // is a regular file.
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "recognition.jsonl")));
  }
}

TEST(RecognitionDiagnostics, DropsALineLongerThanTheCap) {
  TempDir folder;
  // One byte over the cap: no rotation could make room for this line, so not even an empty log is
  // created.
  append_recognition_log_line(folder.path(), std::string(524'289, 'x'));
  EXPECT_FALSE(std::filesystem::exists(folder / "recognition.jsonl"));
}

// Permission bits of the file at `path`.
unsigned permission_bits(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// With an empty file-creation mask only the mode the log asks for protects the file.
TEST(RecognitionDiagnostics, CreatesTheLogAndItsRotationsForTheUserAlone) {
  TempDir folder;
  // The mask belongs to the whole process, so the modes are gathered first and the old mask is
  // back before they are compared.
  mode_t previous_mask = ::umask(0);
  // 100,001 bytes with the newline: five lines take 500,005 bytes and fit, a sixth would make
  // 600,006.
  const std::string line = std::string(100'000, 'x') + "\n";
  append_recognition_log_line(folder.path(), line);
  unsigned new_log = permission_bits(folder / "recognition.jsonl");
  // Six lines pass the cap: the sixth starts a new log and the first five become the previous.
  for (int i = 0; i < 5; ++i) append_recognition_log_line(folder.path(), line);
  unsigned rotated = permission_bits(folder / "recognition.1.jsonl");
  unsigned after_rotation = permission_bits(folder / "recognition.jsonl");
  ::umask(previous_mask);
  EXPECT_EQ(new_log, 0600u);
  EXPECT_EQ(rotated, 0600u);
  EXPECT_EQ(after_rotation, 0600u);
  EXPECT_EQ(std::filesystem::file_size(folder / "recognition.1.jsonl"), 5 * line.size());
  EXPECT_EQ(read_file(folder / "recognition.jsonl"), line);
}

// The folder is installed once per process, so each case runs in a child of its own.
MURMLET_CHILD_ROUTINE(diagnostics_before_and_after_install) {
  // The arguments begin after the --child option, so the first is the folder.
  std::filesystem::path folder = argv[0];
  record_recognition_event("before-install", "", 1, 0, 0, 0);
  // A status of its own tells a line written too early from other failures of the child.
  if (std::filesystem::exists(folder / "recognition.jsonl")) return 10;
  install_recognition_diagnostics(folder);
  install_recognition_diagnostics(folder / "elsewhere");  // ignored: the folder never changes
  std::thread other([] {
    for (int i = 0; i < 50; ++i) record_recognition_event("from-other", "", 2, 1, 0, 0);
  });
  for (int i = 0; i < 50; ++i) record_recognition_event("from-main", "", 3, 2, 0, 0);
  other.join();
  return 0;
}

TEST(RecognitionDiagnostics, WritesNothingBeforeInstallThenWholeLinesFromEveryThread) {
  TempDir folder;
  auto run = testing::run_program(
      testing::test_binary_path(),
      {testing::test_binary_path(), "--child=diagnostics_before_and_after_install", folder.path().string()});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
  std::vector<std::string> lines = split_lines(read_file(folder / "recognition.jsonl"));
  // Two threads wrote 50 lines each. A lost line changes the count, and two lines mixed into one
  // another would not parse.
  ASSERT_EQ(lines.size(), 100u);
  int from_other = 0;
  for (const std::string& line : lines) {
    auto parsed = json::parse_document(line, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(parsed) << line;
    EXPECT_NE((*parsed)["event"], "before-install");
    if ((*parsed)["event"] == "from-other") ++from_other;
  }
  EXPECT_EQ(from_other, 50);
}

}  // namespace
}  // namespace murmlet
