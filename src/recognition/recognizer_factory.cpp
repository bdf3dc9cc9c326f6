#include "recognition/recognizer.h"

namespace murmlet {

// The native engines arrive with their runtime bindings; until then a worker cannot build one
// and answers its Load with Error.
Result<Recognizer> build_recognizer(const std::filesystem::path&, std::string_view) {
  return fail("No native recognition engine is part of this build yet.");
}

}  // namespace murmlet
