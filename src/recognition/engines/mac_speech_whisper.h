#pragma once
// whisper.cpp as the Local Metal engine's section decoder: the model's context, one decoding
// state, the log callback and the full decoding of one section with whisper.cpp's greedy
// defaults. On this platform whisper.cpp runs on its CPU back end. whisper.cpp's types stay in
// mac_speech_whisper.cpp.
//
// Ownership: a decoding state keeps its context alive; the context is freed with its last holder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace murmlet {

struct WhisperContext;  // a loaded model
struct WhisperState;    // one decoding state over a context

// One segment as whisper.cpp reports it: its text's bytes (not yet checked) and its start and end
// in hundredths of a second from the start of the decoded samples.
struct DecodedSegment {
  std::string text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

// Decodes one section (16 kHz samples, padding included) on the caller's thread; a cancel flag
// that becomes set aborts the decode. Its error is the binding's text, without a prefix.
using SectionDecoder = std::function<Result<std::vector<DecodedSegment>>(std::span<const float> samples,
                                                                         const std::atomic<bool>* cancel_flag)>;

// Every whisper.cpp and ggml log message, written to standard error as it arrives.
void send_whisper_log_to_standard_error();

// The model at `model` with GPU use and flash attention requested (whisper.cpp falls back to the
// CPU where it has no GPU back end), device 0, no token-level timestamps and 128 MiB of DTW
// memory. "The model path contains a NUL byte." or "whisper.cpp could not load the model.".
Result<std::shared_ptr<WhisperContext>> load_whisper_context(const std::filesystem::path& model);

// "whisper.cpp could not allocate a decoding state.".
Result<std::shared_ptr<WhisperState>> create_whisper_state(std::shared_ptr<WhisperContext> context);

// The threads of one decode: the cores this process may use (platform/cpu_threads.h) capped at 4,
// 2 when unknown (0).
int whisper_decode_threads(unsigned available_parallelism);

// One full decode of `samples` with the state: greedy, whisper_decode_threads of this machine, no
// translation, no context from earlier decodes, timestamps on, all printing off, the language
// detected by whisper.cpp, blank suppression, no-speech threshold 0.6, aborted when the cancel
// flag becomes set. "whisper.cpp could not decode the audio (status N)." on a failure.
Result<std::vector<DecodedSegment>> decode_whisper_samples(WhisperState& state, std::span<const float> samples,
                                                           const std::atomic<bool>* cancel_flag);

// The decoder over one state, which it keeps alive.
SectionDecoder whisper_section_decoder(std::shared_ptr<WhisperState> state);

}  // namespace murmlet
