/*
 * Checks the learned vocabulary from its JSON form up to the commands that list, save and reset
 * it, and the rule for when an entry applies to a text. Entries have the same form in
 * learning.json and on the control socket, and a list is validated before it is written. Listing
 * drops references to deleted dictations, while saving compares the given entries with the stored
 * ones, so those tests write a file first. Tests that touch the disk use a Store, a temporary data
 * directory with its own revision counter.
 */
#include "dictation/learning.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "dictation/dictation_history.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Expected messages, compared as whole strings. A change of wording in the tested code has to be
// made here as well.
const std::string kProvenance = "Keep source-derived learning separate from independently saved vocabulary.";
const std::string kCanonical = "Canonical entries supply spelling. Use a scoped correction for a different heard form.";
const std::string kNotShort = "Learn a short spelling correction, not a quantity or instruction change.";
const std::string kConflict = "Resolve conflicting corrections within the same scope before enabling them.";
const std::string kTooLong =
    "Learned entries are limited to 120 characters; save longer edits as explicit vocabulary or keep them in the "
    "record.";

// Builds an entry as a user saves it by hand: pinned and without sources. Validation accepts the
// source type "manual" only in this combination, so cases that break provenance change one of
// these fields afterwards.
LearnedEntry manual(std::string id, LearnedEntryKind kind, std::string text, std::optional<std::string> heard = {},
                    std::optional<std::string> scope = {}) {
  return {.id = std::move(id),
          .kind = kind,
          .text = std::move(text),
          .heard = std::move(heard),
          .scope = std::move(scope),
          .source_ids = {},
          .source_type = "manual",
          .enabled = true,
          .user_pinned = true};
}

// Builds a correction derived from dictations: unpinned, with the ids of the records it came from
// in sources. It passes validation only with at least one source, so an empty list here gives an
// entry that has to be refused.
LearnedEntry learned(std::string id, std::string heard, std::string text, std::optional<std::string> scope,
                     std::vector<std::string> sources) {
  return {.id = std::move(id),
          .kind = LearnedEntryKind::Correction,
          .text = std::move(text),
          .heard = std::move(heard),
          .scope = std::move(scope),
          .source_ids = std::move(sources),
          .source_type = "dictationCorrection",
          .enabled = true,
          .user_pinned = false};
}

// A fresh data directory for one test. The order of the members matters: store and file are built
// from temp, which therefore has to be declared first and is destroyed last.
struct Store {
  TempDir temp;
  DataStore store = make_data_store(temp.path());
  fs::path file = temp / "learning.json";

  Store() { fs::create_directories(temp / "dictations"); }

  // Writes a minimal record so that a source id leads to an existing dictation. It returns void
  // because ASSERT_TRUE leaves the function with a plain return; a failure ends this helper, not
  // the calling test.
  void add_dictation(const std::string& id) {
    DictationRecord record{.id = id, .created_at = "2026-01-05T09:03:07Z", .raw = "raw", .published = "published"};
    ASSERT_TRUE(write_dictation_record(store, dictation_record_path(store, id), record));
  }
  // Starts at 0 for a new store. A successful save_learning or reset_learning raises it by one;
  // write_learning_file and the pruning done by get_learning don't.
  std::uint64_t revision() const { return store.revision->load(); }
};

// A file whose one entry is `entry` as JSON text.
std::string file_with(const std::string& entry) { return R"({"schemaVersion": 1, "entries": [)" + entry + "]}"; }

// The control socket's reader of save_learning's `entries`, as its row reads them.
Result<std::vector<LearnedEntry>> parse_learned_entries_arg(const json::Value& args) {
  // Decodes each array element with decode_learned_entry, with the arguments marked as coming
  // through the control socket. Errors carry the argument name and the path of the bad element,
  // such as /0/kind.
  return required("entries", json::array_of(decode_learned_entry))(
      CommandArguments{.door = CommandDoor::ControlSocket, .command = {}, .payload = args});
}

// Starts from an entry in which each value differs from its default, erases one key at a time and
// expects just that field to fall back. A new field of LearnedEntry needs a value in full, one in
// read_full and a case here, otherwise its default goes unchecked.
TEST(LearningFile, EveryMissingKeyReadsItsDefault) {
  const json::Value full = json::Value::parse(R"({"id": "e1", "kind": "style", "text": "T", "heard": "H",
      "scope": "S", "sourceIds": ["d1"], "sourceType": "manual", "enabled": false, "userPinned": true})");
  // A manual entry with a source breaks the provenance rule, yet it decodes: such rules belong to
  // validation, not to the decoder.
  const LearnedEntry read_full{.id = "e1",
                               .kind = LearnedEntryKind::Style,
                               .text = "T",
                               .heard = "H",
                               .scope = "S",
                               .source_ids = {"d1"},
                               .source_type = "manual",
                               .enabled = false,
                               .user_pinned = true};
  struct Case {
    std::string key;
    std::function<void(LearnedEntry&)> default_of;
  };
  const std::vector<Case> cases = {
      {"id", [](LearnedEntry& e) { e.id = ""; }},
      {"kind", [](LearnedEntry& e) { e.kind = LearnedEntryKind::Correction; }},
      {"text", [](LearnedEntry& e) { e.text = ""; }},
      {"heard", [](LearnedEntry& e) { e.heard.reset(); }},
      {"scope", [](LearnedEntry& e) { e.scope.reset(); }},
      {"sourceIds", [](LearnedEntry& e) { e.source_ids.clear(); }},
      {"sourceType", [](LearnedEntry& e) { e.source_type = default_learned_source_type(); }},
      {"enabled", [](LearnedEntry& e) { e.enabled = true; }},
      {"userPinned", [](LearnedEntry& e) { e.user_pinned = false; }},
  };
  EXPECT_EQ(default_learned_source_type(), "dictationCorrection");
  EXPECT_EQ(decode_learned_entry(full).value(), read_full);
  for (const Case& c : cases) {
    // A new copy for each round, so that erased keys don't add up.
    json::Value given = full;
    given.erase(c.key);
    LearnedEntry expected = read_full;
    c.default_of(expected);
    EXPECT_EQ(decode_learned_entry(given).value(), expected) << c.key;
    // The control socket's reader takes the same defaults.
    json::Value args = json::Value::object();
    args["entries"].push_back(given);
    EXPECT_EQ(parse_learned_entries_arg(args).value(), std::vector{expected}) << c.key;
  }
  // For the two optional fields null means the same as a missing key. For text it is refused,
  // although a missing text reads as an empty string.
  json::Value nulls = full;
  nulls["heard"] = nullptr;
  nulls["scope"] = nullptr;
  auto read = decode_learned_entry(nulls).value();
  EXPECT_FALSE(read.heard.has_value());
  EXPECT_FALSE(read.scope.has_value());
  nulls["text"] = nullptr;
  EXPECT_FALSE(decode_learned_entry(nulls).has_value());
}

TEST(LearningFile, ReadsTheFileWithDefaultsKindsAndAByteOrderMark) {
  Store s;
  // No file is an empty list, not an error.
  EXPECT_TRUE(read_learning_file(s.store).value().empty());

  // Only id, heard and text: an unpinned, source-less learned correction, which provenance refuses.
  write_file(s.file, file_with(R"({"id": "a", "heard": "kubernetis", "text": "kubernetes"})"));
  EXPECT_EQ(testing::error_of(read_learning_file(s.store)), kProvenance);

  // The three bytes in front are the UTF-8 byte order mark, which the reader has to skip. A kind
  // may be a plain string or an object with the kind as its key and null as its value, and an
  // unknown key is ignored.
  write_file(s.file, "\xEF\xBB\xBF" + file_with(R"({"id": "a", "kind": {"canonical": null}, "text": "OpenAI",
      "heard": "Open AI", "sourceType": "manual", "userPinned": true, "unknown": [1]})"));
  EXPECT_EQ(read_learning_file(s.store).value(),
            std::vector{manual("a", LearnedEntryKind::Canonical, "OpenAI", "Open AI")});
  write_file(s.file, file_with(R"({"id": "a", "kind": "context", "text": "Formal", "heard": null, "scope": null,
      "sourceType": "manual", "userPinned": true})"));
  EXPECT_EQ(read_learning_file(s.store).value(), std::vector{manual("a", LearnedEntryKind::Context, "Formal")});
}

// Expects the same message from reading, listing and saving, and the file byte for byte as it was.
// Saving reads the stored list first, so even an empty list, which would otherwise delete the
// file, can't replace a broken one.
TEST(LearningFile, RefusesABrokenFileAndLeavesIt) {
  struct Case {
    std::string contents;
    std::string expected;
  };
  const std::string valid = R"({"id": "a", "kind": "style", "text": "T", "sourceType": "manual", "userPinned": true})";
  // Columns count from 1 and point at the place that is wrong. The text up to and including the
  // opening bracket takes 33 characters, so the entry starts at column 34; the second id key then
  // stands at 46 and the value of kind at 54. Broken rules, such as repeated ids, are reported
  // without a position.
  const std::vector<Case> cases = {
      {R"({"schemaVersion": 2, "entries": []})", "This learning file uses an unsupported schema version."},
      {R"({"entries": []})", "Invalid data in learning.json at line 1, column 1. The original file was preserved."},
      {R"({"schemaVersion": 1, "entries": [{"id": "a", "id": "b"}]})",
       "Invalid data in learning.json at line 1, column 46. The original file was preserved."},
      {file_with(R"({"id": "a", "kind": "spelling"})"),
       "Invalid data in learning.json at line 1, column 54. The original file was preserved."},
      {file_with(R"({"id": "a", "kind": {"style": true}})"),
       "Invalid data in learning.json at line 1, column 54. The original file was preserved."},
      {R"({"schemaVersion": 1, "entries": [)" + valid + ", " + valid + "]}",
       "Learned entry identifiers must be unique."},
      {file_with(R"({"id": "a", "kind": "canonical", "text": "OpenAI", "heard": "open eye", "sourceType": "manual",
          "userPinned": true})"),
       kCanonical},
  };
  for (const Case& c : cases) {
    Store s;
    write_file(s.file, c.contents);
    EXPECT_EQ(testing::error_of(read_learning_file(s.store)), c.expected) << c.contents;
    EXPECT_EQ(testing::error_of(get_learning(s.store)), c.expected) << c.contents;
    EXPECT_EQ(testing::error_of(save_learning(s.store, {})), c.expected) << c.contents;
    EXPECT_EQ(read_file(s.file), c.contents);
  }
}

TEST(LearningFile, WritesTheGoldenFileAndDeletesItWhenEmpty) {
  Store s;
  // Covers both shapes: a scoped correction with sources, and a manual entry whose missing heard
  // phrase and scope are written as null instead of being left out.
  std::vector<LearnedEntry> entries = {
      learned("c1", "kubernetis", "kubernetes", "container cluster", {"d1", "d2"}),
      manual("m1", LearnedEntryKind::Canonical, "OpenAI"),
  };
  ASSERT_TRUE(write_learning_file(s.store, entries));
  // The layout is part of the expectation: an indent of two spaces, the keys in this order and no
  // line break after the last brace.
  EXPECT_EQ(read_file(s.file), R"({
  "schemaVersion": 1,
  "entries": [
    {
      "id": "c1",
      "kind": "correction",
      "text": "kubernetes",
      "heard": "kubernetis",
      "scope": "container cluster",
      "sourceIds": [
        "d1",
        "d2"
      ],
      "sourceType": "dictationCorrection",
      "enabled": true,
      "userPinned": false
    },
    {
      "id": "m1",
      "kind": "canonical",
      "text": "OpenAI",
      "heard": null,
      "scope": null,
      "sourceIds": [],
      "sourceType": "manual",
      "enabled": true,
      "userPinned": true
    }
  ]
})");
  EXPECT_EQ(read_learning_file(s.store).value(), entries);
  // The mask keeps the ordinary permission bits, so this asks for exactly mode 0600, with nothing
  // for group or others.
  EXPECT_EQ(fs::status(s.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_learning_file(s.store, {}));
  EXPECT_FALSE(fs::exists(s.file));
  // The file is already gone; writing an empty list again still succeeds.
  EXPECT_TRUE(write_learning_file(s.store, {}));
  EXPECT_TRUE(read_learning_file(s.store).value().empty());
}

// Runs each list through the list validator, the writer and, when it holds one entry, the
// single-entry validator. Messages are compared exactly, so a list that breaks two rules also
// fixes which check comes first.
TEST(LearningFile, ValidationRefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    std::string name;
    std::function<std::vector<LearnedEntry>()> entries;
    std::string expected;  // empty: accepted
  };
  // The ids are distinct (m0, m1 and so on), so only the number of entries can be at fault.
  auto many = [](std::size_t count) {
    std::vector<LearnedEntry> entries;
    for (std::size_t i = 0; i < count; ++i)
      entries.push_back(manual(fmt::format("m{}", i), LearnedEntryKind::Style, "T"));
    return entries;
  };
  // Returns a builder that makes a valid learned correction and then applies one change, so a
  // message can only come from that change. The change is captured by copy because the builder
  // runs later, in the loop over the cases.
  auto one = [](std::function<void(LearnedEntry&)> change) {
    return [change] {
      LearnedEntry entry = learned("c1", "kubernetis", "kubernetes", "work", {"d1"});
      change(entry);
      return std::vector{entry};
    };
  };
  // A context entry needs no heard phrase and has no spelling rule to meet, which leaves the
  // length of the text as the only thing under test.
  auto context_text = [](std::string text) {
    return [text] { return std::vector{manual("m", LearnedEntryKind::Context, text)}; };
  };
  // 120 letters of two bytes each make 240 bytes; accepting them shows that the limit counts
  // characters, not bytes.
  std::string two_byte_120;
  for (int i = 0; i < 120; ++i) two_byte_120 += "\u00E9";
  // Several limits are tested at the bound and just past it: 256 and 257 entries, 120 and 121
  // characters, 1,024 and 1,025 bytes of scope, 32 and 33 sources. White space around a text
  // doesn't count towards its length. Source ids may repeat within an entry, since d1 given 32
  // times is accepted.
  const std::vector<Case> cases = {
      {"256 entries", [&] { return many(256); }, ""},
      {"257 entries", [&] { return many(257); }, "Learned memory is limited to 256 entries."},
      {"repeated id before its own checks",
       [] {
         // The empty text of the second entry is wrong as well, but the repeated id is what gets
         // reported.
         return std::vector{manual("x", LearnedEntryKind::Style, "T"), manual("x", LearnedEntryKind::Style, "")};
       },
       "Learned entry identifiers must be unique."},
      {"120 characters", context_text(std::string(120, 'a')), ""},
      {"121 characters", context_text(std::string(121, 'a')), kTooLong},
      {"120 two-byte letters", context_text(two_byte_120), ""},
      {"120 characters within white space", context_text("  " + std::string(120, 'a') + "\n"), ""},
      {"bad id", one([](LearnedEntry& e) { e.id = "a b"; }), "Invalid learned entry identifier."},
      {"empty id", one([](LearnedEntry& e) { e.id = ""; }), "Invalid learned entry identifier."},
      {"blank text", one([](LearnedEntry& e) { e.text = " \u00A0 "; }),
       "Learned text must contain between 1 and 4,096 bytes without control characters."},
      {"text with a control character", one([](LearnedEntry& e) { e.text = "kuber\u0085netes"; }),
       "Learned text must contain between 1 and 4,096 bytes without control characters."},
      {"correction without heard phrase", one([](LearnedEntry& e) { e.heard.reset(); }),
       "Correction entries require a heard phrase."},
      {"style without heard phrase", [] { return std::vector{manual("m", LearnedEntryKind::Style, "T")}; }, ""},
      {"blank heard phrase", one([](LearnedEntry& e) { e.heard = "\t"; }),
       "Learned heard phrase must contain between 1 and 4,096 bytes without control characters."},
      {"heard phrase of 121 characters",
       [] { return std::vector{manual("m", LearnedEntryKind::Style, "T", std::string(121, 'h'))}; },
       "Learned heard phrases are limited to 120 characters."},
      {"scope of 1,024 bytes",
       [] { return std::vector{manual("m", LearnedEntryKind::Style, "T", {}, std::string(1'024, 's'))}; }, ""},
      {"scope of 1,025 bytes", one([](LearnedEntry& e) { e.scope = std::string(1'025, 's'); }),
       "Learned scopes must be 1,024 bytes or fewer without control characters."},
      {"scope with a tab", one([](LearnedEntry& e) { e.scope = "a\tb"; }),
       "Learned scopes must be 1,024 bytes or fewer without control characters."},
      {"blank source type", one([](LearnedEntry& e) { e.source_type = " "; }),
       "Learned source type must be 1-64 bytes without control characters."},
      {"source type of 65 bytes", one([](LearnedEntry& e) { e.source_type = std::string(65, 't'); }),
       "Learned source type must be 1-64 bytes without control characters."},
      {"unknown source type", one([](LearnedEntry& e) { e.source_type = "imported"; }), kProvenance},
      {"32 sources", one([](LearnedEntry& e) { e.source_ids.assign(32, "d1"); }), ""},
      {"33 sources", one([](LearnedEntry& e) { e.source_ids.assign(33, "d1"); }),
       "Learned entries track at most 32 source records."},
      {"bad source id", one([](LearnedEntry& e) {
         // The good id in front doesn't hide the bad one behind it.
         e.source_ids = {"d1", "../d2"};
       }),
       "Invalid learned source identifier."},
      {"learned correction pinned", one([](LearnedEntry& e) { e.user_pinned = true; }), kProvenance},
      {"learned correction without sources", one([](LearnedEntry& e) { e.source_ids.clear(); }), kProvenance},
      {"learned canonical entry", one([](LearnedEntry& e) { e.kind = LearnedEntryKind::Canonical; }), kProvenance},
      {"manual entry with sources",
       [] {
         // Right except for the source: being pinned and being derived from a dictation exclude
         // each other.
         LearnedEntry entry = manual("m", LearnedEntryKind::Style, "T");
         entry.source_ids = {"d1"};
         return std::vector{entry};
       },
       kProvenance},
      {"manual entry unpinned",
       [] {
         LearnedEntry entry = manual("m", LearnedEntryKind::Context, "T");
         entry.user_pinned = false;
         return std::vector{entry};
       },
       kProvenance},
      {"manual correction", [] { return std::vector{manual("m", LearnedEntryKind::Correction, "colour", "color")}; },
       ""},
      {"manual correction of a quantity",
       [] { return std::vector{manual("m", LearnedEntryKind::Correction, "six", "five")}; }, kNotShort},
      {"learned correction not a spelling", one([](LearnedEntry& e) { e.text = "docker"; }), kNotShort},
      {"canonical OpenAI heard as Open AI",
       [] { return std::vector{manual("m", LearnedEntryKind::Canonical, "OpenAI", "Open AI")}; }, ""},
      {"canonical OpenAI heard as open eye",
       [] { return std::vector{manual("m", LearnedEntryKind::Canonical, "OpenAI", "open eye")}; }, kCanonical},
      {"enabled corrections of one phrase and scope",
       [] {
         // Heard phrase and scope are compared without regard to case. Kubernetes in Work and
         // kubernetes in work are therefore one phrase in one scope, with two different spellings
         // to choose from.
         return std::vector{learned("c1", "Kubernetes", "kubernetes", "Work", {"d1"}),
                            learned("c2", "kubernetes", "Kubernetes", "work", {"d2"})};
       },
       kConflict},
      {"the same without scopes",
       [] {
         // Having no scope counts as sharing one, so two corrections without a scope collide too.
         return std::vector{manual("c1", LearnedEntryKind::Correction, "colour", "color"),
                            manual("c2", LearnedEntryKind::Correction, "Colour", "COLOR")};
       },
       kConflict},
      {"one of them disabled",
       [] {
         // Only enabled corrections can conflict, so a disabled one may stay in the list beside
         // its rival.
         LearnedEntry disabled = learned("c2", "kubernetes", "Kubernetes", "work", {"d2"});
         disabled.enabled = false;
         return std::vector{learned("c1", "Kubernetes", "kubernetes", "Work", {"d1"}), disabled};
       },
       ""},
      {"the same phrase in two scopes",
       [] {
         return std::vector{learned("c1", "Kubernetes", "kubernetes", "Work", {"d1"}),
                            learned("c2", "kubernetes", "Kubernetes", "home", {"d2"})};
       },
       ""},
  };
  for (const Case& c : cases) {
    std::vector<LearnedEntry> entries = c.entries();
    EXPECT_EQ(testing::error_of(validate_learned_entries(entries)), c.expected) << c.name;
    // The entry limit, unique ids and conflicts concern the list and can't fail with a single
    // entry, so here both validators have to agree.
    if (entries.size() == 1) {
      EXPECT_EQ(testing::error_of(validate_learned_entry(entries[0])), c.expected) << c.name;
    }
    // The writer validates first and leaves the stored file alone when the list breaks a rule.
    Store s;
    // This isn't valid JSON, and accepted lists are still written over it: the writer doesn't need
    // to parse what is stored.
    write_file(s.file, "old");
    EXPECT_EQ(testing::error_of(write_learning_file(s.store, entries)), c.expected) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(read_file(s.file), "old") << c.name;
    }
  }
}

TEST(LearningFile, ShortSpellingCorrectionsAreSmallEditsOfPlainWords) {
  struct Case {
    std::string heard;
    std::string written;
    bool expected;
  };
  // Four words are refused where three pass, as the two fox pairs show. Being close isn't enough
  // either: five to six is three edits within the ten letters of "meet at five", which that length
  // would allow, but it changes a quantity. The pairs with a digit, a hyphen, an apostrophe or a
  // tab are refused too.
  const std::vector<Case> cases = {
      {"kubernetis", "kubernetes", true},
      {"meet at five", "meet at six", false},
      {"turn left", "turn right", false},
      {"Turn LEFT", "turn lefts", false},
      {"cat", "dog", false},
      {"colour", "color", true},
      {"its", "it's", false},
      {"the big red fox", "the big red box", false},
      {"big red fox", "big red box", true},
      {"cat", "catch", false},
      {"ab", "abc", false},
      {"a b", "a c", false},
      {"kuber netis", "Kubernetis", true},
      {"open ai", "OpenAI", false},
      {"abc1", "abcd", false},
      {"ab\tcd", "abcd", false},
      {"ab-cd", "abcd", false},
      {"   ", "abc", false},
      {"Stra\u00DFe", "Strasse", true},
      // Three to five letters allow one edit, six to eight two, nine and more three.
      {"hello", "helpo", true},
      {"hello", "hxlpo", false},
      {"kitten", "sittin", true},
      {"kitten", "sitxin", false},
      {"abcdefgh", "xbcdefgy", true},
      {"abcdefgh", "xbcxefgy", false},
      {"abcdefghi", "xbcxefgxi", true},
      {"abcdefghi", "xbcxefxxi", false},
      {"abcdefghijkl", "xbcxefxhijkl", true},
      {"abcdefghijkl", "xbcxefxhixkl", false},
      {std::string(64, 'a'), std::string(63, 'a') + "b", true},
      {std::string(65, 'a'), std::string(64, 'a') + "b", false},
  };
  // The edit limits, traced: hello to hxlpo changes two letters where five allow one, kitten to
  // sitxin three where six allow two, and abcdefghi to xbcxefxxi four where nine allow three. The
  // last two pairs are one edit each, so there the length alone decides: 64 letters pass and 65
  // don't.
  for (const Case& c : cases) {
    EXPECT_EQ(is_short_spelling_correction(c.heard, c.written), c.expected) << c.heard << " -> " << c.written;
  }
  // Without a heard form there is nothing to differ. Case and spaces, the ideographic U+3000
  // included, are ignored: "open AI" and OpenAI both come down to openai, while "open eye" comes
  // down to openeye.
  EXPECT_FALSE(canonical_spelling_differs(std::nullopt, "OpenAI"));
  EXPECT_FALSE(canonical_spelling_differs("open\u3000 AI", "OpenAI"));
  EXPECT_TRUE(canonical_spelling_differs("open eye", "OpenAI"));
}

}  // namespace
}  // namespace murmlet

namespace murmlet {
namespace {

TEST(LearningCommands, ListingDropsSourcesOfDeletedDictationsAndRewritesTheFile) {
  Store s;
  s.add_dictation("d1");
  s.add_dictation("d2");
  // c1 names one deleted dictation and two that exist, c2 only a deleted one. A learned correction
  // without sources breaks provenance, so c2 has to go as a whole, while c1 loses just that one id
  // and keeps the others in their order, d2 before d1.
  ASSERT_TRUE(write_learning_file(
      s.store, {learned("c1", "kubernetis", "kubernetes", "work", {"gone", "d2", "d1"}),
                learned("c2", "colour", "color", "home", {"gone"}), manual("m1", LearnedEntryKind::Style, "Formal")}));

  const std::vector<LearnedEntry> expected = {learned("c1", "kubernetis", "kubernetes", "work", {"d2", "d1"}),
                                              manual("m1", LearnedEntryKind::Style, "Formal")};
  EXPECT_EQ(get_learning(s.store).value(), expected);
  // Read again from the file, to show that the shortened list was stored and not just returned.
  EXPECT_EQ(read_learning_file(s.store).value(), expected);

  // Now c1 loses its last sources and goes too. The manual entry has no sources, so pruning leaves
  // it alone.
  fs::remove(dictation_record_path(s.store, "d1"));
  fs::remove(dictation_record_path(s.store, "d2"));
  EXPECT_EQ(get_learning(s.store).value(), std::vector{manual("m1", LearnedEntryKind::Style, "Formal")});
  EXPECT_EQ(read_learning_file(s.store).value(), std::vector{manual("m1", LearnedEntryKind::Style, "Formal")});

  // Nothing left: the file goes.
  Store left;
  ASSERT_TRUE(write_learning_file(left.store, {learned("c1", "kubernetis", "kubernetes", "work", {"gone"})}));
  // Here the caller takes the store lock before pruning. The guard needs a name so that it lives
  // to the end of the test; a temporary would give the lock back at once.
  auto guard = lock_data_store(left.store).value();
  EXPECT_TRUE(prune_learned_entries(left.store).value().empty());
  EXPECT_FALSE(fs::exists(left.file));
}

TEST(LearningCommands, SavingReplacesTheListAndRaisesTheRevisionOnce) {
  Store s;
  s.add_dictation("d1");
  ASSERT_TRUE(write_learning_file(s.store, {learned("c1", "kubernetis", "kubernetes", "work", {"d1"}),
                                            manual("m1", LearnedEntryKind::Style, "Formal")}));
  // An empty id marks a new entry. Text and scope carry white space that has to be trimmed, U+3000
  // included, and a blank heard phrase has to become no heard phrase.
  LearnedEntry added = manual("", LearnedEntryKind::Canonical, " OpenAI\n", "   ", "\u3000 chat models ");
  // The argument is the whole new list: m1 is stored but not passed, so it is dropped, and the
  // result keeps the order given here.
  auto saved = save_learning(s.store, {added, learned("c1", "kubernetis", "kubernetes", "work", {"d1"})});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // Two entries were saved, but the revision moves one step, from 0 to 1; the write_learning_file
  // above didn't count.
  EXPECT_EQ(s.revision(), 1u);
  ASSERT_EQ(saved->size(), 2u);
  // The id is made during the save, so the test can check only its form, 32 lower-case hex digits,
  // and then reuses it in the expected entry. The reference points into saved, which must not
  // change while it is in use.
  const std::string& id = (*saved)[0].id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*saved)[0], manual(id, LearnedEntryKind::Canonical, "OpenAI", std::nullopt, "chat models"));
  EXPECT_EQ(read_learning_file(s.store).value(), *saved);

  // An empty list deletes the file.
  EXPECT_TRUE(save_learning(s.store, {}).value().empty());
  EXPECT_FALSE(fs::exists(s.file));
  // Emptying the list is a change like any other and raises the revision again.
  EXPECT_EQ(s.revision(), 2u);
}

// Each case edits a copy of the one stored correction and saves it as the whole list. Text, scope
// and the enabled flag may change. Source ids, their order, the source type and the pin may not,
// because they tell where the entry came from.
TEST(LearningCommands, SavingRefusesNewEntriesWithSourcesAndChangedProvenance) {
  const std::string kNewManual = "New manual learning must be explicitly saved without source references.";
  const std::string kChanged =
      "Learning provenance cannot be changed. Save an independent vocabulary entry explicitly.";
  const std::string kDeleted = "This learned entry was deleted. Reload Vocabulary before saving.";
  struct Case {
    std::string name;
    std::function<void(LearnedEntry&)> edit;  // of the stored correction
    std::string expected;                     // empty: accepted
  };
  // An empty id selects the rules for new entries, which have to be pinned and without sources. An
  // id that isn't stored is taken as an entry deleted in the meantime. An edited text still passes
  // the usual checks, so docker for kubernetis fails as a spelling correction.
  const std::vector<Case> cases = {
      {"kept as it is", [](LearnedEntry&) {}, ""},
      {"disabled", [](LearnedEntry& e) { e.enabled = false; }, ""},
      {"text respelled", [](LearnedEntry& e) { e.text = "Kubernetes "; }, ""},
      {"scope changed", [](LearnedEntry& e) { e.scope = "home"; }, ""},
      {"text no longer a spelling", [](LearnedEntry& e) { e.text = "docker"; }, kNotShort},
      {"source added", [](LearnedEntry& e) { e.source_ids.push_back("d2"); }, kChanged},
      {"source removed", [](LearnedEntry& e) { e.source_ids = {"d2"}; }, kChanged},
      {"sources reordered",
       [](LearnedEntry& e) {
         e.source_ids = {"d2", "d1"};
       },
       kChanged},
      {"source type changed", [](LearnedEntry& e) { e.source_type = "manual"; }, kChanged},
      {"pinned", [](LearnedEntry& e) { e.user_pinned = true; }, kChanged},
      {"unknown id", [](LearnedEntry& e) { e.id = "c9"; }, kDeleted},
      {"new and unpinned",
       [](LearnedEntry& e) {
         e = manual("", LearnedEntryKind::Context, "Formal");
         e.user_pinned = false;
       },
       kNewManual},
      {"new with a source",
       [](LearnedEntry& e) {
         // Pinned, as a new entry should be, so the source alone is what gets it refused.
         e = manual("", LearnedEntryKind::Context, "Formal");
         e.source_ids = {"d1"};
       },
       kNewManual},
      {"new as learned", [](LearnedEntry& e) { e = learned("", "kubernetis", "kubernetes", "x", {}); }, kNewManual},
      {"new and pinned", [](LearnedEntry& e) { e = manual("", LearnedEntryKind::Context, "Formal"); }, ""},
      // Pinned and source-less, but the list as a whole is still validated.
      {"new with a blank text", [](LearnedEntry& e) { e = manual("", LearnedEntryKind::Style, " "); },
       "Learned text must contain between 1 and 4,096 bytes without control characters."},
  };
  for (const Case& c : cases) {
    Store s;
    s.add_dictation("d1");
    s.add_dictation("d2");
    const LearnedEntry stored = learned("c1", "kubernetis", "kubernetes", "work", {"d1", "d2"});
    ASSERT_TRUE(write_learning_file(s.store, {stored}));
    // Kept as raw text, so that a refused save can be shown to leave the file byte for byte the
    // same.
    const std::string before = read_file(s.file);
    LearnedEntry edited = stored;
    c.edit(edited);
    auto saved = save_learning(s.store, {edited});
    EXPECT_EQ(testing::error_of(saved), c.expected) << c.name;
    // An accepted save counts once, a refused one not at all.
    EXPECT_EQ(s.revision(), c.expected.empty() ? 1u : 0u) << c.name;
    if (c.expected.empty()) {
      // Compared with what the save returned, not with edited, because saving may trim what it is
      // given, as it does with the white space around a new entry's text.
      EXPECT_EQ(read_learning_file(s.store).value(), *saved) << c.name;
    } else {
      EXPECT_EQ(read_file(s.file), before) << c.name;
    }
  }
}

TEST(LearningCommands, SavingAnEntryWhoseDictationWentAwayFails) {
  Store s;
  s.add_dictation("d1");
  const LearnedEntry entry = learned("c1", "kubernetis", "kubernetes", "work", {"d1"});
  ASSERT_TRUE(write_learning_file(s.store, {entry}));
  // Only the dictation disappears; the learned entry stays in learning.json and still names it.
  fs::remove(dictation_record_path(s.store, "d1"));

  // Before a listing prunes it, the entry still names its dictation, which cannot be read.
  auto unread = save_learning(s.store, {entry});
  // Saving reads the source records of a kept entry and passes the reader's error on unchanged.
  // The line after this makes sure there is an error at all, since two successes would compare
  // equal too.
  EXPECT_EQ(testing::error_of(unread), testing::error_of(read_dictation_record(s.store, "d1")));
  EXPECT_NE(testing::error_of(unread), "");
  // Once pruned, the entry is gone.
  EXPECT_TRUE(get_learning(s.store).value().empty());
  EXPECT_EQ(testing::error_of(save_learning(s.store, {entry})),
            "This learned entry was deleted. Reload Vocabulary before saving.");
  // Neither failed save counts, and neither does the rewrite made by the listing in between.
  EXPECT_EQ(s.revision(), 0u);
}

TEST(LearningCommands, ResetNeedsConfirmationAndRemovesTheFile) {
  Store s;
  ASSERT_TRUE(write_learning_file(s.store, {manual("m1", LearnedEntryKind::Style, "Formal")}));
  // Without confirmation nothing is touched: the file stays and the revision doesn't move.
  EXPECT_EQ(testing::error_of(reset_learning(s.store, false)), "Confirm removal of learned entries first.");
  EXPECT_TRUE(fs::exists(s.file));
  EXPECT_EQ(s.revision(), 0u);
  EXPECT_TRUE(reset_learning(s.store, true));
  EXPECT_FALSE(fs::exists(s.file));
  EXPECT_EQ(s.revision(), 1u);
  // No file is left to remove, yet the reset succeeds and still raises the revision, from 1 to 2.
  EXPECT_TRUE(reset_learning(s.store, true));
  EXPECT_EQ(s.revision(), 2u);

  // A broken file is removed without being read.
  write_file(s.file, "{");
  // Reading, listing and saving all fail on a broken file, so resetting must not depend on parsing
  // it.
  EXPECT_TRUE(reset_learning(s.store, true));
  EXPECT_FALSE(fs::exists(s.file));
}

TEST(LearningCommands, TheControlSocketReadsAndWritesTheFileForm) {
  // The missing id reads as empty, which is how save_learning recognises a new entry.
  auto parsed = parse_learned_entries_arg(json::Value::parse(
      R"({"entries": [{"text": "OpenAI", "kind": {"canonical": null}, "sourceType": "manual", "userPinned": true}]})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, std::vector{manual("", LearnedEntryKind::Canonical, "OpenAI")});

  struct Case {
    std::string args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({})", "Argument `entries`: expected an array, found null"},
      {R"({"entries": [{"kind": "spelling"}]})", "Argument `entries`: /0/kind: "},
      {R"({"entries": [{"kind": {"style": 1}}]})", "Argument `entries`: /0/kind: "},
      {R"({"entries": [{"heard": 3}]})", "Argument `entries`: /0/heard: "},
  };
  for (const Case& c : cases) {
    std::string message = testing::error_of(parse_learned_entries_arg(json::Value::parse(c.args)));
    // Only the start is compared. For a bad element it ends after the path, where the decoder's
    // own wording begins; /0/kind is the field kind of the first element.
    EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << c.args << ": " << message;
  }

  // The missing scope goes out as null, and the keys have the same order as in the file, here
  // without any spacing.
  auto list = learned_entries_to_json(std::vector{learned("c1", "kubernetis", "kubernetes", std::nullopt, {"d1"})});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->dump(),
            R"([{"id":"c1","kind":"correction","text":"kubernetes","heard":"kubernetis","scope":null,)"
            R"("sourceIds":["d1"],"sourceType":"dictationCorrection","enabled":true,"userPinned":false}])");
  EXPECT_EQ(learned_entries_to_json(std::vector<LearnedEntry>{}).value().dump(), "[]");
  // The converter takes a Result as well as a list, so the error of a failed command passes
  // through with its message.
  EXPECT_EQ(testing::error_of(learned_entries_to_json(fail("The data store lock was interrupted."))),
            "The data store lock was interrupted.");
}

// An entry applies when it is enabled, valid, scoped and either a correction or a canonical entry,
// and when each occurrence of its phrase has the scope's words close by in the same sentence. In
// these cases a full stop, semicolon, question mark or exclamation mark ends a sentence; commas,
// colons, brackets and quotes don't.
TEST(LearnedEntryApplies, OnlyNearItsScopeWordsInTheSameSentence) {
  const LearnedEntry cluster =
      manual("c", LearnedEntryKind::Correction, "kubernetes", "kubernetis", "container cluster");
  // This scope is treated differently: a word about models near the phrase is enough, without all
  // of the scope's words. In a case below, llm alone does it for the same scope written with other
  // spacing and a comma.
  const LearnedEntry models = manual("q", LearnedEntryKind::Correction, "qwen", "quen", "AI model discussion");
  // Changes a copy and leaves cluster as it is. Unchanged, the entry applies to "container cluster
  // kubernetis", so a false result for that text comes from the change.
  auto with = [&](std::function<void(LearnedEntry&)> change) {
    LearnedEntry entry = cluster;
    change(entry);
    return entry;
  };
  struct Case {
    std::string name;
    LearnedEntry entry;
    std::string text;
    bool expected;
  };
  // The reach is four words. In "container cluster a b kubernetis" the word container stands four
  // before the phrase and counts; one more word makes it five and the entry no longer applies.
  // Both scope words are needed, and one occurrence out of reach spoils the rest. With five times
  // bla, "bla bla" starts at words 3, 4, 5 and 6, and the last start is five away from container
  // at word 1.
  const std::vector<Case> cases = {
      {"scope words before", cluster, "we moved the container cluster to kubernetis yesterday", true},
      {"scope words after", cluster, "Kubernetis runs the container cluster", true},
      {"sentence ended before", cluster, "the container cluster is fine. kubernetis is next", false},
      {"sentence ends at the phrase", cluster, "kubernetis; the container cluster", false},
      {"sentence ends after the scope", cluster, "kubernetis runs container cluster! yes", true},
      {"scope word cut by a question", cluster, "container? cluster kubernetis", false},
      {"punctuation around words", cluster, "(container, cluster): \"kubernetis\"", true},
      {"one scope word only", cluster, "the cluster runs kubernetis", false},
      {"scope five words away", cluster, "container cluster a b c kubernetis", false},
      {"scope four words away", cluster, "container cluster a b kubernetis", true},
      {"phrase missing", cluster, "the container cluster runs kubernetes", false},
      {"phrase inside a longer word", cluster, "the container cluster runs kubernetisch", false},
      {"second occurrence far away", cluster,
       "the container cluster runs kubernetis and then we spoke about lunch plans and kubernetis", false},
      {"both occurrences near", cluster, "container cluster kubernetis kubernetis", true},
      // "bla bla" also occurs at the overlapping start after the third word, too far from the scope.
      {"overlapping occurrences",
       manual("b", LearnedEntryKind::Correction, "blah blah", "bla bla", "container cluster"),
       "container cluster bla bla bla bla bla", false},
      {"overlapping occurrences near",
       manual("b", LearnedEntryKind::Correction, "blah blah", "bla bla", "container cluster"),
       "container cluster bla bla bla", true},
      {"two-letter scope word", with([](LearnedEntry& e) { e.scope = "ui"; }), "ui kubernetis ui", false},
      {"punctuation-only scope word", with([](LearnedEntry& e) { e.scope = "container --"; }),
       "container -- kubernetis", false},
      {"blank scope", with([](LearnedEntry& e) { e.scope = " "; }), "container cluster kubernetis", false},
      {"no scope", with([](LearnedEntry& e) { e.scope.reset(); }), "container cluster kubernetis", false},
      {"disabled", with([](LearnedEntry& e) { e.enabled = false; }), "container cluster kubernetis", false},
      {"context entry", with([](LearnedEntry& e) { e.kind = LearnedEntryKind::Context; }),
       "container cluster kubernetis", false},
      {"style entry", with([](LearnedEntry& e) { e.kind = LearnedEntryKind::Style; }), "container cluster kubernetis",
       false},
      {"invalid entry", with([](LearnedEntry& e) { e.user_pinned = false; }), "container cluster kubernetis", false},
      {"model words near", models, "the asr model misheard quen", true},
      {"the scope's own words", models, "ai model discussion quen", true},
      {"no model word near", models, "we had quen for lunch with the whole team", false},
      {"model word in another sentence", models, "the model is big. quen", false},
      {"model-discussion scope with a short word", with([](LearnedEntry& e) { e.scope = "AI  model, discussion"; }),
       "the llm misheard kubernetis", true},
      {"canonical entry by its text",
       manual("o", LearnedEntryKind::Canonical, "OpenAI", std::nullopt, "chat assistant"),
       "the chat assistant from openai answered", true},
      {"canonical entry by its heard form",
       manual("o", LearnedEntryKind::Canonical, "OpenAI", "open AI", "chat assistant"),
       "the chat assistant from Open AI answered", true},
  };
  // The entry itself is checked as well: a manual entry that isn't pinned fails validation and so
  // doesn't apply, even with its scope words right beside the phrase.
  for (const Case& c : cases) EXPECT_EQ(learned_entry_applies(c.text, c.entry), c.expected) << c.name;
}

}  // namespace
}  // namespace murmlet
