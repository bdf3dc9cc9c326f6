#pragma once
// The ids of the models that are no download: the host's rules for cleanup and OpenRouter for
// notes. Settings, the catalog, set-up and the cleanup engine all compare a chosen model with
// them, so they are written once, here, low enough for the settings' own defaults.
#include <string_view>

namespace murmlet {

inline constexpr std::string_view kLocalRulesModelId = "local-rules";
inline constexpr std::string_view kOpenRouterModelId = "openrouter";

}  // namespace murmlet
