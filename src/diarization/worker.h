#pragma once
// The diarization worker: a process started with --diarization-worker labels the voices of one
// audio file and writes them to an output file (out.json), or an error file beside it.

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "models/diarization_model.h"

namespace murmlet {

// The speaker turns of `audio_file`, using the models in `models_folder`, or the failure.
Result<std::vector<SpeakerTurn>> run_diarization_worker(const std::filesystem::path& models_folder,
                                                        const std::filesystem::path& audio_file);

// The audio file as the 16 kHz mono signal the model reads: each frame mixed to mono (samples
// clamped to -1…1, a non-finite sample as 0), resampled one second at a time.
Result<std::vector<float>> read_diarization_audio(const std::filesystem::path& audio_file);

// Writes the turns atomically to `output_file` as compact JSON
// {"version":1,"turns":[{"start":…,"end":…,"speaker":…}]}; a failed outcome is given back
// unchanged.
Result<void> write_speaker_turns_json(const Result<std::vector<SpeakerTurn>>& outcome,
                                      const std::filesystem::path& output_file);

}  // namespace murmlet
