// Entry points of a shared library that is loaded by its first call rather
// than when the process starts.
//
// A library the dynamic linker loads at start costs every process its
// loading and the binding of its symbols, whether or not the run ever calls
// it; a short-lived scan of a few hundred small files notices that. Each
// entry point the library is called through is defined here with its
// declared signature and forwards to the library's own, looked up with
// dlsym on its first call; the library comes from dlopen on the first call
// into it from any thread (a function-local static) and is never unloaded.
// Should it be missing from the system, each entry point answers as a
// failed call would, so the work that needed it fails cleanly instead of
// the process failing to start.
//
// A process that links the library itself (the test suite, which writes
// Zstandard members; a caller's program that links ours statically and
// uses the library too) still holds one copy of it: dlopen of a soname
// already loaded hands back that object, and the forwarders resolve to its
// functions.
//
// A function of such a library called anywhere must have its forwarder
// (the link fails otherwise, naming it). The forwarders take the hidden
// visibility the library is built with (a header that declares its
// functions visible has that emptied where they are defined): neither the
// shared library nor a program linking the static one exports them, so
// they never stand in for the real library's functions in anyone else's
// calls.
#pragma once

#include <dlfcn.h>

namespace magpie::detail {

// The function `name` of the library that `library` loads (nullptr for
// none); library answers its handle, or nullptr when it cannot be loaded.
inline void* deferred_symbol(void* (*library)(), const char* name) {
    void* handle = library();
    return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace magpie::detail

// Defines name with its declared signature; the real function is looked up
// once. failure is the statement run when it cannot be found.
#define MAGPIE_DEFERRED(library, failure, ret, name, params, args)                                                 \
    extern "C" ret name params {                                                                                   \
        static const auto real =                                                                                   \
            reinterpret_cast<decltype(&name)>(::magpie::detail::deferred_symbol(library, #name));                  \
        if (!real) failure;                                                                                        \
        return real args;                                                                                          \
    }
