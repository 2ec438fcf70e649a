// The vector kernel with AVX2 and FMA; this unit is compiled with
// -mavx2 -mfma and only reached after the CPU has been checked.
#include "lanes_avx2.h"
#include "vector_probes.h"

namespace sorvane::detail {

const VectorKernels avx2_kernels = simd::vector_kernels<simd::Avx2>();
const VectorProbes avx2_probes = simd::vector_probes<simd::Avx2>();

}  // namespace sorvane::detail
