/* A library that exports `null_entry` with the address null: an indirect function whose resolver
   answers null, so dlsym returns null and reports no error. `real_entry` is an ordinary one. */
__attribute__((visibility("default"))) int real_entry(void) { return 1; }

typedef void (*entry_function)(void);
static entry_function resolve_null_entry(void) { return 0; }
__attribute__((visibility("default"))) void null_entry(void) __attribute__((ifunc("resolve_null_entry")));
