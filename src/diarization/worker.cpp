#include "diarization/worker.h"

#include "json/json.h"
#include "store/store.h"

namespace murmlet {

// The model pipeline arrives with speaker labelling; until then every run fails, which the
// application reads from the error file like any other failure.
Result<std::vector<SpeakerTurn>> run_diarization_worker(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("Speaker labeling is not part of this build yet.");
}

Result<void> write_speaker_turns_json(const Result<std::vector<SpeakerTurn>>& outcome,
                                      const std::filesystem::path& output_file) {
  if (!outcome) return std::unexpected(outcome.error());
  json::Record turns = json::Record::array();
  for (const SpeakerTurn& turn : *outcome) {
    json::Record item;
    item["start"] = turn.start_seconds;
    item["end"] = turn.end_seconds;
    item["speaker"] = turn.speaker;
    turns.push_back(std::move(item));
  }
  json::Record output;
  output["version"] = 1;
  output["turns"] = std::move(turns);
  auto text = json::write_compact(output);
  if (!text) return fail("Cannot encode speaker labels: the turns are not valid JSON.");
  return save_file_atomically(output_file, *text);
}

}  // namespace murmlet
