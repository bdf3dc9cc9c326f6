#pragma once
// The consent-gated installs of optional speech and text models by id, for the front end
// (`install_asr_model`, `install_text_model`) and the control socket (`consent_install_asr_model`,
// `consent_install_text_model`). The download licence gate, the busy check and the install lock
// run in full; the install itself exists only in the Windows and Linux x64 builds of the product,
// so on this build every call ends in one refusal. The models of this build's catalog install
// through start_model_install instead.

#include <string_view>

#include "base/result.h"

namespace murmlet {

struct Runtime;

// The refusal that answers the call. Blocking: callers run it on the blocking pool.
Error consent_install_asr_model(Runtime& runtime, std::string_view id);
Error consent_install_text_model(Runtime& runtime, std::string_view id);

}  // namespace murmlet
