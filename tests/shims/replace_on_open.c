/* Preloaded into the command by tests: the first time a file whose path
 * ends in $MAGPIE_REPLACE_NAME is opened, $MAGPIE_REPLACE_WITH is renamed
 * over it, as another program replacing the file just after the command
 * opened it would. The open that triggers it gets the original file; any
 * later open of the path gets the replacement. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

typedef int (*openat_fn)(int, const char*, int, ...);

static atomic_int replaced;

static int names_the_file(const char* path) {
    const char* name = getenv("MAGPIE_REPLACE_NAME");
    if (!name || !*name || !path) return 0;
    const size_t n = strlen(name), p = strlen(path);
    return p >= n && strcmp(path + p - n, name) == 0;
}

static int open_then_replace(int dir, const char* path, int flags, mode_t mode) {
    static openat_fn real;
    if (!real) real = (openat_fn)dlsym(RTLD_NEXT, "openat");
    const int fd = real(dir, path, flags, mode);
    const char* with = getenv("MAGPIE_REPLACE_WITH");
    if (fd >= 0 && with && names_the_file(path) && atomic_exchange(&replaced, 1) == 0)
        renameat(AT_FDCWD, with, dir, path);
    return fd;
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_then_replace(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_then_replace(dir, path, flags, mode);
}

/* The large-file names are the same calls on a 64-bit system. */
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

/* The checked forms a fortified build calls. */
int __open_2(const char* path, int flags) { return open_then_replace(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
int __openat_2(int dir, const char* path, int flags) { return open_then_replace(dir, path, flags, 0); }
int __openat64_2(int dir, const char* path, int flags) __attribute__((alias("__openat_2")));
