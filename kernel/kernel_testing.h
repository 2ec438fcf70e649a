// Hooks for the kernel's tests and benchmark: every code path of the batch
// entry by name, whether this build and CPU can run it, and its guarded sine
// and cosine.
#ifndef SORVANE_KERNEL_TESTING_H
#define SORVANE_KERNEL_TESTING_H

#include <cstdint>

#include "series.h"

namespace sorvane::detail {

enum class Path { kPortable, kAvx2, kAvx512, kAdvancedSimd };

constexpr Path kAllPaths[] = {Path::kPortable, Path::kAvx2, Path::kAvx512, Path::kAdvancedSimd};

// "portable", "avx2", "avx512", "neon".
const char* path_name(Path path);

// Compiled into this build and supported by this CPU.
bool path_available(Path path);

// The path that pyplmpsi_ takes.
Path fastest_path();

// The vector kernels of an available vector path; null for the portable one.
const VectorKernels* path_kernels(Path path);

// pyplmpsi_ on the given available path, asking hook (if not null) now and
// then whether to stop; false where it stopped.
bool pyplmpsi_on_path(Path path, int l, int i, int nphi, const float* phi, float* pcrs,
                      float* dpdps, const StopHook* hook = nullptr);

}  // namespace sorvane::detail

#endif  // SORVANE_KERNEL_TESTING_H
