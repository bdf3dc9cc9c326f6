#include "punctuation/punctuation_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_tcp.h"
#include "resources/idle_release.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/gated_worker.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using enum PunctuationErrorKind;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the process is gone and reaped: a zombie would still answer signal 0.
bool worker_pid_gone(const std::string& pid) { return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH; }

// Whether this process's child has ended so that a wait on it reports the end (all its threads
// gone), without reaping it: the host's own wait still finds it.
bool worker_pid_ended(const std::string& pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(std::stoi(pid)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == std::stoi(pid);
}

// A package folder with every file a selection stamps, the fake worker as the program to start,
// and the files through which the fake reports its starts and Loads.
struct HostFixture : ::testing::Test {
  TempDir temp;
  std::filesystem::path package = temp / "package";
  std::filesystem::path pids = temp / "pids";
  std::filesystem::path loads = temp / "loads";
  ScopedEnv pid_file{"FAKE_PUNCT_PIDS", pids.c_str()};
  ScopedEnv load_file{"FAKE_PUNCT_LOADS", loads.c_str()};
  PunctuationHostOptions saved;
  ManualClock manual = make_manual_clock();

  void SetUp() override {
    for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json", "libonnxruntime.so"}) {
      testing::write_file(package / name, "x");
    }
    saved = set_punctuation_host_options({.clock = system_clock(),
                                          .start_timeout = testing::kProcessWaitBound,
                                          .worker_executable = FAKE_PUNCTUATION_WORKER_BINARY});
  }
  void TearDown() override {
    punctuation_worker_users().store(0);
    release_punctuation_worker_now();
    set_punctuation_host_options(saved);
  }

  void use_manual_clock() {
    auto options = punctuation_host_options();
    options.clock = manual;
    set_punctuation_host_options(options);
  }

  PunctuationSelection selection() const {
    PunctuationSelection chosen{.root = temp.path(), .directory = package, .overridden = true, .stamps = {}};
    for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json", "libonnxruntime.so"}) {
      chosen.stamps.push_back(read_punctuation_file_stamp(package / name));
    }
    return chosen;
  }

  std::expected<void, PunctuationErrorKind> start(
      const PunctuationSelection& chosen, const PunctuationCancelCheck& cancel = [] { return false; }) {
    auto guard = try_lock_punctuation_worker_slot();
    EXPECT_TRUE(guard.has_value());
    return spawn_punctuation_worker(**guard, chosen, cancel);
  }

  bool resident() {
    auto guard = try_lock_punctuation_worker_slot();
    return guard && (*guard)->has_value();
  }
};

struct StartCase {
  const char* behaviour;
  std::optional<PunctuationErrorKind> kind;  // nothing: the start succeeds
};

TEST_F(HostFixture, EachWorkerBehaviourGivesItsKindAndLeavesNoChild) {
  const StartCase cases[] = {
      {"good", std::nullopt},  {"spans", std::nullopt},    {"wrong-token", Runtime}, {"never-connects", Runtime},
      {"exit-early", Runtime}, {"labels-to-load", Output}, {"pid-zero", Runtime},    {"owner-pid", Runtime},
  };
  // However slowly a busy machine starts the children, each behaviour decides its own start. The
  // ones the host waits on until its time-out (one that never connects, and one whose connection
  // with a wrong token the host takes for a stranger's) are given up on the manual clock once they
  // have written their process id, so that the time-out is what ends them, at once.
  for (const auto& [behaviour, kind] : cases) {
    SCOPED_TRACE(behaviour);
    std::filesystem::remove(pids);
    ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", behaviour);
    const bool waits_for_the_deadline =
        std::string_view(behaviour) == "never-connects" || std::string_view(behaviour) == "wrong-token";
    if (waits_for_the_deadline) use_manual_clock();
    std::jthread deadline_passer;
    if (waits_for_the_deadline) {
      deadline_passer = std::jthread([&] {
        EXPECT_TRUE(testing::eventually([&] { return !lines_of(pids).empty(); }, testing::kProcessWaitBound))
            << "the silent child's start";
        advance(manual, punctuation_host_options().start_timeout);
      });
    }
    auto started = start(selection());
    deadline_passer = {};
    if (waits_for_the_deadline) {
      auto options = punctuation_host_options();
      options.clock = system_clock();
      set_punctuation_host_options(options);
    }
    EXPECT_EQ(started.has_value(), !kind.has_value());
    if (kind) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error(), *kind);
    }
    EXPECT_EQ(resident(), !kind.has_value());
    EXPECT_TRUE(release_punctuation_worker_now() == !kind.has_value());
    const auto started_pids = lines_of(pids);
    ASSERT_EQ(started_pids.size(), 1u);
    EXPECT_TRUE(worker_pid_gone(started_pids[0]));
  }
}

TEST_F(HostFixture, ANullStampIsMissingBeforeAnyProcessStartsAndTheOldWorkerIsGone) {
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  ASSERT_TRUE(start(selection()).has_value());
  auto without_model = selection();
  without_model.stamps[0].reset();
  auto started = start(without_model);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Missing);
  EXPECT_FALSE(resident());
  const auto started_pids = lines_of(pids);
  ASSERT_EQ(started_pids.size(), 1u);
  EXPECT_TRUE(worker_pid_gone(started_pids[0]));
}

TEST_F(HostFixture, AStartThatIsCancelledEndsAtOnceWithCancelled) {
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "never-connects");
  // Only the stop may end this start, however slowly a busy machine starts the child.
  auto options = punctuation_host_options();
  options.start_timeout = 60s;
  set_punctuation_host_options(options);
  std::atomic<bool> stop{false};
  // The stop comes once the child runs, so that its process id is on record to check.
  std::thread stopper([&] {
    EXPECT_TRUE(testing::eventually([&] { return !lines_of(pids).empty(); }, testing::kProcessWaitBound, 5ms))
        << "the child's start";
    stop.store(true, std::memory_order_release);
  });
  auto started = start(selection(), [&] { return stop.load(std::memory_order_acquire); });
  stopper.join();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Cancelled);
  EXPECT_TRUE(worker_pid_gone(lines_of(pids).at(0)));
}

TEST_F(HostFixture, TheSameSelectionReusesTheWorkerAndAChangeOrADeadChildStartsAnother) {
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  ASSERT_TRUE(start(selection()).has_value());
  ASSERT_TRUE(start(selection()).has_value());
  EXPECT_EQ(lines_of(loads).size(), 1u);

  testing::write_file(package / "punct-config.json", "changed");
  ASSERT_TRUE(start(selection()).has_value());
  EXPECT_EQ(lines_of(loads).size(), 2u);
  auto started_pids = lines_of(pids);
  ASSERT_EQ(started_pids.size(), 2u);
  EXPECT_TRUE(worker_pid_gone(started_pids[0]));

  ::kill(std::stoi(started_pids[1]), SIGKILL);
  // The killed child is noticed by the wait on it, once the signal has landed.
  ASSERT_TRUE(testing::eventually([&] { return worker_pid_ended(started_pids[1]); }, testing::kProcessWaitBound))
      << "the killed child's end";
  ASSERT_TRUE(start(selection()).has_value());
  EXPECT_EQ(lines_of(loads).size(), 3u);
  EXPECT_TRUE(worker_pid_gone(started_pids[1]));
}

TEST_F(HostFixture, ServesTheWorkerAfterStrangersThatConnectFirst) {
  // The start's deadline stays ahead of a loaded machine: its clock does not move.
  use_manual_clock();
  const testing::GatedWorker gated = testing::write_gated_worker(temp.path(), FAKE_PUNCTUATION_WORKER_BINARY);
  auto options = punctuation_host_options();
  options.worker_executable = gated.script;
  set_punctuation_host_options(options);
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  std::atomic<bool> stop{false};
  std::future<std::expected<void, PunctuationErrorKind>> starting =
      std::async(std::launch::async, [&] { return start(selection(), [&] { return stop.load(); }); });
  // A start still waiting when the test gives up is stopped, so that the future can be left.
  struct StopOnExit {
    std::atomic<bool>& flag;
    ~StopOnExit() { flag.store(true); }
  } stop_on_exit{stop};

  std::optional<std::string> endpoint = gated.endpoint();
  ASSERT_TRUE(endpoint) << "the worker's script did not start";
  std::vector<platform::UniqueFd> strangers;
  for (const std::string& bytes : testing::hostile_first_sends()) {
    strangers.push_back(testing::connect_stranger(*endpoint, bytes));
    ASSERT_GE(strangers.back().fd, 0) << "a stranger could not connect";
  }
  // Each is closed, the silent one and those that stop short once their window has passed,
  // while the start still waits for its worker.
  ASSERT_TRUE(testing::eventually([&] { return std::ranges::all_of(strangers, testing::closed_by_owner); }, 1min))
      << "a stranger's connection was left open";
  EXPECT_EQ(starting.wait_for(0s), std::future_status::timeout) << "the start ended before its worker came";

  gated.open();
  auto started = starting.get();
  ASSERT_TRUE(started.has_value()) << "the start failed with kind " << static_cast<int>(started.error());
  EXPECT_TRUE(resident());
  EXPECT_EQ(lines_of(loads).size(), 1u);
}

TEST(PunctuationHostPeers, OnlyLoopbackPeersAreTakenForTheWorker) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.9.9.9", true}, {"::1", true}, {"10.0.0.5", false}, {"::ffff:10.0.0.5", false}};
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    sockaddr_storage address{};
    if (std::string_view(text).find(':') == std::string_view::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
    }
    EXPECT_EQ(platform::is_loopback_peer(address), loopback);
  }
}

struct RetentionCase {
  std::uint8_t retention;
  Duration kept_after;                  // idle time at which the worker is still kept
  std::optional<Duration> released_at;  // idle time at which it goes; nothing: never
};

TEST_F(HostFixture, TheIdleReleaseFollowsTheRetentionOnTheMonotonicClock) {
  use_manual_clock();
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  const RetentionCase cases[] = {
      {1, 599s, 600s},
      {2, 1799s, 1800s},
      {3, 100h, std::nullopt},
      {0, 0s, 0s},
  };
  for (const auto& [retention, kept_after, released_at] : cases) {
    SCOPED_TRACE(int(retention));
    ASSERT_TRUE(start(selection()).has_value());
    Duration idle{};
    if (released_at != Duration{0s}) {
      advance(manual, kept_after);
      idle = kept_after;
      release_idle_punctuation_worker(retention);
      EXPECT_TRUE(resident());
    }
    if (released_at) {
      advance(manual, *released_at - idle);
      release_idle_punctuation_worker(retention);
      EXPECT_FALSE(resident());
    }
    release_punctuation_worker_now();
  }
}

TEST_F(HostFixture, NeitherReleaseTouchesAWorkerInUseOrABusySlot) {
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  ASSERT_TRUE(start(selection()).has_value());

  punctuation_worker_users().store(1);
  release_idle_punctuation_worker(0);
  EXPECT_FALSE(release_punctuation_worker_now());
  punctuation_worker_users().store(0);
  EXPECT_TRUE(resident());

  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    auto guard = try_lock_punctuation_worker_slot();
    held.count_down();
    done.wait();
  });
  held.wait();
  EXPECT_FALSE(release_punctuation_worker_now());
  release_idle_punctuation_worker(0);
  done.count_down();
  holder.join();
  EXPECT_TRUE(resident());
}

TEST_F(HostFixture, TheInstalledHookReleasesTheResidentWorker) {
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  ScopedSlotValue<PunctuationRelease> hook(punctuation_release_slot(), {});
  install_punctuation_release();
  ASSERT_TRUE(start(selection()).has_value());
  EXPECT_TRUE(release_punctuation_worker());
  EXPECT_FALSE(resident());
  EXPECT_FALSE(release_punctuation_worker());

  ASSERT_TRUE(start(selection()).has_value());
  punctuation_release_slot().get().release_idle(0);
  EXPECT_FALSE(resident());
}

// The idle-release thread's look and admission's release reach the worker through the hook.
TEST_F(HostFixture, TheIdleCycleAndAdmissionReleaseTheWorkerThroughTheInstalledHook) {
  testing::FreshResourceState fresh;
  install_punctuation_release();
  use_manual_clock();
  ScopedEnv chosen("FAKE_PUNCT_BEHAVIOUR", "good");
  ASSERT_EQ(model_retention_code(), 1);
  ASSERT_TRUE(start(selection()).has_value());
  advance(manual, 599s);
  run_idle_release_cycle(now(manual));
  EXPECT_TRUE(resident());
  advance(manual, 1s);
  run_idle_release_cycle(now(manual));
  EXPECT_FALSE(resident());

  ASSERT_TRUE(start(selection()).has_value());
  release_idle_models();
  EXPECT_FALSE(resident());
}

}  // namespace
}  // namespace murmlet
