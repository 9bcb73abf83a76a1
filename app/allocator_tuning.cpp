// app/allocator_tuning.cpp
#include "app/allocator_tuning.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace dovrel {

const char* const allocator_tunables =
    "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432:glibc.malloc.trim_threshold=1073741824";

void apply_allocator_tuning(char** argv) {
#ifdef __GLIBC__
    const char* off = std::getenv("DOVREL_ALLOCATOR");
    if (off && std::strcmp(off, "0") == 0) return;
    if (const char* set = std::getenv("GLIBC_TUNABLES")) {
        // Our own restart: the settings are in force; programs this one
        // starts (a spreadsheet, a browser) must not inherit them.
        if (std::strcmp(set, allocator_tunables) == 0) unsetenv("GLIBC_TUNABLES");
        return;  // otherwise the user's own choice
    }
    if (setenv("GLIBC_TUNABLES", allocator_tunables, 1) != 0) return;
    // The running image by its own path, whatever name or relative path
    // started it (and under its own name in process lists, which
    // "/proc/self/exe" itself would turn into "exe").
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        execv(path, argv);
    }
    // Not possible here (no /proc): carry on with the defaults.
    unsetenv("GLIBC_TUNABLES");
#else
    (void)argv;
#endif
}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace dovrel
