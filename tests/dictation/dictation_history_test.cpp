/*
 * Checks how dictation records become JSON files and come back. The tests that touch files build a
 * HistoryFixture, whose store is rooted in a temporary folder; records enter its dictations folder
 * through write_dictation_record or as hand-written text, and are then read singly by id or
 * scanned together. Refusals are compared by their exact message, and one bad file must fail a
 * whole scan. The last test calls the detail function that takes the file limit as an argument, so
 * a handful of files is enough to reach it.
 */
#include "dictation/dictation_history.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Members are destroyed in reverse order, so temp comes first and the folder outlives the store
// that is rooted in it.
struct HistoryFixture {
  TempDir temp;
  DataStore store;

  HistoryFixture() {
    // add writes through a plain ofstream, which creates no folders and whose failure goes
    // unnoticed there, so the folder has to exist beforehand.
    fs::create_directories(temp / "dictations");
    store = make_data_store(temp.path());
  }

  fs::path folder() const { return temp / "dictations"; }

  // A minimal record file, written directly (the way a crash-free writer would leave it).
  void add(std::string_view id, std::string_view created_at, std::string_view stored_id = {}) const {
    // stored_id lets the id inside the file differ from the file's name; left empty, both are id.
    // The values are inserted without JSON escaping, so they must not hold quotes or backslashes.
    std::string file_id(stored_id.empty() ? id : stored_id);
    std::ofstream(folder() / (std::string(id) + ".json"))
        << fmt::format(R"({{"id": "{}", "createdAt": "{}", "raw": "r", "published": "p"}})", file_id, created_at);
  }

  // A successful scan gives an empty string, so comparing with an expected message also fails when
  // the scan wrongly succeeds.
  std::string scan_error(std::size_t limit = 10) const {
    auto scanned = scan_dictation_history(store, limit);
    return scanned ? "" : scanned.error().message;
  }
  std::vector<std::string> scan_ids(std::size_t limit) const {
    std::vector<std::string> ids;
    auto scanned = scan_dictation_history(store, limit);
    EXPECT_TRUE(scanned.has_value()) << scanned.error().message;
    // A failed scan falls back to an empty list here, so the test carries on after the failed
    // expectation without reading an absent value.
    for (const DictationRecord& record : scanned.value_or(std::vector<DictationRecord>{})) ids.push_back(record.id);
    return ids;
  }
};

TEST(DictationHistory, ParsesRfc3339DateTimesWithTheirOffsets) {
  struct Case {
    std::string text;
    std::optional<UtcInstant> expected;
  };
  // The offset is subtracted to reach UTC: 01:00 at +01:00 is 00:00Z, and so is 23:30 of the day
  // before at -00:30. Lower-case t and z and a space as separator are accepted, the tenth fraction
  // digit is dropped, and the leap second 23:59:60 counts as midnight of 2017-01-01. Refused are
  // 29 February in a common year, hour 24, a missing offset, a point without digits, an offset
  // without a colon, trailing text and a one-digit month.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", UtcInstant{0, 0}},
      {"1970-01-01T01:00:00+01:00", UtcInstant{0, 0}},
      {"1969-12-31t23:30:00-00:30", UtcInstant{0, 0}},
      {"2024-02-29T12:00:00.5z", UtcInstant{1709208000, 500'000'000}},
      {"2024-02-29 12:00:00.1234567891Z", UtcInstant{1709208000, 123'456'789}},
      {"2016-12-31T23:59:60Z", UtcInstant{1483228800, 0}},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T12:00:00", std::nullopt},
      {"2024-01-01T12:00:00.Z", std::nullopt},
      {"2024-01-01T12:00:00+0100", std::nullopt},
      {"2024-01-01T12:00:00Z ", std::nullopt},
      {"2024-1-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_instant(c.text), c.expected) << c.text;
}

TEST(DictationHistory, WritesEveryKeyInOrderAndReadsTheRecordBack) {
  HistoryFixture fixture;
  // The optional fields left unset here must be written as null rather than left out, and the ö
  // must reach the file as UTF-8, not as an escape.
  DictationRecord record{.id = "d1",
                         .created_at = "2026-01-05T09:03:07Z",
                         .raw = "hello wörld",
                         .published = "Hello, wörld.",
                         .target_app = "com.example.Notes",
                         .publication_stage = "edited",
                         .recognition_completeness = RecognitionCompleteness::Incomplete,
                         .recognition_warnings = {"w1"}};
  ASSERT_TRUE(write_dictation_record(fixture.store, dictation_record_path(fixture.store, "d1"), record));
  EXPECT_EQ(read_file(fixture.folder() / "d1.json"), R"({
  "id": "d1",
  "createdAt": "2026-01-05T09:03:07Z",
  "raw": "hello wörld",
  "published": "Hello, wörld.",
  "targetApp": "com.example.Notes",
  "preModelText": null,
  "publicationStage": "edited",
  "guardReason": null,
  "cleanupStatus": null,
  "recognitionCompleteness": "incomplete",
  "recognitionWarnings": [
    "w1"
  ]
})");
  EXPECT_EQ(read_dictation_record(fixture.store, "d1"), record);
  EXPECT_EQ(serialize_dictation_record(record).dump(),
            json::Record::parse(read_file(fixture.folder() / "d1.json")).dump());

  // The path lies one level above the store's root, so the write is refused although the file name
  // and the record are valid.
  auto outside = write_dictation_record(fixture.store, fixture.temp.path().parent_path() / "d1.json", record);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "The requested path is outside the app data directory.");
}

TEST(DictationHistory, ReadsDefaultsAndRefusesBadRecords) {
  HistoryFixture fixture;
  // The file begins with a UTF-8 byte order mark, which the reader has to skip. The absent
  // completeness and warnings take their defaults, and the unknown key extra is ignored.
  write_file(
      fixture.folder() / "plain.json",
      "\xEF\xBB\xBF{\"id\": \"plain\", \"createdAt\": \"2026-01-05T09:03:07Z\", \"raw\": \"r\", \"published\": \"p\", "
      "\"targetApp\": null, \"extra\": 1}");
  DictationRecord plain = read_dictation_record(fixture.store, "plain").value();
  EXPECT_EQ(plain.recognition_completeness, RecognitionCompleteness::Complete);
  EXPECT_TRUE(plain.recognition_warnings.empty());
  EXPECT_FALSE(plain.target_app.has_value());

  struct Case {
    std::string id;
    std::string contents;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nopub", R"({"id": "nopub", "createdAt": "x", "raw": "r"})",
       "Invalid data in nopub.json at line 1, column 1. The original file was preserved."},
      {"other", R"({"id": "else", "createdAt": "x", "raw": "r", "published": "p"})",
       "The dictation record has a mismatched identifier."},
      {"nul", R"({"id": "nul", "createdAt": "x", "raw": "a\u0000", "published": "p"})",
       "Raw dictation exceeds the 2 MiB text limit or contains a null character."},
      {"nulpub", R"({"id": "nulpub", "createdAt": "x", "raw": "a", "published": "\u0000"})",
       "Published dictation exceeds the 2 MiB text limit or contains a null character."},
      {"bad/../x", "", "Invalid record identifier."},
  };
  for (const Case& c : cases) {
    if (!c.contents.empty()) write_file(fixture.folder() / (c.id + ".json"), c.contents);
    auto read = read_dictation_record(fixture.store, c.id);
    ASSERT_FALSE(read.has_value()) << c.id;
    EXPECT_EQ(read.error().message, c.expected) << c.id;
  }
}

TEST(DictationHistory, ScansNewestFirstWithTheGreaterIdFirstForEqualTimes) {
  HistoryFixture fixture;
  // "ab" at 12:00Z and "a" at 14:00+02:00 are the same instant, so the greater id "ab" comes
  // first; sorting createdAt as text would put "a" ahead.
  fixture.add("old", "2024-01-01T00:00:00Z");
  fixture.add("ab", "2024-06-01T12:00:00Z");
  fixture.add("a", "2024-06-01T14:00:00+02:00");  // the same instant
  fixture.add("b", "2024-06-01T11:00:00Z");
  fixture.add("new", "2025-01-01T00:00:00.000000001Z");
  // Neither file ends in .json, so both are passed over; the lone brace would otherwise fail the
  // scan as broken JSON.
  std::ofstream(fixture.folder() / "note.txt") << "not a record";
  std::ofstream(fixture.folder() / ".murmlet-0123456789abcdef0123456789abcdef.tmp") << "{";

  EXPECT_EQ(fixture.scan_ids(10), (std::vector<std::string>{"new", "ab", "a", "b", "old"}));
  EXPECT_EQ(fixture.scan_ids(2), (std::vector<std::string>{"new", "ab"}));
  EXPECT_TRUE(fixture.scan_ids(0).empty());
  // With the five above this makes 125 records. A scan asked for 500 still returns 100, while the
  // plain listing below gives all 125.
  for (int i = 0; i < 120; ++i) fixture.add(fmt::format("n{:03}", i), fmt::format("2023-01-01T00:00:{:02}Z", i % 60));
  EXPECT_EQ(fixture.scan_ids(500).size(), 100u);

  auto guard = lock_data_store(fixture.store);
  auto files = list_dictation_files(fixture.store);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(files->size(), 125u);
}

TEST(DictationHistory, FailsTheWholeScanForOneBadFile) {
  struct Case {
    std::string name;
    std::function<void(const HistoryFixture&)> add;
    std::string expected;
  };
  // Each case spoils a folder that already holds one valid record, so the error also shows that
  // the scan does not return the good part. The byte \xFF can't occur in UTF-8, and "one.two"
  // fails because of the dot in its name.
  const std::vector<Case> cases = {
      {"mismatched id", [](const HistoryFixture& f) { f.add("one", "2024-01-01T00:00:00Z", "two"); },
       "A dictation record has a mismatched identifier."},
      {"bad date", [](const HistoryFixture& f) { f.add("one", "yesterday"); },
       "A dictation record has an invalid creation date."},
      {"bad name", [](const HistoryFixture& f) { f.add("one.two", "2024-01-01T00:00:00Z"); },
       "Invalid record identifier."},
      {"not UTF-8", [](const HistoryFixture& f) { f.add("\xFF", "2024-01-01T00:00:00Z"); },
       "A dictation filename is invalid."},
      {"no folder", [](const HistoryFixture& f) { fs::remove_all(f.folder()); },
       "Cannot list dictation history: No such file or directory"},
  };
  for (const Case& c : cases) {
    HistoryFixture fixture;
    fixture.add("good", "2024-01-01T00:00:00Z");
    c.add(fixture);
    EXPECT_EQ(fixture.scan_error(), c.expected) << c.name;
  }
}

TEST(DictationHistory, StopsAtTheScanFileLimit) {
  HistoryFixture fixture;
  for (int i = 0; i < 6; ++i) fixture.add(fmt::format("r{}", i), fmt::format("2024-01-01T00:00:0{}Z", i));
  // Six files stand against a file limit of 5, the third argument; the message still speaks of
  // 20,000.
  auto over = dictation_history_detail::scan_dictation_history(fixture.store, 10, 5);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Dictation history exceeds the 20,000-record scan limit.");
  fs::remove(fixture.folder() / "r0.json");
  // Five files equal the limit, which is allowed. The result limit of 2 restricts only what is
  // returned, not how many files may exist, and the newest, r5, still comes first.
  auto at_limit = dictation_history_detail::scan_dictation_history(fixture.store, 2, 5);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  ASSERT_EQ(at_limit->size(), 2u);
  EXPECT_EQ((*at_limit)[0].id, "r5");
  // Files with another extension do not count.
  std::ofstream(fixture.folder() / "r0.txt") << "x";
  EXPECT_TRUE(dictation_history_detail::scan_dictation_history(fixture.store, 2, 5).has_value());
}

}  // namespace
}  // namespace murmlet
