// The connection key through a real Secret Service (gnome-keyring on a private session bus).
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "ai/ai_settings.h"
#include "ai/openrouter_key.h"
#include "platform/keychain.h"
#include "store/store.h"
#include "support/keyring_session.h"
#include "support/program_run.h"
#include "support/pulse_audio_server.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The status of a read of the item's data: 0 when it was read.
platform::KeychainStatus copy_status(const platform::KeychainBackend& keychain, const platform::KeychainQuery& item) {
  auto data = keychain.copy_data(item);
  // Folds the value away, so that reads can be compared by status like the other calls.
  return data ? platform::kKeychainSuccess : data.error();
}

struct SecretServiceKeychain : testing::KeyringSessionTest {
  // What another program finds for the account, as secret-tool prints it; none when nothing.
  std::optional<std::string> lookup(const std::string& account) {
    // The two attributes have to be the ones the key was stored under, and the client environment
    // leads the tool to the test's own session.
    testing::ProgramRun run = testing::run_program(
        testing::find_program("secret-tool").value(),
        {"secret-tool", "lookup", "service", std::string(kOpenRouterKeychainService), "account", account},
        client_environment());
    // A tool that failed for another reason would also read as nothing found, so the test below
    // first sees each item present before it expects it gone.
    if (run.exit_status != 0) return std::nullopt;
    return run.standard_output;
  }
};

// Follows one item through its life, each step resting on the state the last one left. An update
// does not create an item and an add does not overwrite one: after the refused add of "two" the
// data is still "one".
TEST_F(SecretServiceKeychain, AnswersTheStatusesTheKeyCodeBranchesOn) {
  const platform::KeychainQuery item{.service = "Murmlet keyring test", .account = "statuses"};
  const platform::KeychainBackend keychain = platform::secret_service_keychain_backend();
  EXPECT_EQ(copy_status(keychain, item), platform::kKeychainItemNotFound);
  EXPECT_EQ(keychain.update(item, "one"), platform::kKeychainItemNotFound);
  EXPECT_EQ(keychain.add(item, "one"), platform::kKeychainSuccess);
  EXPECT_EQ(keychain.add(item, "two"), platform::kKeychainDuplicateItem);
  EXPECT_EQ(keychain.copy_data(item).value_or(""), "one");
  EXPECT_EQ(keychain.update(item, "two"), platform::kKeychainSuccess);
  EXPECT_EQ(keychain.copy_data(item).value_or(""), "two");
  EXPECT_EQ(keychain.copy_attributes(item), platform::kKeychainSuccess);
  EXPECT_EQ(keychain.remove(item), platform::kKeychainSuccess);
  EXPECT_EQ(keychain.remove(item), platform::kKeychainItemNotFound);
  EXPECT_EQ(keychain.copy_attributes(item), platform::kKeychainItemNotFound);
}

TEST_F(SecretServiceKeychain, KeepsTheKeyInTheKeyringAndNowhereInTheDataFolder) {
  testing::TempDir data;
  const DataStore store = make_data_store(fs::canonical(data.path()));
  const std::string key = "sk-or-v1-keyring-0123456789";
  std::atomic<bool> cancel = false;
  ASSERT_TRUE(save_openrouter_key(store, key, cancel).has_value());
  // The lock is held only for the read and is released when the lambda ends, before the next save.
  // The first value() unwraps the result, the second the optional account.
  const std::string first = [&] {
    auto held = lock_data_store(store).value();
    return read_keychain_key_file(store).value().value();
  }();

  auto view = get_ai_settings(store);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_TRUE(view->connected);
  {
    auto held = lock_data_store(store).value();
    EXPECT_EQ(load_openrouter_key(store).value_or(""), key);
  }
  EXPECT_EQ(lookup(first), key);

  // A second key replaces the first item.
  ASSERT_TRUE(save_openrouter_key(store, key + "-2", cancel).has_value());
  const std::string second = [&] {
    auto held = lock_data_store(store).value();
    return read_keychain_key_file(store).value().value();
  }();
  EXPECT_EQ(lookup(second), key + "-2");
  EXPECT_EQ(lookup(first), std::nullopt);

  // Writes one more file for the search below, and selects OpenRouter so that the disconnect has a
  // backend to switch back to Local.
  ASSERT_TRUE(
      store_ai_settings(store, AiSettings{.backend = AiBackend::OpenRouter, .model = "openai/gpt-6-luna"}).has_value());
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (entry.is_regular_file()) {
      // The second key is the first with "-2" added, so searching for the first finds either.
      EXPECT_EQ(testing::read_file(entry.path()).find(key), std::string::npos) << entry.path();
    }
  }

  auto disconnected = disconnect_openrouter(store);
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().message;
  EXPECT_FALSE(disconnected->connected);
  EXPECT_EQ(disconnected->settings.backend, AiBackend::Local);
  // The item has to go along with the pointer file, since the file held the account name by which
  // the item is found.
  EXPECT_EQ(lookup(second), std::nullopt);
  EXPECT_FALSE(fs::exists(data / "openrouter-key.keychain.json"));
}

}  // namespace
}  // namespace murmlet
