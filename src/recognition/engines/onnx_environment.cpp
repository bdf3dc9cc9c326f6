#include "recognition/engines/onnx_environment.h"

#include <cstdlib>

namespace murmlet {

void force_single_thread_onnx_runtime() {
  // Fails only without memory for the environment, and the recognizers then run with their
  // default threading.
  (void)setenv("MOONSHINE_ORT_SINGLE_THREAD", "1", 1);
}

}  // namespace murmlet
