/*
 * Checks how a library row's state is worked out from the process-wide install table, the files on
 * disk and the models in local use, and how progress, state changes, labels and the cancel flag
 * behave in that table. An entry is put under an id, a function from the install state code
 * changes or reads it, and the result is read back through the same interface. The table, the
 * labels, the resource names and the folder size cache outlive a test, so tests work under ids of
 * their own and the helper structs undo what they set when they go out of scope.
 */
#include "install/install_state.h"

#include <gtest/gtest.h>
#include <string>

#include "models/model_folders.h"
#include "resources/resource_state.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::TempDir;
using testing::write_file;

// Entries of the process-wide table made by one test under ids of its own, removed afterwards.
struct TableEntries {
  // Ids recorded after their insertion, so the destructor erases just what this object put in.
  std::vector<std::string> ids;
  // Takes the table lock itself and gives it up on return. A failed ASSERT_TRUE leaves this helper
  // and marks the test failed, but the calling test body goes on.
  void put(const std::string& id, InstallEntry install_entry) {
    auto guard = lock_install_state();
    ASSERT_TRUE(guard.has_value());
    (**guard).insert_or_assign(id, std::move(install_entry));
    ids.push_back(id);
  }
  // Locals are destroyed in reverse order, so a test that holds a guard of its own must declare it
  // after its TableEntries. The guard is then released before this destructor asks for the lock.
  ~TableEntries() {
    if (auto guard = lock_install_state()) {
      for (const std::string& id : ids) (*guard)->erase(id);
    }
  }
};

// Names models in the process-wide resource state for one test.
struct ResourceNames {
  // The lock ends with the constructor, so the code under test can take it while the names stay
  // set.
  ResourceNames(std::optional<std::string> speech_job, std::optional<std::string> loaded_text) {
    auto state = lock_resource_state();
    EXPECT_TRUE(state.has_value());
    (*state)->active_speech_job = std::move(speech_job);
    (*state)->loaded_text_model = std::move(loaded_text);
  }
  // Sets both names to empty rather than to what stood there before, so two of these objects must
  // not overlap.
  ~ResourceNames() {
    auto state = lock_resource_state();
    (*state)->active_speech_job.reset();
    (*state)->loaded_text_model.reset();
  }
};

// The argument order differs from the member order: the message comes first in InstallEntry and
// the phase last. Each call makes a new cancel flag, so cancelling one entry cannot touch another.
InstallEntry install_entry(InstallPhase phase, std::optional<std::string> message = std::nullopt,
                           std::uint64_t done = 0, std::uint64_t total = 0) {
  return InstallEntry{std::move(message), std::make_shared<std::atomic<bool>>(false), done, total, phase};
}

TEST(InstallState, RowStateFollowsTheEntryThenTheFilesAndLocalUse) {
  TableEntries table;
  table.put("row-downloading", install_entry(InstallPhase::Downloading, std::nullopt, 10, 100));
  table.put("row-verifying", install_entry(InstallPhase::Verifying, std::nullopt, 100, 100));
  // A cancelled and a failed install share the phase Failed and differ in the message alone. This
  // text gives the word "cancelled" and no error, while the text of the next entry gives "failed"
  // and is handed on as the error.
  table.put("row-cancelled", install_entry(InstallPhase::Failed, "Install cancelled.", 5, 100));
  table.put("row-failed", install_entry(InstallPhase::Failed, "The download was refused.", 5, 100));
  table.put("row-removing", install_entry(InstallPhase::Removing));
  // A finished entry no longer decides the row: the installed flag does, and its counts of 100 of
  // 100 appear as 0 and 0.
  table.put("row-finished", install_entry(InstallPhase::Finished, std::nullopt, 100, 100));
  // Neither id has a table entry, so the row falls through to the files and local use. A speech
  // job makes an installed model busy, a loaded text model makes it ready.
  ResourceNames names("row-running", "row-loaded");

  struct Case {
    const char* id;
    bool installed;
    const char* word;
    std::uint64_t done;
    std::uint64_t total;
    std::optional<std::string> error;
  };
  // The installed flag is set against the entry on purpose in places: "row-verifying" is installed
  // and still reads "verifying". "row-loaded" without its files reads "not-installed", so local
  // use counts for installed models alone.
  const Case cases[] = {
      {"row-downloading", false, "downloading", 10, 100, std::nullopt},
      {"row-verifying", true, "verifying", 100, 100, std::nullopt},
      {"row-cancelled", false, "cancelled", 5, 100, std::nullopt},
      {"row-failed", false, "failed", 5, 100, "The download was refused."},
      {"row-removing", true, "busy", 0, 0, std::nullopt},
      {"row-finished", true, "installed", 0, 0, std::nullopt},
      {"row-finished", false, "not-installed", 0, 0, std::nullopt},
      {"row-none", false, "not-installed", 0, 0, std::nullopt},
      {"row-none", true, "installed", 0, 0, std::nullopt},
      {"row-running", true, "busy", 0, 0, std::nullopt},
      {"row-loaded", true, "ready", 0, 0, std::nullopt},
      {"row-loaded", false, "not-installed", 0, 0, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.id) + (test.installed ? " installed" : " not installed"));
    LibraryInstallState row = library_install_state(test.id, test.installed);
    EXPECT_EQ(install_state_word(row.state), test.word);
    EXPECT_EQ(row.downloaded_bytes, test.done);
    EXPECT_EQ(row.total_bytes, test.total);
    EXPECT_EQ(row.error, test.error);
  }
}

// Expects Installed where a free lock would let the loaded name give Ready. The lookup has to give
// up at once when the lock is taken, or a list of rows would stall behind a running job.
TEST(InstallState, RowOfAnInstalledModelDoesNotWaitForTheResourceState) {
  auto held = lock_resource_state();
  ASSERT_TRUE(held.has_value());
  (*held)->loaded_speech_model = "row-held";
  // Held by this thread: the row cannot look, so it names nothing.
  EXPECT_EQ(library_install_state("row-held", true).state, InstallState::Installed);
  (*held)->loaded_speech_model.reset();
}

TEST(InstallState, ProgressMovesVerifyingBackToDownloadingOnlyWhileBytesRemain) {
  TableEntries table;
  table.put("progress-model", install_entry(InstallPhase::Verifying));
  // 100 of 100 leaves no bytes to fetch, so the phase stays Verifying. The next call reports 40 of
  // 200 and moves it back to Downloading.
  set_install_progress("progress-model", 100, 100);
  EXPECT_EQ(read_install_entry("progress-model")->phase, InstallPhase::Verifying);
  set_install_progress("progress-model", 40, 200);
  auto read = read_install_entry("progress-model");
  EXPECT_EQ(read->phase, InstallPhase::Downloading);
  EXPECT_EQ(read->done_bytes, 40u);
  EXPECT_EQ(read->total_bytes, 200u);
  EXPECT_FALSE(read->cancel_flag);  // a copy carries no flag

  // Adds the last argument to the first and caps the sum at the total: 150 + 80 = 230 becomes 200.
  advance_install_progress(150, 200, "progress-model", 80);
  EXPECT_EQ(read_install_entry("progress-model")->done_bytes, 200u);
  // The sum must not wrap: the largest 64-bit value plus 5 would come out as 4, but the result is
  // the total, 300.
  advance_install_progress(std::numeric_limits<std::uint64_t>::max(), 300, "progress-model", 5);
  EXPECT_EQ(read_install_entry("progress-model")->done_bytes, 300u);

  // Updates for an id without an entry create none.
  set_install_progress("progress-absent", 1, 2);
  set_install_state("progress-absent", InstallPhase::Downloading);
  EXPECT_FALSE(read_install_entry("progress-absent").has_value());
}

TEST(InstallState, StateChangeEmptiesSizeCacheAndDropsLabelsOfEndedInstalls) {
  TempDir folder;
  write_file(folder / "a.bin", "1234");
  ASSERT_EQ(measured_folder_size(folder.path()), 4u);
  write_file(folder / "b.bin", "12");
  ASSERT_EQ(measured_folder_size(folder.path()), 4u);  // still the cached size

  set_install_item_label("label-model", kMetalRuntimeItemLabel);
  // No entry exists for this id, yet the call still empties the size cache, so the next
  // measurement counts both files: 4 + 2 = 6 bytes.
  set_install_state("label-model", InstallPhase::Downloading);
  EXPECT_EQ(measured_folder_size(folder.path()), 6u);
  {
    // The guard ends with this block, because the next state change has to reach the labels to
    // drop one.
    auto labels = lock_install_item_labels();
    ASSERT_TRUE(labels.has_value());
    EXPECT_EQ((*labels)->at("label-model"), "llama.cpp runtime");
  }
  set_install_state("label-model", InstallPhase::Finished);
  {
    auto labels = lock_install_item_labels();
    EXPECT_FALSE((*labels)->contains("label-model"));
  }
  set_install_item_label("label-model", kModelFilesItemLabel);
  // An empty optional removes the key instead of storing an empty label. That also leaves nothing
  // behind for later tests.
  set_install_item_label("label-model", std::nullopt);
  EXPECT_FALSE((*lock_install_item_labels())->contains("label-model"));
}

TEST(InstallState, FailedStateKeepsItsMessageAndActiveEntriesCountAsInProgress) {
  TableEntries table;
  table.put("active-model", install_entry(InstallPhase::Downloading));
  // Looks at the whole table, not at one id, so an active entry left by another test would also
  // make this true.
  EXPECT_TRUE(is_model_install_in_progress());
  set_install_state("active-model", InstallPhase::Failed, std::string(kInstallCancelledMessage));
  auto read = read_install_entry("active-model");
  EXPECT_EQ(read->phase, InstallPhase::Failed);
  EXPECT_EQ(read->message, "Install cancelled.");
  EXPECT_EQ(library_install_state("active-model", false).state, InstallState::Cancelled);
  // A state change without a message clears the earlier one, so the cancel text does not stay on
  // an entry that is being removed.
  set_install_state("active-model", InstallPhase::Removing);
  EXPECT_FALSE(read_install_entry("active-model")->message.has_value());
  EXPECT_TRUE(is_active_install_phase(InstallPhase::Removing));
  EXPECT_FALSE(is_active_install_phase(InstallPhase::Failed));
  EXPECT_FALSE(is_active_install_phase(InstallPhase::Finished));
}

TEST(InstallState, CancelFlagIsSharedWithTheTable) {
  TableEntries table;
  InstallEntry started = install_entry(InstallPhase::Downloading);
  // Copied before the entry is moved into the table, since the move empties the flag in `started`.
  InstallCancelFlag original = started.cancel_flag;
  table.put("cancel-model", std::move(started));
  auto guard = lock_install_state();
  ASSERT_TRUE(guard.has_value());
  // Works on the table the caller has already locked. The comparison below is of pointers: the
  // same flag must come back, as setting a copy would not reach the running install.
  InstallCancelFlag flag = install_cancel_flag(*guard, "cancel-model");
  EXPECT_EQ(flag, original);
  EXPECT_EQ(install_cancel_flag(*guard, "cancel-absent"), nullptr);
}

// The two marks are independent. The speech job is not also named as a loaded model here, so it
// sets as_job alone.
TEST(InstallState, LocalUseNamesJobsAndLoadedModels) {
  ResourceNames names("use-speech", "use-text");
  ModelLocalUse job = model_in_local_use("use-speech");
  EXPECT_TRUE(job.as_job);
  EXPECT_FALSE(job.as_loaded_model);
  ModelLocalUse loaded = model_in_local_use("use-text");
  EXPECT_FALSE(loaded.as_job);
  EXPECT_TRUE(loaded.as_loaded_model);
  ModelLocalUse idle = model_in_local_use("use-other");
  EXPECT_FALSE(idle.as_job || idle.as_loaded_model);
}

// The row cases above produce eight of these words; "checking" and "unavailable" are added here.
TEST(InstallState, WordsOfEveryState) {
  const std::pair<InstallState, const char*> words[] = {
      {InstallState::NotInstalled, "not-installed"},
      {InstallState::Downloading, "downloading"},
      {InstallState::Verifying, "verifying"},
      {InstallState::Cancelled, "cancelled"},
      {InstallState::Failed, "failed"},
      {InstallState::Busy, "busy"},
      {InstallState::Ready, "ready"},
      {InstallState::Installed, "installed"},
      {InstallState::Checking, "checking"},
      {InstallState::Unavailable, "unavailable"},
  };
  for (const auto& [state, word] : words) EXPECT_EQ(install_state_word(state), word);
}

}  // namespace
}  // namespace murmlet
