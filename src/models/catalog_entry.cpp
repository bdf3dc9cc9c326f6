/*
 * Turns a model id into its catalog entry by trying the single packages first and then the model
 * tables, where the first match wins.
 */
#include "models/catalog_entry.h"

#include "models/diarization_model.h"
#include "models/model_folders.h"

namespace murmlet {

std::optional<CatalogEntry> find_catalog_entry(std::string_view id) {
  if (id == kGraniteModelId) return GranitePackageEntry{};
  if (auto package = parse_punctuation_model_id(id)) return PunctuationPackageEntry{*package};
  if (id == kDiarizationModelId) return DiarizationPackageEntry{};
  if (id == kLocalRulesModelId) return LocalRulesEntry{};
  // The true flag is what later sends the live preview to a different folder and install answer
  // than the dictation models.
  if (id == kLivePreviewModelId) return MoonshineModelEntry{std::string(id), true};
  // Two ids share this entry type, so the id travels along to tell them apart.
  if (id == kMoonshineSmallModelId || id == kMoonshineMediumModelId) return MoonshineModelEntry{std::string(id), false};
  if (auto model = find_whisper_metal_model(id)) return std::move(*model);
  if (auto model = find_qwen3_gguf_model(id)) return std::move(*model);
  if (auto model = find_text_model_descriptor(id)) return std::move(*model);
  if (auto model = find_optional_sherpa_model(id)) return std::move(*model);
  if (auto model = find_optional_whisper_model(id)) return std::move(*model);
  if (auto model = find_cuda_speech_model(id)) return std::move(*model);
  return std::nullopt;
}

}  // namespace murmlet
