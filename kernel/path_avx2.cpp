// The vector kernel with AVX2 and FMA; this unit is compiled with
// -mavx2 -mfma and only reached after the CPU has been checked.
// The kernel compiled here lives in sorvane::simd::avx2 (lanes.h).
#define SORVANE_UNIT_NAMESPACE avx2
#include "lanes_avx2.h"
#include "shared_sums.h"
#include "vector_probes.h"

namespace sorvane::detail {

// The shared-terms sums: eight singles a register.
const VectorKernels avx2_kernels =
    simd::avx2::vector_kernels<simd::avx2::Avx2>(&shared_sums::sum_any_bundle<8, 4, 2>);
const VectorProbes avx2_probes = simd::avx2::vector_probes<simd::avx2::Avx2>();

}  // namespace sorvane::detail
