#pragma once
// Whether the selected speech model can carry a dictation, asked before any worker starts: a
// fresh data folder selects a model that nobody has installed yet, and a worker started for it
// would only fail later with a loader's words.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace murmlet {

inline constexpr std::string_view kInstallSpeechModelMessage = "Install a speech model in Models before dictating.";

// Refuses with kInstallSpeechModelMessage when the files of `asr_model` (and of the runtime it
// needs) are missing from `models_root`. Files whose digests are still being checked pass: the
// worker verifies them as it loads them.
Result<void> require_installed_speech_model(const std::filesystem::path& models_root, std::string_view asr_model);

}  // namespace murmlet
