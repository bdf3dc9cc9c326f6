#pragma once
// An in-memory keychain in place of the Secret Service for the life of the object, with the
// faults a real keyring shows: access refused, an item removed behind the program's back, data
// that another program wrote, an add or a delete that fails.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace murmlet::testing {

struct FakeKeychainState {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> items;  // (service, account) → data
  bool refuse_access = false;                                        // every call answers a refusal
  bool fail_add = false;
  bool fail_delete = false;
  std::size_t adds = 0;  // successful adds and updates so far
};

class FakeKeychain {
 public:
  FakeKeychain();
  ~FakeKeychain();
  FakeKeychain(const FakeKeychain&) = delete;
  FakeKeychain& operator=(const FakeKeychain&) = delete;

  platform::KeychainBackend backend() const;

  std::size_t item_count() const;
  std::optional<std::string> data(const std::string& service, const std::string& account) const;
  // As another program would: a new item or new data for an existing one.
  void put(const std::string& service, const std::string& account, std::string data);
  // Removes an item behind the program's back.
  void lose(const std::string& service, const std::string& account);

  void refuse_access(bool refuse);
  void fail_add(bool fail);
  void fail_delete(bool fail);
  std::size_t adds() const;

 private:
  std::shared_ptr<FakeKeychainState> state_;
  platform::KeychainBackend previous_;
};

}  // namespace murmlet::testing
