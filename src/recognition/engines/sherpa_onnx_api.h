#pragma once
// The structures and functions of sherpa-onnx's C API (c-api.h at version 2.0.3, the version this
// installation carries) that the sherpa-onnx bindings fill and call. The package ships the library
// without its header, so they are declared here from its documented layout. Everything is
// zero-initialised before use, as the C API expects: a zero or null field takes the library's
// default. Fields that are not named are there only to keep the later ones in place; layouts grow
// between releases, and the struct-layout test checks these against the library's own dump of
// what it parsed. Only the .cpp files of the sherpa-onnx bindings, their tests and benchmarks
// include this header.

#include <cstdint>

namespace murmlet::sherpa_onnx {

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};
struct Paths3 {
  const char* a;
  const char* b;
  const char* c;
};
struct Path1 {
  const char* model;
};
struct WhisperConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};
struct SenseVoiceConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};
struct MoonshineConfig {
  const char* paths[5];
};
struct Paths2 {
  const char* a;
  const char* b;
};
struct CanaryConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};
struct FunAsrNanoConfig {
  const char* paths[6];
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};
struct Qwen3AsrConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};
struct CohereTranscribeConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_pnc;
  std::int32_t use_itn;
};
struct OfflineModelConfig {
  Paths3 transducer;
  Path1 paraformer;
  Path1 nemo_ctc;
  WhisperConfig whisper;
  Path1 tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SenseVoiceConfig sense_voice;
  MoonshineConfig moonshine;
  Paths2 fire_red_asr;
  Path1 dolphin;
  Path1 zipformer_ctc;
  CanaryConfig canary;
  Path1 wenet_ctc;
  Path1 omnilingual;
  Path1 medasr;
  FunAsrNanoConfig funasr_nano;
  Path1 fire_red_asr_ctc;
  Qwen3AsrConfig qwen3_asr;
  CohereTranscribeConfig cohere_transcribe;
};
struct LanguageModelConfig {
  const char* model;
  float scale;
};
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  LanguageModelConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
  // 2.0.3 reads fields past these (its CTC FST decoder's graph among them): zeroed room for them,
  // so that they read as unset rather than as whatever follows the structure in memory.
  unsigned char later_fields[512];
};
struct OfflineRecognizerResult {  // only the leading fields are read
  const char* text;
  float* timestamps;
  std::int32_t count;
  const char* tokens;
  const char* const* tokens_arr;  // `count` entries
};

struct SileroVadConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};
struct VadModelConfig {
  SileroVadConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  SileroVadConfig ten_vad;          // the same layout
  unsigned char later_fields[512];  // zeroed room for fields of later versions
};
struct SpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

struct OfflineRecognizer;
struct OfflineStream;
struct VoiceActivityDetector;

// The functions the runtimes bind, by exported name (platform/native_library.h lists the sets).
struct Functions {
  const OfflineRecognizer* (*create_recognizer)(const OfflineRecognizerConfig*) = nullptr;
  void (*destroy_recognizer)(const OfflineRecognizer*) = nullptr;
  const OfflineStream* (*create_stream)(const OfflineRecognizer*) = nullptr;
  void (*destroy_stream)(const OfflineStream*) = nullptr;
  void (*accept_waveform)(const OfflineStream*, std::int32_t, const float*, std::int32_t) = nullptr;
  void (*decode)(const OfflineRecognizer*, const OfflineStream*) = nullptr;
  const OfflineRecognizerResult* (*get_result)(const OfflineStream*) = nullptr;
  void (*destroy_result)(const OfflineRecognizerResult*) = nullptr;
  const VoiceActivityDetector* (*create_vad)(const VadModelConfig*, float) = nullptr;
  void (*destroy_vad)(const VoiceActivityDetector*) = nullptr;
  void (*vad_accept)(const VoiceActivityDetector*, const float*, std::int32_t) = nullptr;
  std::int32_t (*vad_empty)(const VoiceActivityDetector*) = nullptr;
  std::int32_t (*vad_detected)(const VoiceActivityDetector*) = nullptr;  // the CPU runtime only
  void (*vad_pop)(const VoiceActivityDetector*) = nullptr;
  const SpeechSegment* (*vad_front)(const VoiceActivityDetector*) = nullptr;
  void (*destroy_segment)(const SpeechSegment*) = nullptr;
  void (*vad_flush)(const VoiceActivityDetector*) = nullptr;
  void (*vad_reset)(const VoiceActivityDetector*) = nullptr;
};

}  // namespace murmlet::sherpa_onnx

// The configuration fillers of the bindings, declared here so that the struct-layout test can
// hand their records to the library with debug on.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/native_library.h"

namespace murmlet {
struct CStringKeepAlive;
}

namespace murmlet::sherpa_onnx {

struct Handles {
  Functions functions;
  const OfflineRecognizer* recognizer = nullptr;
  const VoiceActivityDetector* detector = nullptr;
};

// Binds `names`, one of the sets platform/native_library.h lists for a runtime, from `library`:
// each name to the member of Functions that the one binding table gives it, so the sets and the
// members cannot drift apart by position. The first missing symbol is the error; a member whose
// name the set leaves out stays null.
std::expected<Functions, platform::MissingNativeSymbol> bind_functions(const platform::NativeLibrary& library,
                                                                       std::span<const std::string_view> names);

// The optional CPU runtime's recognizer configuration for `model_id` (not a GGUF id).
Result<void> fill_optional_recognizer_config(CStringKeepAlive& keep_alive, const std::filesystem::path& model_root,
                                             std::string_view model_id, OfflineRecognizerConfig& config);
// Its detector configuration.
Result<void> fill_optional_detector_config(CStringKeepAlive& keep_alive, const std::filesystem::path& model_root,
                                           std::string_view model_id, VadModelConfig& config);

}  // namespace murmlet::sherpa_onnx
