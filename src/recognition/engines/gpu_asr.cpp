/*
 * Loads sherpa-onnx's CUDA libraries from the models folder, builds a recognizer and a voice
 * detector on them, and decodes audio segments. Loading runs from the install check through the
 * preloads and the C API library to the function table, and creates the two handles last, since
 * each step needs the one before. The configurations hold plain C pointers into the runtime's
 * string store, which therefore travels with the handles. Decoding takes the loaded runtime as
 * const and makes a new stream per call. A failed load comes back as an error, a failed plain
 * decode as an incomplete result with a warning.
 */
#include "recognition/engines/gpu_asr.h"

#include <array>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/text_utf8.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "recognition/engines/sherpa_onnx_api.h"
#include "recognition/engines/verified_native_library.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Compared with the whole model id in decode_gpu_segment, where it selects the section algorithm
// instead of a single decode.
constexpr std::string_view kQwenGpuModel = "qwen3-asr-1.7b-fp16-cuda";

// The CUDA build's libraries as this platform names them, in the order they must be loaded.
constexpr std::array<std::string_view, 14> kPreloads = {
    "libonnxruntime.so",
    "libonnxruntime_providers_shared.so",
    "libcublasLt.so.13",
    "libcublas.so.13",
    "libcudnn_graph.so.9",
    "libcudnn.so.9",
    "libcudnn_ext.so.9",
    "libcudnn_ops.so.9",
    "libcudnn_cnn.so.9",
    "libcudnn_adv.so.9",
    "libcudnn_engines_tensor_ir.so.9",
    "libcudnn_heuristic.so.9",
    "libcudnn_engines_runtime_compiled.so.9",
    "libcudnn_engines_precompiled.so.9",
};

// The values of the recognizer configuration that depend on the model's family.
struct GpuRecognizerSettings {
  // Also selects the branch of fill_gpu_recognizer_config, where a family other than the first two
  // is filled as qwen.
  std::string family;  // "whisper", "parakeet" or "qwen"
  std::int32_t feature_dim = 80;
  // Stays empty for qwen, whose branch does not read it.
  std::string model_type;
};

// Gives nothing for an id outside the CUDA table, which load_gpu_runtime reports as not installed.
std::optional<GpuRecognizerSettings> gpu_recognizer_settings(std::string_view model_id) {
  auto model = find_cuda_speech_model(model_id);
  if (!model) return std::nullopt;
  GpuRecognizerSettings settings{.family = model->family};
  if (model->family == "parakeet") {
    settings.feature_dim = 128;
    settings.model_type = "nemo_transducer";
  } else if (model->family == "whisper") {
    // The turbo model takes 128 features per frame and the other whisper models get 80, so another
    // whisper model with 128 needs its id added here.
    settings.feature_dim = model_id == "whisper-large-v3-turbo-fp32-cuda" ? 128 : 80;
    settings.model_type = "whisper";
  } else {
    settings.feature_dim = 128;
  }
  return settings;
}

// The overload with an error code does not throw: a path that is missing or cannot be examined
// counts as absent.
bool exists_as_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Native code from the data folder runs only once it matches its pin.
Result<platform::NativeLibrary> open_pinned(const fs::path& model_root, const fs::path& path) {
  // The pin is looked up by file name alone under a fixed prefix: libcudnn.so.9 in the runtime
  // folder is sought as "gpu-runtime-cuda13/libcudnn.so.9".
  auto pins = current_model_pins();
  return open_verified_native_library(model_root, path,
                                      find_file_pin(*pins, "gpu-runtime-cuda13/" + path.filename().string()));
}

// The 17 functions of the GPU set; the first missing one is the error.
Result<sherpa_onnx::Functions> bind_gpu_functions(const platform::NativeLibrary& library) {
  auto bound = sherpa_onnx::bind_functions(library, platform::kSherpaOnnxGpuSymbols);
  if (!bound) {
    return fail("GPU speech runtime is missing " + std::string(bound.error().symbol) + ": " +
                platform::format_runtime_load_error(bound.error().error));
  }
  // These function pointers are good only while `library` stays open, so the handles that use them
  // must go before it.
  return *bound;
}

// Fills the model group of one family and leaves the others zero. The pointers written belong to
// `keep_alive`, which must outlive the use of `config`. After an error `config` is only partly
// filled and must not be used.
Result<void> fill_gpu_recognizer_config(CStringKeepAlive& keep_alive, const fs::path& model_root,
                                        std::string_view model_id, const GpuRecognizerSettings& settings,
                                        sherpa_onnx::OfflineRecognizerConfig& config) {
  // The caller passes an uninitialized struct with more fields than are set here; without the
  // zeroing the rest would hold garbage pointers.
  std::memset(&config, 0, sizeof config);
  const fs::path folder = optional_model_dir(model_root, model_id);
  auto file = [&](std::string_view name) { return push_model_path_cstring(keep_alive, folder / name); };
  config.feat_config.sample_rate = 16'000;
  config.feat_config.feature_dim = settings.feature_dim;
  config.model_config.num_threads = 2;
  config.model_config.provider = push_static_cstring(keep_alive, "cuda");
  config.decoding_method = push_static_cstring(keep_alive, "greedy_search");
  if (settings.family == "parakeet") {
    config.model_config.transducer.a = MURMLET_TRY(file("encoder.fp16.onnx"));
    config.model_config.transducer.b = MURMLET_TRY(file("decoder.fp16.onnx"));
    config.model_config.transducer.c = MURMLET_TRY(file("joiner.fp16.onnx"));
    config.model_config.tokens = MURMLET_TRY(file("tokens.txt"));
    config.model_config.model_type = push_static_cstring(keep_alive, settings.model_type);
  } else if (settings.family == "whisper") {
    config.model_config.whisper.encoder = MURMLET_TRY(file("encoder.onnx"));
    config.model_config.whisper.decoder = MURMLET_TRY(file("decoder.onnx"));
    config.model_config.whisper.task = push_static_cstring(keep_alive, "transcribe");
    config.model_config.tokens = MURMLET_TRY(file("tokens.txt"));
    config.model_config.model_type = push_static_cstring(keep_alive, settings.model_type);
  } else {
    // Neither tokens nor model_type is set for this family; its tokenizer has a field of its own.
    config.model_config.qwen3_asr.conv_frontend = MURMLET_TRY(file("conv_frontend.onnx"));
    config.model_config.qwen3_asr.encoder = MURMLET_TRY(file("encoder.onnx"));
    config.model_config.qwen3_asr.decoder = MURMLET_TRY(file("decoder.onnx"));
    config.model_config.qwen3_asr.tokenizer = MURMLET_TRY(file("tokenizer"));
    config.model_config.qwen3_asr.max_total_len = 4'096;
    config.model_config.qwen3_asr.max_new_tokens = 1'024;
    // Scores are divided by the temperature, so a lead of 0.001 grows to 1,000 and sampling comes
    // close to greedy; the fixed seed makes the remaining draws repeatable.
    config.model_config.qwen3_asr.temperature = 0.000001f;
    config.model_config.qwen3_asr.top_p = 0.8f;
    config.model_config.qwen3_asr.seed = 42;
  }
  return ok();
}

Result<void> fill_gpu_detector_config(CStringKeepAlive& keep_alive, const fs::path& model_root,
                                      sherpa_onnx::VadModelConfig& config) {
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = MURMLET_TRY(push_model_path_cstring(keep_alive, gpu_silero_vad_path(model_root)));
  // A probability of 0.25 already counts as speech, which catches faint voices at the price of
  // more noise.
  config.silero_vad.threshold = 0.25f;
  config.silero_vad.min_silence_duration = 0.5f;
  config.silero_vad.min_speech_duration = 0.25f;
  // 512 samples are 32 ms at 16 kHz, the window Silero expects at that rate.
  config.silero_vad.window_size = 512;
  config.silero_vad.max_speech_duration = 20.0f;
  config.sample_rate = 16'000;
  config.num_threads = 1;
  config.provider = push_static_cstring(keep_alive, "cpu");
  return ok();
}

// The recognizer and its detector; their failures are wrapped by the caller.
Result<void> create_gpu_handles(GpuSherpaRuntime& runtime, const fs::path& model_root,
                                const GpuRecognizerSettings& settings) {
  const sherpa_onnx::Functions& f = runtime.handles->functions;
  sherpa_onnx::OfflineRecognizerConfig recognizer_config;
  MURMLET_TRY_VOID(
      fill_gpu_recognizer_config(runtime.strings, model_root, runtime.model_id, settings, recognizer_config));
  sherpa_onnx::VadModelConfig detector_config;
  MURMLET_TRY_VOID(fill_gpu_detector_config(runtime.strings, model_root, detector_config));
  // Stored in the runtime at once, so a later failure of the detector still releases the
  // recognizer with the runtime.
  runtime.handles->recognizer = f.create_recognizer(&recognizer_config);
  if (runtime.handles->recognizer == nullptr)
    return fail("the offline recognizer for " + runtime.model_id + " was not created.");
  // The detector's buffer is 30 seconds long, above the 20 seconds set as the longest stretch of
  // speech.
  runtime.handles->detector = f.create_vad(&detector_config, 30.0f);
  if (runtime.handles->detector == nullptr) {
    return fail("Cannot initialize voice-activity detection for the GPU speech model.");
  }
  return ok();
}

}  // namespace

fs::path gpu_silero_vad_path(const fs::path& model_root) { return gpu_runtime_dir(model_root) / "silero_vad.onnx"; }

// The views point at string literals, so they stay valid for the life of the program.
std::vector<std::string_view> gpu_preload_library_names() { return {kPreloads.begin(), kPreloads.end()}; }

Result<GpuSherpaRuntime> load_gpu_runtime(const fs::path& model_root, std::string_view model_id) {
  const std::string id(model_id);
  auto settings = gpu_recognizer_settings(model_id);
  // The settings are tested first, so the optional is known to hold a value when it is read
  // further down.
  if (!settings || check_cuda_model_install(model_root, model_id, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail(id + " is not installed");
  }
  const fs::path folder = gpu_runtime_dir(model_root);
  const fs::path library_path = folder / kSherpaOnnxLibraryName;
  if (!exists_as_file(library_path)) return fail("The GPU speech runtime is not installed.");

  // Early returns drop the runtime: handles first, then the strings, the library and the preloads.
  GpuSherpaRuntime runtime{.model_id = id};
  // The dynamic loader meets a dependency with a library already loaded under that name, so
  // loading in this order spares the folder from having to be on a search path.
  for (std::string_view name : kPreloads) {
    const fs::path path = folder / name;
    // An absent library is no error here, but one that is present and fails its pin or its loading
    // ends the whole load.
    if (!exists_as_file(path)) continue;
    auto preloaded = open_pinned(model_root, path);
    if (!preloaded) return fail("Cannot load " + path.string() + ": " + preloaded.error().message);
    runtime.preloaded.push_back(std::move(*preloaded));
  }
  auto library = open_pinned(model_root, library_path);
  if (!library) return fail("Cannot load the GPU speech runtime: " + library.error().message);
  runtime.library = std::move(*library);
  // The braces clear the handles, so a runtime dropped before their creation holds null pointers.
  runtime.handles.reset(new sherpa_onnx::Handles{});
  runtime.handles->functions = MURMLET_TRY(bind_gpu_functions(runtime.library));
  auto created = create_gpu_handles(runtime, model_root, *settings);
  if (!created) return fail("Cannot initialize GPU speech recognition: " + created.error().message);
  return runtime;
}

// Undoes the load in reverse: the handles are destroyed by functions inside the library, and the
// library uses the preloaded ones. The loop closes those from the back, because a vector's own
// clearing promises no such order.
void release_gpu_runtime(GpuSherpaRuntime& runtime) {
  runtime.handles.reset();
  runtime.library.handle.reset();
  while (!runtime.preloaded.empty()) runtime.preloaded.pop_back();
  runtime.strings.strings.clear();
}

Result<GpuDecodedText> run_gpu_recognizer(const GpuSherpaRuntime& runtime, std::span<const float> samples) {
  const sherpa_onnx::Functions& f = runtime.handles->functions;
  const sherpa_onnx::OfflineStream* stream = f.create_stream(runtime.handles->recognizer);
  if (stream == nullptr) return fail("Cannot start GPU recognition.");
  // An offline stream takes its whole waveform in one call, before the decode.
  f.accept_waveform(stream, 16'000, samples.data(), static_cast<std::int32_t>(samples.size()));
  f.decode(runtime.handles->recognizer, stream);
  const sherpa_onnx::OfflineRecognizerResult* result = f.get_result(stream);
  // Frees the result and then the stream on each return below, including the two errors; a null
  // result is skipped.
  struct Release {
    const sherpa_onnx::Functions& f;
    const sherpa_onnx::OfflineStream* stream;
    const sherpa_onnx::OfflineRecognizerResult* result;
    ~Release() {
      if (result != nullptr) f.destroy_result(result);
      f.destroy_stream(stream);
    }
  } release{f, stream, result};
  if (result == nullptr) return fail("GPU recognition returned no result.");
  if (result->text == nullptr) return fail("GPU recognition returned an invalid text result.");
  // The text is copied into an owned string before the guard frees the result it came from.
  return GpuDecodedText{lossy_utf8(result->text), result->count};
}

RecognitionResult decode_gpu_segment(const GpuSherpaRuntime& runtime, std::span<const float> samples) {
  if (runtime.model_id == kQwenGpuModel) {
    // An empty segment gives an empty result without a stream being made.
    if (samples.empty()) return RecognitionResult{};
    // The callback keeps nothing between calls, so a repeated attempt starts again from the same
    // samples on a fresh stream.
    QwenDecodeOutcome outcome = decode_qwen3_section_attempts(
        [&]() -> Result<SpeechCompletion> {
          GpuDecodedText decoded = MURMLET_TRY(run_gpu_recognizer(runtime, samples));
          return SpeechCompletion{.text = std::move(decoded.text), .native_token_count = decoded.token_count};
        },
        samples.size(), QwenSectionEngine::gpu);
    return qwen3_section_result(outcome);
  }
  auto decoded = run_gpu_recognizer(runtime, samples);
  if (!decoded) {
    return RecognitionResult{
        .completeness = RecognitionCompleteness::Incomplete,
        .warnings = {runtime.model_id + " GPU segment decode failed (" + decoded.error().message +
                     "); available text was retained for review."},
    };
  }
  // The token count is dropped here; the section algorithm above is what receives it.
  return RecognitionResult{.text = std::move(decoded->text)};
}

}  // namespace murmlet
