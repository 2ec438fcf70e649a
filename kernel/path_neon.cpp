// The vector kernel with Advanced SIMD, part of every aarch64 CPU.
// The kernel compiled here lives in sorvane::simd::neon (lanes.h).
#define SORVANE_UNIT_NAMESPACE neon
#include "lanes_neon.h"
#include "shared_sums.h"
#include "vector_probes.h"

namespace sorvane::detail {

namespace {

// The shared-terms sums, four singles a register.
void sums_of_bundle(bool odd_order, const SumBundle& bundle, const float* sine, const float* cosine,
                    int stride, int angles) {
    shared_sums::sum_any_bundle<4, 4, 2>(odd_order, bundle, sine, cosine, stride, angles);
}

}  // namespace

const VectorKernels neon_kernels = simd::neon::vector_kernels<simd::neon::Neon>(&sums_of_bundle);
const VectorProbes neon_probes = simd::neon::vector_probes<simd::neon::Neon>();

}  // namespace sorvane::detail
