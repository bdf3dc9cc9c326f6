#pragma once
// The downloads that setup queues in setup-seen.json, installed one after another by a single
// background worker on the blocking pool. The worker always handles the first queued id, waits
// for each install to end before it starts the next, drops an id once its model is present, is
// not installable or has had its one attempt in this run, drops an id the catalog does not know
// after saying so in the application message, and reports what stops it there too.

#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "install/model_library.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kQueuedSetupModelUnavailableMessage = "Queued setup model is unavailable.";
inline constexpr std::string_view kNotQueueableFromSetupMessage = "This download cannot be queued from setup.";

// The speaker-labelling and live-preview models, which setup may queue whatever the profile.
inline constexpr std::array<std::string_view, 2> kSetupOptionalDownloads = {"nemotron-3-diarization",
                                                                            "moonshine-tiny-streaming"};

// How long the worker waits between looks at a running install.
inline constexpr std::chrono::milliseconds kSetupQueuePollInterval{500};

// Wakes the queue worker: nothing happens while the Terms of Use are not accepted or a worker
// already runs (it will see new entries). Never fails; the worker reports its own failures.
void start_queued_setup_download(const shell::App& app, std::shared_ptr<Runtime> runtime);

// The same with the clock the worker waits on between polls.
void start_queued_setup_download_paced(const shell::App& app, std::shared_ptr<Runtime> runtime, Clock clock);

// True while a queue worker exists.
bool is_setup_queue_worker_running();

// Command `queue_onboarding_download`: refuses an id that setup does not need, then checks the
// terms and the download licence, queues the id and wakes the worker. Without a setup progress
// file the model is installed at once instead. Answers the model library. Blocking.
Result<ModelLibrary> queue_onboarding_download(const shell::App& app, const std::shared_ptr<Runtime>& runtime,
                                               std::string_view id);

}  // namespace murmlet
