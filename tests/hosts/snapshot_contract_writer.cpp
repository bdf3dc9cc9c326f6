// Writes application-state snapshots as the core builds and writes them (build_app_snapshot and
// its text form, what the windows receive), for the front end's check to read:
//
//   snapshot_contract_writer <folder>
//
// plain.json: a fresh state; nan-level.json: levels that are not numbers; high-levels.json: levels
// above 1; large-text.json: a dictation result of 2 MiB. The levels are put into the record
// directly, past the clamp that the capture's writers apply, so the files show what the writer
// itself makes of them.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "app/app_snapshot.h"
#include "support/app_state_samples.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;

bool write_snapshot(const std::filesystem::path& folder, const std::string& name,
                    const std::function<void(AppState&)>& change) {
  testing::TempDir data;
  testing::SnapshotFixture fixture(data.path());
  {
    auto guard = lock_app_state(fixture.app_state);
    if (!guard) return false;
    change(**guard);
  }
  auto snapshot = build_app_snapshot(fixture.sources());
  if (!snapshot) return false;
  auto text = app_snapshot_to_json(*snapshot);
  if (!text) return false;
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out << *text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: snapshot_contract_writer <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const bool written =
      write_snapshot(folder, "plain.json", [](AppState&) {}) &&
      write_snapshot(folder, "nan-level.json",
                     [nan](AppState& s) {
                       s.audio_level = nan;
                       s.meeting_levels = MeetingLevels{nan, 0.5F};
                     }) &&
      write_snapshot(folder, "high-levels.json",
                     [](AppState& s) {
                       s.audio_level = 3.5F;
                       s.meeting_levels = MeetingLevels{1.25F, 7.0F};
                     }) &&
      write_snapshot(folder, "large-text.json", [](AppState& s) { s.output_text.assign(2 * 1024 * 1024, 'a'); });
  if (!written) {
    std::fprintf(stderr, "snapshot_contract_writer: a snapshot could not be written.\n");
    return 1;
  }
  return 0;
}
