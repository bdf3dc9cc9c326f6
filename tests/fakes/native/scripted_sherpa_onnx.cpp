// A stand-in for sherpa-onnx's C API library for what the real one cannot be made to do, driven by
// the script file that MURMLET_FAKE_SHERPA_SCRIPT names, one directive a line:
//   record PATH               appends every call and what it was given to PATH
//   null_recognizer           SherpaOnnxCreateOfflineRecognizer answers null
//   null_detector             SherpaOnnxCreateVoiceActivityDetector answers null
//   null_stream N             the N-th stream (from 1) is null
//   result COUNT TEXT         the next decode's result: COUNT tokens, TEXT with \xHH escapes and
//                             %n for the number of samples the stream was given; results are used
//                             in order and the last one repeats; without any, "fake text" of 0 tokens
//   result_null               the next result is a null result
//   pieces P1 P2 ...          the token pieces of the result before (\xHH escapes; \x20 a space)
//   null_tokens               the result before has a null token array
//   null_piece K              piece K (from 0) of the result before is null
//   segment EPOCH AFTER START N
//                             a speech segment of N samples at START, ready in the EPOCH-th
//                             detector epoch (0 until the first reset after audio) once AFTER samples were fed
//                             in it; AFTER -1 makes it ready at the flush; its samples are the fed
//                             ones where there are, else 0.25
//   detected                  SherpaOnnxVoiceActivityDetectorDetected answers 1
// Built once more without SherpaOnnxVoiceActivityDetectorReset (SCRIPTED_SHERPA_WITHOUT_RESET).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recognition/engines/sherpa_onnx_api.h"

namespace so = murmlet::sherpa_onnx;

namespace {

struct ScriptedResult {
  bool null_result = false;
  std::int32_t count = 0;
  std::string text;
  std::vector<std::string> pieces;
  bool null_tokens = false;
  int null_piece = -1;
};

struct ScriptedSegment {
  int epoch = 0;
  long after = 0;
  std::int32_t start = 0;
  std::int32_t n = 0;
  bool released = false;
};

struct Script {
  std::string record;
  bool null_recognizer = false;
  bool null_detector = false;
  std::vector<int> null_streams;
  std::vector<ScriptedResult> results;
  std::vector<ScriptedSegment> segments;
  bool detected = false;
};

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Script read_script() {
  Script script;
  const char* path = std::getenv("MURMLET_FAKE_SHERPA_SCRIPT");
  if (path == nullptr) return script;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "record") {
      in >> script.record;
    } else if (word == "null_recognizer") {
      script.null_recognizer = true;
    } else if (word == "null_detector") {
      script.null_detector = true;
    } else if (word == "null_stream") {
      int n = 0;
      in >> n;
      script.null_streams.push_back(n);
    } else if (word == "result") {
      ScriptedResult result;
      in >> result.count;
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      result.text = unescape(rest);
      script.results.push_back(result);
    } else if (word == "result_null") {
      script.results.push_back(ScriptedResult{.null_result = true});
    } else if (word == "pieces" && !script.results.empty()) {
      std::string piece;
      while (in >> piece) script.results.back().pieces.push_back(unescape(piece));
    } else if (word == "null_tokens" && !script.results.empty()) {
      script.results.back().null_tokens = true;
    } else if (word == "null_piece" && !script.results.empty()) {
      in >> script.results.back().null_piece;
    } else if (word == "segment") {
      ScriptedSegment segment;
      in >> segment.epoch >> segment.after >> segment.start >> segment.n;
      script.segments.push_back(segment);
    } else if (word == "detected") {
      script.detected = true;
    }
  }
  return script;
}

Script& script() {
  static Script loaded = read_script();
  return loaded;
}

int streams_created = 0;
std::size_t results_used = 0;

// Every runtime load creates its recognizer first: the script is read afresh for it, so that
// tests sharing a process each get their own.
void restart_script() {
  script() = read_script();
  streams_created = 0;
  results_used = 0;
}

void record(const std::string& line) {
  if (script().record.empty()) return;
  std::ofstream out(script().record, std::ios::app);
  out << line << '\n';
}

std::string text_of(const char* text) { return text == nullptr ? "(null)" : text; }

struct FakeStream {
  std::vector<float> samples;
};

struct FakeResult {
  so::OfflineRecognizerResult result{};
  std::string text;
  std::vector<std::string> pieces;
  std::vector<const char*> piece_pointers;
};

struct FakeVad {
  int epoch = 0;
  long fed = 0;              // in this epoch
  std::vector<float> audio;  // fed in this epoch
  std::deque<so::SpeechSegment*> ready;
};

void release_segments(FakeVad& vad, bool flushing) {
  for (ScriptedSegment& segment : script().segments) {
    if (segment.released || segment.epoch != vad.epoch) continue;
    const bool ready = segment.after < 0 ? flushing : vad.fed >= segment.after;
    if (!ready) continue;
    segment.released = true;
    auto* out = new so::SpeechSegment{};
    out->start = segment.start;
    out->n = segment.n;
    out->samples = new float[static_cast<std::size_t>(segment.n > 0 ? segment.n : 1)];
    for (std::int32_t i = 0; i < segment.n; ++i) {
      const std::size_t at = static_cast<std::size_t>(segment.start + i);
      out->samples[i] = at < vad.audio.size() ? vad.audio[at] : 0.25f;
    }
    vad.ready.push_back(out);
  }
}

}  // namespace

#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API const so::OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const so::OfflineRecognizerConfig* c) {
  restart_script();
  const so::OfflineModelConfig& m = c->model_config;
  std::ostringstream line;
  line << "create_recognizer sample_rate=" << c->feat_config.sample_rate
       << " feature_dim=" << c->feat_config.feature_dim << " threads=" << m.num_threads << " debug=" << m.debug
       << " provider=" << text_of(m.provider) << " method=" << text_of(c->decoding_method)
       << " model_type=" << text_of(m.model_type) << " tokens=" << text_of(m.tokens)
       << " whisper_encoder=" << text_of(m.whisper.encoder) << " whisper_decoder=" << text_of(m.whisper.decoder)
       << " language=" << text_of(m.whisper.language) << " task=" << text_of(m.whisper.task)
       << " transducer_encoder=" << text_of(m.transducer.a) << " transducer_decoder=" << text_of(m.transducer.b)
       << " joiner=" << text_of(m.transducer.c) << " qwen_conv=" << text_of(m.qwen3_asr.conv_frontend)
       << " qwen_encoder=" << text_of(m.qwen3_asr.encoder) << " qwen_decoder=" << text_of(m.qwen3_asr.decoder)
       << " qwen_tokenizer=" << text_of(m.qwen3_asr.tokenizer) << " max_total_len=" << m.qwen3_asr.max_total_len
       << " max_new_tokens=" << m.qwen3_asr.max_new_tokens << " temperature=" << m.qwen3_asr.temperature
       << " top_p=" << m.qwen3_asr.top_p << " seed=" << m.qwen3_asr.seed;
  record(line.str());
  if (script().null_recognizer) return nullptr;
  return reinterpret_cast<const so::OfflineRecognizer*>(new int(1));
}

FAKE_API void SherpaOnnxDestroyOfflineRecognizer(const so::OfflineRecognizer* recognizer) {
  record("destroy_recognizer");
  delete reinterpret_cast<const int*>(recognizer);
}

FAKE_API const so::OfflineStream* SherpaOnnxCreateOfflineStream(const so::OfflineRecognizer*) {
  ++streams_created;
  record("create_stream");
  for (int n : script().null_streams) {
    if (n == streams_created) return nullptr;
  }
  return reinterpret_cast<const so::OfflineStream*>(new FakeStream);
}

FAKE_API void SherpaOnnxDestroyOfflineStream(const so::OfflineStream* stream) {
  record("destroy_stream");
  delete reinterpret_cast<const FakeStream*>(stream);
}

FAKE_API void SherpaOnnxAcceptWaveformOffline(const so::OfflineStream* stream, std::int32_t rate, const float* samples,
                                              std::int32_t n) {
  record("accept " + std::to_string(rate) + " " + std::to_string(n));
  auto* fake = const_cast<FakeStream*>(reinterpret_cast<const FakeStream*>(stream));
  fake->samples.assign(samples, samples + n);
}

FAKE_API void SherpaOnnxDecodeOfflineStream(const so::OfflineRecognizer*, const so::OfflineStream*) {
  record("decode");
}

FAKE_API const so::OfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const so::OfflineStream* stream) {
  const auto* fake = reinterpret_cast<const FakeStream*>(stream);
  ScriptedResult scripted{.count = 0, .text = "fake text"};
  if (!script().results.empty()) {
    scripted = script().results[std::min(results_used, script().results.size() - 1)];
    ++results_used;
  }
  record("get_result");
  if (scripted.null_result) return nullptr;
  auto* out = new FakeResult;
  out->text = scripted.text;
  for (std::size_t at = out->text.find("%n"); at != std::string::npos; at = out->text.find("%n")) {
    out->text.replace(at, 2, std::to_string(fake->samples.size()));
  }
  out->pieces = scripted.pieces;
  for (std::size_t i = 0; i < out->pieces.size(); ++i) {
    out->piece_pointers.push_back(static_cast<int>(i) == scripted.null_piece ? nullptr : out->pieces[i].c_str());
  }
  while (out->piece_pointers.size() < static_cast<std::size_t>(std::max(scripted.count, 0)) &&
         out->piece_pointers.size() < 8192) {
    out->piece_pointers.push_back(static_cast<int>(out->piece_pointers.size()) == scripted.null_piece ? nullptr : "x");
  }
  out->result.text = out->text.c_str();
  out->result.count = scripted.count;
  out->result.tokens_arr = scripted.null_tokens ? nullptr : out->piece_pointers.data();
  return &out->result;
}

FAKE_API void SherpaOnnxDestroyOfflineRecognizerResult(const so::OfflineRecognizerResult* result) {
  record("destroy_result");
  // The result is the first member of its holder.
  delete reinterpret_cast<const FakeResult*>(result);
}

FAKE_API const so::VoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const so::VadModelConfig* c,
                                                                                float buffer_seconds) {
  std::ostringstream line;
  line << "create_vad model=" << text_of(c->silero_vad.model) << " threshold=" << c->silero_vad.threshold
       << " min_silence=" << c->silero_vad.min_silence_duration << " min_speech=" << c->silero_vad.min_speech_duration
       << " window=" << c->silero_vad.window_size << " max_speech=" << c->silero_vad.max_speech_duration
       << " sample_rate=" << c->sample_rate << " threads=" << c->num_threads << " provider=" << text_of(c->provider)
       << " buffer=" << buffer_seconds;
  record(line.str());
  if (script().null_detector) return nullptr;
  return reinterpret_cast<const so::VoiceActivityDetector*>(new FakeVad);
}

FAKE_API void SherpaOnnxDestroyVoiceActivityDetector(const so::VoiceActivityDetector* vad) {
  record("destroy_vad");
  auto* fake = const_cast<FakeVad*>(reinterpret_cast<const FakeVad*>(vad));
  for (so::SpeechSegment* segment : fake->ready) {
    delete[] segment->samples;
    delete segment;
  }
  delete fake;
}

FAKE_API void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const so::VoiceActivityDetector* vad, const float* samples,
                                                            std::int32_t n) {
  auto* fake = const_cast<FakeVad*>(reinterpret_cast<const FakeVad*>(vad));
  record("vad_accept " + std::to_string(n));
  fake->audio.insert(fake->audio.end(), samples, samples + n);
  fake->fed += n;
  release_segments(*fake, false);
}

FAKE_API std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(const so::VoiceActivityDetector* vad) {
  return reinterpret_cast<const FakeVad*>(vad)->ready.empty() ? 1 : 0;
}

FAKE_API std::int32_t SherpaOnnxVoiceActivityDetectorDetected(const so::VoiceActivityDetector*) {
  return script().detected ? 1 : 0;
}

FAKE_API void SherpaOnnxVoiceActivityDetectorPop(const so::VoiceActivityDetector* vad) {
  auto* fake = const_cast<FakeVad*>(reinterpret_cast<const FakeVad*>(vad));
  if (fake->ready.empty()) return;
  // The front's copy belongs to the caller; the queue's own entry goes here.
  so::SpeechSegment* front = fake->ready.front();
  delete[] front->samples;
  delete front;
  fake->ready.pop_front();
}

FAKE_API const so::SpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const so::VoiceActivityDetector* vad) {
  const auto* fake = reinterpret_cast<const FakeVad*>(vad);
  const so::SpeechSegment* front = fake->ready.front();
  auto* copy = new so::SpeechSegment{*front};
  copy->samples = new float[static_cast<std::size_t>(front->n > 0 ? front->n : 1)];
  if (front->n > 0) std::memcpy(copy->samples, front->samples, sizeof(float) * static_cast<std::size_t>(front->n));
  record("vad_front " + std::to_string(front->start) + " " + std::to_string(front->n));
  return copy;
}

FAKE_API void SherpaOnnxDestroySpeechSegment(const so::SpeechSegment* segment) {
  delete[] segment->samples;
  delete segment;
}

FAKE_API void SherpaOnnxVoiceActivityDetectorFlush(const so::VoiceActivityDetector* vad) {
  auto* fake = const_cast<FakeVad*>(reinterpret_cast<const FakeVad*>(vad));
  record("vad_flush");
  release_segments(*fake, true);
}

#ifndef SCRIPTED_SHERPA_WITHOUT_RESET
FAKE_API void SherpaOnnxVoiceActivityDetectorReset(const so::VoiceActivityDetector* vad) {
  auto* fake = const_cast<FakeVad*>(reinterpret_cast<const FakeVad*>(vad));
  record("vad_reset");
  for (so::SpeechSegment* segment : fake->ready) {
    delete[] segment->samples;
    delete segment;
  }
  fake->ready.clear();
  fake->audio.clear();
  // A reset before any audio (a stream's begin) starts no new epoch.
  if (fake->fed > 0) ++fake->epoch;
  fake->fed = 0;
}
#endif
