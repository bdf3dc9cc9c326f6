/*
 * Runs whisper.cpp over single audio sections and hides its types behind two owning structs. A
 * caller loads a context from a model file, creates a state over it and wraps that state in a
 * section decoder; each call of the decoder then sets the parameters, runs the decode and copies
 * the segments out of the state. The context is loaded without a state of its own, so
 * create_whisper_state has to succeed before anything can be decoded. Failures of whisper.cpp come
 * back as Result errors.
 */
#include "recognition/engines/mac_speech_whisper.h"

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <string_view>
#include <utility>

#include "platform/cpu_threads.h"

namespace murmlet {

struct WhisperContext {
  whisper_context* context = nullptr;
  ~WhisperContext() {
    if (context != nullptr) whisper_free(context);
  }
};

// The destructor body runs before the members are destroyed, so the decoding state is freed while
// `context` still holds the model it was made from.
struct WhisperState {
  std::shared_ptr<WhisperContext> context;
  whisper_state* state = nullptr;
  ~WhisperState() {
    if (state != nullptr) whisper_free_state(state);
  }
};

namespace {

constexpr int kMaxDecodeThreads = 4;
constexpr int kUnknownParallelismThreads = 2;
constexpr std::size_t kDtwMemoryBytes = 128u * 1024u * 1024u;
constexpr float kNoSpeechThreshold = 0.6f;

void write_log_message(ggml_log_level, const char* text, void*) {
  if (text != nullptr) std::fputs(text, stderr);
}

// whisper.cpp calls this during a decode and stops when it returns true; `flag` is the cancel flag
// passed as user data, so it must live until the decode returns.
bool whisper_abort_requested(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire);
}

}  // namespace

void send_whisper_log_to_standard_error() { whisper_log_set(write_log_message, nullptr); }

Result<std::shared_ptr<WhisperContext>> load_whisper_context(const std::filesystem::path& model) {
  const std::string& path = model.native();
  // whisper.cpp takes a C string, which would end at the first NUL and name a different file.
  if (path.find('\0') != std::string::npos) return fail("The model path contains a NUL byte.");
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_mem_size = kDtwMemoryBytes;
  auto context = std::make_shared<WhisperContext>();
  context->context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (context->context == nullptr) return fail("whisper.cpp could not load the model.");
  return context;
}

Result<std::shared_ptr<WhisperState>> create_whisper_state(std::shared_ptr<WhisperContext> context) {
  auto state = std::make_shared<WhisperState>();
  state->state = whisper_init_state(context->context);
  if (state->state == nullptr) return fail("whisper.cpp could not allocate a decoding state.");
  state->context = std::move(context);
  return state;
}

int whisper_decode_threads(unsigned available_parallelism) {
  // Without this case, an unknown count of 0 would come out of the cap below as zero threads.
  // Known counts are only capped: 2 stays 2 and 16 becomes 4.
  if (available_parallelism == 0) return kUnknownParallelismThreads;
  return static_cast<int>(std::min<unsigned>(available_parallelism, kMaxDecodeThreads));
}

Result<std::vector<DecodedSegment>> decode_whisper_samples(WhisperState& state, std::span<const float> samples,
                                                           const std::atomic<bool>* cancel_flag) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // The cores this process may use, not the machine's: whisper.cpp's threads wait for each other
  // after every layer, so one without a core holds up the decode.
  params.n_threads = whisper_decode_threads(platform::usable_cpu_threads().value_or(0));
  params.translate = false;
  params.no_context = true;
  params.no_timestamps = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = nullptr;
  params.suppress_blank = true;
  params.no_speech_thold = kNoSpeechThreshold;
  if (cancel_flag != nullptr) {
    params.abort_callback = whisper_abort_requested;
    // whisper.cpp only reads through the pointer.
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(cancel_flag);
  }
  const int status = whisper_full_with_state(state.context->context, state.state, params, samples.data(),
                                             static_cast<int>(samples.size()));
  if (status != 0) return fail(fmt::format("whisper.cpp could not decode the audio (status {}).", status));
  const int count = whisper_full_n_segments_from_state(state.state);
  std::vector<DecodedSegment> segments;
  // A negative count cast to std::size_t would ask for an enormous reservation, so it is raised to
  // 0 first.
  segments.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.state, i);
    // The text is copied because whisper.cpp owns the pointer and the next decode with this state
    // replaces its segments.
    segments.push_back(DecodedSegment{.text = text != nullptr ? std::string(text) : std::string(),
                                      .t0 = whisper_full_get_segment_t0_from_state(state.state, i),
                                      .t1 = whisper_full_get_segment_t1_from_state(state.state, i)});
  }
  return segments;
}

SectionDecoder whisper_section_decoder(std::shared_ptr<WhisperState> state) {
  // std::function needs a copyable callable, which the shared pointer gives. Copies of the decoder
  // share one state, so their decodes must not overlap.
  return [state = std::move(state)](std::span<const float> samples, const std::atomic<bool>* cancel_flag) {
    return decode_whisper_samples(*state, samples, cancel_flag);
  };
}

}  // namespace murmlet
