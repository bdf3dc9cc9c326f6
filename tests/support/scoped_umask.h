#pragma once
// Sets the process's file-creation mask for the life of the object; children started meanwhile
// inherit it.
#include <sys/stat.h>

namespace murmlet::testing {

struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous); }
  mode_t previous;
};

}  // namespace murmlet::testing
