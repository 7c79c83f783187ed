/* Preloaded into the command by tests: reads of files whose path contains
 * $MAGPIE_EIO_MARK fail with EIO from the offset $MAGPIE_EIO_FROM on (0
 * when unset), as on a disk with bad sectors: a read that runs into that
 * part delivers the bytes before it, the next one fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The offset from which reads of fd fail, or -1 when they do not. */
static off_t failing_from(int fd) {
    const char* mark = getenv("MAGPIE_EIO_MARK");
    if (!mark || !*mark) return -1;
    const char* from = getenv("MAGPIE_EIO_FROM");
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = 0;
    if (!strstr(target, mark)) return -1;
    return from ? (off_t)strtoll(from, NULL, 10) : 0;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    const off_t bad = failing_from(fd);
    if (bad >= 0 && offset >= bad) {
        errno = EIO;
        return -1;
    }
    /* A read that runs into the bad part delivers what lies before it. */
    if (bad >= 0 && (off_t)(offset + count) > bad) count = (size_t)(bad - offset);
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }
