/*
 * Checks saved WAV files in two layers: open_meeting_wav validates the RIFF or RF64 structure and
 * returns a layout, and open_wav_sample_reader with next_wav_sample turns the data into floats.
 * The files are built byte by byte: the put functions append little-endian numbers, wav_chunk and
 * chunk_with_size make chunks, and riff or rf64 wraps them. Bad sizes, missing padding and wrong
 * markers can thus be made one at a time. A case writes its bytes into a TempDir, opens the file
 * and compares the values or the exact error text.
 */
#include "audio/saved_wav.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::write_file;

// Low byte first, as WAV stores its numbers: 0x1234 becomes 34 12.
void put_u16(std::string& bytes, std::uint16_t value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

// The low half goes first, which keeps the whole number little-endian.
void put_u64(std::string& bytes, std::uint64_t value) {
  put_u32(bytes, static_cast<std::uint32_t>(value));
  put_u32(bytes, static_cast<std::uint32_t>(value >> 32));
}

// The size field counts the body without its pad. A body of 3 bytes is declared as 3 and takes 8 +
// 3 + 1 = 12 bytes in the file. Passing false for pad leaves an odd chunk unpadded, for the test
// that expects a refusal.
std::string wav_chunk(std::string_view id, std::string_view body, bool pad = true) {
  std::string bytes(id);
  put_u32(bytes, static_cast<std::uint32_t>(body.size()));
  bytes += body;
  if (pad && body.size() % 2 == 1) bytes += '\0';
  return bytes;
}

// The declared size is independent of the body, which allows chunks that promise too much and the
// RF64 marker 0xFFFFFFFF. No pad is added, so an odd body would leave the next chunk misaligned.
std::string chunk_with_size(std::string_view id, std::uint32_t size, std::string_view body) {
  std::string bytes(id);
  put_u32(bytes, size);
  bytes += body;
  return bytes;
}

// The first 16 bytes of a fmt body: `bits` per sample in containers of `container_bytes`.
std::string format_body_with_tag(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                 std::uint16_t container_bytes) {
  std::string body;
  put_u16(body, tag);
  put_u16(body, channels);
  put_u32(body, rate);
  // Bytes per second and bytes per frame both follow from the container, not from the used bits:
  // 12 bits in 2 bytes still count as 2.
  put_u32(body, rate * channels * container_bytes);
  put_u16(body, static_cast<std::uint16_t>(channels * container_bytes));
  put_u16(body, bits);
  return body;
}

// Tag 1 is integer PCM, and bits must be a multiple of 8 here because the container is bits / 8. A
// length of 14 cuts off the bits field; 18 appends an extension size of zero.
std::string format_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::size_t length = 16) {
  std::string body = format_body_with_tag(1, channels, rate, bits, bits / 8);
  body.resize(length, '\0');
  return body;
}

// The RIFF size counts what follows the size field: the 4 bytes of "WAVE" and the chunks. A
// positive adjustment makes the header claim more than the file holds.
std::string riff(std::string_view chunks, int size_adjustment = 0) {
  std::string bytes = "RIFF";
  put_u32(bytes, static_cast<std::uint32_t>(static_cast<int>(chunks.size()) + 4 + size_adjustment));
  bytes += "WAVE";
  bytes += chunks;
  return bytes;
}

// The ds64 body has 8 + 8 + 8 + 4 = 28 bytes, so its chunk takes the 36 used in the size below.
// The caller's data_size and sample_count are written unchecked, so they can contradict the
// chunks.
std::string rf64(std::string_view chunks_after_ds64, std::uint64_t data_size, std::uint64_t sample_count) {
  std::string ds64;
  put_u64(ds64, 4 + 36 + chunks_after_ds64.size());  // RIFF size: WAVE, ds64 chunk, the rest
  put_u64(ds64, data_size);
  put_u64(ds64, sample_count);
  // The table of further 64-bit chunk sizes has no entries.
  put_u32(ds64, 0);
  std::string bytes = "RF64";
  // The 32-bit size field holds this marker in RF64; the real size stands in ds64.
  put_u32(bytes, 0xFFFFFFFF);
  bytes += "WAVE";
  bytes += wav_chunk("ds64", ds64);
  bytes += chunks_after_ds64;
  return bytes;
}

// Returns an empty string when the file opens, so a success compares as "". Each call overwrites
// a.wav in the given folder.
std::string open_error(const TempDir& temp, const std::string& bytes) {
  write_file(temp / "a.wav", bytes);
  auto layout = open_meeting_wav(temp / "a.wav");
  return layout ? "" : layout.error().message;
}

TEST(SavedWav, ReadsTheLayoutOfRiffAndRf64Files) {
  TempDir temp;
  std::string audio(40, '\x01');
  write_file(temp / "a.wav", riff(wav_chunk("fmt ", format_body(2, 8'000, 16, 18)) + wav_chunk("LIST", "abc") +
                                  wav_chunk("data", audio)) +
                                 "trailing bytes");
  // The bytes after the declared RIFF size do not prevent opening and do not count as data.
  MeetingWavLayout layout = open_meeting_wav(temp / "a.wav").value();
  EXPECT_FALSE(layout.rf64);
  EXPECT_EQ(layout.channels, 2);
  EXPECT_EQ(layout.sample_rate, 8'000u);
  // Two channels of 2 bytes each.
  EXPECT_EQ(layout.block_align, 4);
  EXPECT_EQ(layout.data_length, 40u);
  // RIFF header 12, fmt chunk 8 + 18, LIST chunk 8 + 3 + 1 pad, data header 8: the audio starts at
  // byte 58. Forgetting the pad would put it one byte too early.
  EXPECT_EQ(layout.data_offset, 12u + 26u + 12u + 8u);

  write_file(temp / "b.wav",
             rf64(wav_chunk("fmt ", format_body(1, 16'000, 16)) + chunk_with_size("data", 0xFFFFFFFF, audio), 40, 20));
  layout = open_meeting_wav(temp / "b.wav").value();
  EXPECT_TRUE(layout.rf64);
  // Taken from ds64, since the data chunk itself only carries the marker. The count of 20 agrees
  // with it: 40 bytes at 2 per mono frame.
  EXPECT_EQ(layout.data_length, 40u);
  EXPECT_EQ(layout.bits_per_sample, 16);
}

TEST(SavedWav, RefusesTruncatedAndInconsistentFiles) {
  const std::string fmt16 = wav_chunk("fmt ", format_body(1, 8'000, 16));
  // Eight bytes, or four frames with fmt16. An RF64 case that uses them passes 8 as its data size
  // unless the size is what it tests.
  const std::string data = wav_chunk("data", std::string(8, '\0'));
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Each case spoils one property of a file that would otherwise open. The literals with NUL bytes
  // need the s suffix, or they would end at the first NUL. "AVI " makes 12 bytes, so it passes the
  // length check and fails on the type. Ten data bytes are two and a half stereo frames of 4. The
  // RF64 count of 5 contradicts the 4 frames in 8 bytes, and the cut file keeps 4 of its 8 data
  // bytes.
  const std::vector<Case> cases = {
      {"short header", "RIFF", "Meeting audio has an incomplete WAV header."},
      {"not WAVE", "RIFF\4\0\0\0AVI "s, "Meeting audio must be a valid RIFF or RF64 WAV file."},
      {"size beyond the file", riff(fmt16 + data, 1'000),
       "Meeting audio is incomplete. Its WAV length exceeds the saved file."},
      {"odd LIST without its pad", riff(fmt16 + data + wav_chunk("LIST", "abc", false)),
       "Meeting audio is missing WAV chunk padding."},
      {"short format", riff(wav_chunk("fmt ", format_body(1, 8'000, 16, 14)) + data),
       "Meeting audio has an invalid format chunk."},
      {"two formats", riff(fmt16 + fmt16 + data), "Meeting audio has an invalid format chunk."},
      {"no format", riff(data), "Meeting audio is missing its format chunk."},
      {"no data", riff(fmt16), "Meeting audio is missing its data chunk."},
      {"two data chunks", riff(fmt16 + data + data), "Meeting audio has multiple data chunks."},
      {"data beyond the end", riff(fmt16 + chunk_with_size("data", 100, "")),
       "Meeting audio is incomplete. Its WAV data length exceeds the saved file."},
      {"half a stereo frame",
       riff(wav_chunk("fmt ", format_body(2, 8'000, 16)) + wav_chunk("data", std::string(10, '\0'))),
       "WAV ends with an incomplete interleaved audio frame."},
      {"zero rate", riff(wav_chunk("fmt ", format_body(1, 0, 16)) + data), "Meeting audio has an invalid WAV format."},
      {"RF64 without ds64", "RF64\xFF\xFF\xFF\xFFWAVE"s + fmt16 + data, "RF64 audio is missing its ds64 size chunk."},
      {"RF64 size marker", "RF64\0\0\0\0WAVE"s + fmt16, "RF64 audio has an invalid size marker."},
      {"RF64 extended LIST", rf64(fmt16 + chunk_with_size("LIST", 0xFFFFFFFF, ""), 8, 0),
       "Unsupported RF64 extended chunk; convert this media before import."},
      {"RF64 data without marker", rf64(fmt16 + data, 8, 0), "RF64 audio has an invalid data size marker."},
      {"RF64 sample count", rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, std::string(8, '\0')), 8, 5),
       "RF64 audio has an inconsistent sample count."},
      {"RF64 cut inside its data",
       rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, std::string(8, '\0')), 8, 0).substr(0, 12 + 36 + 24 + 8 + 4),
       "RF64 audio is incomplete. Its length exceeds the saved file."},
      {"RF64 data size beyond the file", rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, std::string(8, '\0')), 16, 0),
       "Meeting audio is incomplete. Its WAV data length exceeds the saved file."},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no file of an earlier case can be read by mistake.
    TempDir temp;
    EXPECT_EQ(open_error(temp, c.bytes), c.expected) << c.name;
  }
  TempDir temp;
  // The RF64 counterexample: the same chunks with the right data size open. Its sample count of 0
  // is accepted as not stated, while 5 above is refused.
  EXPECT_EQ(open_error(temp, rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, std::string(8, '\0')), 8, 0)), "");
  auto missing = open_meeting_wav(temp / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Cannot open saved meeting audio: No such file or directory");
}

// ---- The sample reader ------------------------------------------------------------------------

// The fmt body of an extensible chunk (40 bytes): `container` bits per sample, `valid` of them used.
std::string extensible_format_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t container,
                                   std::uint16_t valid, std::uint16_t subformat) {
  // 0xFFFE marks the extensible form: the bits field gives the container's width, and the real
  // format tag follows in the subformat.
  std::string body = format_body_with_tag(0xFFFE, channels, rate, container, container / 8);
  // The length of the rest: 2 bytes of valid bits, 4 of channel mask and 16 of subformat, which
  // with the first 18 make 40.
  put_u16(body, 22);
  put_u16(body, valid);
  // The speaker mask has one bit for each channel: front centre for mono, front left and right for
  // stereo.
  put_u32(body, channels == 1 ? 0x4 : 0x3);
  put_u16(body, subformat);  // the format tag inside KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT
  body += "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71"s;
  return body;
}

// Little-endian integer samples of `bytes` bytes each.
std::string integer_samples(const std::vector<std::int64_t>& values, int bytes) {
  std::string data;
  for (std::int64_t value : values) {
    // The cast to unsigned gives the two's complement bits, so -2 in two bytes becomes FE FF.
    // Higher bytes are dropped without a check, so the value must fit.
    for (int i = 0; i < bytes; ++i) data += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
  return data;
}

std::string float_samples(const std::vector<float>& values) {
  std::string data;
  for (float value : values) {
    std::uint32_t raw;
    // Copies the float's bits unchanged, and put_u32 then writes them little-endian on any
    // machine.
    std::memcpy(&raw, &value, 4);
    put_u32(data, raw);
  }
  return data;
}

// Every sample up to the end or the first error; the error text, when one came, as its last item.
struct ReadBack {
  std::vector<float> samples;
  // Empty when the reader came to its end without an error.
  std::string error;
};

// An empty optional is the normal end of the samples, while a Result without a value is a read
// error. After an error it reads once more, to prove that the error is not repeated and no sample
// follows it.
ReadBack read_all(WavSampleReader& reader) {
  ReadBack back;
  while (std::optional<Result<float>> sample = next_wav_sample(reader)) {
    if (!*sample) {
      back.error = sample->error().message;
      EXPECT_FALSE(next_wav_sample(reader).has_value()) << "an error ends the samples";
      break;
    }
    back.samples.push_back(**sample);
  }
  return back;
}

TEST(SavedWavReader, ScalesIntegerSamplesOfEveryDepthAndPassesFloatsOn) {
  struct Case {
    std::string name;
    std::string format;
    std::string data;
    // What the reader reports is the fmt chunk's bits field: 12 for 12 bits in two bytes, but 32
    // for 24 valid bits in an extensible 32-bit container.
    std::uint16_t bits;
    WavSampleKind kind;
    // Compared exactly, because each value is a fraction over a power of two. 8-bit audio is
    // unsigned around 128, so 255 gives 127 / 128. The 20-bit sample is -262,144 / 524,288 = -0.5.
    // For 24 bits in four bytes, 4,194,304 << 8 is 2^30, half of the 32-bit range. Floats keep
    // values such as -3.0, unlike captured or test audio, which is clamped.
    std::vector<float> expected;
  };
  // WAV keeps a sample left-justified in its container, so a 12-bit 1,024 is stored as 16,384.
  const std::vector<Case> cases = {
      {"8-bit, unsigned",
       format_body_with_tag(1, 1, 8'000, 8, 1),
       integer_samples({128, 0, 192, 255}, 1),
       8,
       WavSampleKind::Integer,
       {0.0f, -1.0f, 0.5f, 127.0f / 128}},
      {"12-bit in two bytes",
       format_body_with_tag(1, 1, 8'000, 12, 2),
       integer_samples({1'024 << 4, -2'048 << 4}, 2),
       12,
       WavSampleKind::Integer,
       {0.5f, -1.0f}},
      {"16-bit",
       format_body(1, 8'000, 16),
       integer_samples({-32'768, 16'384, 0, 32'767}, 2),
       16,
       WavSampleKind::Integer,
       {-1.0f, 0.5f, 0.0f, 32'767.0f / 32'768}},
      {"20-bit in three bytes",
       format_body_with_tag(1, 1, 8'000, 20, 3),
       integer_samples({-262'144 << 4}, 3),
       20,
       WavSampleKind::Integer,
       {-0.5f}},
      {"24-bit",
       format_body(1, 8'000, 24),
       integer_samples({4'194'304, -8'388'608}, 3),
       24,
       WavSampleKind::Integer,
       {0.5f, -1.0f}},
      {"24-bit in four bytes",
       extensible_format_body(1, 8'000, 32, 24, 1),
       integer_samples({std::int64_t{4'194'304} << 8, std::int64_t{-2'097'152} << 8}, 4),
       32,
       WavSampleKind::Integer,
       {0.5f, -0.25f}},
      {"32-bit",
       format_body(1, 8'000, 32),
       integer_samples({1 << 30, std::numeric_limits<std::int32_t>::min()}, 4),
       32,
       WavSampleKind::Integer,
       {0.5f, -1.0f}},
      {"float, unchanged past full scale",
       format_body_with_tag(3, 1, 8'000, 32, 4),
       float_samples({0.25f, -0.75f, 1.5f, -3.0f}),
       32,
       WavSampleKind::Float,
       {0.25f, -0.75f, 1.5f, -3.0f}},
      {"extensible float",
       extensible_format_body(1, 8'000, 32, 32, 3),
       float_samples({0.125f}),
       32,
       WavSampleKind::Float,
       {0.125f}},
  };
  for (const Case& c : cases) {
    TempDir temp;
    write_file(temp / "a.wav", riff(wav_chunk("fmt ", c.format) + wav_chunk("data", c.data)));
    auto reader = open_wav_sample_reader(temp / "a.wav");
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().message;
    EXPECT_EQ(reader->sample_rate, 8'000u) << c.name;
    EXPECT_EQ(reader->channels, 1) << c.name;
    EXPECT_EQ(reader->bits_per_sample, c.bits) << c.name;
    EXPECT_EQ(reader->sample_kind, c.kind) << c.name;
    // Known from the header before anything is read; after read_all it must have fallen to 0.
    EXPECT_EQ(remaining_wav_samples(*reader), c.expected.size()) << c.name;
    ReadBack back = read_all(*reader);
    EXPECT_EQ(back.samples, c.expected) << c.name;
    EXPECT_EQ(back.error, "") << c.name;
    EXPECT_EQ(remaining_wav_samples(*reader), 0u) << c.name;
  }
}

TEST(SavedWavReader, ReadsRf64OnlyAsSixteenBitPcm) {
  TempDir temp;
  // Stereo, three frames; reads past one block are the cut test's.
  const std::string samples = integer_samples({-32'768, 16'384, 0, -16'384, 32'767, 1}, 2);
  // The ds64 count is in frames: 12 bytes at 4 per stereo frame make 3.
  write_file(temp / "a.wav",
             rf64(wav_chunk("fmt ", format_body(2, 16'000, 16)) + chunk_with_size("data", 0xFFFFFFFF, samples),
                  samples.size(), 3));
  auto reader = open_wav_sample_reader(temp / "a.wav");
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->channels, 2);
  EXPECT_EQ(reader->sample_rate, 16'000u);
  EXPECT_EQ(reader->bits_per_sample, 16);
  // The reader counts single samples and not frames, so 3 stereo frames give 6.
  EXPECT_EQ(remaining_wav_samples(*reader), 6u);
  // The channels stay interleaved; the reader does not mix them.
  EXPECT_EQ(read_all(*reader).samples,
            (std::vector<float>{-1.0f, 0.5f, 0.0f, -0.5f, 32'767.0f / 32'768, 1.0f / 32'768}));

  const std::string converter_hint =
      "RF64 audio must use 16-bit PCM; import other media through the app's media converter.";
  struct Case {
    std::string name;
    std::string format;
  };
  // All of these get the same hint, whichever rule they break.
  const Case refused[] = {
      {"24-bit", format_body(1, 16'000, 24)},
      {"float", format_body_with_tag(3, 1, 16'000, 32, 4)},
      {"a wrong byte rate",
       [] {
         std::string body = format_body(1, 16'000, 16);
         // Byte 8 is the lowest of the byte rate. 16,000 * 2 = 32,000 is 0x7D00, so this makes it
         // 32,001, which no longer matches the rate and the frame size.
         body[8] = 1;
         return body;
       }()},
      {"a rate past 384,000", format_body(1, 400'000, 16)},
  };
  for (const Case& c : refused) {
    const std::string data(12, '\0');  // whole frames of 2, 3 or 4 bytes
    write_file(temp / "b.wav",
               rf64(wav_chunk("fmt ", c.format) + chunk_with_size("data", 0xFFFFFFFF, data), data.size(), 0));
    // Shows that the refusal below comes from the reader's own RF64 rule and not from the
    // structure checks.
    ASSERT_TRUE(open_meeting_wav(temp / "b.wav")) << c.name << ": the structure itself is sound";
    auto reader = open_wav_sample_reader(temp / "b.wav");
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().message, converter_hint) << c.name;
  }
}

TEST(SavedWavReader, RefusesWhatItCannotReadWithItsOwnTextsAndPassesTheChecksOnUnchanged) {
  const std::string two_samples = integer_samples({1, 2}, 2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The first three have a sound structure and are refused for their format, with the reader's own
  // texts. The last two fail in the structure checks, whose texts come through as they are: three
  // 2-byte samples make 6 bytes, which is no multiple of a 4-byte stereo frame.
  const std::vector<Case> cases = {
      {"a rate past 384,000", riff(wav_chunk("fmt ", format_body(1, 384'001, 16)) + wav_chunk("data", two_samples)),
       "Invalid WAV audio format."},
      {"mu-law", riff(wav_chunk("fmt ", format_body_with_tag(7, 1, 8'000, 8, 1)) + wav_chunk("data", two_samples)),
       "Cannot read WAV audio: The wave format of the file is not supported."},
      {"64-bit float",
       riff(wav_chunk("fmt ", format_body_with_tag(3, 1, 8'000, 64, 8)) + wav_chunk("data", std::string(8, '\0'))),
       "Cannot read WAV audio: The wave format of the file is not supported."},
      {"one sample short of a stereo frame",
       riff(wav_chunk("fmt ", format_body(2, 8'000, 16)) + wav_chunk("data", integer_samples({1, 2, 3}, 2))),
       "WAV ends with an incomplete interleaved audio frame."},
      {"a size past the file", riff(wav_chunk("fmt ", format_body(1, 8'000, 16)) + wav_chunk("data", two_samples), 100),
       "Meeting audio is incomplete. Its WAV length exceeds the saved file."},
  };
  for (const Case& c : cases) {
    TempDir temp;
    write_file(temp / "a.wav", c.bytes);
    auto reader = open_wav_sample_reader(temp / "a.wav");
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().message, c.error) << c.name;
  }
  TempDir temp;
  // The limit itself is allowed; only 384,001 and above are refused.
  write_file(temp / "a.wav", riff(wav_chunk("fmt ", format_body(1, 384'000, 16)) + wav_chunk("data", two_samples)));
  auto highest = open_wav_sample_reader(temp / "a.wav");
  ASSERT_TRUE(highest) << highest.error().message;
  EXPECT_EQ(highest->sample_rate, 384'000u);
}

// The checks pass a whole file, so a read error only comes from a file that shrinks while it is
// read: the samples before the cut come out, then the error, once.
TEST(SavedWavReader, AFileCutWhileItIsReadEndsWithAReadError) {
  std::vector<std::int64_t> values(20'000);
  // Each value equals its index, so a skipped or repeated sample shows up at once. All stay below
  // 32,768 and fit in 16 bits.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i % 30'000);
  const std::string data = integer_samples(values, 2);
  struct Case {
    std::string name;
    std::string bytes;
    // Where the audio starts: RIFF header 12, fmt chunk 24 and data header 8, with 36 more for
    // ds64 in RF64. The cut is measured from here.
    std::size_t header_bytes;
    std::string error;
  };
  const std::string fmt16 = wav_chunk("fmt ", format_body(1, 16'000, 16));
  const Case cases[] = {
      {"RIFF", riff(fmt16 + wav_chunk("data", data)), 12 + 24 + 8, "Failed to read enough bytes."},
      {"RF64", rf64(fmt16 + chunk_with_size("data", 0xFFFFFFFF, data), data.size(), values.size()), 12 + 36 + 24 + 8,
       "RF64 audio ended before its declared length: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    write_file(temp / "a.wav", c.bytes);
    auto reader = open_wav_sample_reader(temp / "a.wav");
    // The file must be opened while it is whole, since the structure checks would refuse it after
    // the cut.
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().message;
    // A cut in the middle of a sample, past the first block of 8,192 bytes.
    std::filesystem::resize_file(temp / "a.wav", c.header_bytes + 2 * 12'345 + 1);
    ReadBack back = read_all(*reader);
    EXPECT_EQ(back.error, c.error) << c.name;
    // The cut leaves 24,691 data bytes: three blocks of 8,192 and 115 more, which hold 57 samples
    // and one odd byte. The 12,288 + 57 whole samples come out, and the half sample is never
    // returned.
    ASSERT_EQ(back.samples.size(), 12'345u) << c.name;
    for (std::size_t i = 0; i < back.samples.size(); ++i) {
      ASSERT_EQ(back.samples[i], static_cast<float>(values[i]) / 32'768) << c.name << " at " << i;
    }
    // The error drops the remaining 7,655 samples from the count, so a caller that loops on it
    // also stops.
    EXPECT_EQ(remaining_wav_samples(*reader), 0u) << c.name;
  }
}

}  // namespace
}  // namespace murmlet
