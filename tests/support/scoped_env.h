#pragma once
// Sets (or, with nullptr, unsets) one environment variable for the life of the object.
#include <cstdlib>
#include <optional>
#include <string>

namespace murmlet::testing {

struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;

  ScopedEnv(std::string variable, const char* value) : name(std::move(variable)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { saved ? setenv(name.c_str(), saved->c_str(), 1) : unsetenv(name.c_str()); }
};

}  // namespace murmlet::testing
