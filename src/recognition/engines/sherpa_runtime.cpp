/*
 * Opens sherpa-onnx at run time, binds its C functions into a table and builds a speech runtime
 * for one model id. Loading checks the installation, opens the library and passes it to the
 * binding step, which fills the configuration records, creates a recognizer or starts a local
 * speech server, and creates a voice-activity detector. The records point into strings the runtime
 * owns, so those strings stay beside the handles. Decoding gives each buffer its own stream on the
 * recognizer. Handles must be destroyed while the library is still open, since their destroy
 * functions live in it.
 */
#include "recognition/engines/sherpa_runtime.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "base/text_utf8.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
#include "recognition/engines/sherpa_onnx_api.h"
#include "recognition/engines/verified_native_library.h"

namespace murmlet {

namespace sherpa_onnx {

// Copes with handles that were only partly built: when binding or creation failed, the pointers
// not yet set are null and their destroy calls are skipped. The function table sits inside the
// handles, so the delete has to come last.
void HandlesRelease::operator()(Handles* handles) const {
  if (handles == nullptr) return;
  if (handles->detector != nullptr && handles->functions.destroy_vad != nullptr) {
    handles->functions.destroy_vad(handles->detector);
  }
  if (handles->recognizer != nullptr && handles->functions.destroy_recognizer != nullptr) {
    handles->functions.destroy_recognizer(handles->recognizer);
  }
  delete handles;
}

}  // namespace sherpa_onnx

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kSampleRate = 16'000;

enum class OptionalFamily { whisper, parakeet, qwen3 };

struct OptionalModel {
  OptionalFamily family = OptionalFamily::whisper;
  bool english_only = false;
};

// Maps an id to its family, which decides the model files and settings used later. Whisper ids
// come from the model table, the other two are matched by exact name, and an unknown id gives
// nullopt. The English-only flag is read for Whisper alone when the settings are built.
std::optional<OptionalModel> find_optional_model(std::string_view model_id) {
  if (auto whisper = find_optional_whisper_model(model_id)) {
    return OptionalModel{OptionalFamily::whisper, whisper->english_only};
  }
  if (model_id == "parakeet-tdt-0.6b-v2") return OptionalModel{OptionalFamily::parakeet, true};
  if (model_id == "qwen3-asr-1.7b") return OptionalModel{OptionalFamily::qwen3, false};
  return std::nullopt;
}

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing. Symbolic links are followed, so a link to a regular file passes.
bool leads_to_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// This test decides between the two kinds of runtime: a GGUF model gets the local speech server,
// and the other ids get a sherpa-onnx recognizer.
bool is_gguf_model(std::string_view model_id) { return find_qwen3_gguf_model(model_id).has_value(); }

using SherpaFunctions = sherpa_onnx::Functions;

// Stores a bound address as the member's function pointer type.
template <auto Member>
void store_sherpa_function(SherpaFunctions& functions, void* address) {
  platform::take_symbol(functions.*Member, address);
}

// The members have different function pointer types, so each row carries a small store function
// that knows its own member's type. That lets one array hold all of them and one loop fill them.
struct SherpaFunctionBinding {
  std::string_view name;
  void (*store)(SherpaFunctions&, void*);
};

// Every exported name a runtime binds, with the member it fills.
constexpr std::array<SherpaFunctionBinding, 18> kSherpaFunctionBindings = {{
    {"SherpaOnnxCreateOfflineRecognizer", &store_sherpa_function<&SherpaFunctions::create_recognizer>},
    {"SherpaOnnxDestroyOfflineRecognizer", &store_sherpa_function<&SherpaFunctions::destroy_recognizer>},
    {"SherpaOnnxCreateOfflineStream", &store_sherpa_function<&SherpaFunctions::create_stream>},
    {"SherpaOnnxDestroyOfflineStream", &store_sherpa_function<&SherpaFunctions::destroy_stream>},
    {"SherpaOnnxAcceptWaveformOffline", &store_sherpa_function<&SherpaFunctions::accept_waveform>},
    {"SherpaOnnxDecodeOfflineStream", &store_sherpa_function<&SherpaFunctions::decode>},
    {"SherpaOnnxGetOfflineStreamResult", &store_sherpa_function<&SherpaFunctions::get_result>},
    {"SherpaOnnxDestroyOfflineRecognizerResult", &store_sherpa_function<&SherpaFunctions::destroy_result>},
    {"SherpaOnnxCreateVoiceActivityDetector", &store_sherpa_function<&SherpaFunctions::create_vad>},
    {"SherpaOnnxDestroyVoiceActivityDetector", &store_sherpa_function<&SherpaFunctions::destroy_vad>},
    {"SherpaOnnxVoiceActivityDetectorAcceptWaveform", &store_sherpa_function<&SherpaFunctions::vad_accept>},
    {"SherpaOnnxVoiceActivityDetectorEmpty", &store_sherpa_function<&SherpaFunctions::vad_empty>},
    {"SherpaOnnxVoiceActivityDetectorDetected", &store_sherpa_function<&SherpaFunctions::vad_detected>},
    {"SherpaOnnxVoiceActivityDetectorPop", &store_sherpa_function<&SherpaFunctions::vad_pop>},
    {"SherpaOnnxVoiceActivityDetectorFront", &store_sherpa_function<&SherpaFunctions::vad_front>},
    {"SherpaOnnxDestroySpeechSegment", &store_sherpa_function<&SherpaFunctions::destroy_segment>},
    {"SherpaOnnxVoiceActivityDetectorFlush", &store_sherpa_function<&SherpaFunctions::vad_flush>},
    {"SherpaOnnxVoiceActivityDetectorReset", &store_sherpa_function<&SherpaFunctions::vad_reset>},
}};

// A name without a row gives nullptr, which bind_functions skips silently. The static assertion
// below is what keeps that from happening for the CPU and GPU symbol lists.
const SherpaFunctionBinding* find_sherpa_binding(std::string_view name) {
  const auto found = std::ranges::find(kSherpaFunctionBindings, name, &SherpaFunctionBinding::name);
  return found == kSherpaFunctionBindings.end() ? nullptr : &*found;
}

// Runs at compile time, so adding a symbol to either platform list without a matching row in the
// table stops the build instead of leaving a function pointer unfilled at run time.
constexpr bool binds_every_name(std::span<const std::string_view> names) {
  return std::ranges::all_of(names, [](std::string_view name) {
    return std::ranges::find(kSherpaFunctionBindings, name, &SherpaFunctionBinding::name) !=
           kSherpaFunctionBindings.end();
  });
}
static_assert(binds_every_name(platform::kSherpaOnnxCpuSymbols) && binds_every_name(platform::kSherpaOnnxGpuSymbols),
              "every sherpa-onnx symbol a runtime binds has a member in the binding table");

// The 18 functions of the CPU set; the first missing one is the error.
Result<sherpa_onnx::Functions> bind_cpu_functions(const platform::NativeLibrary& library) {
  auto bound = sherpa_onnx::bind_functions(library, platform::kSherpaOnnxCpuSymbols);
  if (!bound) {
    return fail("Optional speech runtime is missing " + std::string(bound.error().symbol) + ": " +
                platform::format_runtime_load_error(bound.error().error));
  }
  return *bound;
}

// The library: the installation's own sherpa-onnx where it carries one (trusted as part of it),
// else the runtime folder's, which must match its pin right before it is opened.
Result<platform::NativeLibrary> open_optional_library(const fs::path& model_root) {
  auto carried = platform::installed_native_runtimes();
  // An empty path means the installation carries no sherpa-onnx of its own, and the runtime folder
  // under the model root is used. The flag also selects which way the file is opened below.
  const bool from_installation = !carried->sherpa_onnx_library.empty();
  const fs::path path =
      from_installation ? carried->sherpa_onnx_library : sherpa_runtime_dir(model_root) / kSherpaOnnxLibraryName;
  // Checked before opening so that an absent library is reported as not installed, apart from the
  // load errors below that concern a file which exists.
  if (!leads_to_regular_file(path)) return fail("The optional speech runtime is not installed.");
  if (from_installation) {
    auto library = platform::open_native_library(path.native());
    if (!library) {
      return fail("Cannot load the optional speech runtime: " + platform::format_runtime_load_error(library.error()));
    }
    return std::move(*library);
  }
  auto pins = current_model_pins();
  // The pin is looked up by a relative name with forward slashes, here
  // sherpa-runtime-linux-x64/libsherpa-onnx-c-api.so, and not by the file's full path on disk.
  auto library = open_verified_native_library(
      model_root, path, find_file_pin(*pins, "sherpa-runtime-linux-x64/" + std::string(kSherpaOnnxLibraryName)));
  if (!library) return fail("Cannot load the optional speech runtime: " + library.error().message);
  return std::move(*library);
}

// The values of the recognizer configuration that depend on the model.
struct OptionalRecognizerSettings {
  std::string model_type;  // "whisper", "nemo_transducer" or empty for Qwen3-ASR
  std::string language;    // Whisper only: "en" for English-only models
};

// Returns nullopt for exactly the ids find_optional_model rejects. Parakeet sets a model type but
// no language, and Qwen3-ASR leaves both fields at their defaults.
std::optional<OptionalRecognizerSettings> optional_recognizer_settings(std::string_view model_id) {
  auto model = find_optional_model(model_id);
  if (!model) return std::nullopt;
  OptionalRecognizerSettings settings;
  switch (model->family) {
    case OptionalFamily::whisper:
      settings.model_type = "whisper";
      settings.language = model->english_only ? "en" : "";
      break;
    case OptionalFamily::parakeet: settings.model_type = "nemo_transducer"; break;
    case OptionalFamily::qwen3: break;
  }
  return settings;
}

}  // namespace

// A C string ends at its first null byte, so a path with one inside would reach the library cut
// short and could name another file. It is refused here rather than truncated.
Result<std::string> model_path_to_cstring(std::string_view path) {
  if (!is_valid_utf8(path)) return fail("Model path is not valid UTF-8.");
  if (path.find('\0') != std::string_view::npos) return fail("Model path contains an invalid null byte.");
  return std::string(path);
}

// The returned pointer belongs to keep_alive. Appending to a deque leaves existing elements where
// they are, so earlier pointers stay valid. A growing vector could move its strings, and short
// ones keep their characters inside the string object itself.
Result<const char*> push_model_path_cstring(CStringKeepAlive& keep_alive, const fs::path& path) {
  std::string text = MURMLET_TRY(model_path_to_cstring(path.native()));
  return keep_alive.strings.emplace_back(std::move(text)).c_str();
}

// Copies the text first, because a string_view need not end in a null byte and may refer to a
// temporary. The pointer lasts as long as keep_alive keeps its strings.
const char* push_static_cstring(CStringKeepAlive& keep_alive, std::string_view text) {
  return keep_alive.strings.emplace_back(text).c_str();
}

namespace sherpa_onnx {

// Fills the record for one model, with every string stored in keep_alive. Paths are only composed
// here, not checked for existence. A path that cannot become a C string ends the fill early and
// leaves the record half set, so the caller must not use it after an error.
Result<void> fill_optional_recognizer_config(CStringKeepAlive& keep_alive, const fs::path& model_root,
                                             std::string_view model_id, OfflineRecognizerConfig& config) {
  auto model = find_optional_model(model_id);
  auto settings = optional_recognizer_settings(model_id);
  if (!model || !settings) return fail("Unsupported recognizer: " + std::string(model_id));
  // Zeroing first leaves each field not assigned below as null or zero, including the paths of the
  // two families that are not chosen. Without it the library would read indeterminate pointers.
  std::memset(&config, 0, sizeof config);
  const fs::path folder = optional_model_dir(model_root, model_id);
  auto file = [&](std::string_view name) { return push_model_path_cstring(keep_alive, folder / name); };
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = 128;
  config.model_config.num_threads = 2;
  config.model_config.provider = push_static_cstring(keep_alive, "cpu");
  config.decoding_method = push_static_cstring(keep_alive, "greedy_search");
  switch (model->family) {
    case OptionalFamily::whisper:
      config.model_config.whisper.encoder = MURMLET_TRY(file("encoder.int8.onnx"));
      config.model_config.whisper.decoder = MURMLET_TRY(file("decoder.int8.onnx"));
      config.model_config.whisper.language = push_static_cstring(keep_alive, settings->language);
      config.model_config.whisper.task = push_static_cstring(keep_alive, "transcribe");
      config.model_config.tokens = MURMLET_TRY(file("tokens.txt"));
      config.model_config.model_type = push_static_cstring(keep_alive, settings->model_type);
      break;
    case OptionalFamily::parakeet:
      config.model_config.transducer.a = MURMLET_TRY(file("encoder.int8.onnx"));
      config.model_config.transducer.b = MURMLET_TRY(file("decoder.int8.onnx"));
      config.model_config.transducer.c = MURMLET_TRY(file("joiner.int8.onnx"));
      config.model_config.tokens = MURMLET_TRY(file("tokens.txt"));
      config.model_config.model_type = push_static_cstring(keep_alive, settings->model_type);
      break;
    // Qwen3-ASR gets a tokenizer path of its own, so tokens and model_type stay null from the
    // zeroing above.
    case OptionalFamily::qwen3:
      config.model_config.qwen3_asr.conv_frontend = MURMLET_TRY(file("conv_frontend.onnx"));
      config.model_config.qwen3_asr.encoder = MURMLET_TRY(file("encoder.int8.onnx"));
      config.model_config.qwen3_asr.decoder = MURMLET_TRY(file("decoder.int8.onnx"));
      config.model_config.qwen3_asr.tokenizer = MURMLET_TRY(file("tokenizer"));
      config.model_config.qwen3_asr.max_total_len = 512;
      // The section details report this limit as 256 and suspect truncation above 255 tokens.
      // Change those two values in write_qwen3_section_details together with this one.
      config.model_config.qwen3_asr.max_new_tokens = 256;
      // A temperature this close to zero makes the likeliest token win practically every time, and
      // the fixed seed below keeps what sampling remains repeatable.
      config.model_config.qwen3_asr.temperature = 0.000001f;
      config.model_config.qwen3_asr.top_p = 0.8f;
      config.model_config.qwen3_asr.seed = 42;
      break;
  }
  return ok();
}

// Shares the string list with the recognizer configuration, so both records depend on the same
// owner. The settings are the same for all models except the speech threshold.
Result<void> fill_optional_detector_config(CStringKeepAlive& keep_alive, const fs::path& model_root,
                                           std::string_view model_id, VadModelConfig& config) {
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = MURMLET_TRY(push_model_path_cstring(keep_alive, silero_model_path(model_root)));
  // A lower threshold accepts quieter or less certain audio as speech, so models other than
  // Qwen3-ASR get the more permissive detector.
  config.silero_vad.threshold = is_qwen3_asr_model(model_id) ? 0.5f : 0.25f;
  config.silero_vad.min_silence_duration = 0.5f;
  config.silero_vad.min_speech_duration = 0.25f;
  // Counted in samples, unlike the durations around it, which are in seconds: 512 samples at 16
  // kHz are 32 ms.
  config.silero_vad.window_size = 512;
  config.silero_vad.max_speech_duration = 20.0f;
  config.sample_rate = kSampleRate;
  config.num_threads = 1;
  config.provider = push_static_cstring(keep_alive, "cpu");
  return ok();
}

}  // namespace sherpa_onnx

bool is_qwen3_asr_model(std::string_view model_id) { return model_id == "qwen3-asr-1.7b" || is_gguf_model(model_id); }

// Checks run from cheap to costly: the id, then the installed model, then the library, which is
// not opened for a model that is missing. An id must be known both to the install tables here and
// to find_optional_model, or a non-GGUF model passes this function's checks and then fails while
// its configuration is filled.
Result<OptionalSherpaRuntime> load_optional_sherpa_runtime(const fs::path& model_root, std::string_view model_id) {
  const std::string id(model_id);
  if (find_cuda_speech_model(model_id))
    return fail("GPU model " + id + ", needs the CUDA adapter; not a CPU fallback.");
  InstallCheck state = InstallCheck::Missing;
  if (is_gguf_model(model_id)) {
    state = qwen3_gguf_install_state(model_root, model_id, WaitForDigest::Yes);
  } else if (find_optional_whisper_model(model_id)) {
    state = optional_whisper_install_state(model_root, model_id, WaitForDigest::Yes);
  } else if (find_optional_sherpa_model(model_id)) {
    state = optional_sherpa_install_state(model_root, model_id, WaitForDigest::Yes);
  } else {
    return fail("Unsupported recognizer: " + id);
  }
  // Any state other than Installed ends here with the same message, so callers cannot tell from
  // the text which check failed.
  if (state != InstallCheck::Installed) return fail(id + " is not installed");
  platform::NativeLibrary library = MURMLET_TRY(open_optional_library(model_root));
  return bind_optional_sherpa_runtime(std::move(library), model_root, model_id);
}

Result<OptionalSherpaRuntime> bind_optional_sherpa_runtime(platform::NativeLibrary library, const fs::path& model_root,
                                                           std::string_view model_id) {
  // Every early return below drops the runtime, which destroys what was made, frees the strings
  // and closes the library.
  OptionalSherpaRuntime runtime{.library = std::move(library), .model_id = std::string(model_id)};
  // The handles exist before anything is created, so each object made below has an owner as soon
  // as it is stored. Value initialization gives the release code known pointers to test if binding
  // fails on the next line.
  runtime.handles.reset(new sherpa_onnx::Handles{});
  runtime.handles->functions = MURMLET_TRY(bind_cpu_functions(runtime.library));
  const sherpa_onnx::Functions& f = runtime.handles->functions;
  const bool gguf = is_gguf_model(model_id);

  // For a GGUF model this record is never filled, and the branch that would read it is skipped.
  sherpa_onnx::OfflineRecognizerConfig recognizer_config;
  if (!gguf) {
    MURMLET_TRY_VOID(
        sherpa_onnx::fill_optional_recognizer_config(runtime.strings, model_root, model_id, recognizer_config));
  }
  sherpa_onnx::VadModelConfig detector_config;
  // Both configurations are finished before a server is started or a model is loaded, so a bad
  // path fails while there is still nothing to stop.
  MURMLET_TRY_VOID(sherpa_onnx::fill_optional_detector_config(runtime.strings, model_root, model_id, detector_config));

  if (gguf) {
    runtime.server = MURMLET_TRY(start_local_speech_server(model_root, model_id));
  } else {
    runtime.handles->recognizer = f.create_recognizer(&recognizer_config);
    if (runtime.handles->recognizer == nullptr) {
      return fail("Cannot initialize speech recognition: " + runtime.model_id);
    }
  }
  // The second argument is the length of the detector's audio buffer in seconds. It exceeds the
  // 20-second max_speech_duration set above, so a longest segment fits; raise both together.
  runtime.handles->detector = f.create_vad(&detector_config, 30.0f);
  if (runtime.handles->detector == nullptr) {
    // The server is stopped explicitly on this path before the runtime is dropped. It is the one
    // failure that can occur after a server has started.
    if (runtime.server) stop_local_speech_server(std::move(*runtime.server));
    return fail("Cannot initialize voice-activity detection for the optional speech model.");
  }
  return runtime;
}

// The handles go first because destroying them calls into the library closed on the next line. The
// strings go last, when no object that was configured with them is left. Afterwards
// run_optional_sherpa_recognizer reports an error, as it finds no handles.
void release_optional_sherpa_runtime(OptionalSherpaRuntime& runtime) {
  runtime.handles.reset();
  runtime.library.handle.reset();
  if (runtime.server) stop_local_speech_server(std::move(*runtime.server));
  // Moving the server out leaves the optional still engaged. Without this reset,
  // decode_qwen3_section_with_review would still take the server path on a released runtime.
  runtime.server.reset();
  runtime.strings.strings.clear();
}

Result<SpeechCompletion> run_optional_sherpa_recognizer(const OptionalSherpaRuntime& runtime,
                                                        std::span<const float> samples) {
  // A runtime whose speech server stands in for the recognizer has none to stream on.
  if (!runtime.handles || runtime.handles->recognizer == nullptr)
    return fail("Cannot start optional-model recognition.");
  const sherpa_onnx::Functions& f = runtime.handles->functions;
  const sherpa_onnx::OfflineStream* stream = f.create_stream(runtime.handles->recognizer);
  if (stream == nullptr) return fail("Cannot start optional-model recognition.");
  f.accept_waveform(stream, kSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
  f.decode(runtime.handles->recognizer, stream);
  const sherpa_onnx::OfflineRecognizerResult* result = f.get_result(stream);
  // The result and the stream go on every path out.
  struct Release {
    const sherpa_onnx::Functions& f;
    const sherpa_onnx::OfflineStream* stream;
    const sherpa_onnx::OfflineRecognizerResult* result;
    ~Release() {
      if (result != nullptr) f.destroy_result(result);
      f.destroy_stream(stream);
    }
  } release{f, stream, result};

  SpeechCompletion completion;
  // No result object counts as a successful decode with a default completion, not as an error. For
  // Qwen3-ASR the section code then judges that output like any other.
  if (result == nullptr) return completion;
  if (result->text != nullptr) completion.text = lossy_utf8(result->text);
  completion.native_token_count = result->count;
  // Token pieces are gathered for Qwen3-ASR alone. Other models return here, so their count is
  // passed on without the range checks below.
  if (!is_qwen3_asr_model(runtime.model_id)) return completion;
  const std::int32_t count = result->count;
  // The count comes from the library and must be checked before the cast to size_t and the
  // reserve: -1 would turn into a huge size. 4,096 is still accepted and 4,097 is refused. A count
  // of zero passes even with a null array and yields an empty list that is present, not an absent
  // one.
  if (count < 0) return fail("Optional-model recognition returned a negative token count.");
  if (count > 4'096) return fail("Optional-model recognition returned an invalid token count.");
  if (count > 0 && result->tokens_arr == nullptr) {
    return fail("Optional-model recognition returned tokens without a token array.");
  }
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const char* piece = result->tokens_arr[i];
    if (piece == nullptr) return fail("Optional-model recognition returned a null token piece.");
    pieces.push_back(lossy_utf8(piece));
  }
  completion.token_pieces = std::move(pieces);
  return completion;
}

}  // namespace murmlet

namespace murmlet::sherpa_onnx {

// Names and addresses are matched by position: entry i of the bound addresses belongs to names[i].
// A missing symbol ends the call before any member is stored, so the caller gets no partly filled
// table.
std::expected<Functions, platform::MissingNativeSymbol> bind_functions(const platform::NativeLibrary& library,
                                                                       std::span<const std::string_view> names) {
  auto bound = platform::bind_native_symbols(library, names);
  if (!bound) return std::unexpected(std::move(bound.error()));
  Functions functions;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The static check above holds every set a runtime binds to the table.
    if (const SherpaFunctionBinding* binding = find_sherpa_binding(names[i])) binding->store(functions, (*bound)[i]);
  }
  return functions;
}

}  // namespace murmlet::sherpa_onnx
