/*
 * Converts model kinds to their text names and back; parsing is exact, so "ASR" gives nothing.
 */
#include "models/model_option.h"

namespace murmlet {

std::string_view model_kind_name(ModelKind kind) { return kind == ModelKind::Asr ? "asr" : "cleanup"; }

std::optional<ModelKind> parse_model_kind(std::string_view name) {
  if (name == "asr") return ModelKind::Asr;
  if (name == "cleanup") return ModelKind::Cleanup;
  return std::nullopt;
}

}  // namespace murmlet
