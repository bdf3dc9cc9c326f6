#pragma once
// The OpenRouter connection key. The key lives only in the keychain, as a generic-password item
// of the service "Murmlet OpenRouter connection"; the data folder holds nothing but the pointer
// file "openrouter-key.keychain.json", which names the account of the current item. The key is
// never written to a data file, a command result or a log.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain.h"

namespace murmlet {

struct DataStore;
struct AiSettingsView;

inline constexpr std::string_view kOpenRouterKeychainService = "Murmlet OpenRouter connection";
inline constexpr std::string_view kOpenRouterKeyFileName = "openrouter-key.keychain.json";
inline constexpr std::size_t kOpenRouterKeyMaxBytes = 4096;

// 1 to 4,096 bytes, each printable ASCII other than the space (33 to 126).
bool is_valid_connection_key(std::string_view key);

// Whether `text` reads as a UUID: 32 hexadecimal digits, alone, hyphenated 8-4-4-4-12, in braces
// or after "urn:uuid:", in either letter case.
bool parses_as_uuid(std::string_view text);

// A random version-4 UUID from the system's entropy source, lower case and hyphenated.
Result<std::string> new_keychain_account();

platform::KeychainQuery build_openrouter_keychain_query(std::string_view account);

// The account the pointer file names, or none when there is no file. The caller holds the
// data-store lock.
Result<std::optional<std::string>> read_keychain_key_file(const DataStore& store);

// The key of the current connection, for the one request that needs it. The caller holds the
// data-store lock.
Result<std::string> load_openrouter_key(const DataStore& store);

// Stores a new key under a new account, then switches the pointer file to it and removes the
// previous item; a failure before the switch leaves the previous connection as it was. Takes
// the data-store lock itself. A cancel seen before the switch removes the new item.
Result<void> save_openrouter_key(const DataStore& store, std::string_view key, const std::atomic<bool>& cancel);

// Not finding the item is success.
Result<void> remove_openrouter_key_item(std::string_view account);

Error invalid_connection_key_error();

// Cancels a running sign-in and vocabulary review, switches the AI settings to local, removes
// the keychain item and then the pointer file; refused while the meeting notes use OpenRouter.
Result<AiSettingsView> disconnect_openrouter(const DataStore& store);

}  // namespace murmlet
