// One whole local meeting transcription through the real engines: prepare, the run with the
// real recognition worker (this build's Murmlet) on the fake Moonshine library, and the apply
// step writing the record and its history folder.
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "meetings/meeting_operations.h"
#include "meetings/transcription.h"
#include "resources/model_admission.h"
#include "support/fresh_resource_state.h"
#include "support/meeting_library.h"
#include "support/moonshine_worker_models.h"
#include "support/scoped_env.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(MeetingTranscriptionRun, RecognisesTheMixedTrackWithTheRealWorkerAndAppliesIt) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::FreshResourceState resources;
  admission_probes_slot().replace(AdmissionProbes{
      .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ull << 30, .available_ram_bytes = 60ull << 30}; },
      .query_gpu = [] { return std::optional<CudaDevice>(); }});
  testing::MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "line 1 0 0 1.5 1 hello there\n");
  testing::MeetingLibraryFolder folder;
  testing::ScopedEnv labelling_models{"MURMLET_MODELS", (folder.data / "no-labelling").c_str()};
  MeetingRecord record = testing::meeting_in_status("m1", "ready");
  record.title_user_edited = false;
  folder.store(record);
  folder.write_track("m1", 2.5);

  auto job = prepare_meeting_transcription(folder.meetings, "m1", testing::kWorkerMoonshineModel);
  ASSERT_TRUE(job) << job.error().message;
  job->engine_host.models_folder = models.root;
  int published = 0;
  job->publish_app_state = [&] { ++published; };
  auto saved = run_meeting_transcription(std::move(*job));
  ASSERT_TRUE(saved) << saved.error().message;

  const MeetingRecord stored = folder.load("m1");
  EXPECT_EQ(*saved, stored);
  EXPECT_EQ(stored.detail.status, "transcribed");
  EXPECT_EQ(stored.detail.transcript, "hello there");
  EXPECT_EQ(stored.detail.transcription_model, "moonshine-medium");
  EXPECT_EQ(stored.raw_transcript, "hello there");
  EXPECT_TRUE(stored.automatic_title_pending);
  ASSERT_TRUE(stored.recognition_file);
  EXPECT_TRUE(fs::is_regular_file(folder.folder() / "m1.asr" / *stored.recognition_file));
  EXPECT_FALSE(models.added().empty()) << "the worker was fed the track";
  // Once when the track began and once when the run ended.
  EXPECT_EQ(published, 2);
  const ResourceState state = testing::resource_state_snapshot();
  EXPECT_FALSE(state.active_speech_job) << "the speech job ended";
  EXPECT_EQ(state.busy_counters[static_cast<std::size_t>(BusyKind::Meeting)]->load(), 0u);
}

}  // namespace
}  // namespace murmlet
