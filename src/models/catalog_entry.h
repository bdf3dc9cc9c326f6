#pragma once
// What kind of model an id of the catalog names, as one value: the record of the built-in table
// that holds it, or, for the packages and models without a table record, an entry naming them.
// Code that treats the kinds differently visits the entry, so that a kind added here must be
// handled everywhere before the program builds.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/installed_models.h"
#include "models/punctuation_package.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "store/model_ids.h"

namespace murmlet {

// The Granite speech package (kGraniteModelId).
struct GranitePackageEntry {};
struct PunctuationPackageEntry {
  PunctuationModelId package = PunctuationModelId::V1;
};
// The speaker-labelling package (kDiarizationModelId).
struct DiarizationPackageEntry {};
// The Moonshine models: the live preview and the two dictation models.
struct MoonshineModelEntry {
  std::string id;
  bool live_preview = false;
};
// The rules-only cleanup, which has no files.
struct LocalRulesEntry {};

using CatalogEntry = std::variant<GranitePackageEntry, PunctuationPackageEntry, WhisperMetalModel, GgufSpeechModel,
                                  TextModelDescriptor, DiarizationPackageEntry, LocalRulesEntry, MoonshineModelEntry,
                                  OptionalSherpaModel, OptionalWhisperModel, GpuSpeechModel>;

inline constexpr std::string_view kLivePreviewModelId = "moonshine-tiny-streaming";
inline constexpr std::string_view kMoonshineSmallModelId = "moonshine-small";
inline constexpr std::string_view kMoonshineMediumModelId = "moonshine-medium";

// The entry of `id`, compared byte for byte; nothing for an id the catalog does not know.
std::optional<CatalogEntry> find_catalog_entry(std::string_view id);

}  // namespace murmlet
