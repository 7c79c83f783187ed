/* Preloaded into the command by tests: pthread_create succeeds for the
 * first MAGPIE_THREADS_ALLOWED calls and then fails with EAGAIN, as it does
 * when a process meets its thread or memory limit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int created;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    const char* allowed = getenv("MAGPIE_THREADS_ALLOWED");
    if (allowed && atomic_fetch_add(&created, 1) >= atoi(allowed)) return EAGAIN;
    create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    return real ? real(thread, attr, start, arg) : EAGAIN;
}
