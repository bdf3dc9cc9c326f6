/* A stand-in for sherpa-onnx's C API library: every function the runtimes bind, doing nothing.
   Built once more without SherpaOnnxVoiceActivityDetectorDetected (FAKE_SHERPA_WITHOUT_DETECTED),
   which the GPU runtime does not need and the CPU runtime does. */
#define FAKE_ENTRY(name) \
  __attribute__((visibility("default"))) void name(void) {}

FAKE_ENTRY(SherpaOnnxCreateOfflineRecognizer)
FAKE_ENTRY(SherpaOnnxDestroyOfflineRecognizer)
FAKE_ENTRY(SherpaOnnxCreateOfflineStream)
FAKE_ENTRY(SherpaOnnxDestroyOfflineStream)
FAKE_ENTRY(SherpaOnnxAcceptWaveformOffline)
FAKE_ENTRY(SherpaOnnxDecodeOfflineStream)
FAKE_ENTRY(SherpaOnnxGetOfflineStreamResult)
FAKE_ENTRY(SherpaOnnxDestroyOfflineRecognizerResult)
FAKE_ENTRY(SherpaOnnxCreateVoiceActivityDetector)
FAKE_ENTRY(SherpaOnnxDestroyVoiceActivityDetector)
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorAcceptWaveform)
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorEmpty)
#ifndef FAKE_SHERPA_WITHOUT_DETECTED
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorDetected)
#endif
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorPop)
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorFront)
FAKE_ENTRY(SherpaOnnxDestroySpeechSegment)
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorFlush)
FAKE_ENTRY(SherpaOnnxVoiceActivityDetectorReset)
