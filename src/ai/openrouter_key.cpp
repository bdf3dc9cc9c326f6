/*
 * Keeps the OpenRouter key in the keyring and ties it to the data folder through a small pointer
 * file that names only an account. Loading reads the pointer, then fetches the item under that
 * account. Saving stores the new item first and rewrites the pointer after, so the pointer is not
 * switched to an item that has yet to be stored; disconnecting removes the item before the
 * pointer. Saving and disconnecting change the pointer under the data-store lock.
 */
#include "ai/openrouter_key.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>

#include "ai/ai_operations.h"
#include "ai/ai_settings.h"
#include "ai/openrouter_client.h"
#include "base/text_utf8.h"
#include "json/json_decode.h"
#include "platform/files.h"
#include "store/model_ids.h"
#include "store/settings.h"
#include "store/store.h"

namespace murmlet {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidPointerText =
    "The saved OpenRouter connection is invalid. Disconnect and connect again.";
// Used when the file decodes but its version or account is not one this code accepts;
// kInvalidPointerText covers a file that is too large or cannot be decoded.
constexpr std::string_view kReplacePointerText = "The saved OpenRouter connection needs to be replaced.";
constexpr std::string_view kNotConnectedText = "Connect to OpenRouter before using a cloud model.";
constexpr std::string_view kItemMissingText =
    "The OpenRouter connection is missing from your keyring. Disconnect and connect again.";
constexpr std::string_view kUnlockText =
    "The keyring could not unlock the OpenRouter connection. Allow Murmlet to use it, or disconnect and connect again.";
constexpr std::string_view kStoredKeyInvalidText = "The saved OpenRouter connection is invalid.";
constexpr std::string_view kSaveFailedText =
    "The Secret Service could not save the OpenRouter connection in your keyring.";
constexpr std::string_view kRemoveFailedText =
    "The Secret Service could not remove the OpenRouter connection from your keyring.";

// The pointer file's record: both members required, no other allowed.
struct KeychainKey {
  std::uint64_t version = 0;
  std::string account;
};

json::Decoded<KeychainKey> decode_keychain_key(const json::Value& value) {
  KeychainKey key;
  json::ObjectReader reader(value);
  reader.required("version", key.version);
  reader.required("account", key.account);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return std::unexpected(*error);
  return key;
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_hex_digit(c)) return false;
  }
  return true;
}

fs::path pointer_file_path(const DataStore& store) { return data_root(store) / kOpenRouterKeyFileName; }

}  // namespace

bool is_valid_connection_key(std::string_view key) {
  if (key.empty() || key.size() > kOpenRouterKeyMaxBytes) return false;
  for (unsigned char c : key) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool parses_as_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // Braces need exactly 36 characters between them, so 32 bare digits in braces (34 characters)
    // are refused, while after "urn:uuid:" both forms pass.
    text = text.substr(1, 36);
  }
  if (text.size() == 32) return all_hex(text);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23. The version
    // and variant digits are not checked.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

Result<std::string> new_keychain_account() {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail("The system could not provide random numbers for the OpenRouter connection.");
  return uuid_hyphenated(*uuid);
}

platform::KeychainQuery build_openrouter_keychain_query(std::string_view account) {
  return platform::KeychainQuery{.service = std::string(kOpenRouterKeychainService), .account = std::string(account)};
}

Result<std::optional<std::string>> read_keychain_key_file(const DataStore& store) {
  const fs::path path = pointer_file_path(store);
  auto status = platform::file_status(path, platform::FollowLinks::No);
  if (!status) return std::optional<std::string>();
  MURMLET_TRY_VOID(confine_data_path(store, path));
  if (status->size_bytes > kOpenRouterKeyMaxBytes) return fail(std::string(kInvalidPointerText));
  auto key = read_data_file_limited(path, &decode_keychain_key);
  if (!key) return fail(std::string(kInvalidPointerText));
  // The size is looked at again after the read: the file may have grown in between.
  auto after = platform::file_status(path, platform::FollowLinks::No);
  if (after && after->size_bytes > kOpenRouterKeyMaxBytes) return fail(std::string(kInvalidPointerText));
  if (key->version != 1 || !parses_as_uuid(key->account)) return fail(std::string(kReplacePointerText));
  return std::optional<std::string>(std::move(key->account));
}

Result<std::string> load_openrouter_key(const DataStore& store) {
  std::optional<std::string> account = MURMLET_TRY(read_keychain_key_file(store));
  if (!account) return fail(std::string(kNotConnectedText));
  auto data = platform::keychain_copy_data(build_openrouter_keychain_query(*account));
  if (!data) {
    if (data.error() == platform::kKeychainItemNotFound) return fail(std::string(kItemMissingText));
    return fail(std::string(kUnlockText));
  }
  // Printable ASCII is valid UTF-8 by itself.
  if (!is_valid_connection_key(*data)) return fail(std::string(kStoredKeyInvalidText));
  return std::move(*data);
}

Result<void> save_openrouter_key(const DataStore& store, std::string_view key, const std::atomic<bool>& cancel) {
  if (!is_valid_connection_key(key)) return std::unexpected(invalid_connection_key_error());
  // A fresh account for each save means the add does not touch the item the pointer names, so the
  // previous key stays usable until the switch.
  const std::string account = MURMLET_TRY(new_keychain_account());
  const platform::KeychainQuery query = build_openrouter_keychain_query(account);
  platform::KeychainStatus added = platform::keychain_add(query, key);
  if (added == platform::kKeychainDuplicateItem) added = platform::keychain_update(query, key);
  if (added != platform::kKeychainSuccess) return fail(std::string(kSaveFailedText));

  // A broken lock leaves the new item unreferenced; nothing points at it.
  auto held = MURMLET_TRY(lock_data_store(store));
  // A pointer file that cannot be read counts as having no previous account, so a damaged one does
  // not block connecting again.
  auto previous = read_keychain_key_file(store);
  const std::optional<std::string> old_account = previous ? *previous : std::nullopt;
  // The last look at the flag, made under the lock just before the pointer is written; a cancel
  // after this point no longer undoes the save.
  if (auto cancelled = ensure_not_cancelled(cancel); !cancelled) {
    (void)remove_openrouter_key_item(account);
    return std::unexpected(cancelled.error());
  }
  json::Record pointer = json::Record::object();
  // Must match what read_keychain_key_file accepts: version 1 and no members beyond these two, or
  // the next load fails.
  pointer["version"] = 1;
  pointer["account"] = account;
  if (auto written = write_json_record_file(store, pointer_file_path(store), pointer); !written) {
    (void)remove_openrouter_key_item(account);
    return written;
  }
  // The pointer already names the new item: a stale old one harms nothing.
  if (old_account && *old_account != account) (void)remove_openrouter_key_item(*old_account);
  return ok();
}

// Treating a missing item as removed lets disconnect_openrouter be repeated: if the item went but
// the file could not be deleted, the second try passes this step and reaches the file.
Result<void> remove_openrouter_key_item(std::string_view account) {
  const platform::KeychainStatus status = platform::keychain_remove(build_openrouter_keychain_query(account));
  if (status == platform::kKeychainSuccess || status == platform::kKeychainItemNotFound) return ok();
  return fail(std::string(kRemoveFailedText));
}

Error invalid_connection_key_error() { return Error{"OpenRouter returned an invalid connection key."}; }

Result<AiSettingsView> disconnect_openrouter(const DataStore& store) {
  cancel_running_ai_operation(sign_in_cancel_slot());
  cancel_running_ai_operation(vocabulary_review_cancel_slot());
  Settings general = MURMLET_TRY(load_settings(store));
  if (general.notes_model == kOpenRouterModelId)
    return fail("Choose a local Notes model before disconnecting OpenRouter.");
  {
    auto held = MURMLET_TRY(lock_data_store(store));
    AiSettings settings = MURMLET_TRY(read_ai_settings_file(store));
    // Written before the key goes, so a failure further down leaves the local backend selected
    // rather than a cloud one without its key.
    settings.backend = AiBackend::Local;
    MURMLET_TRY_VOID(write_ai_settings_file(store, data_root(store) / "ai-settings.json", settings));
    auto account = read_keychain_key_file(store);
    // The pointer is the only place here that holds the account name; deleting the file first
    // would lose it if the keyring refused the removal. An unreadable pointer skips this step, and
    // the file is still deleted.
    if (account && *account) MURMLET_TRY_VOID(remove_openrouter_key_item(**account));
    const fs::path path = pointer_file_path(store);
    MURMLET_TRY_VOID(confine_data_path(store, path));
    if (platform::file_status(path, platform::FollowLinks::No)) {
      if (!platform::remove_file(path)) return fail("Cannot remove the saved OpenRouter connection.");
    }
  }
  return get_ai_settings(store);
}

}  // namespace murmlet
