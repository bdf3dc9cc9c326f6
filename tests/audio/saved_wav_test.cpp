#include "audio/saved_wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::write_file;

void put_u16(std::string& bytes, std::uint16_t value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

void put_u64(std::string& bytes, std::uint64_t value) {
  put_u32(bytes, static_cast<std::uint32_t>(value));
  put_u32(bytes, static_cast<std::uint32_t>(value >> 32));
}

std::string chunk(std::string_view id, std::string_view body, bool pad = true) {
  std::string bytes(id);
  put_u32(bytes, static_cast<std::uint32_t>(body.size()));
  bytes += body;
  if (pad && body.size() % 2 == 1) bytes += '\0';
  return bytes;
}

std::string chunk_with_size(std::string_view id, std::uint32_t size, std::string_view body) {
  std::string bytes(id);
  put_u32(bytes, size);
  bytes += body;
  return bytes;
}

std::string format_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::size_t length = 16) {
  std::string body;
  put_u16(body, 1);
  put_u16(body, channels);
  put_u32(body, rate);
  put_u32(body, rate * channels * bits / 8);
  put_u16(body, static_cast<std::uint16_t>(channels * bits / 8));
  put_u16(body, bits);
  body.resize(length, '\0');
  return body;
}

std::string riff(std::string_view chunks, int size_adjustment = 0) {
  std::string bytes = "RIFF";
  put_u32(bytes, static_cast<std::uint32_t>(static_cast<int>(chunks.size()) + 4 + size_adjustment));
  bytes += "WAVE";
  bytes += chunks;
  return bytes;
}

std::string rf64(std::string_view chunks_after_ds64, std::uint64_t data_size, std::uint64_t sample_count) {
  std::string ds64;
  put_u64(ds64, 4 + 36 + chunks_after_ds64.size());  // RIFF size: WAVE, ds64 chunk, the rest
  put_u64(ds64, data_size);
  put_u64(ds64, sample_count);
  put_u32(ds64, 0);
  std::string bytes = "RF64";
  put_u32(bytes, 0xFFFFFFFF);
  bytes += "WAVE";
  bytes += chunk("ds64", ds64);
  bytes += chunks_after_ds64;
  return bytes;
}

std::string open_error(const TempDir& temp, const std::string& bytes) {
  write_file(temp / "a.wav", bytes);
  auto layout = open_meeting_wav(temp / "a.wav");
  return layout ? "" : layout.error().message;
}

TEST(SavedWav, ReadsTheLayoutOfRiffAndRf64Files) {
  TempDir temp;
  std::string audio(40, '\x01');
  write_file(temp / "a.wav",
             riff(chunk("fmt ", format_body(2, 8'000, 16, 18)) + chunk("LIST", "abc") + chunk("data", audio)) +
                 "trailing bytes");
  MeetingWavLayout layout = open_meeting_wav(temp / "a.wav").value();
  EXPECT_FALSE(layout.rf64);
  EXPECT_EQ(layout.channels, 2);
  EXPECT_EQ(layout.sample_rate, 8'000u);
  EXPECT_EQ(layout.block_align, 4);
  EXPECT_EQ(layout.data_length, 40u);
  EXPECT_EQ(layout.data_offset, 12u + 26u + 12u + 8u);

  write_file(temp / "b.wav",
             rf64(chunk("fmt ", format_body(1, 16'000, 16)) + chunk_with_size("data", 0xFFFFFFFF, audio), 40, 20));
  layout = open_meeting_wav(temp / "b.wav").value();
  EXPECT_TRUE(layout.rf64);
  EXPECT_EQ(layout.data_length, 40u);
  EXPECT_EQ(layout.bits_per_sample, 16);
}

TEST(SavedWav, RefusesTruncatedAndInconsistentFiles) {
  const std::string fmt16 = chunk("fmt ", format_body(1, 8'000, 16));
  const std::string data = chunk("data", std::string(8, '\0'));
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short header", "RIFF", "Meeting audio has an incomplete WAV header."},
      {"not WAVE", "RIFF\4\0\0\0AVI "s, "Meeting audio must be a valid RIFF or RF64 WAV file."},
      {"size beyond the file", riff(fmt16 + data, 1'000),
       "Meeting audio is incomplete. Its WAV length exceeds the saved file."},
      {"odd LIST without its pad", riff(fmt16 + data + chunk("LIST", "abc", false)),
       "Meeting audio is missing WAV chunk padding."},
      {"short format", riff(chunk("fmt ", format_body(1, 8'000, 16, 14)) + data),
       "Meeting audio has an invalid format chunk."},
      {"two formats", riff(fmt16 + fmt16 + data), "Meeting audio has an invalid format chunk."},
      {"no format", riff(data), "Meeting audio is missing its format chunk."},
      {"no data", riff(fmt16), "Meeting audio is missing its data chunk."},
      {"two data chunks", riff(fmt16 + data + data), "Meeting audio has multiple data chunks."},
      {"data beyond the end", riff(fmt16 + chunk_with_size("data", 100, "")),
       "Meeting audio is incomplete. Its WAV data length exceeds the saved file."},
      {"half a stereo frame", riff(chunk("fmt ", format_body(2, 8'000, 16)) + chunk("data", std::string(10, '\0'))),
       "WAV ends with an incomplete interleaved audio frame."},
      {"zero rate", riff(chunk("fmt ", format_body(1, 0, 16)) + data), "Meeting audio has an invalid WAV format."},
      {"RF64 without ds64", "RF64\xFF\xFF\xFF\xFFWAVE"s + fmt16 + data, "RF64 audio is missing its ds64 size chunk."},
      {"RF64 size marker", "RF64\0\0\0\0WAVE"s + fmt16, "RF64 audio has an invalid size marker."},
      {"RF64 extended LIST", rf64(fmt16 + chunk_with_size("LIST", 0xFFFFFFFF, ""), 8, 0),
       "Unsupported RF64 extended chunk; convert this media before import."},
      {"RF64 data without marker", rf64(fmt16 + data, 8, 0), "RF64 audio has an invalid data size marker."},
      {"RF64 sample count", rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, std::string(8, '\0')), 8, 5),
       "RF64 audio has an inconsistent sample count."},
  };
  for (const Case& c : cases) {
    TempDir temp;
    EXPECT_EQ(open_error(temp, c.bytes), c.expected) << c.name;
  }
  TempDir temp;
  EXPECT_EQ(open_error(temp, rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, std::string(8, '\0')), 8, 0)), "");
  auto missing = open_meeting_wav(temp / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Cannot open saved meeting audio: No such file or directory");
}

}  // namespace
}  // namespace murmlet
