// The vector kernel with AVX-512 F and DQ; this unit is compiled with
// -mavx512f -mavx512dq -mavx2 -mfma and only reached after the CPU has been
// checked.
#pragma GCC diagnostic push
// GCC 12 warns of the undefined first operands inside its own AVX-512
// intrinsics (conversions, broadcasts) wherever they are inlined; drop this
// when the oldest supported GCC no longer does.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The kernel compiled here lives in sorvane::simd::avx512 (lanes.h).
#define SORVANE_UNIT_NAMESPACE avx512
#include "lanes_avx512.h"
#include "shared_sums.h"
#include "vector_probes.h"

namespace sorvane::detail {

// The shared-terms sums: sixteen singles a register.
const VectorKernels avx512_kernels =
    simd::avx512::vector_kernels<simd::avx512::Avx512>(&shared_sums::sum_any_bundle<16, 2, 2>);
const VectorProbes avx512_probes = simd::avx512::vector_probes<simd::avx512::Avx512>();

}  // namespace sorvane::detail

#pragma GCC diagnostic pop
