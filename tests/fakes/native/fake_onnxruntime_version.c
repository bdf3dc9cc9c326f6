/* Stands in for ONNX Runtime releases that Silero cannot use. OrtGetApiBase answers null when
   FAKE_ORT_NULL_BASE is set; otherwise its version string is FAKE_ORT_VERSION (null when that is
   unset), and it never gives an API table. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef struct {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
} ApiBase;

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}

static const char* get_version_string(void) { return getenv("FAKE_ORT_VERSION"); }

static const ApiBase api_base = {get_api, get_version_string};

__attribute__((visibility("default"))) const ApiBase* OrtGetApiBase(void) {
  return getenv("FAKE_ORT_NULL_BASE") != NULL ? NULL : &api_base;
}
