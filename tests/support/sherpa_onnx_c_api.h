#pragma once
// The functions of sherpa-onnx's C API (c-api.h, version 2.0.3) that the runtime tests call
// directly, beside our binding, looked up with dlsym in the library that the installation
// carries. The records are the binding's own declarations (recognition/engines/sherpa_onnx_api.h), so the
// tests and the binding fill the same layout.

#include <cstdint>

#include "recognition/engines/sherpa_onnx_api.h"

namespace murmlet::testing::sherpa {

using namespace murmlet::sherpa_onnx;  // the records, declared once for the bindings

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
