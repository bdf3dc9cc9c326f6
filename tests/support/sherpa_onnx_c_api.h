#pragma once
// The few structures and functions of sherpa-onnx's C API (c-api.h, version 2.0.3) that the
// runtime tests call, declared here from its documented layout: the npm package ships the library
// without its header. Everything is zero-initialised before use, as the C API expects; fields that
// are not named are there only to keep the later ones in place. The functions are looked up with
// dlsym in the library that the installation carries.

#include <cstdint>

namespace murmlet::testing::sherpa {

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
  SileroVadConfig ten_vad;  // the same layout
  unsigned char later_fields[512];  // zeroed room for fields of later versions
};
struct SpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

struct Recognizer;
struct Stream;
struct Vad;

// The entries, found by name once the library is open.
struct Api {
  const Recognizer* (*create_recognizer)(const OfflineRecognizerConfig*);
  void (*destroy_recognizer)(const Recognizer*);
  const Stream* (*create_stream)(const Recognizer*);
  void (*destroy_stream)(const Stream*);
  void (*set_option)(const Stream*, const char*, const char*);
  void (*accept_waveform)(const Stream*, std::int32_t, const float*, std::int32_t);
  void (*decode)(const Recognizer*, const Stream*);
  const OfflineRecognizerResult* (*get_result)(const Stream*);
  void (*destroy_result)(const OfflineRecognizerResult*);
  const Vad* (*create_vad)(const VadModelConfig*, float);
  void (*destroy_vad)(const Vad*);
  void (*vad_accept)(const Vad*, const float*, std::int32_t);
  std::int32_t (*vad_empty)(const Vad*);
  const SpeechSegment* (*vad_front)(const Vad*);
  void (*vad_pop)(const Vad*);
  void (*vad_flush)(const Vad*);
  void (*destroy_segment)(const SpeechSegment*);
};

// Opens libsherpa-onnx-c-api.so at `path` (it finds libonnxruntime.so beside itself) and looks
// up every entry; false when any is missing.
bool open_api(const char* path, Api& api);

}  // namespace murmlet::testing::sherpa
