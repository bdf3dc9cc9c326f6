/*
 * Judges an identifier by its form alone, one refusal after another.
 */
#include "store/openrouter_model_id.h"

namespace murmlet {

bool is_openrouter_model_id(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  if (text.find('/') == std::string_view::npos) return false;
  // ':' and '/' are allowed bytes, so these shapes need their own checks: "a/b:free" passes,
  // "a/b:online" does not.
  if (text.find("://") != std::string_view::npos) return false;
  if (text.ends_with(":online")) return false;
  for (char c : text) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view("-._/:@~+").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

}  // namespace murmlet
