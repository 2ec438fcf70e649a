// The vector kernel with Advanced SIMD, part of every aarch64 CPU.
// The kernel compiled here lives in sorvane::simd::neon (lanes.h).
#define SORVANE_UNIT_NAMESPACE neon
#include "lanes_neon.h"
#include "vector_probes.h"

namespace sorvane::detail {

const VectorKernels neon_kernels = simd::neon::vector_kernels<simd::neon::Neon>();
const VectorProbes neon_probes = simd::neon::vector_probes<simd::neon::Neon>();

}  // namespace sorvane::detail
