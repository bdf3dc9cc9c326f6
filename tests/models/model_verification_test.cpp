/*
 * Checks how model files are proved to match their pinned size and SHA-256 digest, and how that
 * proof is remembered. A receipt ties a key of root, path and digest to the stamp the file had
 * when it was hashed. Receipts are held in memory for the whole process, and good ones also in a
 * JSON file in the models folder. Without a fitting receipt, a waiting caller has the file hashed
 * before it gets its answer, while one that does not wait gets Pending and leaves the work to a
 * background thread. CountingHasher counts the hash runs, which tells a remembered answer from a
 * fresh one.
 */
#include "models/model_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <semaphore>
#include <string>
#include <thread>

#include "base/threads.h"
#include "json/json.h"
#include "support/eventually.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::CountingHasher;
using testing::model_bytes;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;
using testing::write_model_file;

// Sets access and modification time alike, without nanoseconds; negative seconds give a date
// before 1970. ASSERT_EQ returns from the function when it fails, which is why the function has to
// return void.
void set_modification_time(const fs::path& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string time_json(const StampTime& time) {
  return fmt::format(R"({{"secs_since_epoch":{},"nanos_since_epoch":{}}})", time.seconds, time.nanoseconds);
}

// changed is read without a check, so the stamp must have one, as a stamp from read_file_stamp
// does in these tests. An absent creation time becomes null.
std::string stamp_json(const FileStamp& stamp) {
  return fmt::format(R"({{"bytes":{},"modified":{},"created":{},"identity":[{},{}],"changed":[{},{}]}})", stamp.bytes,
                     time_json(stamp.modified), stamp.created ? time_json(*stamp.created) : "null", stamp.device,
                     stamp.inode, stamp.changed->seconds, stamp.changed->nanoseconds);
}

// The paths go into the JSON unescaped, so they must hold no quotes or backslashes. The root
// stands in each key as well as at the head of the document, and the verifier wants the two to
// agree.
std::string receipt_json(const fs::path& root, const fs::path& path, const std::string& sha256,
                         const FileStamp& stamp) {
  return fmt::format(R"({{"key":{{"root":"{}","path":"{}","sha256":"{}"}},"stamp":{}}})", root.string(), path.string(),
                     sha256, stamp_json(stamp));
}

// Every receipt is followed by a comma, the last one too, so the caller must append one more
// receipt to get valid JSON. The numbered paths keep the keys distinct.
std::string dummy_receipts(const fs::path& root, int count, const FileStamp& stamp) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += receipt_json(root, fmt::format("/dummy/{}", i), std::string(64, 'a'), stamp) + ",";
  }
  return text;
}

// Looks at eight fresh model folders, which makes the verifier start its set of folders over and
// so forget every receipt it holds in memory.
void forget_receipts_in_memory() {
  // All eight folders exist until the function returns, so their paths differ and each counts as a
  // new folder.
  std::array<TempDir, 8> others;
  for (const TempDir& other : others) {
    // The file must exist for its folder to be looked at; its other size spares the hashing.
    write_file(other / "small.bin", "x");
    EXPECT_EQ(verify_model_file(WaitForDigest::Yes, other.path(), other / "small.bin", 2, std::string(64, 'a')),
              InstallCheck::Missing);
  }
}

TEST(ModelVerification, HashesFilesInChunksAndNamesItsFailures) {
  TempDir dir;
  const fs::path path = dir / "model.bin";
  // At 64 KiB a chunk, 200,000 bytes make three full chunks and a rest of 3,392, so the digest
  // also has to cover a chunk that is not full.
  FilePin pin = write_model_file(path, model_bytes(200'000, 1));
  for (HashPriority priority : {HashPriority::Priority, HashPriority::Background}) {
    auto digest = hash_model_file(path, pin.size_bytes, priority);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, pin.sha256);
  }
  // A size that is off by one in either direction is reported as a changed file: the data must end
  // exactly where the caller said, or no digest is given out.
  EXPECT_EQ(hash_model_file(path, pin.size_bytes - 1, HashPriority::Priority).error().message,
            "Model file changed during verification.");
  EXPECT_EQ(hash_model_file(path, pin.size_bytes + 1, HashPriority::Priority).error().message,
            "Model file changed during verification.");
  EXPECT_EQ(hash_model_file(dir / "absent.bin", 1, HashPriority::Priority).error().message,
            "Cannot open model file: No such file or directory");
  // Linux lets a directory be opened for reading and fails at the first read, hence "read" in this
  // message and "open" in the one before.
  EXPECT_EQ(hash_model_file(dir.path(), 1, HashPriority::Priority).error().message,
            "Cannot read model file: Is a directory");
}

TEST(ModelVerification, StampsOnlyRegularFilesThroughTheirLinks) {
  TempDir dir;
  write_file(dir / "model.bin", "12345");
  fs::create_symlink(dir / "model.bin", dir / "link.bin");
  // Opening a pipe for reading normally blocks until a writer comes, so a careless stamp would
  // hang the test.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto stamp = read_file_stamp(dir / "model.bin");
  ASSERT_TRUE(stamp.has_value());
  struct stat info {};
  ASSERT_EQ(stat((dir / "model.bin").c_str(), &info), 0);
  EXPECT_EQ(stamp->bytes, 5u);
  EXPECT_EQ(stamp->inode, info.st_ino);
  EXPECT_EQ(stamp->device, info.st_dev);
  EXPECT_EQ(stamp->modified.seconds, info.st_mtim.tv_sec);
  ASSERT_TRUE(stamp->changed.has_value());
  EXPECT_EQ(stamp->changed->seconds, info.st_ctim.tv_sec);
  // A link has the stamp of its target, inode included, so a change of the target shows through
  // the link as well.
  EXPECT_EQ(read_file_stamp(dir / "link.bin"), stamp);

  EXPECT_FALSE(read_file_stamp(dir.path()).has_value());
  EXPECT_FALSE(read_file_stamp(dir / "absent").has_value());
  EXPECT_FALSE(read_file_stamp(dir / "pipe").has_value());  // and does not wait for a writer
}

TEST(ModelVerification, WaitingCheckHashesOnceAndSavesOnlyGoodReceipts) {
  TempDir models;
  CountingHasher hasher;
  const fs::path path = models / "optional" / "model" / "model.bin";
  FilePin pin = write_model_file(path, model_bytes(5000, 2));
  const std::string other_digest = sha256_hex("something else");

  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 1);
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);
  std::string upper = pin.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests compare without regard to case, and with a receipt at hand even a check that does not
  // wait answers Installed at once.
  EXPECT_EQ(verify_model_file(WaitForDigest::No, models.path(), path, pin.size_bytes, upper), InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 1);

  // Another digest hashes once and is remembered as a mismatch.
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, other_digest),
            InstallCheck::Missing);
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, other_digest),
            InstallCheck::Missing);
  EXPECT_EQ(hasher.calls(), 2);

  // A size that differs from the pin, a missing file, a pin that is no digest: no hashing.
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes + 1, pin.sha256),
            InstallCheck::Missing);
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), models / "absent.bin", 1, pin.sha256),
            InstallCheck::Missing);
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, ""), InstallCheck::Missing);
  // The file is there and its pin is right, but a root that does not exist answers Missing before
  // any hashing.
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models / "absent-root", path, pin.size_bytes, pin.sha256),
            InstallCheck::Missing);
  EXPECT_EQ(hasher.calls(), 2);

  const std::string saved = read_file(models / ".murmlet-verification-v1.json");
  EXPECT_EQ(saved.find_first_of(" \n"), std::string::npos) << saved;
  EXPECT_TRUE(saved.starts_with(
      fmt::format(R"({{"version":1,"root":"{}","receipts":[{{"key":{{"root":)", models.path().string())))
      << saved;
  auto document = json::parse_document(saved, json::DuplicateKeys::Refuse);
  ASSERT_TRUE(document.has_value());
  // Two digests were hashed for this file, yet only the matching one is saved; the mismatch is
  // remembered in memory alone.
  ASSERT_EQ((*document)["receipts"].size(), 1u);
  const json::Value& receipt = (*document)["receipts"][0];
  EXPECT_EQ(receipt["key"]["path"], path.string());
  EXPECT_EQ(receipt["key"]["sha256"], pin.sha256);
  EXPECT_EQ(receipt["stamp"]["bytes"], pin.size_bytes);
  // The five are bytes, modified, created, identity and changed.
  EXPECT_EQ(receipt["stamp"].size(), 5u);
}

TEST(ModelVerification, HashesAgainWhenTheFileChanged) {
  // Each change leaves the bytes as they were, so the second check still ends in Installed. What
  // shows the effect is the second hash run, needed because the stamp in the old receipt no longer
  // fits.
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const Change changes[] = {
      {"a new modification time", [](const fs::path& path) { set_modification_time(path, 1'700'000'000); }},
      {"only its status changed",
       [](const fs::path& path) {
         // The status-change time ticks coarsely; change the mode until it has moved on.
         auto before = read_file_stamp(path);
         // Counts the attempts so that the mode alternates between 0600 and 0644. chmod touches
         // neither the contents nor the modification time, which leaves the status-change time to
         // set the stamps apart.
         int changes = 0;
         EXPECT_TRUE(testing::eventually(
             [&] {
               EXPECT_EQ(chmod(path.c_str(), changes++ % 2 == 0 ? 0600 : 0644), 0);
               return read_file_stamp(path) != before;
             },
             testing::kThreadWaitBound))
             << "the status-change time to move on";
       }},
      {"another file renamed onto it",
       [](const fs::path& path) {
         // The replacement has the same bytes and ends up under the same path, but it is another
         // file with another inode. It is written beside the original because a rename works only
         // within one file system.
         fs::path other = path.parent_path() / "replacement.bin";
         write_file(other, read_file(path));
         fs::rename(other, path);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    TempDir models;
    CountingHasher hasher;
    const fs::path path = models / "model.bin";
    FilePin pin = write_model_file(path, model_bytes(3000, 3));
    ASSERT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
              InstallCheck::Installed);
    change.apply(path);
    EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
              InstallCheck::Installed);
    EXPECT_EQ(hasher.calls(), 2);
  }
}

TEST(ModelVerification, BackgroundCheckIsPendingUntilTheWorkerVerified) {
  TempDir models;
  CountingHasher hasher;
  std::atomic<int> heard = 0;
  ScopedSlotValue listener(model_verification_listener_slot(), [&] { ++heard; });
  // entered tells the test that the worker has arrived at the hash, and proceeding holds it there.
  // Together they make the pending state last as long as the test needs it, without any sleeping.
  std::binary_semaphore entered(0);
  std::promise<void> proceed;
  std::shared_future<void> proceeding = proceed.get_future().share();
  std::string hashing_thread;
  *hasher.before_hash = [&](const fs::path&) {
    hashing_thread = std::string(current_thread_name());
    entered.release();
    proceeding.wait();
  };
  const fs::path path = models / "model.bin";
  FilePin pin = write_model_file(path, model_bytes(4000, 4));

  EXPECT_EQ(verify_model_file(WaitForDigest::No, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Pending);
  entered.acquire();
  // The file is now being hashed and no longer just queued. Asking again neither waits nor causes
  // another run, as the count of 1 below confirms.
  EXPECT_EQ(verify_model_file(WaitForDigest::No, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Pending);
  proceed.set_value();
  // The listener and the hook refer to locals of this test, so the worker must be done before
  // those are destroyed. proceed has to be set first, or this call would never return.
  wait_for_model_verification_idle();

  EXPECT_EQ(verify_model_file(WaitForDigest::No, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 1);
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(hashing_thread, "model-verification");
}

TEST(ModelVerification, WaitingCheckTakesItsFileOutOfTheQueue) {
  TempDir models;
  CountingHasher hasher;
  std::atomic<int> heard = 0;
  ScopedSlotValue listener(model_verification_listener_slot(), [&] { ++heard; });
  const fs::path first = models / "first.bin";
  const fs::path second = models / "second.bin";
  FilePin first_pin = write_model_file(first, model_bytes(2000, 5));
  FilePin second_pin = write_model_file(second, model_bytes(2000, 6));
  std::binary_semaphore entered(0);
  std::promise<void> proceed;
  std::shared_future<void> proceeding = proceed.get_future().share();
  *hasher.before_hash = [&](const fs::path& path) {
    // Only the first file is held. The second must pass freely, because the waiting check needs
    // its hash while the worker stands still.
    if (path != first) return;
    entered.release();
    proceeding.wait();
  };

  // The worker is held inside the first file, so the second stays queued.
  EXPECT_EQ(verify_model_file(WaitForDigest::No, models.path(), first, first_pin.size_bytes, first_pin.sha256),
            InstallCheck::Pending);
  entered.acquire();
  EXPECT_EQ(verify_model_file(WaitForDigest::No, models.path(), second, second_pin.size_bytes, second_pin.sha256),
            InstallCheck::Pending);
  // The worker cannot get to the second file, so this call has to take it over from the queue;
  // waiting for the worker would hang the test.
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), second, second_pin.size_bytes, second_pin.sha256),
            InstallCheck::Installed);
  EXPECT_EQ(heard.load(), 1);  // someone had asked for the queued file in the background
  proceed.set_value();
  wait_for_model_verification_idle();
  // Two files, two runs: once released, the worker does not hash the second file again. Its own
  // first file brings the second notice.
  EXPECT_EQ(hasher.calls(), 2);
  EXPECT_EQ(heard.load(), 2);
}

TEST(ModelVerification, TwoWaitingChecksOfOneFileHashItOnce) {
  TempDir models;
  CountingHasher hasher;
  std::binary_semaphore entered(0);
  std::promise<void> proceed;
  // Shared, because a second hash run, if there were one, would wait on it from another thread.
  std::shared_future<void> proceeding = proceed.get_future().share();
  *hasher.before_hash = [&](const fs::path&) {
    entered.release();
    proceeding.wait();
  };
  const fs::path path = models / "model.bin";
  FilePin pin = write_model_file(path, model_bytes(4000, 7));
  auto check = [&] { return verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256); };

  auto first = std::async(std::launch::async, check);
  // Makes sure that the first check is already hashing before the second one starts, so that the
  // second meets a file in flight and not a finished receipt.
  entered.acquire();
  // Zero means that the second thread has not stored its id yet; it does so before its check
  // begins.
  std::atomic<pid_t> second_thread{0};
  auto second = std::async(std::launch::async, [&] {
    second_thread = testing::current_thread_id();
    return check();
  });
  // The second check sleeps once it waits for the file in flight, or, were it to hash the file
  // as well, in the held hasher, which the count below tells.
  ASSERT_TRUE(testing::eventually([&] { return second_thread != 0 && testing::thread_is_sleeping(second_thread); }));
  proceed.set_value();
  EXPECT_EQ(first.get(), InstallCheck::Installed);
  EXPECT_EQ(second.get(), InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 1);
}

TEST(ModelVerification, NinthModelFolderForgetsReceiptsThatComeBackFromTheirFile) {
  TempDir models;
  CountingHasher hasher;
  const fs::path path = models / "model.bin";
  FilePin pin = write_model_file(path, model_bytes(3000, 8));
  auto look_at_eight_other_folders = forget_receipts_in_memory;
  ASSERT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);

  // Eight new folders after models are enough to start the set over, whatever it held before, so
  // the next answer cannot come from memory.
  look_at_eight_other_folders();
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 1);  // read back from the cache file

  // With the cache file gone as well, no copy of the receipt is left and the model has to be
  // hashed again.
  fs::remove(models / ".murmlet-verification-v1.json");
  look_at_eight_other_folders();
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);
  EXPECT_EQ(hasher.calls(), 2);
}

TEST(ModelVerification, ReadsCacheFilesOnlyWhenWhollyValid) {
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& root, const fs::path& path, const std::string& sha, const FileStamp&)>
        document;
    // 0 means that the receipt was taken from the file, 1 that it was refused and the model
    // hashed. The answer is Installed either way, so this count is the only sign of what happened.
    int hashes;
  };
  auto plain = [](const fs::path& root, const std::string& receipts) {
    return fmt::format(R"({{"version":1,"root":"{}","receipts":[{}]}})", root.string(), receipts);
  };
  const Case cases[] = {
      {"written form",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         return plain(root, receipt_json(root, path, sha, stamp));
       },
       0},
      {"keys in another order, unknown keys",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         return fmt::format(
             R"({{"receipts":[{{"stamp":{},"extra":true,"key":{{"sha256":"{}","path":"{}","root":"{}"}}}}],"note":1,"root":"{}","version":1}})",
             stamp_json(stamp), sha, path.string(), root.string(), root.string());
       },
       0},
      {"positional arrays",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         // Arrays stand in for objects, by position: version, root, receipts. Each receipt is its
         // key (root, path, digest) followed by its stamp (bytes, modified, created, identity,
         // changed), with times as pairs of seconds and nanoseconds.
         return fmt::format(
             R"([1,"{}",[[["{}","{}","{}"],[{},[{},{}],{},[{},{}],[{},{}]]]]])", root.string(), root.string(),
             path.string(), sha, stamp.bytes, stamp.modified.seconds, stamp.modified.nanoseconds,
             stamp.created ? fmt::format("[{},{}]", stamp.created->seconds, stamp.created->nanoseconds) : "null",
             stamp.device, stamp.inode, stamp.changed->seconds, stamp.changed->nanoseconds);
       },
       0},
      {"exactly 512 KiB",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         // 524,288 is 512 times 1024. JSON allows blanks after the document, so the padding
         // changes the length and nothing else. The text itself must be shorter than the limit, or
         // the unsigned subtraction would wrap around.
         std::string text = plain(root, receipt_json(root, path, sha, stamp));
         return text + std::string(524'288 - text.size(), ' ');
       },
       0},
      {"one byte more than 512 KiB",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         std::string text = plain(root, receipt_json(root, path, sha, stamp));
         return text + std::string(524'289 - text.size(), ' ');
       },
       1},
      {"512 receipts",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         // 511 fillers and the real receipt make 512, which is accepted. One filler more makes
         // 513, and then the whole file is refused although the real receipt is still in it.
         return plain(root, dummy_receipts(root, 511, stamp) + receipt_json(root, path, sha, stamp));
       },
       0},
      {"513 receipts",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         return plain(root, dummy_receipts(root, 512, stamp) + receipt_json(root, path, sha, stamp));
       },
       1},
      {"version 2",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         return fmt::format(R"({{"version":2,"root":"{}","receipts":[{}]}})", root.string(),
                            receipt_json(root, path, sha, stamp));
       },
       1},
      {"another root",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         return fmt::format(R"({{"version":1,"root":"/elsewhere","receipts":[{}]}})",
                            receipt_json(root, path, sha, stamp));
       },
       1},
      {"a receipt of another root",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         return plain(root, receipt_json("/elsewhere", path, sha, stamp));
       },
       1},
      {"a repeated key",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         // Both entries say 1, so it is the repetition itself that is refused, not a conflict
         // between values.
         return fmt::format(R"({{"version":1,"version":1,"root":"{}","receipts":[{}]}})", root.string(),
                            receipt_json(root, path, sha, stamp));
       },
       1},
      {"a missing key",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         std::string receipt = receipt_json(root, path, sha, stamp);
         // Cuts from the changed member to the end, then closes the stamp and the receipt again:
         // "identity":[1,2],"changed":[3,4]}} becomes "identity":[1,2]}}. The JSON stays well
         // formed, so the missing key is the only cause.
         receipt.replace(receipt.find(R"(,"changed")"), std::string::npos, "}}");
         return plain(root, receipt);
       },
       1},
      {"a stamp that differs from the file's",
       [&](auto& root, auto& path, auto& sha, auto& stamp) {
         FileStamp other = stamp;
         // The next inode number, as if another file had taken over the path. The document itself
         // is valid; its receipt just does not fit the file.
         other.inode += 1;
         return plain(root, receipt_json(root, path, sha, other));
       },
       1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir models;
    const fs::path path = models / "model.bin";
    FilePin pin = write_model_file(path, model_bytes(1000, 9));
    // Taken after the last write to the model file, so the receipt describes the file as the check
    // will find it. Writing the cache file next does not touch the model's stamp.
    auto stamp = read_file_stamp(path);
    ASSERT_TRUE(stamp.has_value());
    write_file(models / ".murmlet-verification-v1.json", test.document(models.path(), path, pin.sha256, *stamp));
    // Room for every receipt of the file: the in-memory store is shared by the whole process.
    forget_receipts_in_memory();
    CountingHasher hasher;
    EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
              InstallCheck::Installed);
    EXPECT_EQ(hasher.calls(), test.hashes);
  }
}

TEST(ModelVerification, FileDatedBefore1970VerifiesButIsNotSaved) {
  TempDir models;
  const fs::path path = models / "model.bin";
  FilePin pin = write_model_file(path, model_bytes(1000, 10));
  // One day before the epoch, which gives a negative number of seconds. That keeps the receipt out
  // of the cache file but does not affect the answer.
  set_modification_time(path, -86'400);
  EXPECT_EQ(verify_model_file(WaitForDigest::Yes, models.path(), path, pin.size_bytes, pin.sha256),
            InstallCheck::Installed);
  EXPECT_FALSE(fs::exists(models / ".murmlet-verification-v1.json"));
}

TEST(ModelVerification, FoldsWorstFirst) {
  using enum InstallCheck;
  // An empty list has nothing left to install. Otherwise Pending outranks Missing and Missing
  // outranks Installed, wherever they stand in the list.
  EXPECT_EQ(fold_install_checks({}), Installed);
  EXPECT_EQ(fold_install_checks({Installed, Installed}), Installed);
  EXPECT_EQ(fold_install_checks({Installed, Missing}), Missing);
  EXPECT_EQ(fold_install_checks({Missing, Pending, Installed}), Pending);
  EXPECT_EQ(fold_install_checks({Pending, Missing}), Pending);
}

TEST(ModelVerification, ChecksFileListsInAFolder) {
  TempDir models;
  const fs::path folder = models / "optional" / "pack";
  FilePin a = write_model_file(folder / "a.bin", model_bytes(1500, 11));
  FilePin b = write_model_file(folder / "sub" / "b.bin", model_bytes(1500, 12));
  const ExpectedFile both[] = {{"a.bin", a.size_bytes, a.sha256}, {"sub/b.bin", b.size_bytes, b.sha256}};
  // absent.bin borrows the digest of b.bin, so its pin is well formed and only the lack of the
  // file can fail it.
  const ExpectedFile with_absent[] = {{"a.bin", a.size_bytes, a.sha256}, {"absent.bin", 1, b.sha256}};

  EXPECT_EQ(check_model_file_list({}, folder, models.path(), WaitForDigest::Yes), InstallCheck::Installed);
  // Not verified yet and not waited for: one pending and one missing file answer pending.
  EXPECT_EQ(check_model_file_list(with_absent, folder, models.path(), WaitForDigest::No), InstallCheck::Pending);
  wait_for_model_verification_idle();
  // a.bin has its receipt by now, so absent.bin alone decides the answer.
  EXPECT_EQ(check_model_file_list(with_absent, folder, models.path(), WaitForDigest::No), InstallCheck::Missing);
  EXPECT_EQ(check_model_file_list(both, folder, models.path(), WaitForDigest::Yes), InstallCheck::Installed);
}

TEST(ModelVerification, PinnedCheckHashesEveryTimeAndRefusesChangedFiles) {
  TempDir dir;
  const fs::path path = dir / "staged.bin";
  FilePin pin = write_model_file(path, model_bytes(3000, 13));
  std::string upper = pin.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    CountingHasher hasher;
    // This check takes no models folder and uses no receipt, so the same file is hashed on each
    // call. Comparing with true looks at the value inside the Result, where EXPECT_TRUE would be
    // content with there being one.
    EXPECT_EQ(verify_pinned_model_file(path, pin.size_bytes, pin.sha256), true);
    EXPECT_EQ(verify_pinned_model_file(path, pin.size_bytes, upper), true);
    EXPECT_EQ(hasher.calls(), 2);
    EXPECT_EQ(verify_pinned_model_file(path, pin.size_bytes + 1, pin.sha256), false);
    EXPECT_EQ(verify_pinned_model_file(path, pin.size_bytes, sha256_hex("other")), false);
    EXPECT_EQ(verify_pinned_model_file(dir / "absent.bin", pin.size_bytes, pin.sha256), false);
    // The wrong size and the absent file are refused without hashing, and only the wrong digest
    // adds a run. All three are a plain false, not an error.
    EXPECT_EQ(hasher.calls(), 3);

    *hasher.before_hash = [](const fs::path& hashed) { set_modification_time(hashed, 1'600'000'000); };
    // The bytes still match the digest, but the modification time moved after the check had begun.
    // The file is refused because it did not stay the same throughout.
    EXPECT_EQ(verify_pinned_model_file(path, pin.size_bytes, pin.sha256), false);
  }
  // A failed read says nothing about whether the file matches, so it has to come back as an error
  // and not as false.
  ScopedSlotValue failing_hasher(model_file_hasher_slot(),
                                 [](const fs::path&, std::uint64_t, HashPriority) -> Result<std::string> {
                                   return fail("Cannot read model file: Input/output error");
                                 });
  auto failed = verify_pinned_model_file(path, pin.size_bytes, pin.sha256);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Cannot read model file: Input/output error");
}

TEST(ModelVerification, WaitingHasherGoesBeforeBackgroundHashing) {
  TempDir dir;
  const fs::path big = dir / "big.bin";
  constexpr std::uint64_t big_size = 256ull << 20;
  {
    // Sparse: nothing is written, and reading it still takes long enough to overtake.
    write_file(big, "");
    fs::resize_file(big, big_size);
  }
  const fs::path small = dir / "small.bin";
  FilePin small_pin = write_model_file(small, model_bytes(1000, 14));

  std::atomic<bool> background_done = false;
  std::atomic<pid_t> background_thread{0};
  std::thread background([&] {
    background_thread = testing::current_thread_id();
    EXPECT_TRUE(hash_model_file(big, big_size, HashPriority::Background).has_value());
    background_done = true;
  });
  // The waiting hasher starts once the background one is well into its file (a few of its
  // 64 KiB chunks read), not after a guessed head start.
  ASSERT_TRUE(testing::eventually(
      [&] { return background_thread != 0 && testing::thread_bytes_read(background_thread) >= (1u << 20); }));
  // The background thread has read at least 1 MiB of its 256 by now, so both hash runs really
  // overlap.
  auto digest = hash_model_file(small, small_pin.size_bytes, HashPriority::Priority);
  // Has to be read before the join, because afterwards background_done is true in any case.
  bool overtaken = !background_done.load();
  background.join();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, small_pin.sha256);
  EXPECT_TRUE(overtaken);
}

}  // namespace
}  // namespace murmlet
