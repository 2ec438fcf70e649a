// The vector kernel with Advanced SIMD, part of every aarch64 CPU.
// The kernel compiled here lives in sorvane::simd::neon (lanes.h).
#define SORVANE_UNIT_NAMESPACE neon
#include "lanes_neon.h"
#include "shared_sums.h"
#include "vector_probes.h"

namespace sorvane::detail {

// The shared-terms sums: four singles a register.
const VectorKernels neon_kernels =
    simd::neon::vector_kernels<simd::neon::Neon>(&shared_sums::sum_any_bundle<4, 4, 2>);
const VectorProbes neon_probes = simd::neon::vector_probes<simd::neon::Neon>();

}  // namespace sorvane::detail
