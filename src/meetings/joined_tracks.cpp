/*
 * Joins the saved 16-bit tracks of several meetings into new WAV files without changing a sample.
 * write_joined_tracks checks the parts, write_and_place_tracks writes one temporary file per
 * joined track and renames them once the last is written, and write_joined_track lays out header,
 * samples and padding in one forward pass. Nothing seeks back to patch the header, so the slot
 * lengths are worked out first. Header, samples and silence pass through the buffer of
 * JoinedTrackOutput, which has to be flushed before the file is synced and closed. Failures travel
 * up to write_joined_tracks, which does the clean-up.
 */
#include "meetings/joined_tracks.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "audio/saved_wav.h"
#include "audio/wav_header.h"
#include "platform/file_reading.h"
#include "platform/temp_file.h"

namespace murmlet {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotJoinableText = "Only Murmlet recordings (16-bit mono PCM) can be joined.";
constexpr std::size_t kJoinedTrackCount = 3;

// The track of `part` that joined track number `index` (mixed, microphone, system) is made of.
const JoinTrack& part_track(const JoinPart& part, std::size_t index) {
  // Indexes 1 and 2 dereference `separate`, so they need a part that has it; write_joined_tracks
  // checks this before it asks for three tracks.
  if (index == 1) return part.separate->microphone;
  if (index == 2) return part.separate->system;
  return part.mixed;
}

// Two bytes make one sample and an odd byte at the end is not counted: 5 bytes are 2 samples.
std::uint64_t track_samples(const JoinTrack& track) { return track.data_length / 2; }

// The samples a part of `part_seconds` occupies in a joined track of `sample_rate`: its length at
// that rate, rounded to the nearest sample with halves away from zero, and never fewer than the
// part's own samples of that track.
std::uint64_t joined_slot_samples(double part_seconds, const JoinTrack& track, std::uint32_t sample_rate) {
  // A part of 2.5 s at 16,000 Hz gets 40,000 samples even when this track holds 24,000; the caller
  // fills the other 16,000 with silence.
  const double scaled = std::round(part_seconds * static_cast<double>(sample_rate));
  // 2^64 as a double: a longer slot cannot be counted, and the header refuses it anyway.
  constexpr double kCountLimit = 18'446'744'073'709'551'616.0;
  // Casting a double that does not fit the integer is undefined, so the range is tested before the
  // cast. A NaN fails both tests and gives 0.
  const std::uint64_t slot = scaled >= kCountLimit ? std::numeric_limits<std::uint64_t>::max()
                             : scaled > 0          ? static_cast<std::uint64_t>(scaled)
                                                   : 0;
  // The caller subtracts the track's samples from the slot in unsigned arithmetic, so a smaller
  // slot would wrap into a huge run of silence. One second recorded at 48,000 Hz scales to 16,000
  // samples in a 16,000 Hz track and is raised to the 48,000 that get copied.
  return std::max(slot, track_samples(track));
}

// Stays at the largest value instead of wrapping to a small total, which would look like a
// plausible length in the header. The test subtracts, so it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A joined track being written: its file and the one buffer in front of it.
struct JoinedTrackOutput {
  platform::UniqueFd file;
  std::vector<char> buffer = std::vector<char>(kJoinWriteBufferBytes);
  // Bytes at the front of `buffer` that are not in the file yet; never more than the buffer's
  // size.
  std::size_t used = 0;
};

Result<void> flush_joined_output(JoinedTrackOutput& output) {
  if (output.used == 0) return ok();
  auto written = platform::write_all(output.file, std::string_view(output.buffer.data(), output.used));
  if (!written) return fail("Cannot write joined audio: " + platform::error_text(written.error()));
  output.used = 0;
  return ok();
}

// Flushes when the buffer is full and more bytes come, so a buffer filled exactly stays pending.
// With 1,048,570 bytes used, 10 new bytes go in as 6, a flush, then 4.
Result<void> append_joined_bytes(JoinedTrackOutput& output, const char* bytes, std::size_t count) {
  while (count > 0) {
    if (output.used == output.buffer.size()) MURMLET_TRY_VOID(flush_joined_output(output));
    const std::size_t taken = std::min(count, output.buffer.size() - output.used);
    std::copy_n(bytes, taken, output.buffer.data() + output.used);
    output.used += taken;
    bytes += taken;
    count -= taken;
  }
  return ok();
}

// 20,000 bytes of silence go out as pieces of 8,192, 8,192 and 3,616.
Result<void> append_joined_silence(JoinedTrackOutput& output, std::uint64_t bytes) {
  static const std::array<char, kJoinSilencePieceBytes> zeros{};
  while (bytes > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
    MURMLET_TRY_VOID(append_joined_bytes(output, zeros.data(), piece));
    bytes -= piece;
  }
  return ok();
}

// Copies the part's samples, exactly its data length rounded down to whole samples, reading
// straight into the free end of the write buffer.
Result<void> copy_part_samples(JoinedTrackOutput& output, const JoinTrack& track, const JoinFileCalls& calls) {
  const std::string shown = track.path.string();
  auto source = calls.open_part(track.path);
  if (!source) return fail("Cannot open " + shown + ": " + platform::error_text(source.error()));
  // Skips the part's own header, so that just its samples land in the joined track.
  if (auto sought = platform::seek_file(*source, track.data_offset); !sought) {
    return fail(platform::error_text(sought.error()));
  }
  // Agrees with track_samples on an odd length. One stray byte copied here would shift the samples
  // after it by half a sample and make the file longer than its header says.
  std::uint64_t left = track.data_length & ~std::uint64_t{1};
  while (left > 0) {
    if (output.used == output.buffer.size()) MURMLET_TRY_VOID(flush_joined_output(output));
    // At least 1, because a full buffer was flushed just above; a read of 0 bytes therefore means
    // the end of the file and not a request for nothing.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(left, output.buffer.size() - output.used));
    auto got = calls.read_part(*source, output.buffer.data() + output.used, room);
    if (!got) return fail("Cannot copy " + shown + ": " + platform::error_text(got.error()));
    if (*got == 0) return fail(shown + " ended early.");
    // A read may bring fewer bytes than asked for; the loop goes on with what is left.
    output.used += *got;
    left -= *got;
  }
  return ok();
}

// Joined track number `index` of the parts into `temporary`, complete and on stable storage.
Result<void> write_joined_track(const fs::path& temporary, const std::vector<JoinPart>& parts,
                                const std::vector<double>& durations, std::size_t index, const JoinFileCalls& calls) {
  // The first part sets the rate of the whole joined track. Samples are copied as they are, so the
  // parts need the same rate here to keep their speed.
  const std::uint32_t rate = part_track(parts.front(), index).sample_rate;
  std::vector<std::uint64_t> slots;
  std::uint64_t total = 0;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    slots.push_back(joined_slot_samples(durations[n], part_track(parts[n], index), rate));
    total = saturating_add(total, slots.back());
  }

  // O_TRUNC clears what an earlier attempt may have left under this name, and O_NOFOLLOW makes the
  // open fail if a link stands there.
  auto created = platform::open_path(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!created) return fail("Cannot create joined audio: " + platform::error_text(created.error()));
  JoinedTrackOutput output{.file = std::move(*created)};
  // The header takes the total in samples, and the loop below must write exactly that many.
  const WavHeader header = MURMLET_TRY(build_wav_header(total, rate));
  MURMLET_TRY_VOID(append_joined_bytes(output, reinterpret_cast<const char*>(header.data()), header.size()));
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const JoinTrack& track = part_track(parts[n], index);
    MURMLET_TRY_VOID(copy_part_samples(output, track, calls));
    // The difference is in samples, hence the 2 bytes each: a slot of 40,000 with 24,000 copied
    // gets 32,000 bytes of silence.
    MURMLET_TRY_VOID(append_joined_silence(output, (slots[n] - track_samples(track)) * 2));
  }
  MURMLET_TRY_VOID(flush_joined_output(output));
  // Synced before the caller renames the file, so that a crash does not leave a final name on
  // audio that never reached the disk.
  if (auto synced = calls.sync_track(output.file); !synced) {
    return fail("Cannot save joined audio: " + platform::error_text(synced.error()));
  }
  // The close reports what a late write-back of the file system could not store.
  if (auto closed = platform::close_file(output.file); !closed) {
    return fail("Cannot write joined audio: " + platform::error_text(closed.error()));
  }
  return ok();
}

// Writes the tracks and moves them into place; `placed` collects the final files it renamed.
Result<double> write_and_place_tracks(const DataStore& store, const JoinedTrackSet& paths,
                                      const std::vector<JoinPart>& parts, std::size_t count,
                                      const std::atomic<bool>& cancel, const JoinFileCalls& calls,
                                      std::vector<fs::path>& placed) {
  std::vector<double> durations;
  // Measured once per part and used for each track, which keeps the parts aligned between the
  // tracks.
  for (const JoinPart& part : parts) durations.push_back(part_duration(part));
  for (std::size_t index = 0; index < count; ++index) {
    if (cancel.load(std::memory_order_seq_cst)) return fail(std::string(kJoinCancelledText));
    MURMLET_TRY_VOID(write_joined_track(paths[index].temporary, parts, durations, index, calls));
  }
  // The last look at the flag: once the renames start, they are not interrupted by a cancel.
  if (cancel.load(std::memory_order_seq_cst)) return fail(std::string(kJoinCancelledText));
  for (std::size_t index = 0; index < count; ++index) {
    const JoinedTrackPaths& pair = paths[index];
    // A dangling link counts too: nothing that stands at a final name is replaced.
    if (platform::exists_as_entry(pair.final)) return fail("The joined meeting already has saved audio.");
    // A POSIX rename silently replaces an existing target, which is why the name is checked first.
    if (auto renamed = calls.rename_track(pair.temporary, pair.final); !renamed) {
      return fail("Cannot save joined audio: " + platform::error_text(renamed.error()));
    }
    // Noted right after its rename, so that a failure at a later track still removes this one.
    placed.push_back(pair.final);
  }
  // Syncing the files does not store their new names; those belong to the folder.
  if (auto synced = platform::sync_folder(data_root(store) / "meetings"); !synced) {
    return fail("Cannot save joined audio: " + platform::error_text(synced.error()));
  }
  return inspect_meeting_wav(paths[0].final);
}

}  // namespace

// The temporary files lie in the same folder as the final ones, so the rename stays within one
// folder. Their names depend on the id alone, so two joins into one id must not run at once.
Result<JoinedTrackSet> joined_track_paths(const DataStore& store, std::string_view id) {
  const MeetingAudioPaths finals = MURMLET_TRY(meeting_audio_paths(store, id));
  const fs::path folder = data_root(store) / "meetings";
  const std::string name(id);
  JoinedTrackSet set{JoinedTrackPaths{folder / (name + ".mixed.join.wav"), finals.mixed},
                     JoinedTrackPaths{folder / (name + ".mic.join.wav"), finals.microphone},
                     JoinedTrackPaths{folder / (name + ".system.join.wav"), finals.system}};
  for (const JoinedTrackPaths& pair : set) MURMLET_TRY_VOID(confine_data_path(store, pair.temporary));
  return set;
}

Result<JoinTrack> check_joinable_wav(const fs::path& path) {
  const MeetingWavLayout layout = MURMLET_TRY(open_meeting_wav(path));
  // Format tag 1 is plain PCM. A rate of 0 is refused because part_duration divides by it.
  if (layout.format_tag != 1 || layout.channels != 1 || layout.bits_per_sample != 16 || layout.sample_rate == 0) {
    return fail(std::string(kNotJoinableText));
  }
  return JoinTrack{.path = path,
                   .data_offset = layout.data_offset,
                   .data_length = layout.data_length,
                   .sample_rate = layout.sample_rate};
}

// Separate tracks count even when just the mixed track is joined. A mixed track of 160,000 samples
// and a microphone track of 168,000, both at 16,000 Hz, make a part of 10.5 s.
double part_duration(const JoinPart& part) {
  auto seconds = [](const JoinTrack& track) {
    return static_cast<double>(track_samples(track)) / static_cast<double>(track.sample_rate);
  };
  double longest = seconds(part.mixed);
  if (part.separate) longest = std::max({longest, seconds(part.separate->microphone), seconds(part.separate->system)});
  return longest;
}

JoinFileCalls platform_join_file_calls() {
  return JoinFileCalls{
      .open_part = [](const fs::path& path) { return platform::open_regular_file(path, platform::FollowLinks::No); },
      .read_part = platform::read_chunk,
      .sync_track = platform::sync_file,
      .rename_track = platform::rename_path,
  };
}

Result<JoinedTracks> write_joined_tracks(const DataStore& store, std::string_view id,
                                         const std::vector<JoinPart>& parts, bool with_separate,
                                         const std::atomic<bool>& cancel, const JoinFileCalls& calls) {
  // write_joined_track takes the rate from the first part, so there must be one.
  if (parts.empty()) return fail("Choose meetings to join.");
  const bool all_separate = std::ranges::all_of(parts, [](const JoinPart& part) { return part.separate.has_value(); });
  if (with_separate && !all_separate) return fail("Every meeting needs its separate tracks for a separate join.");
  const JoinedTrackSet paths = MURMLET_TRY(joined_track_paths(store, id));
  const std::size_t count = with_separate ? kJoinedTrackCount : 1;
  JoinedTracks joined;
  Result<double> duration = write_and_place_tracks(store, paths, parts, count, cancel, calls, joined.placed);
  if (!duration) {
    std::vector<fs::path> left = joined.placed;
    // Temporary files that were already renamed are listed too; removing a name that is gone does
    // no harm.
    for (std::size_t index = 0; index < count; ++index) left.push_back(paths[index].temporary);
    remove_files_quietly(left);
    return std::unexpected(std::move(duration).error());
  }
  joined.duration_seconds = *duration;
  return joined;
}

void remove_files_quietly(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) (void)platform::remove_file(path);
}

}  // namespace murmlet
