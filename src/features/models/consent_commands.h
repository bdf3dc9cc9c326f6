#pragma once
// The download-consent commands and the gate in front of every download, on the running
// application's settings and state.

#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "base/result.h"
#include "install/download_consent.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

// The gate in front of every download: the paused CUDA runtime notice, the Terms of Use, then
// "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review {title} in Models before downloading." for the first
// group still pending.
Result<void> ensure_download_licences_acknowledged(Runtime& runtime, std::span<const std::string> model_ids);

// Command `get_download_requirements`: full copies of the groups that still need consent.
Result<std::vector<LicenseGroup>> get_download_requirements(Runtime& runtime, std::span<const std::string> model_ids);

// Command `acknowledge_download_terms`: records every acknowledgment or none, then publishes
// and answers the application-state snapshot. Blocking: it waits for the settings locks.
Result<AppState> acknowledge_download_terms(Runtime& runtime, const shell::EventSink& events,
                                            std::span<const Acknowledgment> acknowledgments);

}  // namespace murmlet
