// The engines a meeting keeps across its tracks, with the stand-in Granite worker (under the
// product's name) answering every section with its byte count.
#include "meetings/speech_engine_slots.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

#include "models/model_folders.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Runs two tracks through the same slots and then releases them. The process id shows whether the
// worker was kept, and later whether it is gone.
TEST(SpeechEngineSlots, KeepTheWorkerAcrossTracksUntilReleased) {
  testing::TempDir temp;
  const fs::path models = temp / "models";
  fs::create_directories(granite_runtime_dir(models));
  const fs::path named = temp / "bin" / "murmlet";
  fs::create_directories(named.parent_path());
  fs::create_symlink(FAKE_GRANITE_WORKER_BINARY, named);
  int published = 0;
  SpeechEngineSlots slots{
      .granite = std::nullopt,
      .recognizer = std::nullopt,
      .host = {
          .models_folder = models, .publish_app_state = [&] { ++published; }, .granite_launch = {.executable = named}}};
  const fs::path wav = temp / "track.wav";
  testing::write_wav_file(wav, 16'000, 1, testing::WavEncoding::Pcm16, std::vector<double>(8'000, 0.25));
  std::atomic<bool> cancel{false};

  auto first = transcribe_wav_file(slots, wav, kGraniteModelId, cancel);
  ASSERT_TRUE(first) << first.error().message;
  // 8,000 samples answered with 32,000 bytes means 4 bytes per sample reach the worker, although
  // the file stores 2.
  EXPECT_EQ(first->text, "32000") << "the stand-in answers with the section's payload size";
  ASSERT_TRUE(slots.granite);
  // Saved now because the release empties the slot, and the id is needed afterwards.
  const pid_t pid = slots.granite->child.pid;
  auto second = transcribe_wav_file(slots, wav, kGraniteModelId, cancel);
  ASSERT_TRUE(second) << second.error().message;
  // The same id means the second track used the running worker instead of starting another.
  EXPECT_EQ(slots.granite->child.pid, pid);
  EXPECT_EQ(published, 2);

  release_speech_engine_slots(slots);
  EXPECT_FALSE(slots.granite);
  EXPECT_FALSE(slots.recognizer);
  // Signal 0 sends nothing and just looks the process up. A killed child that was not waited for
  // would still be found, so ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1) << "the worker was killed and reaped";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace murmlet
