#pragma once
// Every model of the catalog as the tests expect it, in build order: family by family, each in
// the order of its table. The catalog lists the rows available here first (see model_catalog.h);
// the speech-model options list the families in an order of their own.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/catalog_entry.h"

namespace murmlet::testing {

// The position of T among the alternatives of CatalogEntry.
template <class T, class Variant = CatalogEntry>
struct entry_kind;
template <class T, class... Alternatives>
struct entry_kind<T, std::variant<Alternatives...>> {
  static constexpr std::size_t value = [] {
    std::size_t index = 0;
    ((std::is_same_v<T, Alternatives> ? false : (++index, true)) && ...);
    return index;
  }();
};
template <class T>
inline constexpr std::size_t kind_of = entry_kind<T>::value;

struct ExpectedCatalogModel {
  std::string_view id;
  std::size_t kind;  // kind_of<the entry's alternative>
  bool available_here;
};

inline constexpr std::array<ExpectedCatalogModel, 39> kExpectedCatalog = {{
    {"whisper-small-metal", kind_of<WhisperMetalModel>, true},
    {"whisper-turbo-metal", kind_of<WhisperMetalModel>, true},
    {"moonshine-medium", kind_of<MoonshineModelEntry>, false},
    {"moonshine-small", kind_of<MoonshineModelEntry>, false},
    {"moonshine-tiny-streaming", kind_of<MoonshineModelEntry>, false},
    {"parakeet-tdt-0.6b-v2", kind_of<OptionalSherpaModel>, false},
    {"qwen3-asr-1.7b", kind_of<OptionalSherpaModel>, false},
    {"qwen3-asr-1.7b-q8-cuda", kind_of<GgufSpeechModel>, false},
    {"qwen3-asr-1.7b-q4-cpu", kind_of<GgufSpeechModel>, false},
    {"qwen3-asr-0.6b-q8-cpu", kind_of<GgufSpeechModel>, false},
    {"qwen3-asr-1.7b-q8-metal", kind_of<GgufSpeechModel>, true},
    {"qwen3-asr-1.7b-q4-metal", kind_of<GgufSpeechModel>, true},
    {"granite-speech-4.1-2b-nar-q8", kind_of<GranitePackageEntry>, true},
    {"nemotron-3-diarization", kind_of<DiarizationPackageEntry>, true},
    {"murmlet-punct-v1", kind_of<PunctuationPackageEntry>, true},
    {"murmlet-punct-v2", kind_of<PunctuationPackageEntry>, true},
    {"lfm2.5-1.2b", kind_of<TextModelDescriptor>, true},
    {"lfm2.5-2.6b", kind_of<TextModelDescriptor>, true},
    {"qwen3-4b-instruct-2507", kind_of<TextModelDescriptor>, true},
    {"ternary-bonsai-2-27b", kind_of<TextModelDescriptor>, false},
    {"duzuvuvira-mini-q4_k_m", kind_of<TextModelDescriptor>, true},
    {"local-rules", kind_of<LocalRulesEntry>, true},
    {"whisper-tiny", kind_of<OptionalWhisperModel>, false},
    {"whisper-tiny.en", kind_of<OptionalWhisperModel>, false},
    {"whisper-base", kind_of<OptionalWhisperModel>, false},
    {"whisper-base.en", kind_of<OptionalWhisperModel>, false},
    {"whisper-small", kind_of<OptionalWhisperModel>, false},
    {"whisper-small.en", kind_of<OptionalWhisperModel>, false},
    {"whisper-medium", kind_of<OptionalWhisperModel>, false},
    {"whisper-medium.en", kind_of<OptionalWhisperModel>, false},
    {"whisper-large-v3", kind_of<OptionalWhisperModel>, false},
    {"whisper-large-v3-turbo", kind_of<OptionalWhisperModel>, false},
    {"whisper-large-v1", kind_of<OptionalWhisperModel>, false},
    {"whisper-large-v2", kind_of<OptionalWhisperModel>, false},
    {"whisper-small-fp32-cuda", kind_of<GpuSpeechModel>, false},
    {"whisper-large-v3-turbo-fp32-cuda", kind_of<GpuSpeechModel>, false},
    {"parakeet-tdt-0.6b-v2-fp16-cuda", kind_of<GpuSpeechModel>, false},
    {"qwen3-asr-1.7b-fp16-cuda", kind_of<GpuSpeechModel>, false},
    {"whisper-tiny-fp32-cuda", kind_of<GpuSpeechModel>, false},
}};

// The ids of the entries of these kinds, the kinds in the order given, each in build order; with
// `live_preview` false the Moonshine live preview is left out.
inline std::vector<std::string> expected_ids_of_kinds(std::initializer_list<std::size_t> kinds,
                                                      bool live_preview = true) {
  std::vector<std::string> ids;
  for (std::size_t kind : kinds) {
    for (const ExpectedCatalogModel& model : kExpectedCatalog) {
      if (model.kind != kind) continue;
      if (!live_preview && model.id == kLivePreviewModelId) continue;
      ids.emplace_back(model.id);
    }
  }
  return ids;
}

// The catalog's order: Whisper Metal first, then the other rows available here, then the rest,
// each group in build order.
inline std::vector<std::string> expected_catalog_order() {
  std::vector<std::string> ids;
  auto add = [&](auto wanted) {
    for (const ExpectedCatalogModel& model : kExpectedCatalog) {
      if (wanted(model)) ids.emplace_back(model.id);
    }
  };
  add([](const ExpectedCatalogModel& model) { return model.kind == kind_of<WhisperMetalModel>; });
  add([](const ExpectedCatalogModel& model) {
    return model.available_here && model.kind != kind_of<WhisperMetalModel>;
  });
  add([](const ExpectedCatalogModel& model) { return !model.available_here; });
  return ids;
}

}  // namespace murmlet::testing
