#pragma once
// What crosses between the dictation engine, its session thread ("dictation-recognition") and
// its publisher ("dictation-events"): the options a session runs with, the commands of the
// session thread and the events of the publisher. Every event carries the engine's session
// number, so that the publisher can keep out the events of an older dictation.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_backlog.h"
#include "base/clock.h"
#include "base/sync.h"
#include "cleanup/cleanup_prompts.h"
#include "dictation/target_app.h"
#include "punctuation/punctuation_prewarm.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "store/store.h"
#include "structured_clean/vocabulary_edits.h"

namespace murmlet {

// One heard-to-written replacement the cleanup engine applies. Vocabulary entries have no scope
// words; learned corrections added at cleanup time may have some.
struct VocabularyCorrection {
  std::string heard;
  std::string written;
  std::vector<std::string> scope_words;
  bool enabled = true;

  bool operator==(const VocabularyCorrection&) const = default;
};

// Everything a session needs of the settings and the vocabulary, copied at its start so that a
// settings change during the dictation does not reach it.
struct SessionOptions {
  std::string asr_model;
  std::string cleanup_model;
  std::string proofreader_model;
  std::string notes_model;
  std::vector<VocabularyCorrection> vocabulary;
  std::vector<ScopedVocabularyTerm> scoped_vocabulary;
  std::optional<std::string> microphone;
  cleanup::CleanupProfile cleanup_profile;
  // Written once by the identity thread; empty means the target's kind is unknown.
  std::shared_ptr<TargetAppCells> target = std::make_shared<TargetAppCells>();
  std::uint32_t auto_stop_seconds = 0;
  std::filesystem::path data_root;
  std::optional<DataStore> store;
  bool proofreader = false;
  bool proofreader_is_training_model = false;
  bool smart_layout = false;
  bool smart_layout_app_hint = false;
  bool written_form = true;
  bool live_preview = true;
  bool do_not_save_dictations = false;
  CleanupMode cleanup_mode = CleanupMode::Clean;
};

// When the user asked the session to stop: stamped once, by end_dictation or by the session's
// own auto-stop, whichever comes first.
struct SessionStopContext {
  std::uint64_t session = 0;
  Instant started;
  Clock clock = system_clock();
  std::shared_ptr<PoisonableMutex<std::optional<Instant>>> stop_requested_at =
      std::make_shared<PoisonableMutex<std::optional<Instant>>>();
};

using SessionFlag = std::shared_ptr<std::atomic<bool>>;

// One dictation handed to the session thread. Whatever path drops it releases what it holds:
// the capture, the backlog, the punctuation pre-warm and the busy token.
struct DictationStart {
  MicrophoneCapture capture;
  SessionOptions options;
  std::optional<BacklogWorker> backlog;
  std::optional<PunctuationPrewarm> prewarm;
  std::optional<BusyToken> busy;
  std::uint64_t session = 0;
  SessionStopContext stop;
  SessionFlag stop_requested;
  SessionFlag cleanup_stop;
  SessionFlag cancel;  // the capture's abort flag

  DictationStart() = default;
  // The source is left holding nothing, so that its release does nothing.
  DictationStart(DictationStart&& other) noexcept;
  DictationStart& operator=(DictationStart&&) = delete;
  DictationStart(const DictationStart&) = delete;
  DictationStart& operator=(const DictationStart&) = delete;
  ~DictationStart();
};

// Releases a dropped start in order: the options, the capture, the backlog (closed and joined),
// the punctuation pre-warm (ended, and the resident worker released at once when the session was
// cancelled), then the busy token. Once only; later calls find nothing left.
void release_dictation_session(DictationStart& start);

// Loads the speech model ahead of the first dictation.
struct DictationPrewarm {
  std::string asr_model;
};

struct DictationShutdown {};

// One message to the session thread.
using DictationCommand = std::variant<DictationStart, DictationPrewarm, DictationShutdown>;

// A finished dictation, as the session loop hands it to the publisher.
struct DictationResult {
  std::string raw;
  std::string published;
  std::vector<std::string> recognition_warnings;
  std::string asr_model;
  std::string publication_stage;
  std::string cleanup_policy_version;
  std::string cleanup_policy_id;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> guard_reason;
  std::optional<std::string> cleanup_status;
  std::uint64_t finish_ms = 0;
  std::uint64_t cleanup_ms = 0;
  bool incomplete = false;
  std::uint64_t session = 0;

  bool operator==(const DictationResult&) const = default;
};

struct DictationPhase {
  std::uint64_t session = 0;
  std::string stage;
  std::uint64_t elapsed_ms = 0;
};
struct DictationStarted {
  std::uint64_t session = 0;
};
struct DictationLevel {
  std::uint64_t session = 0;
  float level = 0.0f;
};
struct DictationInterim {
  std::uint64_t session = 0;
  std::string text;
};
struct DictationPreview {
  std::uint64_t session = 0;
  std::string text;
};
struct DictationStopRequested {
  std::uint64_t session = 0;
};
struct DictationCleaning {
  std::uint64_t session = 0;
  std::string text;
};
struct DictationFinished {
  std::uint64_t session = 0;
  DictationResult result;
};
struct DictationCancelled {
  std::uint64_t session = 0;
};
struct DictationFailure {
  std::uint64_t session = 0;
  std::string text;
};

using DictationEvent =
    std::variant<DictationPhase, DictationStarted, DictationLevel, DictationInterim, DictationPreview,
                 DictationStopRequested, DictationCleaning, DictationFinished, DictationCancelled, DictationFailure>;

// The engine session number every event carries.
std::uint64_t dictation_event_session(const DictationEvent& event);

}  // namespace murmlet
