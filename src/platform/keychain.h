#pragma once
// Generic-password items of the user's keychain, keyed by service and account. On this system
// the keychain is the Secret Service of the session bus (a running, unlocked keyring such as
// gnome-keyring), reached through libsecret; tests put an in-memory fake in its place. There is
// never a fallback to a file: without a session bus or an unlocked keyring every call answers
// a refusal.
//
// The answers are the keychain's own status numbers, the ones callers branch on: 0 success,
// kKeychainItemNotFound, kKeychainDuplicateItem, and anything else a refusal. Every call blocks;
// run them on the blocking pool only.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/process_slot.h"

namespace murmlet::platform {

using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus kKeychainSuccess = 0;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
// What this system answers when no keyring can be reached, or it is locked.
inline constexpr KeychainStatus kKeychainInteractionNotAllowed = -25308;

// One generic-password item: the two attributes it is found by.
struct KeychainQuery {
  std::string service;
  std::string account;
};

struct KeychainBackend {
  // A new item holding `data`; kKeychainDuplicateItem when one with these attributes exists.
  std::function<KeychainStatus(const KeychainQuery&, std::string_view data)> add;
  // Replaces the data of the existing item; kKeychainItemNotFound when there is none.
  std::function<KeychainStatus(const KeychainQuery&, std::string_view data)> update;
  // The item's data.
  std::function<std::expected<std::string, KeychainStatus>(const KeychainQuery&)> copy_data;
  // Whether the item exists, found by its attributes only: its data is never read.
  std::function<KeychainStatus(const KeychainQuery&)> copy_attributes;
  std::function<KeychainStatus(const KeychainQuery&)> remove;
};

// The Secret Service of the session bus: a schema with the string attributes service and
// account, items stored in the default collection.
KeychainBackend secret_service_keychain_backend();

// The backend in force: the Secret Service unless a test replaced it.
ProcessSlot<KeychainBackend>& keychain_backend_slot();

KeychainStatus keychain_add(const KeychainQuery& query, std::string_view data);
KeychainStatus keychain_update(const KeychainQuery& query, std::string_view data);
std::expected<std::string, KeychainStatus> keychain_copy_data(const KeychainQuery& query);
KeychainStatus keychain_copy_attributes(const KeychainQuery& query);
KeychainStatus keychain_remove(const KeychainQuery& query);

}  // namespace murmlet::platform
