#pragma once
// The C side of the RNNoise module translated from WebAssembly (rnnoise_module.c): the one module
// instance of the process and guarded calls into it. Every function returns 0 or the wasm2c trap
// code that stopped the call. The module's runtime keeps its trap state in globals, so callers
// hold one process-wide lock around every call (rnnoise_binding.cpp does).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Instantiates the module and runs its constructors; the frame size it reports goes to
// `frame_size`. Called once.
int murmlet_rnnoise_start(uint32_t* frame_size);

// rnnoise_create(NULL): a state with the standard model, at `state` in the module's memory.
int murmlet_rnnoise_create(uint32_t* state);
int murmlet_rnnoise_destroy(uint32_t state);
int murmlet_rnnoise_malloc(uint32_t bytes, uint32_t* address);
int murmlet_rnnoise_free(uint32_t address);

// Copies `count` floats from `input` to `in_address`, runs rnnoise_process_frame(state,
// out_address, in_address) and copies `count` floats from `out_address` to `output`. A copy that
// would leave the module's memory fails as an out-of-bounds trap without entering the module.
int murmlet_rnnoise_process_frame(uint32_t state, uint32_t in_address, uint32_t out_address, const float* input,
                                  float* output, uint32_t count);

// The size of the module's memory now, in bytes.
uint64_t murmlet_rnnoise_memory_bytes(void);

// The runtime's description of a trap code.
const char* murmlet_rnnoise_trap_text(int trap);

#ifdef __cplusplus
}
#endif
