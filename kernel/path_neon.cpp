// The vector kernel with Advanced SIMD, part of every aarch64 CPU.
#include "lanes_neon.h"
#include "vector_series.h"

namespace sorvane::detail {

const VectorKernels neon_kernels = simd::vector_kernels<simd::AdvancedSimd>();

}  // namespace sorvane::detail
