// The application's side of the Granite worker: the real Murmlet with the fake transcribe
// library, and the stand-in worker (under the name "murmlet") for the faults of the host side.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "models/test_pins_override.h"
#include "recognition/granite_worker.h"
#include "support/eventually.h"
#include "support/granite_package.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Packs equal samples of 0.5 into a request payload. Each sample takes four bytes, so the largest
// section used here, 960,000 samples, makes 3,840,000 bytes.
std::string granite_audio(std::size_t samples) { return granite_audio_payload(std::vector<float>(samples, 0.5f)); }

class GraniteWorkerClient : public ::testing::Test {
 protected:
  // Must stay the first member: the environment members below build their paths from it, and
  // members are initialised in the order of their declaration.
  testing::TempDir temp;
  testing::ScopedEnv home{"HOME", (temp / "home").c_str()};
  testing::ScopedEnv data{"MURMLET_DATA_DIR", (temp / "data").c_str()};
  // Handed by reference to launches and requests. It is atomic because a test may set it from a
  // second thread while a request is blocked in this one.
  std::atomic<bool> cancel{false};

  // A models folder with an empty Granite runtime folder, for the stand-in worker.
  fs::path stand_in_models() {
    const fs::path models = temp / "stand-in-models";
    fs::create_directories(granite_runtime_dir(models));
    return models;
  }

  // The stand-in worker under the product's name.
  GraniteLaunchOptions stand_in() {
    const fs::path named = temp / "bin" / "murmlet";
    if (!fs::exists(named)) {
      fs::create_directories(named.parent_path());
      fs::create_symlink(FAKE_GRANITE_WORKER_BINARY, named);
    }
    return {.executable = named};
  }

  // The behaviour is in this process's environment only while the launch runs, so each worker gets
  // its own and a later launch does not inherit it. An already cancelled test gets the cancel
  // error instead of a worker.
  Result<GraniteWorker> launch_stand_in(const char* behaviour) {
    testing::ScopedEnv chosen{"FAKE_GRANITE_BEHAVIOUR", behaviour};
    return launch_granite_worker(stand_in_models(), cancel, stand_in());
  }
};

TEST_F(GraniteWorkerClient, LaunchesTheRealWorkerLoadsGraniteAndTranscribes) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  auto package = testing::make_granite_package(temp.path(), FAKE_TRANSCRIBE_LIBRARY);
  // Only the first 12 characters of the pinned commit are given, so a successful load also shows
  // that a shortened commit is accepted.
  testing::write_file(temp / "script.txt", "commit=" + std::string(kGraniteRuntimeCommit).substr(0, 12) +
                                               "\ndevices=mtl0\nbackend=mtl0\ntext=good morning\n");
  testing::ScopedEnv pins{std::string(kTestModelPinsVariable), package.pins_document.c_str()};
  testing::ScopedEnv script{"FAKE_TRANSCRIBE_SCRIPT", (temp / "script.txt").c_str()};
  testing::ScopedEnv record{"FAKE_TRANSCRIBE_RECORD", (temp / "record.txt").c_str()};
  // Set here so that the record checked below can show the worker running without it.
  testing::ScopedEnv backend_path{"GGML_BACKEND_PATH", "/elsewhere"};
  testing::ScopedEnv environment{"FAKE_TRANSCRIBE_ENVIRONMENT", (temp / "environment.txt").c_str()};
  // A fixed value makes the worker's PATH predictable: the runtime folder followed by exactly
  // these two entries.
  testing::ScopedEnv search_path{"PATH", "/usr/bin:/bin"};

  auto worker = launch_granite_worker(package.models, cancel, {.executable = MURMLET_BINARY});
  ASSERT_TRUE(worker) << worker.error().message;
  // The launch itself uses sequence 1 for its handshake, so the two requests below take 2 and 3.
  EXPECT_EQ(worker->sequence, 1u);
  auto text = granite_request(*worker, GraniteOperation::Transcribe, granite_audio(960'000), cancel,
                              kGraniteTranscribeLimitSeconds);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, GraniteReply(GraniteText{.text = "good morning"}));
  auto again =
      granite_request(*worker, GraniteOperation::Transcribe, granite_audio(1), cancel, kGraniteTranscribeLimitSeconds);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(worker->sequence, 3u);
  const std::string log = testing::read_file(temp / "record.txt");
  // The path is resolved before comparing, since the worker reports the runtime folder without
  // symbolic links and the temporary folder may be reached through one.
  EXPECT_NE(log.find("init_backends " + fs::canonical(package.package / "runtime").string() + "\n"), std::string::npos)
      << log;
  const std::string runtime = fs::canonical(package.package / "runtime").string();
  // The whole record is compared, so a change to any of these variables or to the working folder
  // fails here. MURMLET_GRANITE_OWNER, which add_granite_owner_env puts into a launch's
  // environment, must be gone by the time the library looks.
  EXPECT_EQ(testing::read_file(temp / "environment.txt"),
            "TRANSCRIBE_BACKENDS=metal,cpu\nLD_LIBRARY_PATH=" + runtime +
                "\nGGML_BACKEND_PATH=(unset)\nMURMLET_GRANITE_OWNER=(unset)\nPATH=" + runtime +
                ":/usr/bin:/bin\ncwd=" + runtime + "\n");
  drop_granite_worker(std::move(*worker));
}

TEST_F(GraniteWorkerClient, ARealWorkerThatCannotLoadFailsTheLaunchWithItsSentence) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  auto package = testing::make_granite_package(temp.path(), FAKE_TRANSCRIBE_LIBRARY);
  // The commit matches, so the missing backend is the only reason to fail, and the launch has to
  // hand on the worker's sentence unchanged.
  testing::write_file(temp / "script.txt", "commit=" + std::string(kGraniteRuntimeCommit) + "\navailable=0\n");
  testing::ScopedEnv pins{std::string(kTestModelPinsVariable), package.pins_document.c_str()};
  testing::ScopedEnv script{"FAKE_TRANSCRIBE_SCRIPT", (temp / "script.txt").c_str()};
  auto worker = launch_granite_worker(package.models, cancel, {.executable = MURMLET_BINARY});
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message, "Granite requires a working GPU backend.");
}

TEST_F(GraniteWorkerClient, RefusesToStartFromAnotherProgramOrWithoutItsFolders) {
  const fs::path marker = temp / "started";
  testing::ScopedEnv started{"FAKE_GRANITE_STARTED", marker.c_str()};
  // The runtime folder becomes an entry in colon-separated search paths, where a colon in its name
  // would split it in two. The folder is created so that the case gets past the check for an
  // installed runtime.
  const fs::path colon_models = temp / "a:b" / "models";
  fs::create_directories(granite_runtime_dir(colon_models));
  struct Case {
    const char* what;
    fs::path models;
    std::optional<fs::path> executable;
    std::string error;
  };
  const Case cases[] = {
      {"another program", stand_in_models(), fs::path(FAKE_GRANITE_WORKER_BINARY),
       "Granite worker must be launched from Murmlet."},
      {"this test program", stand_in_models(), std::nullopt, "Granite worker must be launched from Murmlet."},
      {"no models folder", temp / "missing", stand_in().executable, "Cannot locate Granite model storage."},
      {"no runtime", temp.path(), stand_in().executable, "Granite runtime is not installed."},
      {"a search path entry with a colon", colon_models, stand_in().executable, "Invalid Granite runtime search path."},
  };
  for (const Case& c : cases) {
    auto worker = launch_granite_worker(c.models, cancel, {.executable = c.executable});
    ASSERT_FALSE(worker) << c.what;
    EXPECT_EQ(worker.error().message, c.error) << c.what;
    EXPECT_FALSE(fs::exists(marker)) << c.what;
  }
  // Everything else about this launch is valid, so the cancel alone must stop it.
  cancel = true;
  auto cancelled = launch_granite_worker(stand_in_models(), cancel, stand_in());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "AI operation cancelled.");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GraniteWorkerClient, AcceptsOnlyTheMetalDeviceInAnyCase) {
  struct Case {
    const char* behaviour;
    bool accepted;
  };
  const Case cases[] = {{"ready:MTL0", true}, {"ready:mtl0", true},  {"ready:Mtl0", true},
                        {"ready:cpu", false}, {"ready:MTL1", false}, {"ready:MTL0 ", false}};
  for (const Case& c : cases) {
    auto worker = launch_stand_in(c.behaviour);
    EXPECT_EQ(worker.has_value(), c.accepted) << c.behaviour;
    if (!worker) {
      EXPECT_EQ(worker.error().message, "Granite did not load the required GPU backend.") << c.behaviour;
    }
  }
}

TEST_F(GraniteWorkerClient, AWorkerThatFailsItsHandshakeFailsTheLaunch) {
  auto early = launch_stand_in("exit-before-handshake");
  ASSERT_FALSE(early);
  // Either message is right, depending on where the host notices that the worker has gone.
  EXPECT_TRUE(early.error().message == "Granite worker failed to start." ||
              early.error().message == "Granite worker exited during transcription.")
      << early.error().message;
  auto wrong = launch_stand_in("bad-handshake");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Invalid Granite worker handshake.");
}

TEST_F(GraniteWorkerClient, EveryFailedRequestStopsTheWorkerForGood) {
  struct Case {
    const char* behaviour;
    std::string payload;
    std::string error;
  };
  // The first three are faulty replies. 394,241 is one byte more than the largest body accepted in
  // the next test. The last pairs a sound worker with a payload one byte over the audio limit.
  const Case cases[] = {
      {"wrong-sequence", granite_audio(4), "Granite worker returned a mismatched response."},
      {"fourth-key", granite_audio(4), "Granite worker returned an invalid response."},
      {"text-body:394241", granite_audio(4), "Granite worker stopped without a complete response."},
      {"ready:MTL0", std::string(kGraniteMaxAudioBytes + 1, '\0'), "Granite worker stopped while receiving audio."},
  };
  for (const Case& c : cases) {
    auto worker = launch_stand_in(c.behaviour);
    ASSERT_TRUE(worker) << c.behaviour << ": " << worker.error().message;
    auto failed = granite_request(*worker, GraniteOperation::Transcribe, c.payload, cancel, 10);
    ASSERT_FALSE(failed) << c.behaviour;
    EXPECT_EQ(failed.error().message, c.error) << c.behaviour;
    EXPECT_TRUE(worker->stopped) << c.behaviour;
    // The failed request has already cleared the process and joined the thread when it returns;
    // the caller need not drop the worker first.
    EXPECT_EQ(worker->child.pid, -1) << c.behaviour;
    EXPECT_FALSE(worker->ipc_thread.joinable()) << c.behaviour;
    auto later = granite_request(*worker, GraniteOperation::Transcribe, granite_audio(4), cancel, 10);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "Granite worker is no longer running.");
    // The failed request's sequence stays used; a stopped worker sends nothing more.
    EXPECT_EQ(worker->sequence, 2u) << c.behaviour;
  }
}

TEST_F(GraniteWorkerClient, CarriesTheLargestFrameAndTheLargestReply) {
  auto worker = launch_stand_in("ready:MTL0");
  ASSERT_TRUE(worker);
  auto largest = granite_request(*worker, GraniteOperation::Transcribe, granite_audio(960'000), cancel, 10);
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(*largest, GraniteReply(GraniteText{.text = "3840000"}));

  auto long_reply = launch_stand_in("text-body:394240");
  ASSERT_TRUE(long_reply);
  // The size checked below counts a one-digit sequence. This is the first request after the
  // handshake, so it carries 2, and the text is 394,240 - 68 = 394,172 bytes long.
  auto text = granite_request(*long_reply, GraniteOperation::Transcribe, granite_audio(4), cancel, 10);
  ASSERT_TRUE(text) << text.error().message;
  // The body of {"version":1,"sequence":2,"result":{"Ok":{"kind":"Text","text":""}}} is 68 bytes.
  EXPECT_EQ(std::get<GraniteText>(*text).text.size(), 394'240u - 68u);
}

TEST_F(GraniteWorkerClient, ACancelOrTheDeadlineDuringARequestStopsTheWorker) {
  const fs::path hanging = temp / "hanging";
  testing::ScopedEnv marker{"FAKE_GRANITE_HANGING", hanging.c_str()};
  auto worker = launch_stand_in("hang-on-transcribe");
  ASSERT_TRUE(worker);
  // The cancel comes once the worker holds the request unanswered.
  std::thread canceller([&] {
    // A failed wait is only recorded, and the cancel is still set, so the request below does not
    // have to run out its 60 seconds.
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(hanging); }, testing::kProcessWaitBound))
        << "the request at the worker";
    cancel = true;
  });
  auto cancelled = granite_request(*worker, GraniteOperation::Transcribe, granite_audio(4), cancel, 60);
  // Joined before the next ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "AI operation cancelled.");
  EXPECT_TRUE(worker->stopped);
  EXPECT_EQ(worker->child.pid, -1);

  // Without this the next launch would be refused as cancelled, and the deadline would never be
  // reached.
  cancel = false;
  auto slow = launch_stand_in("hang-on-transcribe");
  ASSERT_TRUE(slow);
  // The worker hangs as before but nobody cancels, so the one-second limit ends the request, with
  // a message of its own.
  auto late = granite_request(*slow, GraniteOperation::Transcribe, granite_audio(4), cancel, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Granite transcription exceeded its time limit.");
  EXPECT_TRUE(slow->stopped);
  auto after = granite_request(*slow, GraniteOperation::Transcribe, granite_audio(4), cancel, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Granite worker is no longer running.");
}

}  // namespace
}  // namespace murmlet
