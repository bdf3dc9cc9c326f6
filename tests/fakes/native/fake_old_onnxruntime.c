/* Stands in for an ONNX Runtime release older than the one Silero needs: OrtGetApiBase reports
   version 1.16.0 and gives no API table. */
#include <stddef.h>
#include <stdint.h>

typedef struct {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
} ApiBase;

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}

static const char* get_version_string(void) { return "1.16.0"; }

static const ApiBase api_base = {get_api, get_version_string};

__attribute__((visibility("default"))) const ApiBase* OrtGetApiBase(void) { return &api_base; }
