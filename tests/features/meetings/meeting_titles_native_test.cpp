// Automatic meeting titles from llama.cpp's real server, as this installation builds it, with the
// tiny qwen3 model the tests generate (its greedy answer to any prompt is "ok").
#include <gtest/gtest.h>

#include "features/meetings/meeting_titles.h"
#include "meetings/meeting_record.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "setup/updater.h"
#include "support/fake_text_server.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"
#include "support/text_model_ids.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kQwen;

TEST(AutomaticTitlesRuntime, TheRealGeneratorStoresTheLocalServersAnswerAsTheTitle) {
  testing::RealTextServerInstall install;
  admission_probes_slot().replace({[] {
                                     return MemoryStatus{64ULL << 30, 60ULL << 30, std::nullopt};
                                   },
                                   [] { return std::optional<CudaDevice>(); }});
  TempDir data;
  fs::create_directories(data / "meetings");
  MeetingLibraryContext meetings{.store = make_data_store(data.path())};
  MeetingRecord meeting;
  meeting.detail.id = "m1";
  meeting.detail.title = "Untitled meeting";
  meeting.detail.created_at = "2026-03-02T09:00:00Z";
  meeting.detail.duration_seconds = 90;
  meeting.detail.status = "transcribed";
  meeting.detail.transcript = "We agreed on the budget for the third quarter.";
  meeting.detail.has_transcript = true;
  meeting.detail.source = "microphone";
  meeting.title_user_edited = false;
  meeting.outages_recorded = true;
  ASSERT_TRUE(write_meeting_record(meetings, meeting).has_value());
  TitleCandidate candidate{"m1", meeting_content_hash(meeting)};
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  Result<bool> stored =
      store_automatic_title(meetings, candidate, install.models.path(), cancel, kQwen, default_title_services({}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_TRUE(*stored);
  EXPECT_EQ(load_meeting_record(meetings, "m1").value().detail.title, "ok");
  EXPECT_EQ(restart_block_reason(), std::nullopt);
  // The job ran on the installation's server, which stays for the next job.
  auto slot = lock_text_runtime();
  ASSERT_TRUE(slot && **slot);
  EXPECT_EQ((**slot)->model_id, kQwen);
  EXPECT_EQ(testing::process_arguments((**slot)->process.pid).front(),
            fs::canonical(testing::installed_llama_server()).string());
}

}  // namespace
}  // namespace murmlet
