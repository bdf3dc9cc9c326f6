// The RNNoise module translated by wasm2c, its two imports, and calls into it under the runtime's
// trap guard. Plain C: the guard is setjmp/longjmp, which must not cross C++ frames.
#include "recognition/engines/rnnoise_module.h"

#include <string.h>

#include "rnnoise.h"
#include "rnnoise_exports.h"
#include "wasm-rt-impl.h"

// The import side of the module ("a"): what its two imports need to reach.
struct Z_a_instance_t {
  Z_rnnoise_instance_t* module;
};

static Z_rnnoise_instance_t g_module;
static struct Z_a_instance_t g_imports = {&g_module};

static wasm_rt_memory_t* module_memory(void) { return &g_module.RNNOISE_EXPORT_MEMORY; }

enum { kPageBytes = 65536, kHeapMaxPages = 65535 };

// emscripten_resize_heap(requested bytes): grows the memory to hold them, never past the module's
// declared maximum nor the glue's heap limit (one page short of 4 GiB, which keeps the runtime's
// 32-bit byte count exact); 1 when the memory is large enough afterwards, else 0.
u32 Z_aZ_a(struct Z_a_instance_t* imports, u32 requested_bytes) {
  wasm_rt_memory_t* memory = &imports->module->RNNOISE_EXPORT_MEMORY;
  uint64_t needed_pages = ((uint64_t)requested_bytes + kPageBytes - 1) / kPageBytes;
  if (needed_pages <= memory->pages) return 1;
  if (needed_pages > memory->max_pages || needed_pages > kHeapMaxPages) return 0;
  return wasm_rt_grow_memory(memory, (uint32_t)(needed_pages - memory->pages)) == (uint32_t)-1 ? 0 : 1;
}

static int in_memory(const wasm_rt_memory_t* memory, uint64_t address, uint64_t bytes) {
  return address <= memory->size && bytes <= memory->size - address;
}

// _emscripten_memcpy_js(dest, src, num): a move inside the module's memory; out of bounds traps.
void Z_aZ_b(struct Z_a_instance_t* imports, u32 destination, u32 source, u32 bytes) {
  wasm_rt_memory_t* memory = &imports->module->RNNOISE_EXPORT_MEMORY;
  if (!in_memory(memory, destination, bytes) || !in_memory(memory, source, bytes)) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memmove(memory->data + destination, memory->data + source, bytes);
}

// Each guarded call saves the module's stack pointer (its first global) and puts it back after a
// trap, which leaves the call without unwinding the frames it had pushed.
#define GUARDED_CALL(call)             \
  do {                                 \
    u32 saved_stack = g_module.w2c_g0; \
    int trap = wasm_rt_impl_try();     \
    if (trap != 0) {                   \
      g_module.w2c_g0 = saved_stack;   \
      return trap;                     \
    }                                  \
    call;                              \
    return 0;                          \
  } while (0)

int murmlet_rnnoise_start(uint32_t* frame_size) {
  wasm_rt_init();
  // Instantiation copies the data segments into the memory and may trap too.
  int trap = wasm_rt_impl_try();
  if (trap != 0) return trap;
  Z_rnnoise_init_module();
  Z_rnnoise_instantiate(&g_module, &g_imports);
  RNNOISE_EXPORT_CALL_CTORS(&g_module);
  *frame_size = RNNOISE_EXPORT_GET_FRAME_SIZE(&g_module);
  return 0;
}

int murmlet_rnnoise_create(uint32_t* state) { GUARDED_CALL(*state = RNNOISE_EXPORT_CREATE(&g_module, 0)); }

int murmlet_rnnoise_destroy(uint32_t state) { GUARDED_CALL(RNNOISE_EXPORT_DESTROY(&g_module, state)); }

int murmlet_rnnoise_malloc(uint32_t bytes, uint32_t* address) {
  GUARDED_CALL(*address = RNNOISE_EXPORT_MALLOC(&g_module, bytes));
}

int murmlet_rnnoise_free(uint32_t address) { GUARDED_CALL(RNNOISE_EXPORT_FREE(&g_module, address)); }

int murmlet_rnnoise_process_frame(uint32_t state, uint32_t in_address, uint32_t out_address, const float* input,
                                  float* output, uint32_t count) {
  wasm_rt_memory_t* memory = module_memory();
  uint64_t bytes = (uint64_t)count * sizeof(float);
  if (!in_memory(memory, in_address, bytes) || !in_memory(memory, out_address, bytes)) return WASM_RT_TRAP_OOB;
  memcpy(memory->data + in_address, input, bytes);
  {
    u32 saved_stack = g_module.w2c_g0;
    int trap = wasm_rt_impl_try();
    if (trap != 0) {
      g_module.w2c_g0 = saved_stack;
      return trap;
    }
    RNNOISE_EXPORT_PROCESS_FRAME(&g_module, state, out_address, in_address);
  }
  // The call may have grown the memory, which moves it.
  memory = module_memory();
  if (!in_memory(memory, out_address, bytes)) return WASM_RT_TRAP_OOB;
  memcpy(output, memory->data + out_address, bytes);
  return 0;
}

uint64_t murmlet_rnnoise_memory_bytes(void) { return module_memory()->size; }

const char* murmlet_rnnoise_trap_text(int trap) { return wasm_rt_strerror((wasm_rt_trap_t)trap); }
