/*
 * Finds the program to start as a worker, starts it cut off from this process's output, and ends
 * it. The running program is used when it is the application itself; otherwise the folder it lies
 * in is searched.
 */
#include "workers/worker_executable.h"

#include "platform/process.h"

namespace murmlet {
namespace {

bool is_regular_executable_candidate(const std::filesystem::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  return status && status->kind == platform::FileKind::Regular;
}

}  // namespace

Result<std::filesystem::path> locate_worker_executable() {
  auto running = platform::current_executable_path();
  if (!running) return fail("Cannot locate recognition worker executable.");
  return locate_worker_executable_from(*running);
}

Result<std::filesystem::path> locate_worker_executable_from(const std::filesystem::path& running) {
  const std::string stem = running.stem().native();
  // The name alone decides here; the file is not looked at again.
  if (stem == "murmlet" || stem == "Murmlet") return running;
  std::filesystem::path folder = running.parent_path();
  if (folder.empty() || !running.has_filename()) return fail("Cannot locate recognition worker directory.");
  // A test program of a build lies in a "deps" folder below the application's.
  if (folder.filename() == "deps" && folder.has_parent_path() && folder.parent_path() != folder) {
    // For a program at /out/debug/deps/check the search is in /out/debug.
    folder = folder.parent_path();
  }
  for (const char* name : {"murmlet", "Murmlet"}) {
    std::filesystem::path candidate = folder / name;
    // A folder of that name is passed over, while a link to a regular file counts.
    if (is_regular_executable_candidate(candidate)) return candidate;
  }
  return fail("Build the murmlet binary alongside fidelity_eval/tests to use isolated recognition.");
}

Result<platform::ChildProcess> spawn_native_worker(platform::ChildLaunch command) {
  // These settings replace whatever the caller put in the command; the standard input stays as the
  // command has it.
  command.standard_output = platform::ChildStream::Null;
  command.standard_error = platform::ChildStream::Null;
  command.descriptors = platform::ChildDescriptors::StandardOnly;
  command.lifetime = platform::ChildLifetime::EndsWithOwner;
  auto child = platform::spawn_child(command);
  if (!child) return fail("Cannot start native worker.");
  return std::move(*child);
}

void kill_and_reap_worker(platform::ChildProcess& child) { platform::kill_and_reap_child(child); }

}  // namespace murmlet
