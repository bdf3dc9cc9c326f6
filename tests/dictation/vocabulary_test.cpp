/*
 * Exercises saving and loading of the vocabulary list against a real store in a temporary folder.
 * The tests pass entries through save_vocabulary, then compare the returned list, the list read
 * back and the exact text of vocabulary.json. Two tables of cases cover refusals: one for lists
 * handed to a save, the other for files placed on disk before a load. Each case gets its own
 * folder, so a file left by one cannot affect the next.
 */
#include "dictation/vocabulary.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kPhraseMessage =
    "Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.";

// Leaves the identifier blank and the scope unset, so a case built with it can break only the
// rules on phrases, duplicates or list length.
VocabularyEntry entry(std::string heard, std::string written = "W", bool enabled = true) {
  return {"", std::move(heard), std::move(written), enabled, std::nullopt};
}

TEST(Vocabulary, StartsEmptyAndSavesAnEmptyList) {
  TempDir temp;
  DataStore store = make_data_store(temp.path());
  EXPECT_TRUE(get_vocabulary(store).value().empty());
  ASSERT_TRUE(save_vocabulary(store, {}));
  EXPECT_EQ(read_file(temp / "vocabulary.json"), "{\n  \"schemaVersion\": 1,\n  \"entries\": []\n}");
  EXPECT_TRUE(get_vocabulary(store).value().empty());
}

TEST(Vocabulary, SavesNormalisedEntriesInOrder) {
  TempDir temp;
  DataStore store = make_data_store(temp.path());
  // The first entry has a blank id, an ideographic space (U+3000) around its phrase and a scope of
  // spaces only. The second brings its own id, which must survive the save.
  std::vector<VocabularyEntry> given = {
      {"", "\u3000 murm let \n", " Murmlet ", true, "   "},
      {"kept-id", "sequel", "SQL", false, "  code "},
  };
  auto saved = save_vocabulary(store, given);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_EQ(saved->size(), 2u);
  const VocabularyEntry& first = (*saved)[0];
  // A blank id is replaced on save by 32 lowercase hexadecimal digits.
  EXPECT_EQ(first.id.size(), 32u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.heard, "murm let");
  EXPECT_EQ(first.written, "Murmlet");
  EXPECT_FALSE(first.scope.has_value());
  EXPECT_EQ((*saved)[1], (VocabularyEntry{"kept-id", "sequel", "SQL", false, "code"}));
  // Reading back must give the same list the save returned, generated id included.
  EXPECT_EQ(get_vocabulary(store).value(), *saved);
  // Doubled braces are literal to fmt; the single pair takes the generated id, known only after
  // the save. The exact match also pins key order, indentation, the written-out null scope and the
  // missing final newline.
  EXPECT_EQ(read_file(temp / "vocabulary.json"), fmt::format(R"({{
  "schemaVersion": 1,
  "entries": [
    {{
      "id": "{}",
      "heard": "murm let",
      "written": "Murmlet",
      "enabled": true,
      "scope": null
    }},
    {{
      "id": "kept-id",
      "heard": "sequel",
      "written": "SQL",
      "enabled": false,
      "scope": "code"
    }}
  ]
}})",
                                                             first.id));
}

TEST(Vocabulary, RefusesListsThatBreakARule) {
  struct Case {
    std::string name;
    std::function<std::vector<VocabularyEntry>()> entries;
    std::string expected;  // empty: accepted
  };
  // Numbers the phrases w0, w1 and so on, so that the duplicate rule cannot refuse the list before
  // its length matters.
  auto many = [](std::size_t count) {
    std::vector<VocabularyEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(entry(fmt::format("w{}", i)));
    return entries;
  };
  // Limits are tried on both sides, such as 4,096 bytes accepted and 4,097 refused, the first in
  // heard and the second in written.
  const std::vector<Case> cases = {
      {"2,000 entries", [&] { return many(2'000); }, ""},
      {"2,001 entries", [&] { return many(2'001); }, "Vocabulary is limited to 2,000 entries."},
      {"phrase of 4,096 bytes", [] { return std::vector{entry(std::string(4'096, 'a'))}; }, ""},
      {"phrase of 4,097 bytes", [] { return std::vector{entry("b", std::string(4'097, 'a'))}; }, kPhraseMessage},
      {"blank phrase", [] { return std::vector{entry(" \u00A0 ")}; }, kPhraseMessage},
      {"tab inside", [] { return std::vector{entry("a\tb")}; }, kPhraseMessage},
      {"C1 control", [] { return std::vector{entry("a\u0085b")}; }, kPhraseMessage},
      {"same heard phrase enabled twice",
       [] {
         // The two spellings differ only in letter case, É against é included, so matching has to
         // fold case beyond ASCII.
         return std::vector{entry("\u00C9cole"), entry("\u00E9COLE")};
       },
       "Only one enabled correction is allowed for each heard phrase."},
      {"same heard phrase, one disabled",
       [] {
         return std::vector{entry("\u00C9cole"), entry("\u00E9COLE", "W", false)};
       },
       ""},
      {"repeated id",
       [] {
         // The heard phrases differ, leaving the shared id as the only broken rule.
         return std::vector<VocabularyEntry>{{"x", "a", "A", true, std::nullopt}, {"x", "b", "B", true, std::nullopt}};
       },
       "Vocabulary identifiers must be unique."},
      {"bad id",
       [] {
         return std::vector<VocabularyEntry>{{"a b", "a", "A", true, std::nullopt}};
       },
       "Invalid record identifier."},
      {"scope of 1,024 bytes",
       [] {
         return std::vector<VocabularyEntry>{{"", "a", "A", true, std::string(1'024, 's')}};
       },
       ""},
      {"scope of 1,025 bytes",
       [] {
         return std::vector<VocabularyEntry>{{"", "a", "A", true, std::string(1'025, 's')}};
       },
       "Vocabulary scopes must be 1,024 bytes or fewer without control characters."},
  };
  for (const Case& c : cases) {
    TempDir temp;
    DataStore store = make_data_store(temp.path());
    EXPECT_EQ(testing::error_of(save_vocabulary(store, c.entries())), c.expected) << c.name;
    // A refused save must leave no file behind, while an accepted one must create it.
    EXPECT_EQ(fs::exists(temp / "vocabulary.json"), c.expected.empty()) << c.name;
  }
}

TEST(Vocabulary, RefusesAFileThatBreaksARuleAndLeavesIt) {
  struct Case {
    std::string contents;
    std::string expected;
  };
  // Positions count from one: the repeated schemaVersion key opens at column 22, and an entry
  // lacking "enabled" is reported at its opening brace. A blank id, filled in on save, is an error
  // in a file.
  const std::vector<Case> cases = {
      {R"({"schemaVersion": 2, "entries": []})", "This vocabulary file uses an unsupported schema version."},
      {R"({"schemaVersion": 1, "entries": [{"id": "", "heard": "a", "written": "b", "enabled": true}]})",
       "Invalid record identifier."},
      {"{\"schemaVersion\": 1, \"entries\": [\n  {\"id\": \"x\", \"heard\": \"a\", \"written\": \"b\"}]}",
       "Invalid data in vocabulary.json at line 2, column 3. The original file was preserved."},
      {R"({"schemaVersion": 1, "schemaVersion": 1, "entries": []})",
       "Invalid data in vocabulary.json at line 1, column 22. The original file was preserved."},
      {R"({"entries": []})", "Invalid data in vocabulary.json at line 1, column 1. The original file was preserved."},
  };
  for (const Case& c : cases) {
    TempDir temp;
    DataStore store = make_data_store(temp.path());
    // Written directly, since save_vocabulary would not produce such contents.
    write_file(temp / "vocabulary.json", c.contents);
    EXPECT_EQ(testing::error_of(get_vocabulary(store)), c.expected) << c.contents;
    EXPECT_EQ(read_file(temp / "vocabulary.json"), c.contents);
  }

  TempDir temp;
  DataStore store = make_data_store(temp.path());
  // A leading UTF-8 byte order mark and an unknown key are both tolerated, and a null scope loads
  // as no scope.
  write_file(temp / "vocabulary.json",
             "\xEF\xBB\xBF{\"schemaVersion\": 1, \"entries\": [{\"id\": \"x\", \"heard\": \"a\", \"written\": \"b\", "
             "\"enabled\": false, \"scope\": null, \"other\": 1}]}");
  EXPECT_EQ(get_vocabulary(store).value(), (std::vector<VocabularyEntry>{{"x", "a", "b", false, std::nullopt}}));
}

}  // namespace
}  // namespace murmlet
