// The batch entry's code paths: one per instruction set that this build
// compiles, each checked against the CPU at run time.
#ifndef SORVANE_DISPATCH_H
#define SORVANE_DISPATCH_H

#include <cstddef>

#include "series.h"

namespace sorvane::detail {

enum class Path { kPortable, kAvx2, kAvx512, kNeon };

// Every path of every build, in the order of preference, as named by
// path_name.
constexpr Path kAllPaths[] = {Path::kAvx512, Path::kAvx2, Path::kNeon, Path::kPortable};

// "avx512", "avx2", "neon", "portable".
const char* path_name(Path path);

// The path of that name; false where no path has it.
bool path_from_name(const char* name, Path* path);

// Compiled into this build and supported by this CPU.
bool path_available(Path path);

// The first available path in the order of preference.
Path fastest_path();

// The path that pyplmpsi_ takes: the fastest, unless use_path chose another
// available one.  Meant to be set once, before the first evaluation.
Path batch_path();
void use_path(Path path);

// The vector kernels of an available vector path; null for the portable one.
const VectorKernels* path_kernels(Path path);

// pyplmpsi_ on the given available path, asking hook (if not null) now and
// then whether to stop; false where it stopped.
bool pyplmpsi_on_path(Path path, int l, int i, int nphi, const float* phi, float* pcrs,
                      float* dpdps, const StopHook* hook = nullptr);

// The path that the latest call of pyplmpsi_on_path took, in any thread: for
// the tests, which cannot tell the paths apart by their results.
Path latest_batch_path();

}  // namespace sorvane::detail

#endif  // SORVANE_DISPATCH_H
