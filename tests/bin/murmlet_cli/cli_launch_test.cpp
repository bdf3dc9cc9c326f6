// How murmlet-cli reaches an application that is not running: a copy of the tool beside a
// script named as the application, which runs this test binary as a stand-in application.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/threads.h"
#include "bin/murmlet_cli/fake_cli_server.h"
#include "bin/murmlet_cli/launch.h"
#include "bin/murmlet_cli/socket_client.h"
#include "json/json.h"
#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCliServer;
using testing::ok_reply;
using testing::ProgramRun;
using testing::TempDir;

// A wait on manual time: each pause moves the clock on by the pause.
cli::StartWait manual_wait(const ManualClock& manual, std::function<bool()> probe_answered,
                           std::function<bool()> process_ended) {
  // The pause lambda holds its own copy of the clock, since the returned StartWait outlives this
  // call. The tests read their copy with now(manual), so the copies have to share one time.
  return cli::StartWait{
      .clock = manual,
      .pause = [manual](Duration duration) { advance(manual, duration); },
      .probe_answered = std::move(probe_answered),
      .process_ended = std::move(process_ended),
  };
}

TEST(ApplicationStartWait, ProbesEveryIntervalUntilTheLimit) {
  ManualClock manual = make_manual_clock();
  Instant start = now(manual);
  std::vector<Duration> probes;
  auto waited = cli::wait_for_application(manual_wait(
      manual,
      [&] {
        // Records how far manual time has moved at each probe. The false answers from both
        // callbacks leave the time limit as the only way out of the wait.
        probes.push_back(now(manual) - start);
        return false;
      },
      [] { return false; }));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, cli::CliErrorKind::NotRunning);
  EXPECT_EQ(waited.error().message, "Murmlet did not start within 90 seconds.");
  // A pause comes before each probe, so none falls at 0 ms: the first is at 500 ms, and 90 s / 500
  // ms gives 180, the last exactly on the limit.
  ASSERT_EQ(probes.size(), 180u);
  EXPECT_EQ(probes.front(), 500ms);
  EXPECT_EQ(probes.back(), 90s);
}

TEST(ApplicationStartWait, StopsAtTheFirstAnswerOrOneProbeAfterTheProcessEnded) {
  struct Case {
    std::string name;
    // Both counters are incremented before they are compared, so the first call is number 1 and 0
    // never matches.
    int answered_at_probe;  // 0 for never
    int ended_at_check;     // 0 for never
    bool succeeds;
    int probes;
  };
  const Case cases[] = {
      {"answered at the third probe", 3, 0, true, 3},
      {"ended, and the last probe fails", 0, 2, false, 3},
      {"ended, and the last probe is answered", 3, 2, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual = make_manual_clock();
    int probes = 0;
    int checks = 0;
    // The process is checked after a failed probe. With ended_at_check 2 the order is probe 1,
    // check 1, probe 2, check 2 (ended), probe 3. That last probe decides the result, because the
    // application may have begun to listen just before the check.
    auto waited = cli::wait_for_application(manual_wait(
        manual, [&] { return ++probes == c.answered_at_probe; }, [&] { return ++checks == c.ended_at_check; }));
    EXPECT_EQ(waited.has_value(), c.succeeds);
    if (!c.succeeds) {
      // A process that ended gives this message, not the one for the time limit.
      EXPECT_EQ(waited.error().message,
                "Murmlet is running but does not accept CLI commands. Update Murmlet, or quit and reopen it, then try "
                "again.");
    }
    EXPECT_EQ(probes, c.probes);
  }
}

}  // namespace
}  // namespace murmlet
