// Test only: a library preloaded into the Linux program that renames another file over the
// document right before a chosen system call of the program, as another program could do at
// that very moment. Set by the environment:
//   EXTERN_SET_SWAP_BEFORE=<call>:<n>   before the n-th (from 1) fstatat or openat-for-writing
//                                       of the name extern.xml
// The file renamed over it is swap.xml in the directory the call looks in.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Calls of each kind seen so far: the library's own state, in the one process it is in.
int fstatat_calls = 0;
int openat_write_calls = 0;

void swap_before(const char* call, int& calls, int dir, const char* name) {
    if (std::strcmp(name, "extern.xml") != 0) return;
    ++calls;
    const char* wanted = std::getenv("EXTERN_SET_SWAP_BEFORE");
    char expected[64];
    std::snprintf(expected, sizeof expected, "%s:%d", call, calls);
    if (wanted && std::strcmp(wanted, expected) == 0 && renameat(dir, "swap.xml", dir, "extern.xml") != 0)
        std::perror("swap: renameat");
}

} // namespace

extern "C" int fstatat(int dir, const char* name, struct stat* out, int flags) {
    using Real = int (*)(int, const char*, struct stat*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatat"));
    swap_before("fstatat", fstatat_calls, dir, name);
    return real(dir, name, out, flags);
}

extern "C" int openat(int dir, const char* name, int flags, ...) {
    using Real = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list rest;
        va_start(rest, flags);
        mode = static_cast<mode_t>(va_arg(rest, unsigned));
        va_end(rest);
    }
    if ((flags & O_ACCMODE) != O_RDONLY) swap_before("openat-write", openat_write_calls, dir, name);
    return real(dir, name, flags, mode);
}
