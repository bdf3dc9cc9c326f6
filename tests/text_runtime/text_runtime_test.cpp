/*
 * Exercises the shared slot that holds a running text server and the separate status record kept
 * about it. A sleeping child process with its own folder takes the server's place, so the tests
 * can watch the process end and the folder disappear. Slot and status are each reached through a
 * lock, and the tests rely on a guard being gone before the next call needs the same lock.
 * Stopping a server, directly or by releasing the slot, touches the process, the folder and the
 * status together.
 */
#include "text_runtime/text_runtime.h"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "models/model_manager.h"
#include "support/eventually.h"
#include "support/fake_text_server.h"
#include "support/fresh_resource_state.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FreshResourceState;

// A stand-in for the text server: `sleep 60`, with a working folder that must go with it.
TextRuntime stand_in_server(const fs::path& working_path, std::string model_id = "lfm2.5-1.2b") {
  // It never ends by itself, however long the waits for its end may take on a starved machine:
  // only a signal of the test or of the code under test ends it.
  auto child = platform::spawn_child({.program = "sleep", .arguments = {"infinity"}});
  EXPECT_TRUE(child.has_value());
  // The nested file makes the folder non-empty, so it only disappears if the removal is recursive.
  fs::create_directories(working_path / "slots");
  testing::write_file(working_path / "slots" / "0.bin", "cache");
  return TextRuntime{.model_path = "/models",
                     .model_id = std::move(model_id),
                     .process = std::move(*child),
                     .working_path = working_path};
}

// Takes a bare pid so that a test can also record a status for a process other than its server.
void set_status_for(pid_t pid) {
  *lock_text_runtime_status().value() = TextRuntimeStatus{.pid = static_cast<std::uint32_t>(pid), .model_id = "m"};
}

TEST(TextRuntime, ReleaseStopsTheServerInAFreeSlot) {
  FreshResourceState fresh;
  testing::TempDir temp;
  EXPECT_FALSE(release_text_runtime());  // empty

  TextRuntime server = stand_in_server(temp / "slot-erase");
  // Copied now because the server is moved into the slot below, while its end is checked by pid.
  const pid_t pid = server.process.pid;
  set_status_for(pid);
  // The guard is a temporary that ends with this statement; if it were still held, the release
  // below would find the slot taken and return false.
  lock_text_runtime().value()->emplace(std::move(server));

  EXPECT_TRUE(release_text_runtime());
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(fs::exists(temp / "slot-erase"));
  EXPECT_FALSE(*lock_text_runtime_status().value());
  EXPECT_FALSE(*lock_text_runtime().value());
}

TEST(TextRuntime, ReleaseLeavesAServerThatAJobHolds) {
  FreshResourceState fresh;
  testing::TempDir temp;
  lock_text_runtime().value()->emplace(stand_in_server(temp / "slot-erase"));

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  std::thread job([&] {
    // Held until the thread ends, which keeps the slot taken while the main thread tries to
    // release it.
    auto slot = lock_text_runtime().value();
    std::unique_lock hold(mutex);
    held = true;
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    // Without this wait the release could run before the job has the slot, and would stop the
    // server.
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return held; });
  }
  // Must return without waiting for the slot: the job lets go only after `done` is set below, so a
  // blocking release would hang here.
  EXPECT_FALSE(release_text_runtime());
  {
    std::scoped_lock hold(mutex);
    done = true;
  }
  changed.notify_all();
  job.join();

  auto slot = lock_text_runtime().value();
  ASSERT_TRUE(*slot);
  EXPECT_FALSE(platform::poll_child((*slot)->process).value().has_value());  // still running
  EXPECT_TRUE(fs::exists(temp / "slot-erase"));
}

TEST(TextRuntime, StoppingKeepsANewerServersStatus) {
  testing::TempDir temp;
  TextRuntime server = stand_in_server(temp / "slot-erase");
  const pid_t pid = server.process.pid;
  // The status now names another process: with pid 4000 it holds 104000, so stopping 4000 must
  // leave it in place.
  set_status_for(pid + 100000);
  stop_text_runtime_process(std::move(server));
  EXPECT_TRUE(testing::process_gone(pid));
  ASSERT_TRUE(*lock_text_runtime_status().value());

  clear_text_runtime_status(static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(*lock_text_runtime_status().value());
  clear_text_runtime_status(static_cast<std::uint32_t>(pid + 100000));
  EXPECT_FALSE(*lock_text_runtime_status().value());
}

TEST(TextRuntime, ReuseNeedsTheSamePathModelCpuModeAndALiveProcess) {
  testing::TempDir temp;
  TextRuntime server = stand_in_server(temp / "slot-erase");
  struct Case {
    const char* name;
    fs::path path;
    std::string id;
    bool forced_cpu;
    bool matches;
  };
  // Paths are compared as written, so "/models/" does not match "/models" although both name the
  // same folder.
  const Case cases[] = {
      {"same", "/models", "lfm2.5-1.2b", false, true},
      {"trailing separator", "/models/", "lfm2.5-1.2b", false, false},
      {"other path", "/other", "lfm2.5-1.2b", false, false},
      {"other model", "/models", "lfm2.5-2.6b", false, false},
      {"CPU now forced", "/models", "lfm2.5-1.2b", true, false},
  };
  for (const Case& c : cases) {
    set_cleanup_cpu_override(c.forced_cpu);
    EXPECT_EQ(text_runtime_matches(server, c.path, c.id), c.matches) << c.name;
  }
  // Cleared before the signal, or the mismatch awaited below could come from the override instead
  // of the ended process.
  set_cleanup_cpu_override(false);
  ::kill(server.process.pid, SIGTERM);
  // The signal takes effect asynchronously, so the match is polled until it notices the exit.
  const bool ended = testing::eventually([&] { return !text_runtime_matches(server, "/models", "lfm2.5-1.2b"); },
                                         testing::kProcessWaitBound, std::chrono::milliseconds(10));
  EXPECT_TRUE(ended) << "the server did not end after SIGTERM";
}

TEST(TextRuntime, StatusAsTheAccelerationViewShowsIt) {
  EXPECT_EQ(json::write_compact(text_runtime_status_json(std::nullopt)), "null");
  TextRuntimeStatus status{.pid = 4242, .model_id = "lfm2.5-1.2b", .backend = "cpu", .loading = false};
  // Unset optional values are written as null, not left out.
  EXPECT_EQ(json::write_compact(text_runtime_status_json(status)),
            R"({"pid":4242,"modelId":"lfm2.5-1.2b","backend":"cpu","loading":false,"gpuLayers":null,)"
            R"("totalLayers":null,"fallbackReason":null})");
  status.gpu_layers = 12;
  status.total_layers = 28;
  status.fallback_reason = "GPU acceleration could not start; using CPU. ";
  EXPECT_EQ(json::write_compact(text_runtime_status_json(status)),
            R"({"pid":4242,"modelId":"lfm2.5-1.2b","backend":"cpu","loading":false,"gpuLayers":12,)"
            R"("totalLayers":28,"fallbackReason":"GPU acceleration could not start; using CPU. "})");
}

}  // namespace
}  // namespace murmlet
