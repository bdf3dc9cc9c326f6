/*
 * Tests how the OpenRouter connection is stored, loaded and removed, with a fake keychain in place
 * of the real one. A connection has two halves: a pointer file in the data folder that names an
 * account, and a keychain item under that account that holds the key. The tests damage one half or
 * make a step fail, then check the message and what is left of both. Saving adds the new item
 * before it switches the pointer, and disconnecting changes the settings before it removes
 * anything, so a failure half-way leaves a known state.
 */
#include "ai/openrouter_key.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/fake_keychain.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

const std::string kService(kOpenRouterKeychainService);
const std::string kAccount = "0f8e7a52-3c1d-4b6e-9a2f-5d4c3b2a1908";
const std::string kKey = "sk-or-v1-0123456789abcdef";
const std::string kNotConnected = "Connect to OpenRouter before using a cloud model.";
// For a pointer file whose shape is wrong: no JSON, too long, or a member missing or extra. A file
// of the right shape with another version or an account that is no UUID gets kReplacePointer.
const std::string kInvalidPointer = "The saved OpenRouter connection is invalid. Disconnect and connect again.";
const std::string kReplacePointer = "The saved OpenRouter connection needs to be replaced.";
const std::string kMissingItem =
    "The OpenRouter connection is missing from your keyring. Disconnect and connect again.";
const std::string kUnlock =
    "The keyring could not unlock the OpenRouter connection. Allow Murmlet to use it, or disconnect and connect again.";
// The pointer was fine but the item's data breaks the rules for a key. The same rules on saving
// give kInvalidKey.
const std::string kStoredInvalid = "The saved OpenRouter connection is invalid.";
const std::string kInvalidKey = "OpenRouter returned an invalid connection key.";
const std::string kSaveFailed = "The Secret Service could not save the OpenRouter connection in your keyring.";
const std::string kRemoveFailed = "The Secret Service could not remove the OpenRouter connection from your keyring.";

// Compared byte for byte with the file the program writes, so the indentation and the missing
// final newline both matter.
std::string pointer_text(const std::string& account, int version = 1) {
  return "{\n  \"version\": " + std::to_string(version) + ",\n  \"account\": \"" + account + "\"\n}";
}

// A new data folder and keychain for each case. The functions under test are not handed the
// keychain, yet their effects show in this one. The folder must stay declared before the store and
// the pointer path, which are made from it.
struct KeyFolder {
  testing::TempDir data;
  DataStore store = make_data_store(fs::canonical(data.path()));
  testing::FakeKeychain keychain;
  fs::path pointer = data / "openrouter-key.keychain.json";

  // Plants both halves directly instead of saving through the program, which would refuse the
  // invalid keys and accounts some cases need.
  void connect(const std::string& account = kAccount, const std::string& key = kKey) {
    testing::write_file(pointer, pointer_text(account));
    keychain.put(kService, account, key);
  }
  Result<std::string> load() {
    // The lock is taken here because the load is given only the store; it is held until the result
    // has been made.
    auto held = lock_data_store(store).value();
    return load_openrouter_key(store);
  }
  std::optional<std::string> pointed_account() {
    auto held = lock_data_store(store).value();
    auto account = read_keychain_key_file(store);
    // An unreadable pointer and an absent one both come back as no account.
    return account ? *account : std::nullopt;
  }
  void use_notes_model(const std::string& notes_model) {
    SettingsFile file;
    file.settings.notes_model = notes_model;
    testing::write_file(data / "settings.json", write_settings_file_json(file).value());
  }
};

TEST(OpenRouterKey, LoadsTheKeyOrSaysWhatIsWrongWithTheConnection) {
  struct Case {
    const char* what;
    std::function<void(KeyFolder&)> arrange;
    std::optional<std::string> error;  // none: the key loads
  };
  // Most damaged pointers are planted over a working connection, so that the damage alone can
  // explain the failure. An upper-case UUID, one without hyphens and a leading byte-order mark are
  // all accepted.
  const Case cases[] = {
      {"a stored connection", [](KeyFolder& f) { f.connect(); }, std::nullopt},
      {"no pointer file", [](KeyFolder&) {}, kNotConnected},
      {"a pointer that is not JSON", [](KeyFolder& f) { testing::write_file(f.pointer, "account"); }, kInvalidPointer},
      {"a pointer of 5,000 bytes",
       [](KeyFolder& f) {
         f.connect();
         // Trailing spaces leave the JSON valid, so the file can be refused only for its length of
         // 5,000 bytes.
         testing::write_file(f.pointer,
                             pointer_text(kAccount) + std::string(5000 - pointer_text(kAccount).size(), ' '));
       },
       kInvalidPointer},
      {"a pointer with a third member",
       [](KeyFolder& f) {
         f.connect();
         testing::write_file(f.pointer, R"({"version":1,"account":")" + kAccount + R"(","service":"x"})");
       },
       kInvalidPointer},
      {"a pointer without its account", [](KeyFolder& f) { testing::write_file(f.pointer, R"({"version":1})"); },
       kInvalidPointer},
      {"a pointer of version 2",
       [](KeyFolder& f) {
         f.connect();
         testing::write_file(f.pointer, pointer_text(kAccount, 2));
       },
       kReplacePointer},
      {"an account that is no UUID", [](KeyFolder& f) { f.connect("murmlet"); }, kReplacePointer},
      {"an account in upper case", [](KeyFolder& f) { f.connect("0F8E7A52-3C1D-4B6E-9A2F-5D4C3B2A1908"); },
       std::nullopt},
      {"an account without hyphens", [](KeyFolder& f) { f.connect("0f8e7a523c1d4b6e9a2f5d4c3b2a1908"); }, std::nullopt},
      {"a byte-order mark before the pointer",
       [](KeyFolder& f) {
         f.connect();
         testing::write_file(f.pointer, "\xEF\xBB\xBF" + pointer_text(kAccount));
       },
       std::nullopt},
      {"an item removed outside the program",
       [](KeyFolder& f) {
         f.connect();
         // Only the item goes and the pointer stays, as when the user deletes the entry in a
         // keyring program.
         f.keychain.lose(kService, kAccount);
       },
       kMissingItem},
      {"a keychain that refuses access",
       [](KeyFolder& f) {
         f.connect();
         f.keychain.refuse_access(true);
       },
       kUnlock},
      {"data with a space", [](KeyFolder& f) { f.connect(kAccount, "sk-or v1"); }, kStoredInvalid},
      {"data with a newline", [](KeyFolder& f) { f.connect(kAccount, kKey + "\n"); }, kStoredInvalid},
      {"empty data", [](KeyFolder& f) { f.connect(kAccount, ""); }, kStoredInvalid},
      {"data beyond 4,096 bytes", [](KeyFolder& f) { f.connect(kAccount, std::string(4097, 'k')); }, kStoredInvalid},
      {"data that is not ASCII", [](KeyFolder& f) { f.connect(kAccount, "sk-\xC3\xA9"); }, kStoredInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyFolder folder;
    c.arrange(folder);
    auto key = folder.load();
    if (!c.error) {
      ASSERT_TRUE(key.has_value()) << key.error().message;
      EXPECT_TRUE(key->starts_with("sk-or-v1-"));
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message, *c.error);
    }
  }
}

TEST(OpenRouterKey, StoresValidKeysUnderANewAccountAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string key;
    bool stored;
  };
  // The limit of 4,096 bytes is inclusive. The accepted keys use '!' and '~', the first and last
  // printable ASCII characters after the space, and the refused ones hold the characters just
  // outside: space and delete.
  const Case cases[] = {
      {"4,096 printable bytes", std::string(4096, '~'), true},
      {"one byte", "!", true},
      {"4,097 bytes", std::string(4097, 'k'), false},
      {"no bytes", "", false},
      {"a space", "sk or", false},
      {"a control character", "sk\tor", false},
      {"the delete character", "sk\x7For", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyFolder folder;
    std::atomic<bool> cancel = false;
    auto saved = save_openrouter_key(folder.store, c.key, cancel);
    if (!c.stored) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().message, kInvalidKey);
      // A refused key is turned away before either half is written.
      EXPECT_EQ(folder.keychain.item_count(), 0u);
      EXPECT_FALSE(fs::exists(folder.pointer));
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(folder.load().value(), c.key);
    // The pointer names a fresh lower-case version-4 UUID; the key itself is in no file.
    const std::string pointer = testing::read_file(folder.pointer);
    const std::optional<std::string> account = folder.pointed_account();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(pointer, pointer_text(*account));
    // A UUID is 32 hex digits and 4 hyphens. Index 14 holds the version digit and index 19 the
    // variant, which is 8, 9, a or b: in kAccount these are the 4 of "4b6e" and the 9 of "9a2f".
    EXPECT_EQ(account->size(), 36u);
    EXPECT_EQ((*account)[14], '4');
    EXPECT_NE(std::string("89ab").find((*account)[19]), std::string::npos);
    EXPECT_EQ(*account, [&] {
      std::string lower = *account;
      // The cast is needed because tolower is undefined for negative values other than EOF, which
      // a plain char may hold.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());
    // Works for the one-byte key too, as '!' occurs nowhere in the pointer's JSON.
    EXPECT_EQ(pointer.find(c.key), std::string::npos);
  }
}

TEST(OpenRouterKey, ANewKeyReplacesTheOldConnectionOnlyOnceThePointerSwitched) {
  std::atomic<bool> cancel = false;
  {
    SCOPED_TRACE("storing twice");
    KeyFolder folder;
    ASSERT_TRUE(save_openrouter_key(folder.store, "sk-first", cancel).has_value());
    const std::string first = folder.pointed_account().value();
    ASSERT_TRUE(save_openrouter_key(folder.store, "sk-second", cancel).has_value());
    const std::string second = folder.pointed_account().value();
    EXPECT_NE(first, second);
    // The first item is removed once the second is in place, so repeated saves leave no old keys
    // in the keychain.
    EXPECT_EQ(folder.keychain.item_count(), 1u);
    EXPECT_EQ(folder.keychain.data(kService, second), "sk-second");
    EXPECT_EQ(folder.load().value(), "sk-second");
  }
  struct Failure {
    const char* what;
    std::function<void(KeyFolder&, std::atomic<bool>&)> arrange;
    std::string error;
  };
  // In the cancel case the flag is already set when the save begins. Both failures must leave the
  // old connection as it was.
  const Failure failures[] = {
      {"a cancel after the add", [](KeyFolder&, std::atomic<bool>& flag) { flag = true; }, "AI operation cancelled."},
      {"a failing add", [](KeyFolder& f, std::atomic<bool>&) { f.keychain.fail_add(true); }, kSaveFailed},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    KeyFolder folder;
    folder.connect();
    const std::string before = testing::read_file(folder.pointer);
    std::atomic<bool> flag = false;
    failure.arrange(folder, flag);
    auto saved = save_openrouter_key(folder.store, "sk-new", flag);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, failure.error);
    // The one remaining item is the old one, as the load below confirms by returning kKey.
    EXPECT_EQ(folder.keychain.item_count(), 1u) << "no new item is left behind";
    EXPECT_EQ(testing::read_file(folder.pointer), before);
    EXPECT_EQ(folder.load().value(), kKey);
  }
  {
    SCOPED_TRACE("a pointer file that cannot be replaced");
    KeyFolder folder;
    // A directory at the pointer's path cannot be replaced by a file, so the write fails after the
    // item was added. One add with no item left shows that the save took it back.
    fs::create_directory(folder.pointer);
    auto saved = save_openrouter_key(folder.store, "sk-new", cancel);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(folder.keychain.adds(), 1u);
    EXPECT_EQ(folder.keychain.item_count(), 0u) << "the new item goes with the failed write";
  }
}

TEST(OpenRouterKey, RemovingAnItemThatIsAlreadyGoneSucceeds) {
  KeyFolder folder;
  folder.connect();
  EXPECT_TRUE(remove_openrouter_key_item(kAccount).has_value());
  EXPECT_EQ(folder.keychain.item_count(), 0u);
  EXPECT_TRUE(remove_openrouter_key_item(kAccount).has_value());
  // An absent item counts as removed, but a deletion the keychain refuses does not. The connection
  // is planted again so that there is an item to refuse.
  folder.keychain.fail_delete(true);
  folder.connect();
  auto removed = remove_openrouter_key_item(kAccount);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, kRemoveFailed);
}

TEST(OpenRouterDisconnect, SwitchesToLocalThenRemovesTheItemAndThePointer) {
  struct Case {
    const char* what;
    std::function<void(KeyFolder&)> arrange;
    std::optional<std::string> error;
    bool pointer_left;
  };
  // Without a readable pointer there is no account to look up, so a damaged file is simply deleted
  // and the disconnect succeeds.
  const Case cases[] = {
      {"a stored connection", [](KeyFolder& f) { f.connect(); }, std::nullopt, false},
      {"no pointer file", [](KeyFolder&) {}, std::nullopt, false},
      {"the item already gone",
       [](KeyFolder& f) {
         f.connect();
         f.keychain.lose(kService, kAccount);
       },
       std::nullopt, false},
      {"a damaged pointer file", [](KeyFolder& f) { testing::write_file(f.pointer, "{"); }, std::nullopt, false},
      {"a failing removal",
       [](KeyFolder& f) {
         f.connect();
         f.keychain.fail_delete(true);
       },
       kRemoveFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyFolder folder;
    // Both models are set so that the checks can show that only the backend changes.
    testing::write_file(folder.data / "ai-settings.json",
                        R"({"backend":"openrouter","model":"openai/gpt-6-luna","speechModel":"google/ear-2"})");
    c.arrange(folder);
    auto view = disconnect_openrouter(folder.store);
    // The settings say Local even when the removal then failed.
    const AiSettings settings = load_ai_settings(folder.store).value();
    EXPECT_EQ(settings.backend, AiBackend::Local);
    EXPECT_EQ(settings.model, "openai/gpt-6-luna");
    EXPECT_EQ(settings.speech_model, "google/ear-2");
    // After a failed removal the pointer must stay: it names the account, and without it a second
    // disconnect could not find the item.
    EXPECT_EQ(fs::exists(folder.pointer), c.pointer_left);
    if (c.error) {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_FALSE(view->connected);
    EXPECT_EQ(view->settings, settings);
    EXPECT_EQ(folder.keychain.item_count(), 0u);
  }
}

// The running operations are cancelled even though the disconnect is then refused, while the
// settings and the key stay untouched.
TEST(OpenRouterDisconnect, IsRefusedWhileTheNotesUseOpenRouterAndCancelsTheRunningOperations) {
  KeyFolder folder;
  folder.connect();
  folder.use_notes_model("openrouter");
  // Occupies both slots as running operations would, which gives the disconnect flags to set.
  auto sign_in = begin_exclusive_ai_operation(sign_in_cancel_slot()).value();
  auto review = begin_exclusive_ai_operation(vocabulary_review_cancel_slot()).value();
  auto refused = disconnect_openrouter(folder.store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Choose a local Notes model before disconnecting OpenRouter.");
  EXPECT_TRUE(sign_in.cancel_flag->load());
  EXPECT_TRUE(review.cancel_flag->load());
  // The slots are handed back explicitly, so that later tests in this process can begin the same
  // operations.
  release_ai_operation(std::move(sign_in));
  release_ai_operation(std::move(review));
  // The refusal comes before the switch to Local, so no settings file has been written.
  EXPECT_FALSE(fs::exists(folder.data / "ai-settings.json"));
  EXPECT_EQ(folder.load().value(), kKey);
}

}  // namespace
}  // namespace murmlet
