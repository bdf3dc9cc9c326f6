#include "punctuation/punctuation_worker.h"

#include <cstdio>

namespace murmlet {

// The serve loop arrives with the punctuation model. Nothing else reports why the worker ended,
// so the reason goes to standard error.
void run_punctuation_worker(const std::optional<std::string>& endpoint) {
  if (!endpoint) return;
  std::fputs("The punctuation worker is not part of this build yet.\n", stderr);
}

}  // namespace murmlet
