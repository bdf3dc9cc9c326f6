/*
 * Hands the engines held in a meeting's slots to the WAV transcription, and shuts them down when
 * the slots are released.
 */
#include "meetings/speech_engine_slots.h"

namespace murmlet {

Result<RecognitionResult> transcribe_wav_file(SpeechEngineSlots& slots, const std::filesystem::path& wav_path,
                                              std::string_view model_id, const std::atomic<bool>& cancel) {
  return transcribe_wav_file(slots.granite, slots.recognizer, slots.host, wav_path, model_id, cancel);
}

void release_speech_engine_slots(SpeechEngineSlots& slots) {
  if (slots.granite) drop_granite_worker(std::move(*slots.granite));
  // Moving the worker out leaves the optional engaged, so the reset is what empties the slot.
  slots.granite.reset();
  if (slots.recognizer) drop_recognizer(*slots.recognizer);
  slots.recognizer.reset();
}

}  // namespace murmlet
