#include "base/overloaded.h"
#include "models/catalog_entry.h"
#include "models/installed_models.h"
#include "recognition/moonshine_engine.h"
#include "recognition/recognizer.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

Result<Recognizer> unsupported(std::string_view model_id) {
  return fail("Unsupported recognizer: " + std::string(model_id));
}

Result<Recognizer> build_moonshine(const fs::path& model_root, std::string_view model_id) {
  auto runtime = MURMLET_TRY(load_moonshine_runtime(model_root));
  if (speech_model_install_state(model_root, model_id, WaitForDigest::Yes) != InstallCheck::Installed) {
    return fail("Cannot initialize speech recognition: " + std::string(model_id) + " is not installed");
  }
  // On a failure the runtime is dropped here, which closes the library again.
  return Recognizer(
      MURMLET_TRY(load_moonshine_transcriber(std::move(runtime), moonshine_model_dir(model_root, model_id), model_id)));
}

}  // namespace

Result<Recognizer> build_recognizer(const fs::path& model_root, std::string_view model_id) {
  if (!inside_recognition_worker()) return fail("Native recognition must run in its owned worker process.");
  std::optional<CatalogEntry> entry = find_catalog_entry(model_id);
  if (!entry) return unsupported(model_id);
  // The Local Metal, optional-runtime and GPU engines are not part of this build: their ids get
  // the answer of an unknown id.
  return std::visit(
      Overloaded{
          [&](const MoonshineModelEntry&) { return build_moonshine(model_root, model_id); },
          [&]<class Entry>(const Entry&)
            requires OneOf<Entry, WhisperMetalModel, GgufSpeechModel, GpuSpeechModel, OptionalWhisperModel,
                           OptionalSherpaModel, GranitePackageEntry, PunctuationPackageEntry, TextModelDescriptor,
                           DiarizationPackageEntry, LocalRulesEntry>
          { return unsupported(model_id); },
      },
      *entry);
}

}  // namespace murmlet
