#pragma once
// The form of the OpenRouter model identifiers that the settings and the AI settings accept.
#include <string_view>

namespace murmlet {

// An OpenRouter model identifier such as "openai/gpt-6-luna": 1 to 200 bytes with a "/", no
// "://", not ending in ":online", and only ASCII letters, digits and "-._/:@~+".
bool is_openrouter_model_id(std::string_view text);

}  // namespace murmlet
