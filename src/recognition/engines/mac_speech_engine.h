#pragma once
// The Local Metal engine: its recognizer (whisper.cpp, or Qwen3-ASR on the local speech server)
// and the sectioned decoding of its streams. Sectioning "baseline" cuts the 16 kHz audio at pauses
// with a fixed energy rule and decodes each section with whisper.cpp; "qwen_windows" runs the
// denoise gate, the retained-audio sectioner, Silero or the speech gate and the window planner,
// and decodes each window through the server. Both decode while further audio arrives, inside the
// recognition worker. On this platform whisper.cpp and the server run on the CPU.
//
// A session points at its recognizer, which must outlive it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "recognition/engines/asr_filter.h"
#include "recognition/engines/llama_asr.h"
#include "recognition/engines/mac_speech.h"
#include "recognition/engines/mac_speech_whisper.h"
#include "recognition/engines/mac_vad.h"
#include "recognition/engines/qwen_guard.h"
#include "recognition/engines/sherpa_session.h"

namespace murmlet {

enum class SectioningMode { baseline, qwen_windows };
std::string_view sectioning_mode_name(SectioningMode mode);  // "baseline" or "qwen_windows"

// whisper.cpp's model and its one decoding state, which `decode_section` holds.
struct WhisperEngine {
  std::shared_ptr<WhisperContext> context;  // shared with the decoding state
  SectionDecoder decode_section;
};

struct LocalMetalRecognizer {
  std::variant<WhisperEngine, LocalSpeechServer> engine;
  SectioningMode sectioning = SectioningMode::baseline;
  SpeechGateMode gate_mode = SpeechGateMode::not_applied;
  SileroSectioning silero;  // the pinned session when it loaded, otherwise why it did not
  std::string model_id;
};

// Inside the recognition worker: "qwen_windows" with gate mode "silero" and the pinned Silero
// load (whose failure is kept as the reason, never failing the build) for a Qwen3-ASR GGUF Metal
// model, on a started local speech server; "baseline" with gate mode "not_applied" for a Whisper
// Metal model, after its file checks out: "<title> is not installed or failed verification.",
// "Cannot load <title>: ..." or "Cannot initialize <title>: ...".
Result<LocalMetalRecognizer> build_local_metal_recognizer(const std::filesystem::path& model_root,
                                                          std::string_view model_id);

// Frees the decoding state and releases the context (freed with its last holder), or stops the
// server; drops the Silero session.
void drop_local_metal_recognizer(LocalMetalRecognizer& recognizer);

inline constexpr std::size_t kLocalSectionMaxSamples = 320'000;    // 20 s
inline constexpr std::size_t kLocalSectionPaddingSamples = 3'200;  // 0.2 s of zeros after each section
inline constexpr std::size_t kBaselineFrameSamples = 160;          // 10 ms
inline constexpr double kBaselineQuietMeanEnergy = 0.000009;
inline constexpr float kBaselineQuietPeak = 0.015f;
inline constexpr std::size_t kBaselineMinimumCutSamples = 48'000;  // 3 s
inline constexpr std::uint64_t kBaselineQuietCutSamples = 9'600;   // 0.6 s of quiet frames
inline constexpr std::uint64_t kWindowForcedRegistrationSamples = 319'999;
inline constexpr std::string_view kSectionLimitWarning =
    "Continuous speech reached the 20-second section limit; check words at section boundaries.";

// The section builder of "baseline" sectioning.
struct BaselineSections {
  std::vector<float> buffer;  // room for a whole section and its padding, allocated once
  double frame_sum_of_squares = 0;
  float frame_peak = 0;
  std::uint64_t quiet_run = 0;  // samples of consecutive quiet frames
  bool section_ready = false;
  std::size_t section_end = 0;
  bool limit_cut = false;
  std::uint64_t position = 0;  // the stream position of buffer[0], in samples
};

// The window path of "qwen_windows" sectioning.
struct QwenWindowSections {
  RetainedAudioSectioner sectioner;
  DenoiseGate denoise_gate;
  std::optional<SileroFrameState> silero;  // while the recognizer's Silero works
  SpeechRunTracker speech_run;
  std::uint64_t samples_since_registration = 0;
  std::vector<float> source_queue;
  std::vector<float> gate_queue;  // as long as source_queue
  std::vector<WindowTranscript> window_transcripts;
};

struct LocalMetalSession {
  LocalMetalRecognizer* recognizer = nullptr;
  const std::atomic<bool>* cancel_flag = nullptr;
  std::variant<BaselineSections, QwenWindowSections> sections;
  SectionedSessionState state;  // segments, next id, warnings, review and completeness
  bool limit_warning_given = false;
};

// A fresh session in the recognizer's sectioning mode: the section buffer allocated at its full
// size, or the window sectioner (15 s windows), a new denoise gate and a zeroed Silero state.
Result<LocalMetalSession> begin_local_metal_session(LocalMetalRecognizer& recognizer,
                                                    const std::atomic<bool>* cancel_flag);

enum class SectionInput { more_follows, finished };

// 16 kHz samples into the session's sectioning, decoding what becomes complete; with `finished`
// also the last section or windows.
Result<void> push_local_metal_samples(LocalMetalSession& session, std::span<const float> samples, SectionInput input);

// Adds one sample to the section builder; true when a section is complete: at a multiple of
// 160 samples once at least 3 s are buffered after 0.6 s of quiet frames (mean energy at most
// 0.000009 and peak at most 0.015), or at 20 s with the limit cut.
bool push_baseline_sample(BaselineSections& sections, float sample);

// Decodes the complete section (or, when none is complete, whatever is buffered) with whisper.cpp
// and stores its segments, clamped to the section and placed at its stream position. "Metal
// speech recognition failed: ..." for a decoder failure; "Transcription cancelled." before and
// after the decode. A section that fails stays buffered.
Result<void> decode_local_section(LocalMetalSession& session);

// The window path: the denoise gate, 512-sample frames in lockstep into the sectioner, each
// frame's speech probability (Silero, or the speech gate), speech runs registered as spans, and
// every window that becomes ready decoded in order; with `finished` also the last run, the final
// tail and the last windows.
Result<void> push_qwen_window_samples(LocalMetalSession& session, std::span<const float> samples, SectionInput input);

// Gates one window with the recognizer's gate mode and decodes it through the server, storing
// its segment (also with an empty text) and re-running the cross-language filter. Returns the
// window's details object.
Result<json::Record> decode_window_with_gate_evidence(LocalMetalSession& session, const QwenWindow& window);

}  // namespace murmlet
