/*
 * Writes 16 kHz tracks of 16-bit samples and checks them both as raw bytes and through the WAV
 * reader. A track starts with an 80-byte header, and sample i lies at byte 80 + 2i. Blocks are
 * written by sample index, while the header's length changes when it is rewritten, so the file may
 * hold more audio than its header names. The tests follow that order of creating, writing,
 * rewriting the header and closing, and then cover very long files, refused paths and failing
 * writes.
 */
#include "recording/track_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/saved_wav.h"
#include "platform/files.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::TempDir;

// Reads a little-endian number: 32,072 is stored as 48 7D 00 00 in hex. The step through an
// unsigned byte keeps values from 0x80 up from being sign-extended into the higher bits.
std::uint64_t file_u32(const std::string& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// The reader's result has two layers: an empty outer value is the end of the audio, and an inner
// error is a failed read. On an error the test is marked as failed and the samples read so far are
// returned.
std::vector<float> read_all_samples(const std::filesystem::path& path) {
  auto reader = open_wav_sample_reader(path);
  EXPECT_TRUE(reader) << reader.error().message;
  std::vector<float> samples;
  if (!reader) return samples;
  while (auto sample = next_wav_sample(*reader)) {
    EXPECT_TRUE(*sample) << sample->error().message;
    if (!*sample) break;
    samples.push_back(**sample);
  }
  return samples;
}

// Samples are scaled by 32,767, so 1 and -1 are stored symmetrically. Infinity becomes silence
// like NaN and is not clamped to full scale.
TEST(TrackWriter, StoresSamplesAsRoundedClampedSixteenBitValues) {
  struct Case {
    float sample;
    std::int16_t stored;
  };
  const std::vector<Case> cases = {
      {1.5F, 32767},
      {-1.5F, -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
      {0.5F, 16384},  // 16,383.5: the half goes away from zero
      {-0.5F, -16384},
      {1.0F, 32767},
      {-1.0F, -32767},
      {0.0F, 0},
  };
  TempDir dir;
  auto writer = create_track_file(dir / "t.wav");
  ASSERT_TRUE(writer) << writer.error().message;
  std::vector<float> samples;
  for (const Case& c : cases) samples.push_back(c.sample);
  ASSERT_TRUE(write_track_block(*writer, 0, samples));
  close_track_writer(*writer);

  const std::string bytes = testing::read_file(dir / "t.wav");
  // Ten samples of two bytes after the header make 100 bytes. The values are decoded from the raw
  // bytes below, so neither the header's length nor the reader can hide a wrong one.
  ASSERT_EQ(bytes.size(), 80 + 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Low byte first. The bytes are joined as unsigned values and then narrowed, which restores
    // the sign: 0xC000 becomes -16,384.
    const auto stored = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[80 + 2 * i]) |
                                                  (static_cast<std::uint8_t>(bytes[81 + 2 * i]) << 8));
    EXPECT_EQ(stored, cases[i].stored);
  }
}

TEST(TrackWriter, ReadsBackWhatItWroteWithinOneStep) {
  TempDir dir;
  auto writer = create_track_file(dir / "tone.wav");
  ASSERT_TRUE(writer);
  std::vector<float> tone(16'000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8F * std::sin(2.0F * 3.14159265F * 440.0F * i / 16000.0F);
  // Two blocks, the second written first: the file position must not matter.
  ASSERT_TRUE(write_track_block(*writer, 8'000, std::span(tone).subspan(8'000)));
  ASSERT_TRUE(write_track_block(*writer, 0, std::span(tone).first(8'000)));
  // The count is the end of the furthest block. Writing the first half afterwards must not pull it
  // back to 8,000.
  EXPECT_EQ(writer->samples_written, 16'000u);
  ASSERT_TRUE(finalize_track_header(*writer));

  // One second: 32,080 bytes, r = 32,072 and d = 32,000.
  const std::string bytes = testing::read_file(dir / "tone.wav");
  EXPECT_EQ(bytes.size(), 32'080u);
  // The RIFF length leaves out its own eight leading bytes, so it is 32,080 - 8. The length at
  // byte 76, right before the audio, counts the audio bytes alone.
  EXPECT_EQ(file_u32(bytes, 4), 32'072u);
  EXPECT_EQ(file_u32(bytes, 76), 32'000u);

  const auto back = read_all_samples(dir / "tone.wav");
  ASSERT_EQ(back.size(), tone.size());
  // The reader divides by 32,768 what was scaled by 32,767: back on the writer's scale, every
  // sample lies within half a step of what was written.
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // For 0.5 the file holds 16,384, and 16,384 / 32,767 is off by half a step, the largest
    // rounding error possible. The extra 1e-7 covers float arithmetic.
    ASSERT_NEAR(back[i] * 32768.0 / 32767.0, tone[i], 0.5 / 32767.0 + 1e-7) << i;
  }
  close_track_writer(*writer);
}

// The headers are rewritten once a second, after 20 blocks of 800 samples. If the program stopped
// in between, the files would have to open with the audio up to the last rewrite.
TEST(TrackWriter, ThreeTracksAreValidAfterEveryRewriteAndBetweenRewrites) {
  TempDir dir;
  std::vector<TrackWriter> tracks;
  for (const char* name : {"m.wav", "m.mic.wav", "m.system.wav"}) {
    auto writer = create_track_file(dir / name);
    ASSERT_TRUE(writer) << writer.error().message;
    tracks.push_back(std::move(*writer));
  }
  // A failed ASSERT in here leaves just this lambda; the test around it goes on.
  const auto expect_valid = [&](std::uint64_t header_samples) {
    for (const TrackWriter& track : tracks) {
      auto layout = open_meeting_wav(track.path);
      ASSERT_TRUE(layout) << track.path << ": " << layout.error().message;
      EXPECT_EQ(layout->data_offset, 80u);
      EXPECT_EQ(layout->data_length, 2 * header_samples) << track.path;
      EXPECT_EQ(layout->sample_rate, 16'000u);
      EXPECT_FALSE(layout->rf64);
    }
  };
  // A new track opens as a WAV with no audio before its first block.
  expect_valid(0);
  const std::vector<float> block(800, 0.25F);
  std::uint64_t position = 0;
  for (int second = 1; second <= 3; ++second) {
    for (int i = 0; i < 20; ++i, position += block.size()) {
      for (TrackWriter& track : tracks) ASSERT_TRUE(write_track_block(track, position, block));
      // Between rewrites the files hold more than their headers name.
      expect_valid((second - 1) * 16'000u);
    }
    // All three headers are brought up to date in one call, so the tracks agree on their length.
    ASSERT_TRUE(flush_track_headers(tracks[0], tracks[1], tracks[2]));
    expect_valid(second * 16'000u);
  }
  for (TrackWriter& track : tracks) close_track_writer(track);
  expect_valid(3 * 16'000u);
}

// The short form stores its lengths in 32 bits. With 2,147,483,611 samples the RIFF length is 2 x
// 2,147,483,611 + 72 = 4,294,967,294, which still fits. One more sample makes it 2^32, which does
// not, and the header has to change to RF64.
TEST(TrackWriter, TurnsIntoRf64PastTheShortFormWithAudioStillAtByte80) {
  TempDir dir;
  auto writer = create_track_file(dir / "long.wav");
  ASSERT_TRUE(writer);
  const std::uint64_t last_short = 2'147'483'610;  // its end is the largest short-form count
  const std::vector<float> sample = {0.5F};
  // Writing a single sample this far out leaves a hole before it, so the file is 4 GiB long but
  // takes up hardly any disk space.
  ASSERT_TRUE(write_track_block(*writer, last_short, sample));
  struct stat info {};
  ASSERT_EQ(::stat(writer->path.c_str(), &info), 0);
  // Compares the space really allocated, counted in units of 512 bytes, and not the file's length.
  if (static_cast<std::uint64_t>(info.st_blocks) * 512 > 64u * 1024 * 1024) {
    close_track_writer(*writer);
    GTEST_SKIP() << "The temporary folder's file system stores no holes; a 4 GiB track would be written out.";
  }
  ASSERT_TRUE(finalize_track_header(*writer));
  auto short_form = open_meeting_wav(writer->path);
  ASSERT_TRUE(short_form) << short_form.error().message;
  EXPECT_FALSE(short_form->rf64);
  EXPECT_EQ(short_form->data_length, 2 * (last_short + 1));

  const std::vector<float> next = {-0.25F};
  ASSERT_TRUE(write_track_block(*writer, last_short + 1, next));
  ASSERT_TRUE(finalize_track_header(*writer));
  auto long_form = open_meeting_wav(writer->path);
  ASSERT_TRUE(long_form) << long_form.error().message;
  EXPECT_TRUE(long_form->rf64);
  // Both forms use the same 80 header bytes, so the change rewrites the header and does not have
  // to move 4 GiB of audio.
  EXPECT_EQ(long_form->data_offset, 80u);
  EXPECT_EQ(long_form->data_length, 2 * (last_short + 2));

  auto reader = open_wav_sample_reader(writer->path);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(remaining_wav_samples(*reader), last_short + 2);
  close_track_writer(*writer);
  // The samples sit at 80 + 2i, where the reader takes them from.
  std::ifstream file(dir / "long.wav", std::ios::binary);
  // This offset is 4,294,967,300, just above 2^32. A writer that cut offsets to 32 bits would have
  // put these samples near the start of the file.
  file.seekg(static_cast<std::streamoff>(80 + 2 * last_short));
  char bytes[4] = {};
  file.read(bytes, 4);
  ASSERT_TRUE(file);
  EXPECT_EQ(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8)),
            16384);
  EXPECT_EQ(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2]) | (static_cast<std::uint8_t>(bytes[3]) << 8)),
            -8192);
}

// At the first refused end, 80 + 2 x end is exactly 2^64. The first index reaches that end with
// its two samples. For the last two, index + 2 itself wraps to 0 and 1, so a check on the sum
// alone would let them through.
TEST(TrackWriter, RefusesBlocksPastTheSixtyFourBitFileRange) {
  TempDir dir;
  auto writer = create_track_file(dir / "t.wav");
  ASSERT_TRUE(writer);
  const std::vector<float> two = {0.1F, 0.2F};
  const std::uint64_t first_refused_end = (std::uint64_t{1} << 63) - 40;
  for (std::uint64_t index : {first_refused_end - 2, first_refused_end, UINT64_MAX - 1, UINT64_MAX}) {
    auto written = write_track_block(*writer, index, two);
    ASSERT_FALSE(written) << index;
    EXPECT_EQ(written.error().message, "Recording size exceeds the supported 64-bit file range.");
  }
  // A refused block must not count as written, or the next header would name audio the file does
  // not have.
  EXPECT_EQ(writer->samples_written, 0u);
  close_track_writer(*writer);
}

TEST(TrackWriter, CreatesMissingFoldersAndRefusesAnExistingTrack) {
  TempDir dir;
  // With no mask in force the modes seen below are exactly those the code asks for, whatever the
  // environment's own setting is.
  testing::ScopedUmask mask(0);
  const auto path = dir / "meetings" / "deep" / "a.wav";
  auto writer = create_track_file(path);
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_EQ(platform::file_status(path, platform::FollowLinks::No)->mode, 0600u);
  EXPECT_EQ(platform::file_status(path.parent_path(), platform::FollowLinks::No)->mode, 0700u);
  EXPECT_EQ(platform::file_status(dir / "meetings", platform::FollowLinks::No)->mode, 0700u);
  // The header is already in the file after creation, before any audio.
  EXPECT_EQ(std::filesystem::file_size(path), 80u);
  close_track_writer(*writer);

  testing::write_file(dir / "taken.wav", "someone else's bytes");
  // Creation has to be exclusive: an existing file is an error and keeps its bytes, so an earlier
  // recording cannot be overwritten.
  auto again = create_track_file(dir / "taken.wav");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "Cannot create meeting audio " + (dir / "taken.wav").string() + ": " + platform::error_text({EEXIST}));
  EXPECT_EQ(testing::read_file(dir / "taken.wav"), "someone else's bytes");

  testing::write_file(dir / "file", "x");
  // A regular file stands where the folder should be. The failure comes from making the folder,
  // which has its own message, before the track itself is tried.
  auto under_file = create_track_file(dir / "file" / "a.wav");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().message.starts_with("Cannot create meeting folder: ")) << under_file.error().message;
}

// File calls whose writes fail the first `failures` times with ENOSPC.
std::shared_ptr<const TrackFileCalls> writes_failing(int failures) {
  // The count is shared, so it goes on falling even if the function holding it is copied.
  auto left = std::make_shared<int>(failures);
  // Starts from a copy of the real calls, so the write is replaced here alone and not for other
  // writers.
  auto calls = std::make_shared<TrackFileCalls>(*system_track_file_calls());
  // The real write is captured before the assignment replaces it; otherwise the new function would
  // end up calling itself.
  calls->write = [left, real = calls->write](const platform::UniqueFd& file,
                                             std::string_view bytes) -> platform::SystemResult<void> {
    if (*left > 0) {
      --*left;
      return platform::system_failure(ENOSPC);
    }
    return real(file, bytes);
  };
  return calls;
}

// A write gets two attempts. One failure is therefore invisible to the caller, while two are
// reported with the track's path and the system's error text.
TEST(TrackWriter, RetriesAFailedWriteOnceAndThenReportsIt) {
  const std::string no_space = platform::error_text({ENOSPC});
  struct Case {
    const char* what;
    int failures;
    bool header;  // a header rewrite rather than samples
    std::optional<std::string> error_start;
  };
  const std::vector<Case> cases = {
      {"samples, one failure", 1, false, std::nullopt},
      {"samples, two failures", 2, false, "Cannot write meeting audio "},
      {"header, one failure", 1, true, std::nullopt},
      {"header, two failures", 2, true, "Cannot finalize meeting audio "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto writer = create_track_file(dir / "t.wav");
    ASSERT_TRUE(writer);
    const std::vector<float> samples = {0.5F, -0.5F};
    if (c.header) {
      ASSERT_TRUE(write_track_block(*writer, 0, samples));
    }
    // Put in place after the track is created and, for the header cases, after its samples are
    // written, so the failures hit just the call under test.
    writer->calls = writes_failing(c.failures);
    auto done = c.header ? finalize_track_header(*writer) : write_track_block(*writer, 0, samples);
    if (c.error_start) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, *c.error_start + (dir / "t.wav").string() + ": " + no_space);
      // Checked for samples alone, because in the header cases two samples were written before the
      // failure.
      if (!c.header) {
        EXPECT_EQ(writer->samples_written, 0u);
      }
    } else {
      ASSERT_TRUE(done) << done.error().message;
      writer->calls = system_track_file_calls();
      ASSERT_TRUE(finalize_track_header(*writer));
      // Both values are exact in binary, so they can be compared without a tolerance.
      EXPECT_EQ(read_all_samples(dir / "t.wav"), (std::vector<float>{16384 / 32768.0F, -16384 / 32768.0F}));
    }
    close_track_writer(*writer);
  }
}

// Opening the path in the ordinary way would follow the link and put a WAV header over the other
// file. Creation has to fail and leave both the link and its target as they were.
TEST(TrackWriter, RefusesALinkAtTheTrackPathInsteadOfWritingThroughIt) {
  TempDir dir;
  testing::write_file(dir / "other.txt", "kept");
  std::filesystem::create_symlink(dir / "other.txt", dir / "linked.wav");
  auto writer = create_track_file(dir / "linked.wav");
  ASSERT_FALSE(writer);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "linked.wav"));
  EXPECT_EQ(testing::read_file(dir / "other.txt"), "kept");
}

}  // namespace
}  // namespace murmlet
