#pragma once
// Whether the first-run setup is complete, as dictation and the start-up task ask it.
namespace murmlet {

struct Runtime;

// False while the Terms of Use are not accepted, while no setup profile is chosen, or while
// setup-seen.json exists and says setup is unfinished. A state that cannot be read counts as
// complete, and so does a missing or unreadable setup-seen.json.
bool is_setup_complete(Runtime& runtime);

}  // namespace murmlet
