// The sums of the shared-terms kernel with AVX-512 F; this unit is compiled
// with -mavx512f -mavx512dq -mavx2 and only reached after the CPU has been checked.
#include "shared_sums.h"

namespace sorvane::detail {

void shared_sums_avx512(bool odd_order, const TermList& terms, const float* sine,
                        const float* cosine, int stride, int angles, float* p, float* dp) {
    shared_sums::sum_terms_any_order<16, 2>(odd_order, terms, sine, cosine, stride, angles, p, dp);
}

}  // namespace sorvane::detail
