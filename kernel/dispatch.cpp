// The run-time choice of a code path from what the CPU supports.
#include <initializer_list>

#include "kernel_testing.h"

namespace sorvane::detail {

const char* path_name(Path path) {
    switch (path) {
        case Path::kAvx2:
            return "avx2";
        case Path::kAvx512:
            return "avx512";
        case Path::kAdvancedSimd:
            return "neon";
        case Path::kPortable:
            break;
    }
    return "portable";
}

const VectorKernels* path_kernels(Path path) {
#if defined(__x86_64__)
    // The CPU checks also cover the operating system's saving of the wider
    // registers.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    static const bool avx512 =
        avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    if (path == Path::kAvx2 && avx2) return &avx2_kernels;
    if (path == Path::kAvx512 && avx512) return &avx512_kernels;
#endif
#if defined(__aarch64__)
    if (path == Path::kAdvancedSimd) return &advanced_simd_kernels;
#endif
    (void)path;
    return nullptr;
}

bool path_available(Path path) {
    return path == Path::kPortable || path_kernels(path) != nullptr;
}

Path fastest_path() {
    static const Path fastest = [] {
        for (Path path : {Path::kAvx512, Path::kAvx2, Path::kAdvancedSimd}) {
            if (path_available(path)) return path;
        }
        return Path::kPortable;
    }();
    return fastest;
}

bool pyplmpsi_on_path(Path path, int l, int i, int nphi, const float* phi, float* pcrs,
                      float* dpdps, const StopHook* hook) {
    if (nphi <= 0) return true;
    const VectorKernels* kernels = path_kernels(path);
    return evaluate_batch(
        kernels != nullptr ? kernels->accumulate_block : &accumulate_block_portable, l, i, nphi,
        phi, pcrs, dpdps, hook);
}

}  // namespace sorvane::detail
