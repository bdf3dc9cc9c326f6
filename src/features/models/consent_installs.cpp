#include "features/models/consent_installs.h"

#include <string>

#include "features/models/consent_commands.h"
#include "models/speech_model_tables.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace {

enum class OptionalModelSide { Speech, Text };

Error refuse_install(Runtime& runtime, std::string_view id, OptionalModelSide side) {
  // Consent and terms come before everything else.
  const std::string ids[] = {std::string(id)};
  if (auto gate = ensure_download_licences_acknowledged(runtime, ids); !gate) return gate.error();
  auto busy = begin_busy_work(BusyKind::ModelInstallation);
  if (!busy) return busy.error();
  // Only tried: the command never queues behind a running install.
  auto selection = try_lock_selection_state();
  if (!selection) return selection.error();
  // Leaving this scope releases the selection lock, then the busy token.
  if (side == OptionalModelSide::Text)
    return Error{"Automatic text-model install is available only on 64-bit Windows."};
  if (find_cuda_speech_model(id)) {
    return Error{"GPU model " + std::string(id) + " uses the CUDA installer; not a CPU install."};
  }
  return Error{"Automatic speech-model install is available only on Windows x64 or Linux x64."};
}

}  // namespace

Error consent_install_asr_model(Runtime& runtime, std::string_view id) {
  return refuse_install(runtime, id, OptionalModelSide::Speech);
}

Error consent_install_text_model(Runtime& runtime, std::string_view id) {
  return refuse_install(runtime, id, OptionalModelSide::Text);
}

}  // namespace murmlet
