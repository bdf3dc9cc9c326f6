#pragma once
// One selectable speech or cleanup model with its install state, as the snapshot lists it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmlet {

enum class ModelKind { Asr, Cleanup };
std::string_view model_kind_name(ModelKind kind);
std::optional<ModelKind> parse_model_kind(std::string_view name);

struct Model {
  std::string id;
  std::string name;
  ModelKind kind = ModelKind::Asr;
  bool ready = false;  // installed and usable
  std::string state;   // the install state word
  std::string description;
  std::uint64_t size_bytes = 0;
  bool installable = false;
  bool removable = false;
  bool operator==(const Model&) const = default;
};

}  // namespace murmlet
