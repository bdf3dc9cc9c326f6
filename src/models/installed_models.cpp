/*
 * Builds the llama.cpp and Whisper tables from the pins in force, resolves folders through
 * paths.json, and answers install checks for speech models. A check starts from an id, finds its
 * catalog entry and passes to the check of that family, which looks at the runtime and the model
 * files separately and folds the results into one state. The Moonshine path differs: its folders
 * can be moved by overrides and its files are tested for presence and not for a digest. The tables
 * and paths.json are read afresh on each call, so nothing here is cached between calls.
 */
#include "models/installed_models.h"

#include <array>
#include <fmt/format.h>
#include <utility>

#include "base/overloaded.h"
#include "models/catalog_entry.h"
#include "models/model_pins.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// A complete model folder also needs a front end, which moonshine_model_files_present tests apart
// because it comes in two forms.
constexpr std::array<std::string_view, 6> kMoonshineRequiredFiles = {
    "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json", "tokenizer.bin",
};
// The order matters: moonshine_runtime_paths tries the first name in both of its folders before it
// turns to the second.
constexpr std::array<std::string_view, 2> kMoonshineLibraryNames = {"libmoonshine.so", "libmoonshine_voice.so"};
constexpr std::array<std::string_view, 4> kSherpaCpuRuntimeFiles = {
    "onnxruntime.dll", "onnxruntime_providers_shared.dll", "sherpa-onnx-c-api.dll", "silero_vad.onnx"};

// Looks up the repository and the file separately, so either can lack a pin without hiding the
// other. Missing pins leave empty strings and a size of 0, and the model still appears in its
// table.
PinnedHubFile hub_file(const ModelPins& pins, std::string_view repository_key, std::string_view file_name) {
  RepositoryPin repository = find_repository_pin(pins, repository_key).value_or(RepositoryPin{});
  // The file's key is the repository key, a slash and the name, such as
  // "whisper.cpp/ggml-small.bin". A repository key that itself contains a slash gives a key of
  // three parts.
  FilePin pin = find_file_pin(pins, fmt::format("{}/{}", repository_key, file_name)).value_or(FilePin{});
  return {std::string(repository_key),
          repository.repository,
          repository.revision,
          std::string(file_name),
          pin.sha256,
          pin.size_bytes};
}

bool is_present_file(const fs::path& path) {
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  // A size of 0 counts as absent, so an empty file left in place does not make a model look
  // installed. A failed status query counts as absent too.
  return status && status->kind == platform::FileKind::Regular && status->size_bytes > 0;
}

// The member that holds the override for `key`: top level, then its alias at the top level,
// then inside the object "paths".
const json::Value* find_override_member(const json::Value& document, std::string_view key) {
  std::string name(key);
  // The first member found wins whatever its type. A number under the main key therefore hides a
  // usable alias, and the caller then takes its default.
  if (auto found = document.find(name); found != document.end()) return &*found;
  std::string alias;
  // Only the two model folder keys have an alias; for the other keys the name stays empty and the
  // alias lookup is skipped.
  if (key == kMoonshineSmallDirKey) alias = "moonshine_small_model_dir";
  if (key == kMoonshineMediumDirKey) alias = "moonshine_medium_model_dir";
  if (!alias.empty()) {
    if (auto found = document.find(alias); found != document.end()) return &*found;
  }
  // Inside "paths" only the main key is looked up, not the alias. The object test keeps a "paths"
  // member of another type from being searched.
  if (auto paths = document.find("paths"); paths != document.end() && paths->is_object()) {
    if (auto found = paths->find(name); found != paths->end()) return &*found;
  }
  return nullptr;
}

}  // namespace

// Each call builds the rows anew from the pins in force, so a changed pin shows up in the next
// call. The ids are lookup keys and also folder names under optional, so renaming one detaches
// files already on disk.
std::vector<GgufSpeechModel> qwen3_gguf_models() {
  auto pins = current_model_pins();
  constexpr std::string_view large = "ggml-org/Qwen3-ASR-1.7B-GGUF";
  constexpr std::string_view large_community = "community/Qwen3-ASR-1.7B-GGUF";
  constexpr std::string_view small = "ggml-org/Qwen3-ASR-0.6B-GGUF";
  const PinnedHubFile large_q8 = hub_file(*pins, large, "Qwen3-ASR-1.7B-Q8_0.gguf");
  const PinnedHubFile large_q4 = hub_file(*pins, large_community, "Qwen3-ASR-1.7B.Q4_K_M.gguf");
  // Four rows share this projector, including the Q4 ones, whose decoder comes from
  // large_community. One model can thus span two repositories, which is why decoder and projector
  // each carry their own repository and revision.
  const PinnedHubFile large_projector = hub_file(*pins, large, "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf");
  const PinnedHubFile small_q8 = hub_file(*pins, small, "Qwen3-ASR-0.6B-Q8_0.gguf");
  const PinnedHubFile small_projector = hub_file(*pins, small, "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf");
  const std::string licence = "Apache-2.0 (Qwen3-ASR weights; llama.cpp runtime MIT)";
  const std::string measurement = "Memory is an estimate for the loaded model with its audio projector.";

  return {
      GgufSpeechModel{
          .id = "qwen3-asr-1.7b-q8-cuda",
          .title = "Qwen3-ASR 1.7B (Q8 CUDA)",
          .subtitle = "Multilingual · NVIDIA CUDA · llama.cpp",
          .decoder = large_q8,
          .projector = large_projector,
          .licence = licence,
          .runtime = "llama.cpp b10964 server, CUDA build",
          .quantization = "Q8_0",
          .hardware = "Windows x64 with an NVIDIA GPU",
          .description = "Qwen3-ASR 1.7B at 8-bit precision, run by a local llama.cpp server on an NVIDIA GPU.",
          .measurement_note = measurement,
          .platform = SpeechPlatform::Cuda,
      },
      GgufSpeechModel{
          .id = "qwen3-asr-1.7b-q4-cpu",
          .title = "Qwen3-ASR 1.7B (Q4 CPU)",
          .subtitle = "Multilingual · CPU · llama.cpp",
          .decoder = large_q4,
          .projector = large_projector,
          .licence = licence,
          .runtime = "llama.cpp b10964 server, CPU build",
          .quantization = "Q4_K_M",
          .hardware = "Windows x64 or Linux x64 processor",
          .description = "Qwen3-ASR 1.7B at 4-bit precision, run by a local llama.cpp server on the processor.",
          .measurement_note = measurement,
          .platform = SpeechPlatform::Cpu,
      },
      GgufSpeechModel{
          .id = "qwen3-asr-0.6b-q8-cpu",
          .title = "Qwen3-ASR 0.6B (Q8 CPU)",
          .subtitle = "Multilingual · CPU · llama.cpp",
          .decoder = small_q8,
          .projector = small_projector,
          .licence = licence,
          .runtime = "llama.cpp b10964 server, CPU build",
          .quantization = "Q8_0",
          .hardware = "Windows x64 or Linux x64 processor",
          .description = "Qwen3-ASR 0.6B at 8-bit precision, run by a local llama.cpp server on the processor.",
          .measurement_note = measurement,
          .platform = SpeechPlatform::Cpu,
      },
      GgufSpeechModel{
          .id = "qwen3-asr-1.7b-q8-metal",
          .title = "Qwen3-ASR 1.7B (Q8 CPU, sectioned)",
          .subtitle = "Multilingual · CPU · llama.cpp",
          .decoder = large_q8,
          .projector = large_projector,
          .licence = licence,
          .runtime = "llama.cpp b10964 server, CPU build",
          .quantization = "Q8_0",
          .hardware = "This computer's CPU",
          .description = "Qwen3-ASR 1.7B at 8-bit precision, run by a local llama.cpp server on the CPU.",
          .measurement_note = measurement,
          .platform = SpeechPlatform::AppleMetal,
      },
      GgufSpeechModel{
          .id = "qwen3-asr-1.7b-q4-metal",
          .title = "Qwen3-ASR 1.7B (Q4 CPU, sectioned)",
          .subtitle = "Multilingual · CPU · llama.cpp",
          .decoder = large_q4,
          .projector = large_projector,
          .licence = licence,
          .runtime = "llama.cpp b10964 server, CPU build",
          .quantization = "Q4_K_M",
          .hardware = "This computer's CPU",
          .description = "Qwen3-ASR 1.7B at 4-bit precision, run by a local llama.cpp server on the CPU.",
          .measurement_note = measurement,
          .platform = SpeechPlatform::AppleMetal,
      },
  };
}

std::vector<WhisperMetalModel> whisper_metal_models() {
  auto pins = current_model_pins();
  // Flattens the pinned file into the record's own fields. The two numbers are the low and high
  // ends of the memory range in bytes, so the small model is listed with 1 to 2 decimal gigabytes.
  auto record = [&](std::string_view id, std::string_view title, std::string_view file_name, std::uint64_t low,
                    std::uint64_t high) {
    PinnedHubFile file = hub_file(*pins, "whisper.cpp", file_name);
    return WhisperMetalModel{
        .id = std::string(id),
        .title = std::string(title),
        .file_name = file.file_name,
        .sha256 = file.sha256,
        .repository_key = file.repository_key,
        .repository = file.repository,
        .revision = file.revision,
        .size_bytes = file.size_bytes,
        .memory_low_bytes = low,
        .memory_high_bytes = high,
    };
  };
  return {
      record("whisper-small-metal", "Whisper Small · CPU", "ggml-small.bin", 1'000'000'000, 2'000'000'000),
      record("whisper-turbo-metal", "Whisper Turbo · CPU", "ggml-large-v3-turbo.bin", 2'500'000'000, 4'000'000'000),
  };
}

std::optional<GgufSpeechModel> find_qwen3_gguf_model(std::string_view id) {
  // The loop keeps the temporary table alive until it ends, so the matching row can be moved out
  // and not copied. A reference to a row must not leave this function.
  for (GgufSpeechModel& model : qwen3_gguf_models()) {
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

std::optional<WhisperMetalModel> find_whisper_metal_model(std::string_view id) {
  for (WhisperMetalModel& model : whisper_metal_models()) {
    if (model.id == id) return std::move(model);
  }
  return std::nullopt;
}

// Both files are needed: the install check covers each of them in the model's own folder, even
// when another row uses the same file.
std::vector<ExpectedFile> gguf_model_files(const GgufSpeechModel& model) {
  return {
      {model.decoder.file_name, model.decoder.size_bytes, model.decoder.sha256},
      {model.projector.file_name, model.projector.size_bytes, model.projector.sha256},
  };
}

// An unknown id and the id of a model that is not for speech both answer Missing, so a caller
// cannot tell the two apart here.
InstallCheck speech_model_install_state(const fs::path& root, std::string_view id, WaitForDigest wait) {
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  if (!entry) return InstallCheck::Missing;
  // For the table families only the entry's type matters, as the id is passed on to the family's
  // own check. The last handler names its types one by one, so a new kind in the variant fails to
  // compile until it is placed.
  return std::visit(
      Overloaded{
          [&](const WhisperMetalModel&) {
    return check_catalog_model_files(root, id, wait); },
          [&](const GgufSpeechModel&) {
    return qwen3_gguf_install_state(root, id, wait); },
          [&](const GpuSpeechModel&) {
    return check_cuda_model_install(root, id, wait); },
          [&](const OptionalWhisperModel&) {
    return optional_whisper_install_state(root, id, wait); },
          [&](const OptionalSherpaModel&) {
    return optional_sherpa_install_state(root, id, wait); },
          [&](const MoonshineModelEntry& entry) {
    // The live preview has no installable runtime here, whatever its own files are.
    if (entry.live_preview) {
      // The runtime is still consulted, but the fixed Missing stands for the model part, so files
      // put in the live preview's folder have no influence.
      return fold_install_checks({moonshine_runtime_install_state(root), InstallCheck::Missing});
    }
    fs::path folder = moonshine_model_dir(root, id);
    InstallCheck model = InstallCheck::Missing;
    // The files are examined only when the folder differs from optional/<id>. If an override
    // resolves to exactly that folder, the model part stays Missing.
    if (folder != optional_model_dir(root, id)) {
      model = moonshine_model_files_present(folder) ? InstallCheck::Installed : InstallCheck::Missing;
    }
    return fold_install_checks({moonshine_runtime_install_state(root), model});
          },
          // Not speech models.
          [&]<class Entry>(const Entry&)
            requires OneOf<Entry, GranitePackageEntry, PunctuationPackageEntry, TextModelDescriptor,
                           DiarizationPackageEntry, LocalRulesEntry>
          { return InstallCheck::Missing;
}
,
}  // namespace murmlet
,
      *entry);
}

InstallCheck qwen3_gguf_install_state(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto model = find_qwen3_gguf_model(id);
  // Rows for Cuda and Cpu exist in the table but answer Missing here: "qwen3-asr-1.7b-q4-cpu"
  // stops at this line, while "qwen3-asr-1.7b-q4-metal" goes on to the three checks.
  if (!model || model->platform != SpeechPlatform::AppleMetal) return InstallCheck::Missing;
  // This part is a plain yes or no and takes no wait argument, unlike the detector and model
  // checks below.
  InstallCheck runtime = llama_runtime_release_ok(root) ? InstallCheck::Installed : InstallCheck::Missing;
  InstallCheck detector = check_vad_runtime_files(SpeechPlatform::AppleMetal, root, wait);
  InstallCheck files = check_model_file_list(gguf_model_files(*model), optional_model_dir(root, id), root, wait);
  return fold_install_checks({runtime, detector, files});
}

// Puts the shared sherpa runtime and each model file into one list, so a model with intact files
// still depends on the runtime's state. Files are sought by local_name, the name they have on
// disk.
InstallCheck optional_whisper_install_state(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto model = find_optional_whisper_model(id);
  if (!model) return InstallCheck::Missing;
  std::vector<InstallCheck> checks = {sherpa_runtime_install_state(root, wait)};
  for (const SpeechModelFile& file : model->files) {
    checks.push_back(
        verify_model_file(wait, root, optional_model_dir(root, id) / file.local_name, file.size_bytes, file.sha256));
  }
  return fold_install_checks(checks);
}

// The same runtime check as for the optional Whisper models applies, so one damaged runtime file
// affects both families at once.
InstallCheck optional_sherpa_install_state(const fs::path& root, std::string_view id, WaitForDigest wait) {
  auto model = find_optional_sherpa_model(id);
  if (!model) return InstallCheck::Missing;
  InstallCheck runtime = sherpa_runtime_install_state(root, wait);
  InstallCheck files =
      check_model_file_list(expected_model_files(model->files), optional_model_dir(root, id), root, wait);
  return fold_install_checks({runtime, files});
}

std::vector<ExpectedFile> sherpa_cpu_runtime_files() {
  auto pins = current_model_pins();
  std::vector<ExpectedFile> files;
  for (std::string_view name : kSherpaCpuRuntimeFiles) {
    // The voice detector's pin has no folder prefix, while the libraries do: "silero_vad.onnx"
    // against "sherpa-runtime-win-x64/onnxruntime.dll". The list itself holds bare names, because
    // the files lie side by side in the runtime folder.
    std::string key = name == "silero_vad.onnx" ? std::string(name) : fmt::format("sherpa-runtime-win-x64/{}", name);
    FilePin pin = find_file_pin(*pins, key).value_or(FilePin{});
    files.push_back({std::string(name), pin.size_bytes, pin.sha256});
  }
  return files;
}

InstallCheck sherpa_runtime_install_state(const fs::path& root, WaitForDigest wait) {
  return check_model_file_list(sherpa_cpu_runtime_files(), sherpa_runtime_dir(root), root, wait);
}

// An unreadable document, a missing key, a value that is not a string and a path that does not
// exist all lead quietly to the default. The default itself is not tested, so callers must check
// what they get.
fs::path read_paths_json_override(const fs::path& root, std::string_view key, std::string_view default_relative) {
  fs::path fallback = root / default_relative;
  auto document = read_data_file_limited(root / "paths.json");
  if (!document || !document->is_object()) return fallback;
  // The pointer, and the text reference taken from it, point into document, which must stay alive
  // until the path is built.
  const json::Value* member = find_override_member(*document, key);
  if (member == nullptr || !member->is_string()) return fallback;
  const std::string& text = member->get_ref<const std::string&>();
  // Emptiness is tested first because front() on an empty string is undefined. With the root "/m",
  // "voices/small" becomes "/m/voices/small", while "/data/small" is used as it stands.
  fs::path chosen = text.empty() ? root : text.front() == '/' ? fs::path(text) : root / text;
  return platform::exists_following_links(chosen) ? chosen : fallback;
}

// Picks a kind of folder first and touches paths.json only for the two dictation cases. Unknown
// ids and models that are not for speech get the medium model's folder, so a result does not prove
// that the id was valid.
fs::path moonshine_model_dir(const fs::path& root, std::string_view id) {
  enum class Folder { Optional, SmallOverride, MediumOverride };
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  const Folder folder =
      !entry ? Folder::MediumOverride
             : std::visit(Overloaded{
                              [](const MoonshineModelEntry& entry) {
    if (entry.live_preview) return Folder::Optional;
    return entry.id == kMoonshineSmallModelId ? Folder::SmallOverride : Folder::MediumOverride;
                              },
                              [](const auto& speech)
                                requires OneOf<std::decay_t<decltype(speech)>, WhisperMetalModel, GgufSpeechModel,
                                               GpuSpeechModel, OptionalWhisperModel, OptionalSherpaModel>
                              { return Folder::Optional;
}
,
    // Not speech models: the Moonshine default, as for an unknown id.
    [](const auto& other) requires OneOf<std::decay_t<decltype(other)>, GranitePackageEntry, PunctuationPackageEntry,
                                         TextModelDescriptor, DiarizationPackageEntry, LocalRulesEntry> {
  return Folder::MediumOverride;
}
,
},
                          *entry);
switch (folder) {
  case Folder::Optional: return optional_model_dir(root, id);
  case Folder::SmallOverride:
    return read_paths_json_override(root, kMoonshineSmallDirKey, "moonshine/models/small-streaming-123m-en");
  // Leaves the switch for the return below, which serves the medium model and the ids without a
  // folder of their own.
  case Folder::MediumOverride: break;
}
return read_paths_json_override(root, kMoonshineMediumDirKey, "moonshine/models/medium-streaming-245m-en");
}

MoonshineRuntimePaths moonshine_runtime_paths(const fs::path& root) {
  fs::path folder = read_paths_json_override(root, kMoonshineRuntimeDirKey, "moonshine/runtime/mac-arm64");
  fs::path named =
      read_paths_json_override(root, kMoonshineLibraryKey, "moonshine/runtime/win-x64/lib/libmoonshine.so");
  // An existing library named in paths.json or found at its default place wins over the search.
  // The returned folder stays the runtime folder even when that library lies elsewhere.
  if (platform::is_regular_file_following_links(named)) return {folder, named};
  for (std::string_view name : kMoonshineLibraryNames) {
    // The search order is libmoonshine.so in the folder, then in its lib folder, then
    // libmoonshine_voice.so in the same two places.
    for (const fs::path& candidate : {folder / name, folder / "lib" / name}) {
      if (platform::is_regular_file_following_links(candidate)) return {folder, candidate};
    }
  }
  // Nothing was found, so this path names no regular file, and moonshine_runtime_install_state
  // turns that into Missing.
  return {folder, folder / "lib" / "libmoonshine.so"};
}

InstallCheck moonshine_runtime_install_state(const fs::path& root) {
  return platform::is_regular_file_following_links(moonshine_runtime_paths(root).library) ? InstallCheck::Installed
                                                                                          : InstallCheck::Missing;
}

bool moonshine_model_files_present(const fs::path& folder) {
  for (std::string_view name : kMoonshineRequiredFiles) {
    if (!is_present_file(folder / name)) return false;
  }
  // The single front end file suffices alone, but the split form needs both parts; a model file
  // without its weights fails. A complete folder thus has at least seven files, or eight in the
  // split form.
  return is_present_file(folder / "frontend.ort") ||
         (is_present_file(folder / "frontend.model.ort") && is_present_file(folder / "frontend.weights.ort"));
}

}  // namespace murmlet
