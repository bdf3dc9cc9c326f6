// The recognizer factory: the engine a model id's catalog entry calls for, built in a worker.

#include "base/overloaded.h"
#include "models/catalog_entry.h"
#include "models/installed_models.h"
#include "recognition/native_recognizer.h"
#include "recognition/shared/worker_mode.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

Result<NativeRecognizer> unsupported(std::string_view model_id) {
  return fail("Unsupported recognizer: " + std::string(model_id));
}

// The runtime is loaded before the install state is asked for, so when both would fail it is the
// runtime's error that is reported. On success the runtime moves into the transcriber, which is
// then wrapped as a NativeRecognizer.
Result<NativeRecognizer> build_moonshine(const fs::path& model_root, std::string_view model_id) {
  auto runtime = MURMLET_TRY(load_moonshine_runtime(model_root));
  if (speech_model_install_state(model_root, model_id, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail("Cannot initialize speech recognition: " + std::string(model_id) + " is not installed");
  }
  // On a failure the runtime is dropped here, which closes the library again.
  return NativeRecognizer(
      MURMLET_TRY(load_moonshine_transcriber(std::move(runtime), moonshine_model_dir(model_root, model_id), model_id)));
}

// Wraps the loaded runtime as a NativeRecognizer, so that the visitor's branches in
// build_recognizer share one result type.
Result<NativeRecognizer> build_optional_runtime(const fs::path& model_root, std::string_view model_id) {
  return NativeRecognizer(MURMLET_TRY(load_optional_sherpa_runtime(model_root, model_id)));
}

Result<NativeRecognizer> build_local_metal(const fs::path& model_root, std::string_view model_id) {
  return NativeRecognizer(MURMLET_TRY(build_local_metal_recognizer(model_root, model_id)));
}

}  // namespace

// Looks the id up in the catalog and lets the type of the entry choose the loader. The visitor has
// no catch-all branch, so a new entry type does not compile until it is given a loader or listed
// as unsupported.
Result<NativeRecognizer> build_recognizer(const fs::path& model_root, std::string_view model_id) {
  // mark_inside_recognition_worker must have been called earlier in this process, or no engine is
  // built.
  if (!inside_recognition_worker()) return fail("Native recognition must run in its owned worker process.");
  std::optional<CatalogEntry> entry = find_catalog_entry(model_id);
  if (!entry) return unsupported(model_id);
  return std::visit(
      Overloaded{
          [&](const MoonshineModelEntry&) {
    return build_moonshine(model_root, model_id); },
          [&](const GgufSpeechModel& model) {
    // This entry type alone does not settle the engine: AppleMetal goes to the local Metal build,
    // and any other platform value to the optional runtime.
    if (model.platform == SpeechPlatform::AppleMetal) return build_local_metal(model_root, model_id);
    return build_optional_runtime(model_root, model_id);
          },
          [&](const WhisperMetalModel&) {
    return build_local_metal(model_root, model_id); },
          [&](const GpuSpeechModel&) -> Result<NativeRecognizer> {
    // This returns a bare NativeRecognizer, so the lambda spells out its Result type; std::visit
    // requires the same return type from every branch.
    return NativeRecognizer(MURMLET_TRY(load_gpu_runtime(model_root, model_id)));
          },
          [&]<class Entry>(const Entry&)
            requires OneOf<Entry, OptionalWhisperModel, OptionalSherpaModel>
          { return build_optional_runtime(model_root, model_id);
}
, [&]<class Entry>(const Entry&) requires OneOf<Entry, GranitePackageEntry, PunctuationPackageEntry,
                                                TextModelDescriptor, DiarizationPackageEntry, LocalRulesEntry> {
  // These entries are in the catalog but have no recognizer, so they get the same error as an
  // unknown id.
  return unsupported(model_id);
}
,
}  // namespace murmlet
,
      *entry);
}

}  // namespace murmlet
