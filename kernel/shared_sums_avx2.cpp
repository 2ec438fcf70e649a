// The sums of the shared-terms kernel with AVX2; this unit is compiled
// with -mavx2 and only reached after the CPU has been checked.
#include "shared_sums.h"

namespace sorvane::detail {

void shared_sums_avx2(bool odd_order, const SumBundle& bundle, const float* sine,
                      const float* cosine, int stride, int angles) {
    shared_sums::sum_any_bundle<8, 4, 2>(odd_order, bundle, sine, cosine, stride, angles);
}

}  // namespace sorvane::detail
