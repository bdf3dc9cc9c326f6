/*
 * Exercises the file layer of the data store: which paths it admits, how JSON files are read up to
 * a cap, and how a save replaces a file whole or not at all. Tests plant files in a temporary
 * folder, call a function and compare the error text literally. Two of them need a separate
 * process, one to make a write fail through a size limit and one to be killed among its saves;
 * both start this test binary again with a --child option. The last tests cover the store lock,
 * text and id rules, timestamps and environment names.
 */
#include "store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <thread>

#include "support/child_routines.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct StoreFixture : ::testing::Test {
  TempDir temp;
  // Initialised from temp, so temp must stay declared above it. The root is a subfolder so that
  // tests can plant files beside it, outside the store.
  fs::path root = temp / "data";
  DataStore store;

  void SetUp() override {
    fs::create_directories(root / "meetings");
    store = make_data_store(fs::canonical(root));
  }

  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StoreFixture, ConfinementAcceptsOnlyPathsThatStayInsideAndAreNotLinks) {
  write_file(root / "settings.json", "{}");
  write_file(temp / "outside" / "secret.json", "{}");
  write_file(temp / "data2" / "x.json", "{}");
  fs::create_symlink(root / "settings.json", root / "alias.json");
  fs::create_directory_symlink(temp / "outside", root / "escape");

  struct Case {
    fs::path path;
    std::string expected;
  };
  // data2 shares its first letters with data and is still outside, so paths are not compared as
  // plain text prefixes. escape/new.json does not exist, but its folder already resolves outside.
  // alias.json points inside and is refused for being a link. A missing file is accepted, a
  // missing folder is not.
  const std::vector<Case> cases = {
      {root / "settings.json", ""},
      {root / "not-yet.json", ""},
      {root / "meetings" / "m1.json", ""},
      {root, ""},
      {temp / "data2" / "x.json", "The requested path is outside the app data directory."},
      {fs::path("data") / "settings.json", "The requested path is outside the app data directory."},
      {root / ".." / "outside" / "secret.json", "The app data path points outside its owned directory."},
      {root / "escape" / "secret.json", "The app data path points outside its owned directory."},
      {root / "escape" / "new.json", "The app data path points outside its owned directory."},
      {root / "alias.json", "Linked files cannot be modified through the app data store."},
      {root / "missing" / "x.json", "Cannot resolve the app data path: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::error_of(confine_data_path(store, c.path)), c.expected) << c.path;
  }
}

TEST_F(StoreFixture, ReaderTakesExactlyTheCapAndRefusesOneByteMore) {
  // A JSON string that fills the file to the byte.
  std::string at_cap = "\"" + std::string(kDataFileCapBytes - 2, 'a') + "\"";
  // Two quotes and the cap less two letters: the file is exactly kDataFileCapBytes long.
  write_file(root / "big.json", at_cap);
  auto value = read_data_file_limited(root / "big.json");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(value->get_ref<const std::string&>().size(), kDataFileCapBytes - 2);

  // A trailing space does not change the JSON, so the size alone can be the reason for the
  // refusal.
  write_file(root / "big.json", at_cap + " ");
  EXPECT_EQ(read_data_file_limited(root / "big.json").error().message, "A data file exceeds the 32 MiB limit.");
}

TEST_F(StoreFixture, ReaderRefusesAnythingButARegularFileWithoutWaiting) {
  // No writer ever opens the FIFO: a read that waited for one would hang here for good.
  ASSERT_EQ(mkfifo((root / "pipe.json").c_str(), 0600), 0);
  fs::create_directory(root / "folder.json");
  // The link leads to a file that reads well, as the last check confirms, so link.json is refused
  // for being a link. /dev/zero would supply bytes without end.
  write_file(root / "target.json", "{}");
  fs::create_symlink(root / "target.json", root / "link.json");
  fs::create_symlink(root / "gone.json", root / "dangling.json");
  for (std::string name : {"pipe.json", "folder.json", "link.json", "dangling.json", "/dev/zero"}) {
    fs::path path = name.starts_with('/') ? fs::path(name) : root / name;
    auto value = read_data_file_limited(path);
    ASSERT_FALSE(value.has_value()) << name;
    EXPECT_EQ(value.error().message, "Cannot read " + path.string() + ": it is not a regular file.") << name;
  }
  EXPECT_TRUE(read_data_file_limited(root / "target.json").has_value());
}

TEST_F(StoreFixture, ReaderReportsWhereParsingStoppedAndLeavesTheFileAlone) {
  struct Case {
    std::string bytes;
    std::string expected;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"a\": 1}", ""},
      {"{\"a\": 1}\n  \n", ""},
      {"{\"a\": 1} x", "Invalid data in doc.json at line 1, column 10. The original file was preserved."},
      {"{\"a\": 1}\n\n  ]", "Invalid data in doc.json at line 3, column 3. The original file was preserved."},
      {"{\"a\": \xEF\xBB\xBF 1}", "Invalid data in doc.json at line 1, column 7. The original file was preserved."},
      {"", "Invalid data in doc.json at line 1, column 1. The original file was preserved."},
  };
  for (const Case& c : cases) {
    write_file(root / "doc.json", c.bytes);
    auto value = read_confined_data_file(store, root / "doc.json");
    EXPECT_EQ(value ? "" : value.error().message, c.expected) << c.bytes;
    EXPECT_EQ(read_file(root / "doc.json"), c.bytes);
  }
  EXPECT_EQ(read_data_file_limited(root / "none.json").error().message,
            "Cannot read " + (root / "none.json").string() + ": No such file or directory");
}

struct StoredSample {
  std::string name;
  std::uint32_t count = 0;
};

// finish returns the failure of the required calls, if there was one, so the sample counts as
// filled only after it.
std::expected<StoredSample, json::DecodeError> decode_stored_sample(const json::Value& value) {
  StoredSample sample;
  json::ObjectReader reader(value);
  reader.required("name", sample.name);
  reader.required("count", sample.count);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return sample;
}

TEST_F(StoreFixture, TypedReaderRefusesRepeatedKeysAndPlacesTypeErrors) {
  write_file(root / "s.json", "{\"name\": \"a\", \"count\": 2}");
  auto good = read_data_file_limited<StoredSample>(root / "s.json", decode_stored_sample);
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(good->name, "a");
  EXPECT_EQ(good->count, 2u);

  write_file(root / "s.json", "{\"name\": \"a\",\n \"name\": \"b\", \"count\": 2}");
  auto repeated = read_data_file_limited<StoredSample>(root / "s.json", decode_stored_sample);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().message.starts_with("Invalid data in s.json at line 2, column "))
      << repeated.error().message;
  // The generic reader keeps the last of the two.
  EXPECT_EQ(read_data_file_limited(root / "s.json")->at("name"), "b");

  write_file(root / "s.json", "{\"name\": \"a\",\n  \"count\": \"two\"}");
  auto wrong = read_data_file_limited<StoredSample>(root / "s.json", decode_stored_sample);
  ASSERT_FALSE(wrong.has_value());
  // The place is the value, not its key: two spaces, the quoted name, colon and space fill 11
  // columns, so the string starts in column 12.
  EXPECT_EQ(wrong.error().message, "Invalid data in s.json at line 2, column 12. The original file was preserved.");
}

TEST_F(StoreFixture, WriterProducesSortedPrettyJsonAndRecordsKeepTheirOrder) {
  // NaN has no JSON form and is written as null. Value sorts its keys at both levels, alpha before
  // zeta and a before b.
  json::Value value = {
      {"zeta", 1}, {"alpha", {{"b", json::Value::array()}, {"a", json::Value::object()}}}, {"nan", std::nan("")}};
  ASSERT_EQ(testing::error_of(write_json_value_file(store, root / "v.json", value)), "");
  EXPECT_EQ(read_file(root / "v.json"),
            "{\n  \"alpha\": {\n    \"a\": {},\n    \"b\": []\n  },\n  \"nan\": null,\n  \"zeta\": 1\n}");

  json::Record record;
  record["schemaVersion"] = 1;
  record["hotkey"] = "F5";
  ASSERT_EQ(testing::error_of(write_json_record_file(store, root / "r.json", record)), "");
  EXPECT_EQ(read_file(root / "r.json"), "{\n  \"schemaVersion\": 1,\n  \"hotkey\": \"F5\"\n}");
  EXPECT_EQ(fs::status(root / "r.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreFixture, WriterRefusesWhatItCannotStoreWithoutTouchingTheDisk) {
  write_file(root / "keep.json", "{\"old\": true}");
  // The text alone fills the cap, and its two quotes put the file two bytes over.
  json::Value huge = std::string(kDataFileCapBytes, 'x');
  EXPECT_EQ(testing::error_of(write_json_value_file(store, root / "keep.json", huge)),
            "The data file exceeds the 32 MiB limit.");
  // The byte FF cannot occur in UTF-8, so the value has no valid JSON text.
  EXPECT_EQ(testing::error_of(write_json_value_file(store, root / "keep.json", json::Value("\xFF"))),
            "Could not serialize app data.");
  EXPECT_EQ(testing::error_of(write_json_value_file(store, temp / "elsewhere.json", json::Value(1))),
            "The requested path is outside the app data directory.");
  EXPECT_EQ(read_file(root / "keep.json"), "{\"old\": true}");
  // No other name may appear: a temporary file left by a refused write would show here.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"keep.json", "meetings"}));
}

TEST_F(StoreFixture, AtomicSaveRefusesLinksAndMissingFolders) {
  write_file(temp / "target.json", "original");
  fs::create_symlink(temp / "target.json", root / "link.json");
  EXPECT_EQ(testing::error_of(save_file_atomically(root / "link.json", "new")),
            "Cannot overwrite a linked destination file.");
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_EQ(read_file(temp / "target.json"), "original");

  EXPECT_EQ(testing::error_of(save_file_atomically(root / "nowhere" / "x.json", "new")),
            "The destination directory does not exist.");
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_EQ(testing::error_of(save_file_atomically("x.json", "new")), "The destination has no parent directory.");
}

TEST_F(StoreFixture, FailedRenameRemovesTheTemporaryFile) {
  // A folder with a child cannot be replaced by a rename, so the save fails at its last step, when
  // the temporary file already exists.
  write_file(root / "occupied" / "child", "");
  auto result = save_file_atomically(root / "occupied", "new");
  EXPECT_TRUE(testing::error_of(result).starts_with("Cannot replace the saved file: ")) << testing::error_of(result);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"meetings", "occupied"}));
}

// Saves with a file-size limit, so the write fails the way a full disk would.
MURMLET_CHILD_ROUTINE(save_with_size_limit) {
  // By default this signal ends the process; ignored, it lets the write return the error "File too
  // large".
  signal(SIGXFSZ, SIG_IGN);
  // 4,096 bytes meet a limit of 1,024. The hard limit is lowered as well, and an ordinary process
  // cannot raise it again, so this runs in a child.
  struct rlimit limit = {1024, 1024};
  setrlimit(RLIMIT_FSIZE, &limit);
  auto result = save_file_atomically(argv[0], std::string(4096, 'n'));
  std::fputs(result ? "saved" : result.error().message.c_str(), stdout);
  return 0;
}

// Returns what the child printed and drops its exit status. Arguments are wrapped in single quotes
// for the shell, so they must not contain one.
std::string run_child(const std::string& routine, const std::vector<std::string>& args) {
  std::string command = testing::test_binary_path() + " --child=" + routine;
  for (const auto& arg : args) command += " '" + arg + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return output;
}

TEST_F(StoreFixture, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  write_file(root / "notes.json", "old");
  std::string output = run_child("save_with_size_limit", {(root / "notes.json").string()});
  EXPECT_EQ(output, "Cannot save data: File too large");
  EXPECT_EQ(read_file(root / "notes.json"), "old");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"meetings", "notes.json"}));
}

// The text depends on the number alone, so the test can rebuild it and compare the whole file. The
// pad letter cycles through the alphabet: generation 27 gives 'b'.
std::string generation_document(int generation) {
  json::Value value = {{"generation", generation},
                       {"pad", std::string(200'000, static_cast<char>('a' + generation % 26))}};
  return *json::write_pretty(value);
}

MURMLET_CHILD_ROUTINE(save_forever) {
  fs::path target = argv[0];
  for (int generation = 1;; ++generation) {
    if (!save_file_atomically(target, generation_document(generation))) return 1;
    // Tell the test once the loop runs, so that its kills land among the saves.
    if (generation == 1) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}

TEST_F(StoreFixture, KeepsAWholeDocumentWhenKilledDuringSaves) {
  fs::path target = root / "state.json";
  write_file(target, generation_document(0));
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    int from_child[2];
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(from_child[1], STDOUT_FILENO);
      std::string binary = testing::test_binary_path();
      execl(binary.c_str(), binary.c_str(), "--child=save_forever", target.c_str(), nullptr);
      _exit(127);
    }
    // The parent's copy of the write end has to go: otherwise a child that died early would leave
    // the read below waiting for good.
    close(from_child[1]);
    char ready[6];
    ASSERT_EQ(read(from_child[0], ready, sizeof ready), 6);
    close(from_child[0]);
    // The delay is 0 to 29,999 microseconds. The fixed seed repeats the delays, not the exact
    // moment of the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped it writes nothing more to the folder, so the checks see a settled
    // state.
    waitpid(pid, &status, 0);

    auto value = read_data_file_limited(target);
    ASSERT_TRUE(value.has_value()) << "round " << round << ": " << value.error().message;
    int generation = value->at("generation").get<int>();
    // The child reports ready after its first save, so generation 0 is gone by now.
    EXPECT_GT(generation, 0);
    EXPECT_EQ(read_file(target), generation_document(generation));
    for (const auto& name : names_in(root)) {
      // A killed save may leave its temporary file behind; its name must be one that
      // is_data_temp_file_name recognises.
      if (name != "state.json" && name != "meetings") {
        EXPECT_TRUE(is_data_temp_file_name(name)) << name;
      }
    }
  }
}

TEST_F(StoreFixture, BrokenStoreLockRefusesEveryLaterTaker) {
  ASSERT_TRUE(lock_data_store(store).has_value());
  try {
    // The guard is destroyed while the exception passes through, and that marks the lock as
    // interrupted.
    auto guard = lock_data_store(store);
    throw std::runtime_error("fault while holding the store lock");
  } catch (const std::runtime_error&) {}
  // The copy shares the lock of the original, and the second attempt shows that a refusal does not
  // clear the mark.
  DataStore copy = store;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = lock_data_store(copy);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().message, "The data store lock was interrupted. Restart the app before saving.");
  }
}

TEST(StoreFields, TextLimitAndRecordIdentifierRules) {
  const std::string label_error = "Transcript exceeds the 2 MiB text limit or contains a null character.";
  EXPECT_EQ(testing::error_of(check_text_limit("", "Transcript")), "");
  EXPECT_EQ(testing::error_of(check_text_limit(std::string(kTextFieldCapBytes, 'x'), "Transcript")), "");
  EXPECT_EQ(testing::error_of(check_text_limit(std::string(kTextFieldCapBytes + 1, 'x'), "Transcript")), label_error);
  EXPECT_EQ(testing::error_of(check_text_limit(std::string("a\0b", 3), "Transcript")), label_error);

  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abc-DEF_123", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::error_of(validate_record_id(c.id)), c.valid ? "" : "Invalid record identifier.") << c.id;
  }
}

TEST(StoreFields, IdentifiersAreVersionFourUuidsAndTimestampsTrimTheirFraction) {
  // 32 hex digits without dashes: the 13th is the version 4, the 17th holds the variant and is 8,
  // 9, a or b.
  std::regex uuid("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_random_id();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);

  // 250,000,000 nanoseconds are .25 once trailing zeros go; a zero fraction loses its point as
  // well, and one nanosecond needs all nine digits.
  EXPECT_EQ(format_utc_timestamp(1767603787, 250'000'000), "2026-01-05T09:03:07.25Z");
  EXPECT_EQ(format_utc_timestamp(1767603787, 0), "2026-01-05T09:03:07Z");
  EXPECT_EQ(format_utc_timestamp(1767603787, 1), "2026-01-05T09:03:07.000000001Z");
  EXPECT_TRUE(std::regex_match(utc_timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
}

TEST(StoreFields, PrefixedEnvironmentPrefersTheCurrentNameEvenWhenEmpty) {
  unsetenv("MURMLET_PROBE");
  unsetenv("LANTERNWICK_PROBE");
  EXPECT_FALSE(read_prefixed_env_var("PROBE").has_value());
  setenv("LANTERNWICK_PROBE", "legacy", 1);
  EXPECT_EQ(read_prefixed_env_var("PROBE"), "legacy");
  // Set but empty still counts as set and hides the value under the other prefix.
  setenv("MURMLET_PROBE", "", 1);
  EXPECT_EQ(read_prefixed_env_var("PROBE"), "");
  // The name contains a null character, at which a C lookup would stop; it gets no value although
  // both variables are set.
  EXPECT_FALSE(read_prefixed_env_var(std::string_view("PRO\0BE", 6)).has_value());
  unsetenv("MURMLET_PROBE");
  unsetenv("LANTERNWICK_PROBE");
}

}  // namespace
}  // namespace murmlet
