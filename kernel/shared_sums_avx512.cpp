// The sums of the shared-terms kernel with AVX-512 F; this unit is compiled
// with -mavx512f -mavx512dq -mavx2 and only reached after the CPU has been checked.
#include "shared_sums.h"

namespace sorvane::detail {

void shared_sums_avx512(bool odd_order, const SumBundle& bundle, const float* sine,
                        const float* cosine, int stride, int angles) {
    shared_sums::sum_any_bundle<16, 2, 2>(odd_order, bundle, sine, cosine, stride, angles);
}

}  // namespace sorvane::detail
