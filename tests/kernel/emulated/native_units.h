// Which units an emulated test program leaves to the native build: a unit
// is tested emulated only where this CPU cannot run it natively, unless
// SORVANE_EMULATED_EVEN_WHERE_NATIVE is set (to check the emulation against
// the native unit on a CPU that has both).
#ifndef SORVANE_NATIVE_UNITS_H
#define SORVANE_NATIVE_UNITS_H

#include <cstdio>
#include <cstdlib>

#include "dispatch.h"

namespace emulated {

inline bool cpu_runs_natively(sorvane::detail::Path path) {
    using sorvane::detail::Path;
#if defined(__x86_64__)
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (path == Path::kAvx2) return avx2;
    if (path == Path::kAvx512) {
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }
#elif defined(__aarch64__)
    if (path == Path::kNeon) return true;
#endif
    return path == Path::kPortable;
}

// True, having said why, where the program should skip the path.  Also
// says which build this is.
inline bool skip_where_native(sorvane::detail::Path path) {
#if defined(SORVANE_EMULATED_LANES)
    const char* name = sorvane::detail::path_name(path);
    if (cpu_runs_natively(path) && std::getenv("SORVANE_EMULATED_EVEN_WHERE_NATIVE") == nullptr) {
        std::printf("SKIP path %s emulated: this CPU runs the native unit, tested natively\n",
                    name);
        return true;
    }
    std::printf("path %s emulated over SIMDe%s\n", name,
                cpu_runs_natively(path) ? " (this CPU also runs it natively)" : "");
#else
    (void)path;
#endif
    return false;
}

}  // namespace emulated

#endif  // SORVANE_NATIVE_UNITS_H
