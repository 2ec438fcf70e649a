// The vector kernel with Advanced SIMD, part of every aarch64 CPU.
#include "lanes_neon.h"
#include "vector_probes.h"

namespace sorvane::detail {

const VectorKernels neon_kernels = simd::vector_kernels<simd::AdvancedSimd>();
const VectorProbes neon_probes = simd::vector_probes<simd::AdvancedSimd>();

}  // namespace sorvane::detail
