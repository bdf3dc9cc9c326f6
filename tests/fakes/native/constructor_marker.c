/* A library whose constructor writes the file named by MURMLET_TEST_CONSTRUCTOR_MARKER: the file
   exists only when the library was opened. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void write_marker(void) {
  const char* path = getenv("MURMLET_TEST_CONSTRUCTOR_MARKER");
  if (path == NULL || *path == '\0') return;
  FILE* file = fopen(path, "w");
  if (file != NULL) {
    fputs("opened\n", file);
    fclose(file);
  }
}

__attribute__((visibility("default"))) int marker_entry(void) { return 7; }
