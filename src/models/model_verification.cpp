#include "models/model_verification.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "models/file_sha256.h"
#include "platform/file_reading.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/thread_priority.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxQueuedRequests = 512;
constexpr std::size_t kMaxReadRoots = 8;
constexpr std::size_t kMaxReceipts = 512;
constexpr std::size_t kCacheFileCapBytes = 524'288;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

constexpr std::string_view kFileChangedMessage = "Model file changed during verification.";

// ---- small text rules ----

bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool same_digest(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

// ---- the hashing gate ----

struct GateState {
  std::uint32_t waiting_priority = 0;
  bool busy = false;
};

struct HashGate {
  PoisonableMutex<GateState> state;
  std::condition_variable_any changed;
};

HashGate& hash_gate() {
  // Never destroyed: a background hasher may still pass it while the process exits.
  static HashGate* gate = new HashGate;
  return *gate;
}

// Waits for the gate and takes it; false (and no gate) when its lock is poisoned, so that the
// file is still hashed, only without the ordering.
bool enter_hash_gate(HashPriority priority) {
  HashGate& gate = hash_gate();
  auto guard = lock(gate.state);
  if (!guard) return false;
  GateState& state = **guard;
  if (priority == HashPriority::Priority) {
    ++state.waiting_priority;
    gate.changed.notify_all();
    gate.changed.wait(*guard, [&] { return !state.busy; });
    --state.waiting_priority;
  } else {
    gate.changed.wait(*guard, [&] { return !state.busy && state.waiting_priority == 0; });
  }
  state.busy = true;
  return true;
}

void leave_hash_gate() {
  HashGate& gate = hash_gate();
  if (auto guard = lock(gate.state)) (*guard)->busy = false;
  gate.changed.notify_all();
}

struct GatePass {
  explicit GatePass(HashPriority priority) : entered(enter_hash_gate(priority)) {}
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass() {
    if (entered) leave_hash_gate();
  }
  bool entered;
};

// ---- receipts and the verifier ----

struct ReceiptKey {
  std::string root;    // canonical models folder
  std::string path;    // canonical file path
  std::string sha256;  // lower case
  friend auto operator<=>(const ReceiptKey&, const ReceiptKey&) = default;
};

struct Receipt {
  FileStamp stamp;
  bool ok = false;  // the digest matched; only these are saved
};

struct Request {
  ReceiptKey key;
  std::uint64_t expected_size = 0;
  FileStamp stamp;  // taken when the check was made
};

struct VerifierState {
  std::deque<Request> queue;
  std::set<std::string> read_roots;
  std::map<ReceiptKey, Receipt> receipts;
  std::map<ReceiptKey, bool> in_flight;  // key → call the listener when done
  bool worker_running = false;
  std::thread worker;
};

struct Verifier {
  PoisonableMutex<VerifierState> state;
  std::condition_variable_any changed;  // a verification ended or the worker stopped
};

Verifier& verifier() {
  // Never destroyed: the worker thread may still use it while static objects are torn down at
  // exit; the program stops the worker first when it shuts down in order.
  static Verifier* instance = new Verifier;
  return *instance;
}

ModelFileHasher current_hasher() {
  ModelFileHasher hasher = model_file_hasher_slot().get();
  if (hasher) return hasher;
  return hash_model_file;
}

void call_listener() {
  std::function<void()> listener = model_verification_listener_slot().get();
  if (listener) listener();
}

bool is_queued(const VerifierState& state, const ReceiptKey& key) {
  return std::ranges::any_of(state.queue, [&](const Request& request) { return request.key == key; });
}

// ---- the cache file ----

json::Record time_record(const StampTime& time) {
  json::Record record = json::Record::object();
  record["secs_since_epoch"] = static_cast<std::uint64_t>(time.seconds);
  record["nanos_since_epoch"] = time.nanoseconds;
  return record;
}

bool writable(const StampTime& time) { return time.seconds >= 0; }

// The compact cache document, or nothing when a receipt holds a time that cannot be written
// (before 1970) or a text that is not UTF-8: then the whole save is skipped.
std::optional<std::string> write_disk_cache(const std::string& root,
                                            const std::vector<std::pair<ReceiptKey, FileStamp>>& receipts) {
  json::Record document = json::Record::object();
  document["version"] = 1;
  document["root"] = root;
  json::Record list = json::Record::array();
  for (const auto& [key, stamp] : receipts) {
    if (!writable(stamp.modified) || (stamp.created && !writable(*stamp.created))) return std::nullopt;
    json::Record key_record = json::Record::object();
    key_record["root"] = key.root;
    key_record["path"] = key.path;
    key_record["sha256"] = key.sha256;
    json::Record stamp_record = json::Record::object();
    stamp_record["bytes"] = stamp.bytes;
    stamp_record["modified"] = time_record(stamp.modified);
    stamp_record["created"] = stamp.created ? time_record(*stamp.created) : json::Record(nullptr);
    stamp_record["identity"] = json::Record::array({stamp.device, stamp.inode});
    stamp_record["changed"] = stamp.changed ? json::Record::array({stamp.changed->seconds, stamp.changed->nanoseconds})
                                            : json::Record(nullptr);
    json::Record receipt = json::Record::object();
    receipt["key"] = std::move(key_record);
    receipt["stamp"] = std::move(stamp_record);
    list.push_back(std::move(receipt));
  }
  document["receipts"] = std::move(list);
  return json::write_compact(document);
}

// The members of a record, named in declared order: from an object (any order, unknown keys
// ignored, every named key required) or from its positional array form.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> record_members(const json::Value& value,
                                                                const std::array<const char*, N>& names) {
  std::array<const json::Value*, N> members{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
    return members;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(names[i]);
    if (found == value.end()) return std::nullopt;
    members[i] = &*found;
  }
  return members;
}

template <class T>
std::optional<T> read_integer(const json::Value& value) {
  auto number = json::decode_integer<T>(value);
  if (!number) return std::nullopt;
  return *number;
}

std::optional<std::string> read_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<StampTime> read_time(const json::Value& value) {
  auto members = record_members<2>(value, {"secs_since_epoch", "nanos_since_epoch"});
  if (!members) return std::nullopt;
  auto seconds = read_integer<std::uint64_t>(*(*members)[0]);
  auto nanos = read_integer<std::uint32_t>(*(*members)[1]);
  if (!seconds || !nanos) return std::nullopt;
  // Whole seconds carried out of the nanoseconds, as the writer's time type normalises them.
  std::uint64_t carried = *seconds + *nanos / kNanosPerSecond;
  if (carried < *seconds || carried > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return StampTime{static_cast<std::int64_t>(carried), *nanos % kNanosPerSecond};
}

template <class T>
std::optional<std::array<T, 2>> read_pair(const json::Value& value) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  auto first = read_integer<T>(value[0]);
  auto second = read_integer<T>(value[1]);
  if (!first || !second) return std::nullopt;
  return std::array<T, 2>{*first, *second};
}

std::optional<FileStamp> read_stamp(const json::Value& value) {
  auto members = record_members<5>(value, {"bytes", "modified", "created", "identity", "changed"});
  if (!members) return std::nullopt;
  const auto& [bytes_value, modified_value, created_value, identity_value, changed_value] = *members;
  FileStamp stamp;
  auto bytes = read_integer<std::uint64_t>(*bytes_value);
  auto modified = read_time(*modified_value);
  auto identity = read_pair<std::uint64_t>(*identity_value);
  if (!bytes || !modified || !identity) return std::nullopt;
  stamp.bytes = *bytes;
  stamp.modified = *modified;
  stamp.device = (*identity)[0];
  stamp.inode = (*identity)[1];
  if (!created_value->is_null()) {
    stamp.created = read_time(*created_value);
    if (!stamp.created) return std::nullopt;
  }
  if (!changed_value->is_null()) {
    auto changed = read_pair<std::int64_t>(*changed_value);
    if (!changed) return std::nullopt;
    stamp.changed = StatusChangeTime{(*changed)[0], (*changed)[1]};
  }
  return stamp;
}

std::optional<ReceiptKey> read_key(const json::Value& value) {
  auto members = record_members<3>(value, {"root", "path", "sha256"});
  if (!members) return std::nullopt;
  auto root = read_text(*(*members)[0]);
  auto path = read_text(*(*members)[1]);
  auto sha256 = read_text(*(*members)[2]);
  if (!root || !path || !sha256) return std::nullopt;
  return ReceiptKey{std::move(*root), std::move(*path), std::move(*sha256)};
}

struct DiskCache {
  std::uint64_t version = 0;
  std::string root;
  std::vector<std::pair<ReceiptKey, FileStamp>> receipts;
};

std::optional<DiskCache> read_disk_cache_document(const json::Value& value) {
  auto members = record_members<3>(value, {"version", "root", "receipts"});
  if (!members) return std::nullopt;
  auto version = read_integer<std::uint64_t>(*(*members)[0]);
  auto root = read_text(*(*members)[1]);
  const json::Value& receipts = *(*members)[2];
  if (!version || !root || !receipts.is_array()) return std::nullopt;
  DiskCache cache{*version, std::move(*root), {}};
  for (const json::Value& receipt : receipts) {
    auto parts = record_members<2>(receipt, {"key", "stamp"});
    if (!parts) return std::nullopt;
    auto key = read_key(*(*parts)[0]);
    auto stamp = read_stamp(*(*parts)[1]);
    if (!key || !stamp) return std::nullopt;
    cache.receipts.emplace_back(std::move(*key), *stamp);
  }
  return cache;
}

// Adds the receipts of "<root>/.murmlet-verification-v1.json"; a file that is missing, too large,
// unreadable, of another version or another root, or has too many receipts adds nothing.
void read_cache_file(VerifierState& state, const fs::path& root) {
  auto file = platform::open_path(root / kVerificationCacheFileName, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return;
  auto status = platform::open_file_status(*file);
  if (!status || status->kind != platform::FileKind::Regular) return;
  auto bytes = platform::read_up_to(*file, kCacheFileCapBytes + 1);
  if (!bytes || bytes->size() > kCacheFileCapBytes) return;
  auto value = json::parse_document(*bytes, json::DuplicateKeys::Refuse);
  if (!value) return;
  auto cache = read_disk_cache_document(*value);
  if (!cache || cache->version != 1 || fs::path(cache->root) != root || cache->receipts.size() > kMaxReceipts) return;
  for (auto& [key, stamp] : cache->receipts) {
    if (state.receipts.size() >= kMaxReceipts) break;
    if (fs::path(key.root) != root || key.path.empty() || key.path.front() != '/' || key.sha256.size() != 64) continue;
    key.root = root.string();
    state.receipts.insert_or_assign(std::move(key), Receipt{stamp, true});
  }
}

// Reads the root's cache file the first time the root is seen. The set of roots is bounded:
// a ninth root starts over, forgetting every receipt (they come back from their files).
void note_root(VerifierState& state, const fs::path& root) {
  std::string text = root.string();
  if (state.read_roots.contains(text)) return;
  if (state.read_roots.size() >= kMaxReadRoots) {
    state.read_roots.clear();
    state.receipts.clear();
  }
  state.read_roots.insert(text);
  read_cache_file(state, root);
}

void store_receipt(VerifierState& state, const ReceiptKey& key, Receipt receipt) {
  if (state.receipts.size() >= kMaxReceipts && !state.receipts.contains(key)) {
    state.receipts.erase(state.receipts.begin());
  }
  state.receipts.insert_or_assign(key, std::move(receipt));
}

// Saves the ok receipts of one root; errors are ignored, the next save tries again.
void persist_root(const std::string& root) {
  std::vector<std::pair<ReceiptKey, FileStamp>> receipts;
  {
    auto guard = lock(verifier().state);
    if (!guard) return;
    for (const auto& [key, receipt] : (*guard)->receipts) {
      if (receipt.ok && key.root == root) receipts.emplace_back(key, receipt.stamp);
    }
  }
  // A root that now resolves elsewhere (its folder was replaced by a link) gets no file.
  auto canonical = platform::canonical_path(root);
  if (!canonical || canonical->string() != root) return;
  auto text = write_disk_cache(root, receipts);
  if (!text) return;
  (void)save_file_atomically(fs::path(root) / kVerificationCacheFileName, *text);
}

// Hashes the file of one request and records the outcome. The key is in the in-flight table.
InstallCheck process_request(const Request& request, HashPriority priority) {
  Verifier& v = verifier();
  const fs::path path(request.key.path);
  bool matched = false;
  auto first = read_file_stamp(path);
  if (first && *first == request.stamp) {
    auto digest = current_hasher()(path, request.expected_size, priority);
    matched = digest && same_digest(*digest, request.key.sha256);
  }
  auto second = read_file_stamp(path);
  bool unchanged = second && *second == request.stamp;

  bool notify = false;
  {
    auto guard = lock(v.state);
    if (guard) {
      VerifierState& state = **guard;
      // A file that changed while it was hashed gets no receipt, good or bad.
      if (unchanged) {
        store_receipt(state, request.key, Receipt{request.stamp, matched});
      } else {
        state.receipts.erase(request.key);
      }
      if (auto found = state.in_flight.find(request.key); found != state.in_flight.end()) {
        notify = found->second;
        state.in_flight.erase(found);
      }
    }
    v.changed.notify_all();
  }
  persist_root(request.key.root);
  if (notify) call_listener();
  return matched && unchanged ? InstallCheck::Installed : InstallCheck::Missing;
}

void run_verification_worker() {
  platform::lower_current_thread_to_background();
  Verifier& v = verifier();
  for (;;) {
    Request request;
    {
      auto guard = lock(v.state);
      if (!guard) {
        v.changed.notify_all();
        return;
      }
      VerifierState& state = **guard;
      if (state.queue.empty()) {
        // After this the thread touches nothing shared, so whoever starts the next worker may
        // join this one while holding the lock.
        state.worker_running = false;
        v.changed.notify_all();
        return;
      }
      request = std::move(state.queue.front());
      state.queue.pop_front();
      state.in_flight.insert_or_assign(request.key, true);
    }
    (void)process_request(request, HashPriority::Background);
  }
}

void start_verifier_worker(VerifierState& state) {
  if (state.worker.joinable()) state.worker.join();
  state.worker_running = true;
  auto worker = spawn_named_thread("model-verification", run_verification_worker);
  if (worker) {
    state.worker = std::move(*worker);
  } else {
    // Without a worker the queue stays; the next background check tries to start one again.
    state.worker_running = false;
  }
}

std::optional<StampTime> stamp_time(const platform::FileTimestamp& time) {
  if (time.nanoseconds < 0 || time.nanoseconds >= kNanosPerSecond) return std::nullopt;
  return StampTime{time.seconds, static_cast<std::uint32_t>(time.nanoseconds)};
}

}  // namespace

InstallCheck fold_install_checks(std::span<const InstallCheck> checks) {
  InstallCheck folded = InstallCheck::Installed;
  for (InstallCheck check : checks) {
    if (check == InstallCheck::Pending) return InstallCheck::Pending;
    if (check == InstallCheck::Missing) folded = InstallCheck::Missing;
  }
  return folded;
}

InstallCheck fold_install_checks(std::initializer_list<InstallCheck> checks) {
  return fold_install_checks(std::span<const InstallCheck>(checks.begin(), checks.size()));
}

std::optional<FileStamp> read_file_stamp(const fs::path& path) {
  // Non-blocking, so that a named pipe in a model's place cannot hang the check.
  auto file = platform::open_path(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto status = platform::open_file_stamp(*file);
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  auto modified = stamp_time(status->modified);
  if (!modified) return std::nullopt;
  FileStamp stamp{
      .bytes = status->size_bytes,
      .modified = *modified,
      .device = status->device,
      .inode = status->inode,
      .changed = StatusChangeTime{status->status_changed.seconds, status->status_changed.nanoseconds},
  };
  if (status->born) stamp.created = stamp_time(*status->born);
  return stamp;
}

Result<std::string> hash_model_file(const fs::path& path, std::uint64_t expected_size, HashPriority priority) {
  // A waiting hasher holds the gate for the whole file; background work takes it per chunk.
  std::optional<GatePass> whole_file;
  if (priority == HashPriority::Priority) whole_file.emplace(HashPriority::Priority);

  auto file = platform::open_path(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return fail("Cannot open model file: " + platform::error_text(file.error()));
  // A device in a model's place (a link to /dev/zero) would be read without an end; a folder
  // fails at its first read.
  if (auto status = platform::open_file_status(*file);
      status && status->kind != platform::FileKind::Regular && status->kind != platform::FileKind::Directory) {
    return fail("Cannot read model file: " + platform::error_text(platform::SystemError{EINVAL}));
  }

  std::optional<GatePass> chunk;
  Sha256PassHooks hooks{
      .before_read = [&]() -> Result<void> {
        if (priority == HashPriority::Background) chunk.emplace(HashPriority::Background);
        return ok();
      },
      .after_read = [&](std::uint64_t counted) -> Result<void> {
        chunk.reset();
        if (counted > expected_size) return fail(std::string(kFileChangedMessage));
        return ok();
      },
  };
  auto digest = sha256_file_pass(*file, kSha256ReadBytes, hooks);
  chunk.reset();
  if (!digest) {
    struct Message {
      std::string operator()(const Sha256ReadFailed& failed) const {
        return "Cannot read model file: " + platform::error_text(failed.error);
      }
      std::string operator()(const Sha256Unavailable&) const {
        return "Cannot read model file: the SHA-256 digest is not available.";
      }
      std::string operator()(const Error& stopped) const { return stopped.message; }
    };
    return fail(std::visit(Message{}, digest.error()));
  }
  if (digest->counted_bytes != expected_size) return fail(std::string(kFileChangedMessage));
  return std::move(digest->hex);
}

InstallCheck verify_model_file(WaitForDigest wait, const fs::path& root, const fs::path& path,
                               std::uint64_t expected_size, std::string_view expected_sha256) {
  std::string digest = ascii_lowercase(expected_sha256);
  // A pin that is not a digest can match no file; there is nothing to hash for.
  if (!is_hex_digest(digest)) return InstallCheck::Missing;
  Verifier& v = verifier();
  for (;;) {
    auto canonical_root = platform::canonical_path(root);
    if (!canonical_root) return InstallCheck::Missing;
    auto canonical_file = platform::canonical_path(path);
    if (!canonical_file) return InstallCheck::Missing;
    ReceiptKey key{canonical_root->string(), canonical_file->string(), digest};

    auto guard = lock(v.state);
    if (!guard) return InstallCheck::Missing;
    VerifierState& state = **guard;
    note_root(state, *canonical_root);

    auto stamp = read_file_stamp(*canonical_file);
    if (!stamp || stamp->bytes != expected_size) return InstallCheck::Missing;
    if (auto found = state.receipts.find(key); found != state.receipts.end() && found->second.stamp == *stamp) {
      return found->second.ok ? InstallCheck::Installed : InstallCheck::Missing;
    }

    if (wait == WaitForDigest::Yes) {
      if (state.in_flight.contains(key)) {
        // Someone hashes this file now; its receipt answers once it is done.
        v.changed.wait(*guard);
        continue;
      }
      bool notify = false;
      if (auto queued = std::ranges::find_if(state.queue, [&](const Request& r) { return r.key == key; });
          queued != state.queue.end()) {
        state.queue.erase(queued);
        notify = true;
      }
      state.in_flight.insert_or_assign(key, notify);
      Request request{std::move(key), expected_size, *stamp};
      { auto release = std::move(*guard); }
      return process_request(request, HashPriority::Priority);
    }

    if (auto found = state.in_flight.find(key); found != state.in_flight.end()) {
      found->second = true;
    } else if (!is_queued(state, key) && state.queue.size() < kMaxQueuedRequests) {
      state.queue.push_back(Request{std::move(key), expected_size, *stamp});
    }
    if (!state.worker_running && !state.queue.empty()) start_verifier_worker(state);
    return InstallCheck::Pending;
  }
}

InstallCheck check_model_file_list(std::span<const ExpectedFile> files, const fs::path& folder, const fs::path& root,
                                   WaitForDigest wait) {
  std::vector<InstallCheck> checks;
  checks.reserve(files.size());
  for (const ExpectedFile& file : files) {
    checks.push_back(verify_model_file(wait, root, folder / file.name, file.size_bytes, file.sha256));
  }
  return fold_install_checks(checks);
}

Result<bool> verify_pinned_model_file(const fs::path& path, std::uint64_t expected_size,
                                      std::string_view expected_sha256) {
  auto first = read_file_stamp(path);
  if (!first || first->bytes != expected_size) return false;
  std::string digest = MURMLET_TRY(current_hasher()(path, expected_size, HashPriority::Priority));
  if (!same_digest(digest, expected_sha256)) return false;
  auto second = read_file_stamp(path);
  return second && *second == *first;
}

// Like the verifier, never destroyed: the worker thread may use them while static objects are
// torn down at exit.
ProcessSlot<ModelFileHasher>& model_file_hasher_slot() {
  static auto* slot = new ProcessSlot<ModelFileHasher>(hash_model_file);
  return *slot;
}

ProcessSlot<std::function<void()>>& model_verification_listener_slot() {
  static auto* slot = new ProcessSlot<std::function<void()>>();
  return *slot;
}

void wait_for_model_verification_idle() {
  Verifier& v = verifier();
  std::thread worker;
  {
    auto guard = lock(v.state);
    if (!guard) return;
    VerifierState& state = **guard;
    v.changed.wait(*guard, [&] { return !state.worker_running && state.queue.empty(); });
    worker = std::move(state.worker);
  }
  if (worker.joinable()) worker.join();
}

void stop_model_verification() {
  {
    auto guard = lock(verifier().state);
    if (!guard) return;
    (*guard)->queue.clear();
  }
  wait_for_model_verification_idle();
}

}  // namespace murmlet
