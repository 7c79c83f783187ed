/* Preloaded into the command by tests: dlopen fails for a library whose
 * name holds MAGPIE_REFUSED_LIBRARY, as it does when the library is missing
 * from the system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef void* (*open_fn)(const char*, int);

void* dlopen(const char* file, int mode) {
    const char* refused = getenv("MAGPIE_REFUSED_LIBRARY");
    if (file && refused && *refused && strstr(file, refused)) return NULL;
    open_fn real = (open_fn)dlsym(RTLD_NEXT, "dlopen");
    return real ? real(file, mode) : NULL;
}
