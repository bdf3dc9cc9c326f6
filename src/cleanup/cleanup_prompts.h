#pragma once
// The fixed system prompts that instruct the local language model in the cleanup passes, the
// rule that picks one for a cleanup profile and mode, and the policy hash that identifies exactly
// which prompts and profile flags a cleanup uses, so that a change of any prompt byte or flag
// shows in diagnostics. Every prompt lives in cleanup_prompts.cpp and nowhere else.

#include <string>
#include <string_view>

#include "store/settings.h"

namespace murmlet::cleanup {

// One line each.
extern const std::string_view kCleanSystemPrompt;       // mode clean of the daily profiles
extern const std::string_view kFormatSystemPrompt;      // mode format of the daily and targeted profiles
extern const std::string_view kCopyeditorSystemPrompt;  // every other profile and the chunked pass
extern const std::string_view kEditSchemaSystemPrompt;  // the targeted profile's edit requests
// The instruction of the DuzuvuVira cleanup model: lines joined by line feeds.
extern const std::string_view kSmartCleanupSystemPrompt;

inline constexpr std::string_view kConservativeProfileVersion = "conservative-v1";
inline constexpr std::string_view kDailyV8ProfileVersion = "daily-v8";
inline constexpr std::string_view kTargetedProfileVersion = "targeted-v1";

// The defaults are the profile every caller of the engine passes.
struct CleanupProfile {
  std::string version = std::string(kConservativeProfileVersion);
  bool preserve_input_punctuation = true;
  bool preserve_terminal_punctuation = true;
  bool force_rejection = false;
  bool structured = true;
  friend bool operator==(const CleanupProfile&, const CleanupProfile&) = default;
};

// True exactly for the daily profiles, "conservative-v1" and "daily-v8".
bool is_daily_profile(std::string_view version);

// The system prompt of a model pass for this profile version and mode.
std::string_view cleanup_system_prompt(std::string_view version, CleanupMode mode);

// 64 lower-case hexadecimal digits of SHA-256 over the version, the four flags and the digests
// of the prompts the version uses; computed anew on every call.
std::string cleanup_policy_hash(const CleanupProfile& profile);

}  // namespace murmlet::cleanup
