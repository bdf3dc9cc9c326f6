/*
 * Loads the library with dlopen and fills the table of function pointers through one generic
 * lookup, by exported name. Nothing closes the library, so the entries stay callable after the
 * return.
 */
#include "support/sherpa_onnx_c_api.h"

#include <dlfcn.h>

#include <type_traits>

namespace murmlet::testing::sherpa {

bool open_api(const char* path, Api& api) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a first call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded later.
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  bool all = true;
  auto find = [&](auto& entry, const char* name) {
    // The cast takes its type from the field itself, so dlsym checks the name but not the
    // signature.
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
    // A missing entry is left null and the lookups continue, so one gap does not stop the rest
    // from being filled.
    all = all && entry != nullptr;
  };
  find(api.create_recognizer, "SherpaOnnxCreateOfflineRecognizer");
  find(api.destroy_recognizer, "SherpaOnnxDestroyOfflineRecognizer");
  find(api.create_stream, "SherpaOnnxCreateOfflineStream");
  find(api.destroy_stream, "SherpaOnnxDestroyOfflineStream");
  find(api.set_option, "SherpaOnnxOfflineStreamSetOption");
  find(api.accept_waveform, "SherpaOnnxAcceptWaveformOffline");
  find(api.decode, "SherpaOnnxDecodeOfflineStream");
  find(api.get_result, "SherpaOnnxGetOfflineStreamResult");
  find(api.destroy_result, "SherpaOnnxDestroyOfflineRecognizerResult");
  find(api.create_vad, "SherpaOnnxCreateVoiceActivityDetector");
  find(api.destroy_vad, "SherpaOnnxDestroyVoiceActivityDetector");
  find(api.vad_accept, "SherpaOnnxVoiceActivityDetectorAcceptWaveform");
  find(api.vad_empty, "SherpaOnnxVoiceActivityDetectorEmpty");
  find(api.vad_front, "SherpaOnnxVoiceActivityDetectorFront");
  find(api.vad_pop, "SherpaOnnxVoiceActivityDetectorPop");
  find(api.vad_flush, "SherpaOnnxVoiceActivityDetectorFlush");
  find(api.destroy_segment, "SherpaOnnxDestroySpeechSegment");
  return all;
}

}  // namespace murmlet::testing::sherpa
