#pragma once
// The engines one meeting's transcription keeps loaded across the meeting's tracks: at most one
// Granite worker and one recognizer, with what the WAV transcription host needs of the running
// application. The meeting's transcription owns the record and releases it when it ends.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "recognition/granite_worker.h"
#include "recognition/recognizer.h"
#include "recognition/shared/recognition_result.h"

namespace murmlet {

struct SpeechEngineSlots {
  std::optional<GraniteWorker> granite;
  std::optional<Recognizer> recognizer;
  WavTranscriptionHost host;
};

// One track through the slots' engines (the WAV transcription host).
Result<RecognitionResult> transcribe_wav_file(SpeechEngineSlots& slots, const std::filesystem::path& wav_path,
                                              std::string_view model_id, const std::atomic<bool>& cancel);

// Stops the Granite worker and shuts the recognizer's worker down, leaving both slots empty.
void release_speech_engine_slots(SpeechEngineSlots& slots);

}  // namespace murmlet
