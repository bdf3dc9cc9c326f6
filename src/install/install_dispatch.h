#pragma once
// What an install thread does: the plan of an install by the kind of its catalog id, and the
// procedure of that kind (the Granite package, a punctuation package, a llama.cpp speech model
// for Apple Metal, or the planned files of every other model), with the id's install entry kept
// current and ended as finished (then removed) or failed with one text.
//
// Every procedure downloads into a staging folder beside the final folder, proves every file
// against its pinned size and digest, and only then moves the staging folder into place; the
// staging folder is removed whatever the outcome.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "install/install_state.h"
#include "resources/resource_state.h"

namespace murmlet {

// The install plan of `id`: its final and parent folders, the files it fetches and the bytes the
// entry counts to. Reads the built-in tables and asks whether shared runtimes are installed;
// creates nothing. "Unknown or not installable model: {id}" for an id without a plan, and
// kUnpinnedDownloadMessage while a file it would fetch has no pin (has_unpinned_download).
Result<InstallPlan> build_install_plan(const std::filesystem::path& models_root, std::string_view id);

// The refusal of an id that has no install plan: "Unknown or not installable model: {id}".
std::string not_installable_model_message(std::string_view id);

// The whole work of an install thread; the outcome is left in the id's install entry. `busy`
// counts the install as model installation work until this returns.
void run_model_install(const std::filesystem::path& models_root, const std::string& id, BusyToken busy,
                       InstallCancelFlag cancel);

}  // namespace murmlet
