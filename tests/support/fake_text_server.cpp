#include "support/fake_text_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "models/model_manager.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "support/eventually.h"

namespace murmlet::testing {

namespace fs = std::filesystem;

namespace {

void install_stand_in(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(FAKE_LLAMA_SERVER_BINARY, path, fs::copy_options::overwrite_existing);
  // Sets the mode to exactly 0750, so the copy can be executed whatever mode the source had.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

FakeTextServerInstall::FakeTextServerInstall() { set_cleanup_cpu_override(false); }

FakeTextServerInstall::~FakeTextServerInstall() {
  FreshResourceState::reset();
  set_cleanup_cpu_override(false);
  // Null unless install_runtime ran, in which case the installation's own runtimes go back.
  if (replaced_runtimes) platform::restore_installed_native_runtimes(std::move(replaced_runtimes));
}

fs::path FakeTextServerInstall::runtime_dir() const {
  return replaced_runtimes ? stand_in_runtime.path() : platform::installed_native_runtimes()->llama_dir;
}

void FakeTextServerInstall::install_runtime() {
  for (std::string_view name : platform::kLlamaRuntimeFileNames) {
    // The other runtime files get a one-byte placeholder, so each listed name exists in the
    // folder.
    if (name != "llama-server") write_file(stand_in_runtime / name, "x");
  }
  install_stand_in(stand_in_runtime / "llama-server");
  // Starts from a copy of the installed set, so only the llama folder changes.
  platform::NativeRuntimes runtimes = *platform::installed_native_runtimes();
  runtimes.llama_dir = stand_in_runtime.path();
  auto previous = platform::replace_installed_native_runtimes(std::move(runtimes));
  if (!replaced_runtimes) replaced_runtimes = std::move(previous);
}

fs::path FakeTextServerInstall::bonsai_dir() const { return bonsai_runtime_server_path(models.path()).parent_path(); }

void FakeTextServerInstall::install_bonsai_server() {
  install_stand_in(bonsai_runtime_server_path(models.path()));
  pin_stand_in(bonsai_runtime_server_path(models.path()), "bonsai-prism-runtime/llama-server");
}

void FakeTextServerInstall::pin_stand_in(const fs::path& path, std::string_view key) {
  const std::string bytes = read_file(path);
  // Taken from the bytes on disk, so pin a file after writing it. Changing it later leaves the pin
  // out of step.
  pins.files[std::string(key)] = FilePin{bytes.size(), sha256_hex(bytes)};
}

void FakeTextServerInstall::install_model(std::string_view id) {
  auto descriptor = find_text_model_descriptor(id).value();
  FilePin pin = write_model_file(*local_text_model_path(models.path(), id), model_bytes(4096, 11));
  pins.files[descriptor.repository_key + "/" + descriptor.file_name] = pin;
}

void FakeTextServerInstall::install_model_file(std::string_view id, const fs::path& model) {
  auto descriptor = find_text_model_descriptor(id).value();
  FilePin pin = write_model_file(*local_text_model_path(models.path(), id), read_file(model));
  pins.files[descriptor.repository_key + "/" + descriptor.file_name] = pin;
}

// On a repeated call, emplace destroys the earlier scoped pins before it builds the new ones.
void FakeTextServerInstall::activate() { scoped_pins.emplace(pins); }

void FakeTextServerInstall::write_script(const fs::path& folder, const json::Value& script) const {
  write_file(folder / "fake-llama-server.json", script.dump());
}

json::Value FakeTextServerInstall::arguments(const fs::path& folder) const {
  return json::parse_document(read_file(folder / "arguments.json"), json::DuplicateKeys::KeepLast).value();
}

std::vector<json::Value> FakeTextServerInstall::requests(const fs::path& folder) const {
  std::vector<json::Value> seen;
  std::ifstream in(folder / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse is skipped, such as one still being written when the file is
    // polled. A missing file gives an empty list.
    if (auto parsed = json::parse_document(line, json::DuplicateKeys::KeepLast)) seen.push_back(*parsed);
  }
  return seen;
}

void FakeTextServerInstall::forget_requests(const fs::path& folder) const {
  std::error_code ignored;
  fs::remove(folder / "requests.jsonl", ignored);
}

bool FakeTextServerInstall::wait_for_request(const fs::path& folder, std::string_view target) const {
  return eventually(
      [&] {
        // Reads the file afresh on each check and counts requests from earlier in the test. Call
        // forget_requests first to wait for a new one.
        return std::ranges::any_of(requests(folder),
                                   [&](const json::Value& request) { return request["target"] == target; });
      },
      kProcessWaitBound);
}

// Signal 0 only tests for existence. An exited child that has not been reaped still counts as
// present, and so does a process we may not signal.
bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The setting belongs to the whole process and is not counted, so keep one alive at a time.
ScopedSubreaper::ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
ScopedSubreaper::~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool process_group_gone(int group) {
  return eventually(
      [&] {
        // Zombies still belong to the group, so they are reaped first or kill would go on finding
        // it. WNOHANG ends the loop once the remaining members are still running. `group` must be
        // above 1, because 0 and -1 have special meanings in both calls.
        while (::waitpid(-group, nullptr, WNOHANG) > 0) {}
        return ::kill(-group, 0) == -1 && errno == ESRCH;
      },
      kProcessWaitBound, std::chrono::milliseconds(20));
}

}  // namespace murmlet::testing
