/*
 * Checks that the Secret Service backend refuses add, update, read, attribute lookup and removal
 * with one and the same status when no session bus can be reached. The same backend then goes into
 * the keychain slot, and saving an OpenRouter key has to fail with a readable message and leave
 * the data folder empty. The environment is changed before the backend is made and stays so until
 * the test ends.
 */
#include "platform/keychain.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>

#include "ai/openrouter_key.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The status of a read of the item's data: 0 when it was read.
platform::KeychainStatus copy_status(const platform::KeychainBackend& keychain, const platform::KeychainQuery& item) {
  auto data = keychain.copy_data(item);
  return data ? platform::kKeychainSuccess : data.error();
}

// Without a session bus there is no keyring, and no file stands in for one.
TEST(SecretServiceKeychain, RefusesEveryCallWithoutASessionBus) {
  testing::TempDir folder;
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // D-Bus clients may fall back to a socket named `bus` in the runtime directory, so the missing
  // address alone would not keep a real session out.
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", folder.path().c_str());
  testing::ScopedEnv home("HOME", folder.path().c_str());
  const platform::KeychainBackend keychain = platform::secret_service_keychain_backend();
  const platform::KeychainQuery item{.service = "Murmlet keyring test", .account = "no-bus"};
  EXPECT_EQ(keychain.add(item, "key"), platform::kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.update(item, "key"), platform::kKeychainInteractionNotAllowed);
  EXPECT_EQ(copy_status(keychain, item), platform::kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.copy_attributes(item), platform::kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.remove(item), platform::kKeychainInteractionNotAllowed);

  // save_openrouter_key takes no backend argument, so the one under test is put in its way through
  // the slot.
  ScopedSlotValue real(platform::keychain_backend_slot(), keychain);
  fs::create_directory(folder / "data");
  const DataStore store = make_data_store(fs::canonical(folder / "data"));
  std::atomic<bool> cancel = false;
  auto saved = save_openrouter_key(store, "sk-or-v1-no-bus", cancel);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "The Secret Service could not save the OpenRouter connection in your keyring.");
  EXPECT_TRUE(fs::is_empty(folder / "data"));
}

}  // namespace
}  // namespace murmlet
