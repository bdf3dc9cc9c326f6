// Worker sessions against the real recognition worker (this build's Murmlet, found beside the
// test binary) running the fake Moonshine library, whose script crashes or hangs it on cue and
// whose record shows every chunk the engine received.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "store/recognition_diagnostics.h"
#include "support/child_test.h"
#include "support/moonshine_worker_models.h"
#include "support/test_tones.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::MoonshineWorkerModels;
namespace fs = std::filesystem;

// ---- The replay spool ---------------------------------------------------------------------------

// Frames are spooled only while 512 MiB stay free after them.
MURMLET_CHILD_TEST(WorkerSessionReplaySpool, AFrameIsSpooledOnlyWhileEnoughSpaceStaysFree) {
  constexpr std::uint64_t kMiB = 1'048'576;
  struct Case {
    std::string name;
    std::size_t samples;  // of 0.123456789, 11 bytes each in JSON
    Result<std::uint64_t> free;
    bool spooled;
  };
  const Case cases[] = {
      {"a frame under 1 MiB with 513 MiB free", 90'000, 513 * kMiB, true},
      {"a frame over 1 MiB with 513 MiB free", 100'000, 513 * kMiB, false},
      {"a frame over 1 MiB with 514 MiB free", 100'000, 514 * kMiB, true},
      {"less free than the frame", 10, std::uint64_t{100}, false},
      {"free space unknown", 10, fail("No such file or directory"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerConnection connection{.model_id = std::string(testing::kWorkerMoonshineModel)};
    const std::atomic<bool> cancel{false};
    WorkerSessionStream session{.session_id = 5, .connection = &connection, .cancel_flag = &cancel};
    session.replay_spool = create_audio_spool().value();
    const AudioOperation audio{.samples = constant(c.samples, 0.123456789f), .rate = 16'000};
    spool_replay_frame(session, audio, [&] { return c.free; });
    EXPECT_EQ(session.replay_spool.has_value(), c.spooled);
    if (!c.spooled) continue;
    // The frame as it is sent: its length, then the operation's JSON.
    const std::string body = encode_operation_json(audio).value();
    ASSERT_EQ(session.spool_bytes_written, 4 + body.size());
    std::string stored(session.spool_bytes_written, '\0');
    ASSERT_EQ(::pread(session.replay_spool->file.fd, stored.data(), stored.size(), 0),
              static_cast<ssize_t>(stored.size()));
    std::uint32_t length = 0;
    std::memcpy(&length, stored.data(), 4);
    EXPECT_EQ(length, body.size());
    EXPECT_EQ(stored.substr(4), body);
  }
}

TEST(WorkerSessionReplaySpool, TheLimitIsSixtyFourMebibytesExactly) {
  WorkerConnection connection{.model_id = std::string(testing::kWorkerMoonshineModel)};
  const std::atomic<bool> cancel{false};
  const FreeBytesQuery plenty = [] { return Result<std::uint64_t>(std::uint64_t{1} << 50); };
  const AudioOperation audio{.samples = constant(100, 0.5f), .rate = 16'000};
  const std::uint64_t frame = 4 + encode_operation_json(audio)->size();
  for (const auto& [start, spooled] :
       {std::pair{kReplaySpoolMaxBytes - frame, true}, std::pair{kReplaySpoolMaxBytes - frame + 1, false}}) {
    WorkerSessionStream session{.session_id = 5, .connection = &connection, .cancel_flag = &cancel};
    session.replay_spool = create_audio_spool().value();
    session.spool_bytes_written = start;
    spool_replay_frame(session, audio, plenty);
    EXPECT_EQ(session.replay_spool.has_value(), spooled) << start;
    if (spooled) {
      EXPECT_EQ(session.spool_bytes_written, kReplaySpoolMaxBytes);
    }
  }
}

}  // namespace
}  // namespace murmlet
