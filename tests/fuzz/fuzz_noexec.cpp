// Linked into the targets that start the programmable module: an input can
// make an entry run any program the agent's user may run, and a fuzzer must
// neither change the host nor depend on what such a program does. The
// program exports this execv, so every object's call binds to it: a call
// from the programmable module fails as an exec refused for permission (the
// run forks as it would and its entry ends failed, the same way every
// time); any other caller gets the C library's.
#include "agent/mapped_range.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ExecvFn = int (*)(const char*, char* const*);
ExecvFn g_libcExecv = nullptr;
uintptr_t g_lo = 0, g_hi = 0;   // where the programmable module is mapped

int FindRange(dl_phdr_info* info, size_t, void*)
{
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    const size_t len = strlen(name);
    static const char kTail[] = "/programmable.so";
    if (len < sizeof kTail - 1 || strcmp(name + len - (sizeof kTail - 1), kTail) != 0)
        return 0;
    corvel::MappedRangeOf(info, &g_lo, &g_hi);
    return 1;
}

// Before main, so the range is known before any fork: the module is mapped
// here for good (the agent's own load finds it loaded).
__attribute__((constructor)) void MapProgrammable()
{
    g_libcExecv = reinterpret_cast<ExecvFn>(dlsym(RTLD_NEXT, "execv"));
    const std::string path = std::string(KX_STAGE_DIR) + "/modules/programmable.so";
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) || !g_libcExecv) {
        fprintf(stderr, "fuzz: %s: %s\n", path.c_str(), dlerror());
        abort();
    }
    dl_iterate_phdr(FindRange, nullptr);
    if (g_lo >= g_hi) {
        fprintf(stderr, "fuzz: %s is not among the mapped objects\n", path.c_str());
        abort();
    }
}

}  // namespace

// Async-signal-safe: it runs in the child of a fork.
extern "C" int execv(const char* path, char* const* argv)
{
    const auto from = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (from >= g_lo && from < g_hi) {
        errno = EACCES;
        return -1;
    }
    return g_libcExecv(path, argv);
}
