#pragma once
// A meeting library in a fresh data folder: records written and read through the record file
// module, and WAV tracks beside them.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "meetings/meeting_record.h"
#include "meetings/operations.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet::testing {

// A record at `status` as a recording or an import leaves it, before any transcription.
inline MeetingRecord meeting_in_status(std::string id, std::string status) {
  MeetingRecord record;
  record.detail.id = std::move(id);
  record.detail.title = "Weekly planning";
  record.detail.created_at = "2026-03-02T09:00:00Z";
  record.detail.status = std::move(status);
  record.detail.source = "microphone";
  record.outages_recorded = true;
  return record;
}

struct MeetingLibraryFolder {
  TempDir data;
  MeetingLibraryContext meetings{.store = make_data_store(data.path())};

  MeetingLibraryFolder() { std::filesystem::create_directories(data / "meetings"); }

  std::filesystem::path folder() const { return data / "meetings"; }
  void store(const MeetingRecord& record) {
    auto written = write_meeting_record(meetings, record);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }
  MeetingRecord load(const std::string& id) {
    auto record = load_meeting_record(meetings, id);
    EXPECT_TRUE(record.has_value()) << id << ": " << record.error().message;
    return record.value_or(MeetingRecord{});
  }
  void write_track_file(const std::filesystem::path& path, double seconds) {
    std::vector<double> samples(static_cast<std::size_t>(seconds * 16'000), 0.25);
    write_wav_file(path, 16'000, 1, WavEncoding::Pcm16, samples);
  }
  void write_track(const std::string& id, double seconds) { write_track_file(folder() / (id + ".wav"), seconds); }
};

}  // namespace murmlet::testing
