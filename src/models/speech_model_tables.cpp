/*
 * Builds the tables of speech models and runtime files by joining fixed rows with the pins in
 * force, and answers whether those files are installed and intact. Each call to a table function
 * makes its table anew, so lookups by id hand out their own copies. The install checks turn a
 * table into expected files, pass them with a folder to the shared verification functions and fold
 * the results. A runtime carried by the installation takes precedence over the copy in the models
 * folder, for ONNX Runtime as for the llama server.
 */
#include "models/speech_model_tables.h"

#include <fcntl.h>

#include <array>
#include <fmt/format.h>
#include <utility>

#include "base/text_utf8.h"
#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/shared_onnx_runtime.h"
#include "platform/files.h"
#include "platform/native_runtimes.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The two names of one file: `remote` is part of its pin key, `local` is what the install check
// looks for in the model's folder. Both are views, so the text behind them has to live until
// pinned_files has copied it.
struct FileNames {
  std::string_view remote;
  std::string_view local;
};

// The key is built from the remote name: encoder.onnx of Whisper Small is looked up as
// "sherpa-onnx-whisper-small/small-encoder.onnx". A file without a pin is kept in the record with
// size 0 and an empty digest.
SpeechModelFile pinned_file(const ModelPins& pins, std::string_view repository_key, FileNames names) {
  FilePin pin = find_file_pin(pins, fmt::format("{}/{}", repository_key, names.remote)).value_or(FilePin{});
  return {std::string(names.remote), std::string(names.local), pin.sha256, pin.size_bytes};
}

// A template so that a span and a plain array of names can both be passed; the order of the names
// is kept.
template <class Names>
std::vector<SpeechModelFile> pinned_files(const ModelPins& pins, std::string_view repository_key, const Names& names) {
  std::vector<SpeechModelFile> files;
  for (const FileNames& file : names) files.push_back(pinned_file(pins, repository_key, file));
  return files;
}

// A key without a pin gives empty repository and revision texts, so the model still appears in its
// table.
RepositoryPin repository_of(const ModelPins& pins, std::string_view key) {
  return find_repository_pin(pins, key).value_or(RepositoryPin{});
}

// Name and key are passed separately because one need not follow from the other: the licence
// installed as ONNXRUNTIME-LICENSE is pinned under its path in the release archive.
ExpectedFile expected_file(const ModelPins& pins, std::string_view name, std::string_view pin_key) {
  FilePin pin = find_file_pin(pins, pin_key).value_or(FilePin{});
  return {std::string(name), pin.size_bytes, pin.sha256};
}

constexpr std::string_view kCudaPlatformText =
    "Windows x64 with an NVIDIA GPU: CUDA 13.x and cuDNN 9.x through the sherpa-onnx 1.13.8 CUDA runtime. There is "
    "no AMD path.";
constexpr std::string_view kCudaVerificationNote =
    "Every file is checked against its pinned size and SHA-256 digest before the model loads.";
constexpr std::string_view kWhisperCudaRuntime =
    "sherpa-onnx-1.13.8-cuda13 (OfflineWhisper fp32, transcribe, CUDA provider; VAD CPU)";

// The same keys as in shared_onnx_runtime.h. A new runtime version has to reach both places and
// the file name in speech_vad_runtime_files; a key that finds no pin raises no error but gives
// size 0 and an empty digest.
constexpr std::string_view kSpeechDetectorLibraryPin = "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib";
constexpr std::string_view kSpeechDetectorLicencePin = "onnxruntime-osx-arm64-1.28.2/LICENSE";

// Each name is also the last part of its pin key. The length is written out, so a seventeenth name
// without a new length fails to compile, while a removed one would leave an empty name at the end.
constexpr std::array<std::string_view, 16> kGpuRuntimeFiles = {
    "sherpa-onnx-c-api.dll",
    "onnxruntime.dll",
    "onnxruntime_providers_shared.dll",
    "onnxruntime_providers_cuda.dll",
    "cublas64_13.dll",
    "cublasLt64_13.dll",
    "cudnn64_9.dll",
    "cudnn_adv64_9.dll",
    "cudnn_cnn64_9.dll",
    "cudnn_engines_precompiled64_9.dll",
    "cudnn_engines_runtime_compiled64_9.dll",
    "cudnn_engines_tensor_ir64_9.dll",
    "cudnn_ext64_9.dll",
    "cudnn_graph64_9.dll",
    "cudnn_heuristic64_9.dll",
    "cudnn_ops64_9.dll",
};

// What makes a runtime in the models folder complete. A carried runtime is held against
// platform::kLlamaRuntimeFileNames instead.
constexpr std::array<std::string_view, 6> kLlamaRuntimeFiles = {
    "llama-server",      "libggml-metal.dylib", "libggml-base.dylib",
    "libggml-cpu.dylib", "libllama.dylib",      "libllama-server-impl.dylib",
};

// Bounds the memory that reading a release marker can take.
constexpr std::size_t kReleaseMarkerCapBytes = 65'536;

}  // namespace

std::vector<GpuSpeechModel> cuda_speech_models() {
  auto pins = current_model_pins();
  // Captures `pins` by reference and is used within this call, while `pins` is alive. The views
  // are copied into strings, so the result outlives the arrays below. Nearly all parameters have
  // the same type, so two swapped arguments would still compile.
  auto record = [&](std::string_view id, std::string_view title, std::string_view family, std::string_view language,
                    std::string_view repository_key, std::span<const FileNames> files, std::string_view licence,
                    std::string_view precision, std::string_view runtime, std::string_view note) {
    RepositoryPin repository = repository_of(*pins, repository_key);
    return GpuSpeechModel{
        .id = std::string(id),
        .title = std::string(title),
        .family = std::string(family),
        .language = std::string(language),
        .repository_key = std::string(repository_key),
        .repository = repository.repository,
        .revision = repository.revision,
        .files = pinned_files(*pins, repository_key, files),
        .licence = std::string(licence),
        .precision = std::string(precision),
        .runtime = std::string(runtime),
        .platform = std::string(kCudaPlatformText),
        .note = std::string(note),
        .verification_note = std::string(kCudaVerificationNote),
    };
  };

  // The size prefix is dropped locally, so the Whisper models here share the names encoder.onnx,
  // decoder.onnx and tokens.txt, each in its own folder.
  constexpr FileNames whisper_small[] = {{"small-encoder.onnx", "encoder.onnx"},
                                         {"small-decoder.onnx", "decoder.onnx"},
                                         {"small-tokens.txt", "tokens.txt"}};
  // The weights keep their remote name although the encoder is renamed: an ONNX model stores the
  // relative path of its external data, which a renamed file would no longer match.
  constexpr FileNames whisper_turbo[] = {{"turbo-encoder.onnx", "encoder.onnx"},
                                         {"turbo-encoder.weights", "turbo-encoder.weights"},
                                         {"turbo-decoder.onnx", "decoder.onnx"},
                                         {"turbo-tokens.txt", "tokens.txt"}};
  constexpr FileNames parakeet[] = {{"encoder.fp16.onnx", "encoder.fp16.onnx"},
                                    {"decoder.fp16.onnx", "decoder.fp16.onnx"},
                                    {"joiner.fp16.onnx", "joiner.fp16.onnx"},
                                    {"tokens.txt", "tokens.txt"}};
  // The tokenizer files lie in a subfolder on both sides. The slash becomes part of the local path
  // and of the key, as in "qwen3-asr-1.7b-onnx-fp16/tokenizer/vocab.json".
  constexpr FileNames qwen[] = {{"conv_frontend.onnx", "conv_frontend.onnx"},
                                {"encoder.onnx", "encoder.onnx"},
                                {"encoder.onnx.data", "encoder.onnx.data"},
                                {"decoder.onnx", "decoder.onnx"},
                                {"decoder.onnx.data", "decoder.onnx.data"},
                                {"tokenizer/merges.txt", "tokenizer/merges.txt"},
                                {"tokenizer/tokenizer_config.json", "tokenizer/tokenizer_config.json"},
                                {"tokenizer/vocab.json", "tokenizer/vocab.json"}};
  constexpr FileNames whisper_tiny[] = {
      {"tiny-encoder.onnx", "encoder.onnx"}, {"tiny-decoder.onnx", "decoder.onnx"}, {"tiny-tokens.txt", "tokens.txt"}};

  // An id is also the model's folder name under "optional", so changing one would make an
  // installed copy look missing. The "-cuda" ending keeps "whisper-small-fp32-cuda" apart from
  // "whisper-small" in the table below.
  std::vector<GpuSpeechModel> models;
  models.push_back(record("whisper-small-fp32-cuda", "Whisper Small (FP32 CUDA preview)", "whisper", "Multilingual",
                          "sherpa-onnx-whisper-small", whisper_small,
                          "MIT (OpenAI Whisper weights; sherpa export/runtime Apache-2.0)", "fp32", kWhisperCudaRuntime,
                          "Preview: Whisper Small on an NVIDIA GPU."));
  models.push_back(record("whisper-large-v3-turbo-fp32-cuda", "Whisper Large v3 Turbo (FP32 CUDA preview)", "whisper",
                          "Multilingual", "sherpa-onnx-whisper-turbo", whisper_turbo,
                          "MIT (OpenAI Whisper weights; sherpa ONNX export/runtime Apache-2.0)", "fp32",
                          kWhisperCudaRuntime, "Preview: Whisper Large v3 Turbo on an NVIDIA GPU."));
  models.push_back(record("parakeet-tdt-0.6b-v2-fp16-cuda", "Parakeet TDT v2 (FP16 CUDA preview)", "parakeet",
                          "English", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-fp16", parakeet,
                          "CC-BY-4.0 (NVIDIA Parakeet TDT 0.6B v2 weights, converted to ONNX FP16; "
                          "https://creativecommons.org/licenses/by/4.0/). Runtime Apache-2.0.",
                          "fp16", "sherpa-onnx-1.13.8-cuda13 (OfflineNemoTransducer fp16, CUDA provider; VAD CPU)",
                          "Preview: English transcription with Parakeet TDT on an NVIDIA GPU."));
  models.push_back(record("qwen3-asr-1.7b-fp16-cuda", "Qwen3-ASR 1.7B (FP16 CUDA)", "qwen", "Multilingual",
                          "qwen3-asr-1.7b-onnx-fp16", qwen,
                          "Apache-2.0 (Qwen/Qwen3-ASR-1.7B weights, FP16 ONNX export by another publisher; sherpa "
                          "runtime Apache-2.0)",
                          "fp16",
                          "sherpa-onnx-1.13.8-cuda13 (OfflineQwen3ASR fp16, transcribe, CUDA provider; VAD CPU)",
                          "Qwen3-ASR 1.7B on an NVIDIA GPU."));
  models.push_back(record("whisper-tiny-fp32-cuda", "Whisper Tiny (FP32 CUDA)", "whisper", "Multilingual",
                          "sherpa-onnx-whisper-tiny", whisper_tiny,
                          "MIT (OpenAI Whisper weights; sherpa runtime Apache-2.0)", "fp32", kWhisperCudaRuntime,
                          "Whisper Tiny on an NVIDIA GPU."));
  return models;
}

// The rows carry no file lists because the names follow from the size name: "base.en" gives
// base.en-encoder.int8.onnx, base.en-decoder.int8.onnx and base.en-tokens.txt, which are stored
// without the prefix.
std::vector<OptionalWhisperModel> optional_whisper_models() {
  struct Row {
    std::string_view id;
    std::string_view size_name;
    std::string_view title;
    std::string_view repository_key;
    bool english_only;
    bool older;
  };
  constexpr Row rows[] = {
      {"whisper-tiny", "tiny", "Whisper Tiny", "sherpa-onnx-whisper-tiny", false, false},
      {"whisper-tiny.en", "tiny.en", "Whisper Tiny (English)", "sherpa-onnx-whisper-tiny.en", true, false},
      {"whisper-base", "base", "Whisper Base", "sherpa-onnx-whisper-base", false, false},
      {"whisper-base.en", "base.en", "Whisper Base (English)", "sherpa-onnx-whisper-base.en", true, false},
      {"whisper-small", "small", "Whisper Small", "sherpa-onnx-whisper-small", false, false},
      {"whisper-small.en", "small.en", "Whisper Small (English)", "sherpa-onnx-whisper-small.en", true, false},
      {"whisper-medium", "medium", "Whisper Medium", "sherpa-onnx-whisper-medium", false, false},
      {"whisper-medium.en", "medium.en", "Whisper Medium (English)", "sherpa-onnx-whisper-medium.en", true, false},
      {"whisper-large-v3", "large-v3", "Whisper Large v3", "sherpa-onnx-whisper-large-v3", false, false},
      {"whisper-large-v3-turbo", "large-v3-turbo", "Whisper Large v3 Turbo", "sherpa-onnx-whisper-turbo", false, false},
      {"whisper-large-v1", "large-v1", "Whisper Large v1 (older)", "sherpa-onnx-whisper-large-v1", false, true},
      {"whisper-large-v2", "large-v2", "Whisper Large v2 (older)", "sherpa-onnx-whisper-large-v2", false, true},
  };
  auto pins = current_model_pins();
  std::vector<OptionalWhisperModel> models;
  for (const Row& row : rows) {
    // The turbo export names its files after "turbo", not after its size name.
    std::string prefix = row.id == "whisper-large-v3-turbo" ? "turbo" : std::string(row.size_name);
    std::string encoder = prefix + "-encoder.int8.onnx";
    std::string decoder = prefix + "-decoder.int8.onnx";
    std::string tokens = prefix + "-tokens.txt";
    // Holds views into the three strings above, which therefore have to be named variables that
    // live through the pinned_files call; views of temporaries would dangle.
    const FileNames names[] = {{encoder, "encoder.int8.onnx"}, {decoder, "decoder.int8.onnx"}, {tokens, "tokens.txt"}};
    RepositoryPin repository = repository_of(*pins, row.repository_key);
    models.push_back(OptionalWhisperModel{
        .id = std::string(row.id),
        .size_name = std::string(row.size_name),
        .title = std::string(row.title),
        .family = "whisper",
        .repository_key = std::string(row.repository_key),
        .repository = repository.repository,
        .revision = repository.revision,
        .files = pinned_files(*pins, row.repository_key, names),
        .licence = "MIT (OpenAI Whisper weights; sherpa-onnx runtime Apache-2.0)",
        .english_only = row.english_only,
        .older = row.older,
    });
  }
  return models;
}

std::vector<OptionalSherpaModel> optional_sherpa_models() {
  auto pins = current_model_pins();
  // Works like the lambda in cuda_speech_models: the pins are borrowed for the call and the texts
  // are copied into the record.
  auto record = [&](std::string_view id, std::string_view title, std::string_view subtitle,
                    std::string_view repository_key, std::span<const FileNames> files) {
    RepositoryPin repository = repository_of(*pins, repository_key);
    return OptionalSherpaModel{
        .id = std::string(id),
        .title = std::string(title),
        .subtitle = std::string(subtitle),
        .repository_key = std::string(repository_key),
        .repository = repository.repository,
        .revision = repository.revision,
        .files = pinned_files(*pins, repository_key, files),
    };
  };
  // Remote and local names are equal in both lists here. The pairs are still needed, since the pin
  // key uses the first and the install check the second.
  constexpr FileNames parakeet[] = {{"encoder.int8.onnx", "encoder.int8.onnx"},
                                    {"decoder.int8.onnx", "decoder.int8.onnx"},
                                    {"joiner.int8.onnx", "joiner.int8.onnx"},
                                    {"tokens.txt", "tokens.txt"}};
  constexpr FileNames qwen[] = {{"conv_frontend.onnx", "conv_frontend.onnx"},
                                {"encoder.int8.onnx", "encoder.int8.onnx"},
                                {"decoder.int8.onnx", "decoder.int8.onnx"},
                                {"tokenizer/merges.txt", "tokenizer/merges.txt"},
                                {"tokenizer/tokenizer_config.json", "tokenizer/tokenizer_config.json"},
                                {"tokenizer/vocab.json", "tokenizer/vocab.json"}};
  std::vector<OptionalSherpaModel> models;
  models.push_back(record("parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "English · NVIDIA Parakeet TDT 0.6B v2",
                          "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", parakeet));
  models.push_back(record("qwen3-asr-1.7b", "Qwen3-ASR 1.7B", "Multilingual · Qwen3-ASR 1.7B",
                          "sherpa-onnx-qwen3-asr-1.7B-int8", qwen));
  return models;
}

std::optional<GpuSpeechModel> find_cuda_speech_model(std::string_view id) {
  // The range-for keeps the temporary table alive until the loop ends, so the match can be moved
  // out without a copy and without harm to a shared table.
  for (GpuSpeechModel& model : cuda_speech_models()) {
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

std::optional<OptionalWhisperModel> find_optional_whisper_model(std::string_view id) {
  // The twelve rows are built anew for each lookup, so the result follows the pins in force at
  // that moment, and a caller with many ids pays for the table each time.
  for (OptionalWhisperModel& model : optional_whisper_models()) {
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

std::optional<OptionalSherpaModel> find_optional_sherpa_model(std::string_view id) {
  // Covers just the two sherpa rows; an id from the Whisper or CUDA table finds nothing here.
  for (OptionalSherpaModel& model : optional_sherpa_models()) {
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

// Uses the local name, because verification looks in the installed folder. The size comes before
// the digest in ExpectedFile but after it in SpeechModelFile, so the members are named one by one.
std::vector<ExpectedFile> expected_model_files(const std::vector<SpeechModelFile>& files) {
  std::vector<ExpectedFile> expected;
  for (const SpeechModelFile& file : files) expected.push_back({file.local_name, file.size_bytes, file.sha256});
  return expected;
}

// `name` has to be relative, since joining an absolute path would replace `root`. The checks below
// pass an id that was first found in a table.
fs::path optional_model_dir(const fs::path& root, std::string_view name) { return root / "optional" / name; }
fs::path sherpa_runtime_dir(const fs::path& root) { return root / "optional" / "sherpa-runtime"; }
fs::path gpu_runtime_dir(const fs::path& root) { return root / "optional" / "gpu-runtime-cuda13"; }
// Separate from sherpa_runtime_dir, so the detector's copy of ONNX Runtime and the shared one can
// be present or missing independently.
fs::path speech_vad_dir(const fs::path& root) { return root / "optional" / "speech-vad"; }

fs::path silero_model_path(const fs::path& root) { return speech_vad_dir(root) / "silero_vad.onnx"; }
fs::path llama_metal_runtime_dir(const fs::path& root) { return root / "llama.cpp" / "runtime" / "mac-arm64"; }

std::vector<ExpectedFile> speech_vad_runtime_files() {
  auto pins = current_model_pins();
  // The detector loads the runtime the installation carries: its folder holds only the model.
  if (carried_onnx_runtime_state()) return {expected_file(*pins, "silero_vad.onnx", kSileroPin)};
  // Without a carried runtime the folder needs its own library and licence, so three files are
  // expected instead of one. The test above asks whether there is a carried state, not what it
  // says: a carried library that is missing also gives the short list, and
  // check_sherpa_runtime_files reports the loss.
  return {
      expected_file(*pins, "libonnxruntime.1.28.2.dylib", kSpeechDetectorLibraryPin),
      expected_file(*pins, "ONNXRUNTIME-LICENSE", kSpeechDetectorLicencePin),
      expected_file(*pins, "silero_vad.onnx", kSileroPin),
  };
}

std::vector<ExpectedFile> gpu_runtime_files() {
  auto pins = current_model_pins();
  std::vector<ExpectedFile> files;
  for (std::string_view name : kGpuRuntimeFiles) {
    // cublas64_13.dll, for instance, is pinned as "gpu-runtime-cuda13/cublas64_13.dll".
    files.push_back(expected_file(*pins, name, fmt::format("gpu-runtime-cuda13/{}", name)));
  }
  // The voice activity model shares its pin with the copy in the speech-vad folder. It brings the
  // list to seventeen files, so the GPU folder is checked without regard to that other copy.
  files.push_back(expected_file(*pins, "silero_vad.onnx", kSileroPin));
  return files;
}

// The models of this catalogue are one file each, so a single verification is enough. An unknown
// id also gives Missing, and a caller can't tell it from a model that is not installed.
InstallCheck check_catalog_model_files(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto model = find_whisper_metal_model(id);
  if (!model) return InstallCheck::Missing;
  return verify_model_file(wait, root, optional_model_dir(root, id) / model->file_name, model->size_bytes,
                           model->sha256);
}

// An unknown id returns before any file is examined. For a known one both checks run before the
// fold, so a missing runtime does not keep the model's files from being looked at.
InstallCheck check_cuda_model_install(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto model = find_cuda_speech_model(id);
  if (!model) return InstallCheck::Missing;
  // The runtime first: with waiting, its files are hashed before the model's.
  InstallCheck runtime = check_gpu_runtime_files(root, wait);
  InstallCheck files =
      check_model_file_list(expected_model_files(model->files), optional_model_dir(root, model->id), root, wait);
  return fold_install_checks({runtime, files});
}

// Takes no model id because the CUDA models share this one folder.
InstallCheck check_gpu_runtime_files(const fs::path& root, WaitForDigest wait) {
  return check_model_file_list(gpu_runtime_files(), gpu_runtime_dir(root), root, wait);
}

InstallCheck check_sherpa_runtime_files(const fs::path& root, WaitForDigest wait) {
  InstallCheck files = check_model_file_list(speech_vad_runtime_files(), speech_vad_dir(root), root, wait);
  // With a carried runtime the file list holds just the voice activity model, so the library's
  // state has to be folded in here. Without this step a lost library would go unnoticed while the
  // model alone verified as installed.
  if (auto carried = carried_onnx_runtime_state()) return fold_install_checks({*carried, files});
  return files;
}

// An empty result means that the installation carries no runtime, and it sends callers to the
// models folder. A carried library that is gone gives Missing instead, so they don't fall back to
// a downloaded copy. No digest is computed, hence no wait parameter.
std::optional<InstallCheck> carried_onnx_runtime_state() {
  auto carried = platform::installed_native_runtimes();
  if (carried->onnx_runtime_library.empty()) return std::nullopt;
  // The installation's own runtime is trusted as part of it: present is installed.
  return platform::is_regular_file_following_links(carried->onnx_runtime_library) ? InstallCheck::Installed
                                                                                  : InstallCheck::Missing;
}

InstallCheck check_vad_runtime_files(SpeechPlatform platform, const fs::path& root, WaitForDigest wait) {
  // AppleMetal is the one platform sent to the speech-vad folder; a new SpeechPlatform value would
  // take the other branch without a compile error.
  if (platform == SpeechPlatform::AppleMetal) return check_sherpa_runtime_files(root, wait);
  return sherpa_runtime_install_state(root, wait);
}

bool llama_runtime_release_ok(const fs::path& root) {
  auto carried = platform::installed_native_runtimes();
  // A carried folder decides alone: with one file missing the answer is false, even if the models
  // folder holds a complete runtime. The helper returns the missing name, so an empty result means
  // complete.
  if (!carried->llama_dir.empty()) return !first_missing_carried_llama_runtime_file(carried->llama_dir);
  return metal_runtime_folder_ok(root);
}

// The marker is checked before the files because another release can have files of the same names,
// which their presence alone would not reveal.
bool metal_runtime_folder_ok(const fs::path& root) {
  const fs::path folder = llama_metal_runtime_dir(root);
  // Opened without blocking so that a FIFO in the marker's place can't hang the check; the kind is
  // then asked of the opened file before anything is read.
  auto marker = platform::open_path(folder / kLlamaRuntimeReleaseMarker, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!marker) return false;
  auto status = platform::open_file_status(*marker);
  if (!status || status->kind != platform::FileKind::Regular) return false;
  auto text = platform::read_up_to(*marker, kReleaseMarkerCapBytes);
  // Trimming lets a marker that ends in a newline match. The rest has to equal the expected
  // release exactly, so a runtime of another release counts as not installed.
  if (!text || trim_ascii_white_space(*text) != kLlamaRuntimeRelease) return false;
  return !first_missing_llama_runtime_file(folder);
}

// Stops at the first gap, so the result names one file even when several are missing. The view
// points into the constant table and stays valid after the call. A symbolic link counts when it
// leads to a regular file.
std::optional<std::string_view> first_missing_llama_runtime_file(const fs::path& folder) {
  for (std::string_view name : kLlamaRuntimeFiles) {
    if (!platform::is_regular_file_following_links(folder / name)) return name;
  }
  return std::nullopt;
}

// Differs from the function above in its list of names, since a carried folder has its own set of
// required files.
std::optional<std::string_view> first_missing_carried_llama_runtime_file(const fs::path& folder) {
  for (std::string_view name : platform::kLlamaRuntimeFileNames) {
    if (!platform::is_regular_file_following_links(folder / name)) return name;
  }
  return std::nullopt;
}

// Joins the path without looking for the file; llama_server_exe_path calls it after
// llama_runtime_release_ok has passed.
std::optional<fs::path> carried_llama_server_path() {
  auto carried = platform::installed_native_runtimes();
  if (carried->llama_dir.empty()) return std::nullopt;
  return carried->llama_dir / "llama-server";
}

fs::path llama_server_exe_path(const fs::path& root) {
  // The release check comes first, so a carried runtime with a missing file is not returned here
  // but goes on to the override below, like a missing or outdated one in the models folder.
  if (llama_runtime_release_ok(root)) {
    if (auto carried = carried_llama_server_path()) return *carried;
    return llama_metal_runtime_dir(root) / "llama-server";
  }
  // The last argument spells out llama_metal_runtime_dir and the server's name relative to `root`,
  // so a change of that folder has to be made in both places.
  return read_paths_json_override(root, kLlamaServerExeKey, "llama.cpp/runtime/mac-arm64/llama-server");
}

}  // namespace murmlet
