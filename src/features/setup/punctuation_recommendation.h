#pragma once
// The one-time recommendation of the second punctuation package, which the start-up task runs
// before anything else: users whose cleanup runs on the rules alone get the package queued as a
// setup download, once, and the settings remember that it was recommended.
#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// The package the migration queues.
inline constexpr std::string_view kPunctuationV2PackageId = "murmlet-punct-v2";

enum class MigrationOutcome { Applied, NotApplicable };

// Queues the second punctuation package once for users whose cleanup is rules-only, and records
// that the recommendation was handled. An error names the step that failed.
Result<MigrationOutcome> migrate_punctuation_recommendation(const shell::App& app, Runtime& runtime);

}  // namespace murmlet
