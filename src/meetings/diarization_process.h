#pragma once
// One run of the diarization worker from the application's side: the application's own
// executable started with --diarization-worker on one WAV track, in a work folder of its own below
// the data folder's "temp", waited for under a time limit that grows with the audio, and its
// out.json read and checked before any turn is believed.

#include <atomic>
#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "models/diarization_model.h"
#include "store/store.h"

namespace murmlet {

// How long a worker may run on `audio_seconds` of audio: a tenth of it plus two minutes.
Duration diarization_time_limit(double audio_seconds);

// The speaker turns of `audio` by the worker, or why there are none. The worker is killed and
// reaped and the work folder removed on every path; a set `cancel` flag answers
// "AI operation cancelled." and ends a running worker within one 50 ms poll.
Result<std::vector<SpeakerTurn>> run_diarization_process(const std::filesystem::path& models_folder,
                                                         const std::filesystem::path& audio, const DataStore& store,
                                                         const std::atomic<bool>& cancel,
                                                         const Clock& clock = system_clock());

// Reads the worker's out.json (the data-file rules: 32 MiB, a byte-order mark skipped, repeated
// keys refused; exactly the keys version and turns; per turn start, end and speaker once, other
// keys skipped) and checks the turns against the audio's duration: version 1, finite starts from
// 0, each end above its start and at most 0.02 s past the audio, speakers 0 to 7, ordered by
// start and then speaker. A failed check is "Invalid speaker labels from diarization worker.".
Result<std::vector<SpeakerTurn>> read_speaker_turns_file(const std::filesystem::path& path, double audio_seconds);

}  // namespace murmlet
