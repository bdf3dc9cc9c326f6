// Speaker labelling with the real diarization worker: the application's own executable, started
// from a driver beside it exactly as a meeting transcription starts it, on a generated model that
// tells a 400 Hz tone (slot 0) from a 3,000 Hz one (slot 1).
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

#include "json/json.h"
#include "meetings/speaker_labels.h"
#include "meetings/transcript_text.h"
#include "models/diarization_model.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 16 kHz mono 16-bit tones, one after the other: {frequency, seconds}.
void write_tones_wav(const fs::path& path, const std::vector<std::pair<double, double>>& parts) {
  // Samples are collected first because the header written in front of them needs their total
  // size.
  std::string data;
  for (auto [frequency, seconds] : parts) {
    // Three seconds make 48,000 samples. The index starts again at 0 for each part, so every tone
    // begins at phase zero.
    const auto count = static_cast<std::size_t>(seconds * 16'000);
    for (std::size_t i = 0; i < count; ++i) {
      const double sample = 0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 16'000.0);
      // Half of full scale peaks at about 16,384, well within 16 bits, so the cast cannot
      // overflow.
      const auto value = static_cast<std::int16_t>(std::lround(sample * 32'767.0));
      // WAV samples are little-endian, so the low byte goes first.
      data += static_cast<char>(value & 0xff);
      data += static_cast<char>((value >> 8) & 0xff);
    }
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const auto size = static_cast<std::uint32_t>(data.size());
  // The 36 counts the header bytes after the RIFF size field: 4 for WAVE, 24 for the format chunk
  // and 8 for the data chunk's head. The 32,000 is bytes per second, 16,000 samples of 2 bytes.
  testing::write_file(path, "RIFF" + u32(36 + size) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16'000) +
                                u32(32'000) + u16(2) + u16(16) + "data" + u32(size) + data);
}

// Returns the models root, not the folder of this model, because the driver is given the root and
// the model's own folder lies below it.
fs::path install_generated_model(const fs::path& work) {
  const fs::path models = work / "models";
  testing::run_generator("diarization_model.py", {"graphs", diarization_model_dir(models).string()});
  testing::run_generator("diarization_model.py", {"constants", (work / "constants").string()});
  // copy_file makes no folders, so the model folder has to exist by now. That is why the graphs
  // are generated into it first.
  fs::copy_file(work / "constants" / "savez" / "constants.npz", diarization_model_dir(models) / "constants.npz");
  return models;
}

// The application as an installation lays it out: "Murmlet" with the driver beside it.
fs::path lay_out_application(const fs::path& app) {
  fs::create_directories(app);
  // With an error code the link does not throw when it fails, for example when the temporary
  // folder is on another file system. The binary is then copied instead.
  std::error_code linked;
  fs::create_hard_link(MURMLET_BINARY, app / "Murmlet", linked);
  if (linked) fs::copy_file(MURMLET_BINARY, app / "Murmlet");
  fs::copy_file(FAKE_DIARIZATION_WORKER_BINARY, app / "driver");
  return app / "driver";
}

TEST(SpeakerLabelsWithTheRealWorker, GiveTwoTonesTwoSpeakerParagraphs) {
  TempDir work;
  const fs::path models = install_generated_model(work.path());
  const fs::path driver = lay_out_application(work / "app");
  fs::create_directories(work / "data");
  // The first tone comes back after the second, so the third stretch has to return to Speaker 1
  // rather than get a new number. The segments below lie 0.2 s inside their tones, clear of the
  // changes at 3 and 6 s.
  write_tones_wav(work / "meeting.wav", {{400, 3}, {3000, 3}, {400, 3}});
  // What a recognizer would have made of the three stretches.
  const std::vector<Segment> recognised = {
      Segment{.id = 0, .start_seconds = 0.2f, .end_seconds = 2.8f, .text = "Hello there."},
      Segment{.id = 1, .start_seconds = 3.2f, .end_seconds = 5.8f, .text = "How are you?"},
      Segment{.id = 2, .start_seconds = 6.2f, .end_seconds = 8.8f, .text = "Fine, thanks."},
  };
  const json::Value track = {{"text", "Hello there. How are you? Fine, thanks."},
                             {"segments", segments_to_json(recognised)},
                             {"warnings", json::Value::array()}};
  testing::write_file(work / "track.json", track.dump());

  const testing::ProgramRun run = testing::run_program(
      driver, {driver.native(), "--drive", (work / "result.json").native(), "data=" + (work / "data").native(),
               "models=" + models.native(), "audio=" + (work / "meeting.wav").native(),
               "track=" + (work / "track.json").native(), "mode=single"});
  // Checked before the result is read, so that a driver that failed is reported with its own error
  // output.
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const json::Value result = json::Value::parse(testing::read_file(work / "result.json"));
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["warnings"], json::Value::array()) << result.dump();
  EXPECT_EQ(result["alive"], false);
  // The run must leave nothing behind in the data folder's temp folder.
  EXPECT_EQ(testing::names_in(work / "data" / "temp"), std::vector<std::string>{});

  // The text comes from the input track and the segments from the driver's result, so the speakers
  // in the final text are those the worker's run assigned.
  RecognitionResult labelled{.text = track["text"].get<std::string>()};
  for (const json::Value& segment : result["segments"]) labelled.segments.push_back(*decode_segment(segment));
  // Start times are cut to whole seconds: 3.2 shows as 0:03 and 6.2 as 0:06.
  EXPECT_EQ(speaker_labeled_text(labelled, SpeakerLabels::Enabled),
            "[0:00] Speaker 1: Hello there.\n\n[0:03] Speaker 2: How are you?\n\n[0:06] Speaker 1: Fine, thanks.");
}

}  // namespace
}  // namespace murmlet
