#include "dictation/speech_model_check.h"

#include <string>

#include "models/installed_models.h"

namespace murmlet {

Result<void> require_installed_speech_model(const std::filesystem::path& models_root, std::string_view asr_model) {
  // Without waiting: hashing a model of hundreds of megabytes would hold up every start.
  if (speech_model_install_state(models_root, asr_model, WaitForDigest::No) == InstallCheck::Missing) {
    return fail(std::string(kInstallSpeechModelMessage));
  }
  return ok();
}

}  // namespace murmlet
