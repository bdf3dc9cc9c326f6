/*
 * Checks the pure functions behind the process entry, without starting a process: recognising a
 * flag, picking a worker's arguments, and turning a failure into the text and path of an error
 * file. The first group works on plain argument lists whose element 0 is the program name. The
 * second feeds text through the same clean-up twice, once by way of the error text and once by way
 * of the appending function, and compares both with one expected result.
 */
#include "lib/entry.h"

#include <csignal>
#include <gtest/gtest.h>
#include <optional>

#include "base/text_utf8.h"
#include "diarization/worker.h"
#include "recognition/granite_worker.h"
#include "shell/login_item.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::ProgramRun;
using testing::TempDir;

// The misses vary one thing at a time: a space before or after, an extra letter, upper case, or
// another argument in front. Each list goes through all five mode functions, so none of them may
// be more lenient than the others.
TEST(ProcessEntry, OnlyAnArgumentOfExactlyTheFlagsBytesMatches) {
  const ProcessArguments misses[] = {
      {"Murmlet"},
      {"Murmlet", "--granite-worker "},
      {"Murmlet", " --recognition-worker"},
      {"Murmlet", "--diarization-workers", "m", "a", "o"},
      {"Murmlet", "--PUNCTUATION-WORKER"},
      {"Murmlet", "x", "--granite-worker"},
      {"Murmlet", "--startup", "--recognition-worker", "127.0.0.1:9"},
      {"Murmlet", "--register-startup "},
  };
  for (const ProcessArguments& arguments : misses) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(granite_worker_mode(arguments), std::nullopt);
    EXPECT_EQ(recognition_worker_mode(arguments), std::nullopt);
    EXPECT_EQ(diarization_worker_mode(arguments), std::nullopt);
    EXPECT_EQ(punctuation_worker_mode(arguments), std::nullopt);
    EXPECT_EQ(register_startup_mode(arguments), std::nullopt);
  }
}

TEST(ProcessEntry, HandsEachWorkerItsArguments) {
  const std::string flag(kRecognitionWorkerFlag);
  EXPECT_EQ(recognition_worker_endpoint({"M", flag, "127.0.0.1:4100"}).value(), "127.0.0.1:4100");
  // Extra arguments are ignored here, while the punctuation worker below treats them as if it had
  // no endpoint.
  EXPECT_EQ(recognition_worker_endpoint({"M", flag, "127.0.0.1:4100", "extra"}).value(), "127.0.0.1:4100");
  // The second list has an endpoint that is not UTF-8: 0xC3 opens a two-byte sequence and 0x28
  // cannot continue it. It ends in the same error as an absent endpoint.
  for (const ProcessArguments& missing : {ProcessArguments{"M", flag}, ProcessArguments{"M", flag, "\xc3\x28"}}) {
    ASSERT_FALSE(recognition_worker_endpoint(missing).has_value());
    EXPECT_EQ(recognition_worker_endpoint(missing).error().message, "Missing worker endpoint.");
  }

  const std::string punctuation(kPunctuationWorkerFlag);
  EXPECT_EQ(punctuation_worker_endpoint({"M", punctuation, "ep"}), "ep");
  EXPECT_EQ(punctuation_worker_endpoint({"M", punctuation}), std::nullopt);
  EXPECT_EQ(punctuation_worker_endpoint({"M", punctuation, "ep", "x"}), std::nullopt);

  const std::string diarization(kDiarizationWorkerFlag);
  // The byte 0xFF occurs in no valid UTF-8 text but may occur in a file name, so paths must not
  // pass through text conversion.
  auto paths = diarization_worker_paths({"M", diarization, "models", "audio-\xff.wav", "out.json"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->models_folder, "models");
  EXPECT_EQ(paths->audio_file.native(), "audio-\xff.wav");  // bytes kept as they are
  EXPECT_EQ(paths->output_file, "out.json");
  EXPECT_EQ(diarization_worker_paths({"M", diarization, "models", "audio.wav"}), std::nullopt);
}

TEST(DiarizationErrorText, KeepsTheFirst2048ScalarValuesWithControlsAsSpaces) {
  // One scalar value each: ASCII, controls C0, DEL and C1, and sequences of two to four bytes.
  const std::string units[] = {
      "a", "\t", "\xc3\xa9", "\n", "\xc2\x85", "\xe2\x82\xac", "\x7f", "\xf0\x9f\x98\x80", "\xc2\xa0", "\r"};
  // The no-break space is left out on purpose: it is not a control and must survive, while the
  // two-byte NEL becomes a single space.
  const auto is_control = [](const std::string& unit) {
    return unit == "\t" || unit == "\n" || unit == "\r" || unit == "\x7f" || unit == "\xc2\x85";
  };
  std::string failure;
  std::string expected;
  // 3000 values go past the limit of 2048. The last one kept is number 2047, and 2047 % 10 = 7
  // picks the four-byte unit, so a limit counted in bytes would cut far too early.
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::string& unit = units[i % std::size(units)];
    failure += unit;
    if (i < kDiarizationErrorMaxChars) expected += is_control(unit) ? " " : unit;
  }
  EXPECT_EQ(diarization_error_text(failure), expected);
  EXPECT_EQ(diarization_error_text("short\x01text"), "short text");
  // A byte that is not valid UTF-8 turns into U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(diarization_error_text("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

// The error file's text is the one sanitizer's output: the same cases through both callers.
TEST(DiarizationErrorText, IsTheSanitizedTextOfTheFailure) {
  auto repeated = [](std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  struct Case {
    std::string failure;
    std::string written;
  };
  // In the fourth case 2047 characters leave room for one more, so "a" stays and the line feed is
  // cut before it could become a space. The case with NUL gives its length, 33, because a string
  // built from the bare literal would end at the NUL.
  const Case cases[] = {
      {repeated("a", 3000), repeated("a", 2048)},
      {"line\nfeed\tand tab\r", "line feed and tab "},
      // Outside the Basic Multilingual Plane: four bytes, one character.
      {repeated("\xf0\x9f\x8e\x99", 3000), repeated("\xf0\x9f\x8e\x99", 2048)},
      {repeated("\xf0\x9f\x8e\x99", 2047) + "a\nb", repeated("\xf0\x9f\x8e\x99", 2047) + "a"},
      {std::string("NUL\x00, DEL\x7f, NEL\xc2\x85 and NBSP\xc2\xa0 kept", 33),
       "NUL , DEL , NEL  and NBSP\xc2\xa0 kept"},
      {"  padded  ", "  padded  "},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diarization_error_text(c.failure), c.written) << c.failure.substr(0, 40);
    // The text already present must stay and must not count towards the limit: a failure of 2048
    // characters still fits in full after the prefix.
    std::string appended = "before: ";
    append_sanitized_text(appended, c.failure, kDiarizationErrorMaxChars);
    EXPECT_EQ(appended, "before: " + c.written) << c.failure.substr(0, 40);
  }
  std::string few;
  // The limit of 4 is used up by "a", the space for the tab, "b" and the replacement for 0xFF. The
  // literal is split because "\x99c" would be read as one longer escape.
  append_sanitized_text(few,
                        "a\tb\xff\xf0\x9f\x8e\x99"
                        "c",
                        4);
  EXPECT_EQ(few, "a b\xef\xbf\xbd");
}

TEST(DiarizationErrorText, ErrorFileReplacesTheOutputExtension) {
  // The last extension alone is replaced, so "a.b.json" gives "a.b.error". A dot in a folder name
  // is no extension, and "result" simply gains ".error".
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {"/w/out.json", "/w/out.error"},
      {"/w/result", "/w/result.error"},
      {"/w/a.b.json", "/w/a.b.error"},
      {"/w.d/result", "/w.d/result.error"},
  };
  for (const auto& [output, error_file] : cases) EXPECT_EQ(diarization_error_path(output), error_file);
}

}  // namespace
}  // namespace murmlet
