/*
 * Pins down what is accepted from the diarization worker and how long it may run, without starting
 * a process. One helper wraps turns in a version 1 document, which the tests write to disk and
 * read back through read_speaker_turns_file() together with a length of the audio. Documents of
 * the wrong shape are refused with the reader's message and a position, well-formed ones with
 * impossible values with one fixed sentence. The time limit is checked on its own as a function of
 * the length in seconds.
 */
#include "meetings/diarization_process.h"

#include <chrono>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string turns_json(const std::string& turns) { return R"({"version":1,"turns":[)" + turns + "]}"; }

// A document of exactly `size` bytes: two turns, then spaces.
std::string padded_to(std::size_t size) {
  std::string text = turns_json(R"({"start":0,"end":1,"speaker":0},{"start":1,"end":2,"speaker":1})");
  // JSON allows white space after the document, so the padding changes the size and nothing else.
  // The size must be larger than the two turns, or resize() would cut them.
  text.resize(size, ' ');
  return text;
}

// All documents are checked against 3 s of audio. Several cases come in pairs on either side of a
// limit: an end at 3.02 or 3.03 s, speaker 7 or 8, and 33,554,432 bytes or one more.
TEST(WorkerOutputFile, AcceptsOnlyTheWorkersOutputThatFitsTheAudio) {
  TempDir temp;
  const fs::path file = temp / "out.json";
  const std::string invalid_labels = "Invalid speaker labels from diarization worker.";
  // The column is left out because it differs from case to case; failures are compared as
  // prefixes.
  const std::string reader_error = "Invalid data in out.json at line 1, column ";
  struct Case {
    const char* what;
    std::string document;
    std::string failure;  // a prefix; empty when read
    std::size_t turns = 0;
  };
  // Speaker 4294967296 is 2^32 and would become a valid 0 if it were cut to 32 bits. Turns are
  // ordered by start and then by speaker, so equal starts pass only when the speaker number rises.
  // An unknown key is refused at the top level but passed over inside a turn.
  const Case cases[] = {
      {"two voices", turns_json(R"({"start":0,"end":1.5,"speaker":0},{"start":1.5,"end":3,"speaker":1})"), "", 2},
      {"version 2", R"({"version":2,"turns":[]})", invalid_labels},
      {"version 1.5", R"({"version":1.5,"turns":[]})", reader_error},
      {"an extra top-level key", R"({"version":1,"turns":[],"speakers":2})", reader_error},
      {"no turns", R"({"version":1})", reader_error},
      {"no version", R"({"turns":[]})", reader_error},
      {"version twice", R"({"version":1,"version":1,"turns":[]})", reader_error},
      {"a list, not an object", R"([1])", reader_error},
      {"a turn with an extra key", turns_json(R"({"start":0,"end":1,"speaker":0,"confidence":0.9})"), "", 1},
      {"a turn without its speaker", turns_json(R"({"start":0,"end":1})"), reader_error},
      {"a turn with its start twice", turns_json(R"({"start":0,"start":0,"end":1,"speaker":0})"), reader_error},
      {"end equal to start", turns_json(R"({"start":1,"end":1,"speaker":0})"), invalid_labels},
      {"end before start", turns_json(R"({"start":1,"end":0.5,"speaker":0})"), invalid_labels},
      {"a negative start", turns_json(R"({"start":-0.5,"end":1,"speaker":0})"), invalid_labels},
      {"an end 0.02 s after the audio", turns_json(R"({"start":2,"end":3.02,"speaker":0})"), "", 1},
      {"an end 0.03 s after the audio", turns_json(R"({"start":2,"end":3.03,"speaker":0})"), invalid_labels},
      {"speaker 7", turns_json(R"({"start":0,"end":1,"speaker":7})"), "", 1},
      {"speaker 8", turns_json(R"({"start":0,"end":1,"speaker":8})"), invalid_labels},
      {"speaker beyond 32 bits", turns_json(R"({"start":0,"end":1,"speaker":4294967296})"), invalid_labels},
      {"speaker -1", turns_json(R"({"start":0,"end":1,"speaker":-1})"), reader_error},
      {"speaker 1.5", turns_json(R"({"start":0,"end":1,"speaker":1.5})"), reader_error},
      {"speaker as text", turns_json(R"({"start":0,"end":1,"speaker":"0"})"), reader_error},
      {"turns out of order", turns_json(R"({"start":1,"end":2,"speaker":0},{"start":0,"end":1,"speaker":1})"),
       invalid_labels},
      {"equal starts, decreasing speaker",
       turns_json(R"({"start":1,"end":2,"speaker":1},{"start":1,"end":2,"speaker":0})"), invalid_labels},
      {"equal starts, increasing speaker",
       turns_json(R"({"start":1,"end":2,"speaker":0},{"start":1,"end":2,"speaker":1})"), "", 2},
      {"an empty list", turns_json(""), "", 0},
      {"a byte-order mark", "\xEF\xBB\xBF" + turns_json(R"({"start":0,"end":1,"speaker":0})"), "", 1},
      {"not JSON", "{\"version\":1,", reader_error},
      {"32 MiB", padded_to(33'554'432), "", 2},
      {"32 MiB and one byte", padded_to(33'554'433), "A data file exceeds the 32 MiB limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(file, c.document);
    // The length of 3.0 s is what the end times in the cases are measured against.
    auto turns = read_speaker_turns_file(file, 3.0);
    if (!c.failure.empty()) {
      ASSERT_FALSE(turns.has_value());
      EXPECT_TRUE(turns.error().message.starts_with(c.failure)) << turns.error().message;
      continue;
    }
    ASSERT_TRUE(turns.has_value()) << turns.error().message;
    EXPECT_EQ(turns->size(), c.turns);
  }
}

// The times are multiples of a quarter and exact in binary, so they can be compared with ==. The
// second turn ends precisely at the given length of 2.75 s, and both begin together with speakers
// 3 and 5.
TEST(WorkerOutputFile, KeepsTheTurnsAsWrittenAndNamesAMissingFile) {
  TempDir temp;
  testing::write_file(temp / "out.json",
                      turns_json(R"({"start":0.25,"end":1.5,"speaker":3},{"start":0.25,"end":2.75,"speaker":5})"));
  auto turns = read_speaker_turns_file(temp / "out.json", 2.75);
  ASSERT_TRUE(turns.has_value()) << turns.error().message;
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].start_seconds, 0.25);
  EXPECT_EQ((*turns)[0].end_seconds, 1.5);
  EXPECT_EQ((*turns)[0].speaker, 3u);
  EXPECT_EQ((*turns)[1].end_seconds, 2.75);
  EXPECT_EQ((*turns)[1].speaker, 5u);

  auto missing = read_speaker_turns_file(temp / "absent.json", 2.75);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Cannot read " + (temp / "absent.json").string() + ": No such file or directory");
}

TEST(DiarizationTimeLimit, GrowsByATenthOfTheAudioOverTwoMinutes) {
  using std::chrono::milliseconds;
  // The limit is 120 s plus a tenth of the audio: 95.5 s gives 9.55 + 120 = 129.55 s. The absurd
  // length of 1e30 s shows the cap of fifty years of 365 days, without which the value would
  // overflow the duration type.
  const std::pair<double, milliseconds> cases[] = {
      {0, milliseconds(120'000)},
      {36'000, milliseconds(3'720'000)},  // ten hours
      {95.5, milliseconds(129'550)},
      {1e30, std::chrono::duration_cast<milliseconds>(std::chrono::hours(24 * 365 * 50))},
  };
  for (auto [seconds, limit] : cases) {
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(diarization_time_limit(seconds)), limit) << seconds;
  }
}

}  // namespace
}  // namespace murmlet
