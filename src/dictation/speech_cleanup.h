#pragma once
// The dictation's hand-off from recognition to cleanup: which model cleans the text and in which
// mode, the wait for the local text model, the learned corrections that apply, the cleanup
// engine and its follow-up steps, the text-model bookkeeping and the result record.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/local_model_wait.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "dictation/dictation_messages.h"
#include "recognition/recognizer.h"
#include "recognition/shared/recognition_result.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::string_view kDuzuvuViraModelId = "duzuvuvira-mini-q4_k_m";
inline constexpr std::string_view kDictationCancelledText = "Dictation cancelled.";

// The recognizer the session loop keeps loaded between dictations, with the model it serves.
struct CachedRecognizer {
  Recognizer recognizer;
  std::string model_id;
};

// Drops the cached recognizer (its worker shut down) and leaves none.
void drop_cached_recognizer(std::optional<CachedRecognizer>& cached);

// What one hand-off works with; the references outlive the call.
struct CleanupHandOff {
  const SessionOptions& options;
  std::filesystem::path rewrite_model_folder;
  std::filesystem::path models_folder;
  std::uint64_t session = 0;
  SessionFlag cancel;
  SessionFlag cleanup_stop;
  // The model the session's cleanup pre-warm was admitted for, when it was.
  std::optional<std::string> prewarm_admitted;
  const Sender<DictationEvent>* events = nullptr;
  std::optional<CachedRecognizer>& cached;
  std::uint64_t finish_ms = 0;
  Clock clock = system_clock();
  // How the wait asks for the text model; empty asks the real admission.
  LocalModelAdmission admit;
};

// The cleaned dictation, or "Dictation cancelled." when the session was cancelled before or
// after the cleanup or while waiting for the text model. Nothing else fails: a busy, missing or
// refusing model degrades to the local rules.
Result<DictationResult> hand_off_to_cleanup(CleanupHandOff& context, const RecognitionResult& recognized);

// Marks the local text model in use and asks admission for a "cleanup" job; true when admitted.
bool begin_cleanup_inference(std::string_view model_id, std::string_view reason);

// The learned corrections that apply to `text` (mode clean only, after pruning learned memory
// whatever the mode): pinned first, then the most sources, then the shortest text; at most 12
// within 1,536 bytes; phrases claimed for different texts dropped.
std::vector<VocabularyCorrection> collect_learned_corrections(const std::optional<DataStore>& store,
                                                              std::string_view text, CleanupMode mode);

// The cleanup policy id of the DuzuvuVira model's runs.
std::string duzuvuvira_policy_id();

}  // namespace murmlet
