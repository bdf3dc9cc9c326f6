#pragma once
// Process environment that the ONNX-based recognizers read when they load.

namespace murmlet {

// Sets MOONSHINE_ORT_SINGLE_THREAD=1. The application calls it once before the shell exists,
// and the recognition worker for itself, while each process still has a single thread:
// setenv is not safe while other threads read the environment.
void force_single_thread_onnx_runtime();

}  // namespace murmlet
