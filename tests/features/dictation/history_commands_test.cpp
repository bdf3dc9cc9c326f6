/*
 * Checks the commands that delete one or all saved dictations, and the one that opens an
 * application folder, using real files in the fixture's data store. The fixture writes records and
 * learned entries, marks one dictation as the latest and collects two kinds of event. A test then
 * runs a command and compares its result with what remains in the files, the latest-dictation
 * fields, the app state and the store's revision. Records and the latest marker must be in place
 * before the command runs, because the checks are about what it takes away. One test passes its
 * own removal function to stage a failure partway through a batch.
 */
#include "features/dictation/history_commands.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "dictation/dictation_history.h"
#include "dictation/learning.h"
#include "install/model_library.h"
#include "support/error_text.h"
#include "support/fake_url_opener.h"
#include "support/runtime_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Builds an entry that depends on dictations: each id in sources names a record it was learned
// from. The text is the heard word plus "e", so "murmlit" gives "murmlite" and the two fields
// differ. heard is copied, not moved, because it is read twice.
LearnedEntry learned_from(std::string id, std::string heard, std::vector<std::string> sources) {
  return {.id = std::move(id),
          .kind = LearnedEntryKind::Correction,
          .text = heard + "e",
          .heard = heard,
          .scope = "work",
          .source_ids = std::move(sources),
          .source_type = "dictationCorrection"};
}

// An entry that has no sources from the start. Deletion must tell it apart from a learned entry
// that has just lost its last source, so the tests expect it back unchanged, field for field.
LearnedEntry manual_entry() {
  return {.id = "m1",
          .kind = LearnedEntryKind::Canonical,
          .text = "OpenAI",
          .source_ids = {},
          .source_type = "manual",
          .enabled = true,
          .user_pinned = true};
}

struct HistoryCommands : testing::RuntimeFixture {
  shell::EventSink events;
  std::vector<std::string> history_events;
  int published = 0;

  // A fatal failure in the base SetUp returns only from that function, hence the explicit check
  // before the listeners are added.
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    // The payload arrives as a view, so it is copied into a string that can be read after the
    // callback has returned.
    shell::listen_event(events, std::string(kDictationHistoryChangedEvent),
                        [this](std::string_view payload) { history_events.emplace_back(payload); });
    shell::listen_event(events, "app-state", [this](std::string_view) { ++published; });
  }

  const DataStore& store() const { return runtime->store; }

  // The ASSERT here leaves only this helper. The calling test goes on, with the failure recorded.
  void add_dictation(const std::string& id) {
    DictationRecord record{.id = id, .created_at = "2026-01-05T09:03:07Z", .raw = "raw", .published = "published"};
    ASSERT_TRUE(write_dictation_record(store(), dictation_record_path(store(), id), record));
  }
  bool exists(const std::string& id) const { return fs::exists(dictation_record_path(store(), id)); }

  // The store lock is held until the helper returns, so it covers the write and is released before
  // a command runs.
  void write_learning(const std::vector<LearnedEntry>& entries) {
    auto held = lock_data_store(store());
    ASSERT_TRUE(held.has_value());
    Result<void> written = write_learning_file(store(), entries);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read is
  // recorded and gives an empty list.
  std::vector<LearnedEntry> learning() const {
    auto held = lock_data_store(store());
    Result<std::vector<LearnedEntry>> entries = read_learning_file(store());
    EXPECT_TRUE(entries.has_value()) << testing::error_of(entries);
    return entries.value_or(std::vector<LearnedEntry>{});
  }

  // "latest" is the dictation last published: its text may be copied and its result is shown.
  void make_latest(const std::string& id) {
    *lock(runtime->dictation.latest_id).value() = id;
    *lock(runtime->dictation.last_text).value() = "The plan is fine.";
    *lock(runtime->dictation.last_delivery_trace).value() = "paste_sent";
    // This lock lasts to the end of the helper, while the three above are temporaries that end
    // with their own statements.
    auto state = lock(runtime->app_state).value();
    state->can_copy_last = true;
    state->output_text = "The plan is fine.";
  }

  std::uint64_t revision() const { return store().revision->load(); }
};

// A refusal must leave the record, the revision and the latest dictation as they were, yet still
// send one history event and one app-state event.
TEST_F(HistoryCommands, RefusalsChangeNothingButStillPublishAndAnnounce) {
  add_dictation("a");
  make_latest("a");
  struct Case {
    std::string name;
    bool copying;
    bool confirmed;
    bool all;
    std::string message;
  };
  // The delivering cases are confirmed, so the confirmation check cannot be what refuses them and
  // the message has to come from the copy in progress.
  const std::vector<Case> cases = {
      {"one unconfirmed", false, false, false, "Confirm deletion of this dictation first."},
      {"all unconfirmed", false, false, true, "Confirm deletion of all saved dictations first."},
      {"one while delivering", true, true, false, "Wait for the current copy or delivery to finish before deleting."},
      {"all while delivering", true, true, true, "Wait for the current copy or delivery to finish before deleting."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Set in each round, so the flag from an earlier case cannot carry over. The lock is a
    // temporary and is gone before the command starts.
    lock(runtime->dictation.slot).value()->final_text_copying = item.copying;
    history_events.clear();
    published = 0;
    const std::uint64_t before = revision();
    const std::string error = item.all ? testing::error_of(delete_all_dictations(events, *runtime, item.confirmed))
                                       : testing::error_of(delete_dictation(events, *runtime, "a", item.confirmed));
    EXPECT_EQ(error, item.message);
    EXPECT_TRUE(exists("a"));
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(*lock(runtime->dictation.latest_id).value(), std::optional<std::string>("a"));
    EXPECT_TRUE(lock(runtime->app_state).value()->can_copy_last);
    // The counters were cleared for this case, so exactly one event with the payload "null"
    // belongs to this refusal.
    EXPECT_EQ(history_events, std::vector<std::string>{"null"});
    EXPECT_EQ(published, 1);
  }
}

// Deleting "older" must keep the copyable text, the shown output and the trace, while deleting
// "latest" must clear them all.
TEST_F(HistoryCommands, DeletingTheLatestDictationForgetsItAndAnOlderOneDoesNot) {
  struct Case {
    std::string deleted;
    bool forgotten;
  };
  for (const Case& item : std::vector<Case>{{"older", false}, {"latest", true}}) {
    SCOPED_TRACE(item.deleted);
    // Both records are written again in each round, because the first round deletes "older" and
    // the second expects it to survive.
    add_dictation("older");
    add_dictation("latest");
    make_latest("latest");
    const std::uint64_t before = revision();
    Result<AppState> snapshot = delete_dictation(events, *runtime, item.deleted, true);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
    EXPECT_FALSE(exists(item.deleted));
    EXPECT_TRUE(exists(item.deleted == "latest" ? "older" : "latest"));
    EXPECT_GT(revision(), before);
    // Read from the returned snapshot, so the command must have updated the state before taking
    // it.
    EXPECT_EQ(snapshot->can_copy_last, !item.forgotten);
    EXPECT_EQ(snapshot->output_text, item.forgotten ? "" : "The plan is fine.");
    EXPECT_EQ(lock(runtime->dictation.latest_id).value()->has_value(), !item.forgotten);
    EXPECT_EQ(lock(runtime->dictation.last_text).value()->has_value(), !item.forgotten);
    EXPECT_EQ(lock(runtime->dictation.last_delivery_trace).value()->has_value(), !item.forgotten);
  }
}

TEST_F(HistoryCommands, DeletingAMissingDictationFailsAndLeavesTheLatestAlone) {
  add_dictation("a");
  make_latest("a");
  EXPECT_FALSE(delete_dictation(events, *runtime, "gone", true).has_value());
  // An identifier with a path in it is refused with its own message, and the existing record "a"
  // stays.
  EXPECT_EQ(delete_dictation(events, *runtime, "../a", true).error().message, "Invalid record identifier.");
  EXPECT_TRUE(exists("a"));
  EXPECT_TRUE(lock(runtime->app_state).value()->can_copy_last);
  // Two failed calls, one event each.
  EXPECT_EQ(history_events.size(), 2u);
}

TEST_F(HistoryCommands, LearningLosesTheDeletedSourcesAndEntriesLeftWithoutAny) {
  add_dictation("a");
  add_dictation("b");
  // Deleting "a" treats the three entries differently: "only-a" loses its sole source and goes,
  // "a-and-b" stays with just "b", and the manual entry is untouched.
  write_learning(
      {learned_from("only-a", "kubernetis", {"a"}), learned_from("a-and-b", "murmlit", {"a", "b"}), manual_entry()});

  ASSERT_TRUE(delete_dictation(events, *runtime, "a", true).has_value());
  std::vector<LearnedEntry> left = learning();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "a-and-b");
  EXPECT_EQ(left[0].source_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(left[1], manual_entry());

  // Only record "b" is left, so the count is 1. Its removal takes the last source of "a-and-b",
  // and that entry goes too.
  Result<DeletedDictations> all = delete_all_dictations(events, *runtime, true);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->deleted_count, 1u);
  EXPECT_EQ(learning(), std::vector<LearnedEntry>{manual_entry()});
}

TEST_F(HistoryCommands, DeletingAllRemovesEveryRecordAndForgetsTheLatest) {
  for (const std::string id : {"a", "b", "c"}) add_dictation(id);
  make_latest("b");
  const std::uint64_t before = revision();
  Result<DeletedDictations> all = delete_all_dictations(events, *runtime, true);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->deleted_count, 3u);
  EXPECT_GT(revision(), before);
  for (const std::string id : {"a", "b", "c"}) EXPECT_FALSE(exists(id));
  EXPECT_FALSE(all->snapshot.can_copy_last);
  EXPECT_EQ(all->snapshot.output_text, "");
  EXPECT_FALSE(lock(runtime->dictation.latest_id).value()->has_value());
  // The batch announces itself once, not once for each of the three records.
  EXPECT_EQ(history_events, std::vector<std::string>{"null"});

  Result<json::Record> reply = write_delete_dictations_reply(all);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 2u);
  // The position of the key is checked as well as its value: deletedCount has to come first in the
  // reply.
  EXPECT_EQ(reply->begin().key(), "deletedCount");
  EXPECT_EQ((*reply)["deletedCount"], 3);
  EXPECT_TRUE((*reply)["snapshot"].is_object());
  EXPECT_FALSE((*reply)["snapshot"]["canCopyLast"].get<bool>());
  // A failed result is passed on with its message instead of becoming a reply.
  EXPECT_EQ(testing::error_of(write_delete_dictations_reply(fail("No."))), "No.");
}

// The batch stops at the first removal that fails and reports how many went before it. With
// failing = 2, one record is gone, the message starts "Deleted 1 of 3" and two files are left.
TEST_F(HistoryCommands, AFailedRemovalSaysHowManyWereDeleted) {
  for (std::size_t failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    for (const std::string id : {"a", "b", "c"}) add_dictation(id);
    std::size_t calls = 0;
    auto remove = [&](const DataStore& data, const fs::path& path) -> Result<void> {
      // The failing call returns before touching its file, so that record must still exist
      // afterwards.
      if (++calls == failing) return fail("Could not remove the file.");
      return remove_owned_data_file(data, path);
    };
    Result<DeletedDictations> all = history_commands_detail::delete_all_dictations(events, *runtime, true, remove);
    EXPECT_EQ(testing::error_of(all),
              "Deleted " + std::to_string(failing - 1) + " of 3 dictations. Could not remove the file.");
    std::size_t left = 0;
    for (const std::string id : {"a", "b", "c"}) left += exists(id) ? 1 : 0;
    // Had the batch carried on after the failure, just one file would be left in every round.
    EXPECT_EQ(left, 3 - (failing - 1));
    // Clears the survivors so that the next round starts from its own three records. Removing a
    // path that is already gone is not an error.
    for (const std::string id : {"a", "b", "c"}) fs::remove(dictation_record_path(store(), id));
  }
}

TEST_F(HistoryCommands, OpenPathOpensTheKnownFoldersThatExist) {
  testing::FakeUrlOpener opener;
  const fs::path logs = data_root(store()) / "logs";
  // With the folder gone, a known name reaches the missing-folder message, which differs from the
  // one for an unknown name.
  fs::remove_all(logs);
  EXPECT_EQ(testing::error_of(open_path(*runtime, "logs")), "The app folder does not exist yet.");
  EXPECT_EQ(testing::error_of(open_path(*runtime, "meetings")), "Unknown app folder.");
  EXPECT_EQ(testing::error_of(open_path(*runtime, "")), "Unknown app folder.");
  fs::create_directories(logs);
  fs::create_directories(models_folder(store()));
  std::vector<std::vector<std::string>> expected;
  for (const std::string kind : {"logs", "data", "models"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(testing::error_of(open_path(*runtime, kind)), "");
  }
  for (const fs::path& folder : {logs, data_root(store()), models_folder(store())}) {
    expected.push_back({folder.string()});
  }
  // Both lists are compared in sorted order, so the test does not depend on which folder was
  // opened first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opener.wait_for_calls(3), expected);
}

}  // namespace
}  // namespace murmlet
