/*
 * Answers keychain calls from a map in memory, under one mutex, with flags that turn chosen calls
 * into refusals. The constructor swaps its backend into the global slot and keeps the one it
 * displaced, which the destructor puts back. The program's calls go through the backend's closures
 * and obey the flags, while a test's own calls on the object reach the same map directly and
 * ignore them.
 */
#include "support/fake_keychain.h"

namespace murmlet::testing {

namespace {

using platform::KeychainQuery;
using platform::KeychainStatus;

// Both parts make the key, so one account name under two services gives two separate items.
std::pair<std::string, std::string> key_of(const KeychainQuery& query) { return {query.service, query.account}; }

}  // namespace

// The order of the members matters: state_ is declared before previous_, so it already exists when
// backend() copies it for the closures during the swap.
FakeKeychain::FakeKeychain()
    : state_(std::make_shared<FakeKeychainState>()), previous_(platform::keychain_backend_slot().replace(backend())) {}

// Fakes that overlap must end in reverse order of creation, or a later one would put back the
// backend of one already gone.
FakeKeychain::~FakeKeychain() { platform::keychain_backend_slot().replace(std::move(previous_)); }

platform::KeychainBackend FakeKeychain::backend() const {
  // The closures share ownership of the state instead of capturing `this`, so a copy of the
  // backend that outlives the object still has a live map and mutex.
  std::shared_ptr<FakeKeychainState> state = state_;
  return platform::KeychainBackend{
      .add = [state](const KeychainQuery& query, std::string_view data) -> KeychainStatus {
        std::scoped_lock hold(state->mutex);
        // The fault flags are checked first, so a refused add reports the refusal even for an item
        // that already exists, and neither stores data nor counts.
        if (state->refuse_access || state->fail_add) return platform::kKeychainInteractionNotAllowed;
        if (state->items.contains(key_of(query))) return platform::kKeychainDuplicateItem;
        state->items.emplace(key_of(query), std::string(data));
        ++state->adds;
        return platform::kKeychainSuccess;
      },
      .update = [state](const KeychainQuery& query, std::string_view data) -> KeychainStatus {
        std::scoped_lock hold(state->mutex);
        // fail_add covers updates too, so replacing the data of an existing item fails like adding
        // a new one.
        if (state->refuse_access || state->fail_add) return platform::kKeychainInteractionNotAllowed;
        auto found = state->items.find(key_of(query));
        if (found == state->items.end()) return platform::kKeychainItemNotFound;
        found->second = std::string(data);
        ++state->adds;
        return platform::kKeychainSuccess;
      },
      .copy_data = [state](const KeychainQuery& query) -> std::expected<std::string, KeychainStatus> {
        std::scoped_lock hold(state->mutex);
        if (state->refuse_access) return std::unexpected(platform::kKeychainInteractionNotAllowed);
        auto found = state->items.find(key_of(query));
        if (found == state->items.end()) return std::unexpected(platform::kKeychainItemNotFound);
        return found->second;
      },
      .copy_attributes = [state](const KeychainQuery& query) -> KeychainStatus {
        std::scoped_lock hold(state->mutex);
        if (state->refuse_access) return platform::kKeychainInteractionNotAllowed;
        return state->items.contains(key_of(query)) ? platform::kKeychainSuccess : platform::kKeychainItemNotFound;
      },
      .remove = [state](const KeychainQuery& query) -> KeychainStatus {
        std::scoped_lock hold(state->mutex);
        if (state->refuse_access || state->fail_delete) return platform::kKeychainInteractionNotAllowed;
        // Keys are unique in the map, so erase returns 1 for an item that was there and 0 for a
        // missing one.
        return state->items.erase(key_of(query)) == 1 ? platform::kKeychainSuccess : platform::kKeychainItemNotFound;
      },
  };
}

std::size_t FakeKeychain::item_count() const {
  std::scoped_lock hold(state_->mutex);
  return state_->items.size();
}

std::optional<std::string> FakeKeychain::data(const std::string& service, const std::string& account) const {
  std::scoped_lock hold(state_->mutex);
  auto found = state_->items.find({service, account});
  if (found == state_->items.end()) return std::nullopt;
  return found->second;
}

void FakeKeychain::put(const std::string& service, const std::string& account, std::string data) {
  std::scoped_lock hold(state_->mutex);
  // Creates the item or overwrites its data. The adds count stays as it was, so it reflects only
  // writes made through the backend.
  state_->items[{service, account}] = std::move(data);
}

void FakeKeychain::lose(const std::string& service, const std::string& account) {
  std::scoped_lock hold(state_->mutex);
  state_->items.erase({service, account});
}

void FakeKeychain::refuse_access(bool refuse) {
  std::scoped_lock hold(state_->mutex);
  state_->refuse_access = refuse;
}

void FakeKeychain::fail_add(bool fail) {
  std::scoped_lock hold(state_->mutex);
  state_->fail_add = fail;
}

void FakeKeychain::fail_delete(bool fail) {
  std::scoped_lock hold(state_->mutex);
  state_->fail_delete = fail;
}

std::size_t FakeKeychain::adds() const {
  std::scoped_lock hold(state_->mutex);
  return state_->adds;
}

}  // namespace murmlet::testing
